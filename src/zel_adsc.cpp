// zel_adsc: the pure parts shared by the ADSC Quantum drivers -- collection
// arguments, sub-frame sequence, CCD command blocks, reply reader and the
// sub-frame announcement.
#include "zel_adsc.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libimage.h"

namespace {

// Positions of the words of a detector_collect_image operation text.
enum collect_word : std::size_t {
    // Word 0 is the operation name itself; the checking and parsing loops start at kWordHandle, so
    // they never look at it.
    kWordName = 0,
    kWordHandle,
    kWordRun,
    kWordFilename,
    kWordDirectory,
    kWordUser,
    kWordAxis,
    kWordExposureTime,
    kWordOscillationStart,
    kWordOscillationRange,
    kWordDistance,
    kWordWavelength,
    kWordDetectorX,
    kWordDetectorY,
    kWordMode,
    kWordNewDark,
    // Sixteen words in all. Both word loops stop here, so any words after the new-dark flag are
    // ignored.
    kCollectWordCount,
};

// Accepts the word only when std::from_chars consumes every character. For example, "12" gives 12,
// while "12a" and an empty word fail. "-3" passes, but "+3" fails because from_chars takes no plus
// sign. An out-of-range value also fails, and *value is written only on success.
bool parse_whole(std::string_view word, long* value) {
    long result = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), result);
    if (error != std::errc() || end != word.data() + word.size()) return false;
    *value = result;
    return true;
}

bool parse_decimal(std::string_view word, double* value) {
    // strtod needs a terminated string and the view is not one, so the word is copied into a local
    // buffer. That buffer holds 64 characters plus the terminator, and longer words are refused.
    if (word.empty() || word.size() > 64) return false;
    char buffer[65];
    std::memcpy(buffer, word.data(), word.size());
    buffer[word.size()] = '\0';
    char* end = nullptr;
    // errno is cleared first so that an ERANGE left by an earlier call is not taken for an
    // overflow of this word.
    errno = 0;
    const double result = std::strtod(buffer, &end);
    // The whole word must be consumed, so "1.5x" fails. On failure *value keeps its old content,
    // which is how adsc_parse_collect_image leaves a field unchanged.
    if (end != buffer + word.size() || errno == ERANGE) return false;
    *value = result;
    return true;
}

bool is_whole(std::string_view word) {
    long ignored = 0;
    return parse_whole(word, &ignored);
}

bool is_decimal(std::string_view word) {
    double ignored = 0;
    return parse_decimal(word, &ignored);
}

}  // namespace

// ------------------------------------------------------ sub-frame sequence

subframe_states_t adsc_first_state(bool dark_valid, detector_mode_t mode) {
    // Without a valid dark the run begins with the two darks. Otherwise mode bit 2 chooses: mode 5
    // gives SF_IMAGE_0 and mode 3 gives SF_SINGLE_IMAGE.
    if (!dark_valid) return SF_DARK_0;
    return adsc_mode_dezingers(mode) ? SF_IMAGE_0 : SF_SINGLE_IMAGE;
}

lum_result_t getNextState(subframe_states_t* state, detector_mode_t mode) {
    switch (*state) {
        case SF_DARK_0: *state = SF_DARK_1; return 0;
        // After the darks, the same mode test as adsc_first_state picks the image path. A run that
        // needed darks therefore reaches the same image states as one that already had them.
        case SF_DARK_1: *state = adsc_mode_dezingers(mode) ? SF_IMAGE_0 : SF_SINGLE_IMAGE; return 0;
        case SF_IMAGE_0: *state = SF_IMAGE_1; return 0;
        case SF_IMAGE_1:
        case SF_SINGLE_IMAGE: *state = SF_DONE; return 0;
        // SF_DONE falls out of the switch with *state untouched, reaching the message and result
        // 1.
        case SF_DONE: break;
    }
    std::fputs("getNextState: cannot move to next state\n", stdout);
    return 1;
}

// The state is ignored. For example, mode 6 with exposureTime 10 gives 5 for both half frames,
// while mode 2 gives 10.
lum_result_t getOscillationTime(subframe_states_t, const frameData_t* frame, double* time) {
    *time = adsc_mode_dezingers(frame->detectorMode) ? frame->exposureTime / 2.0 : frame->exposureTime;
    return 0;
}

lum_result_t getFilenameAndType(subframe_states_t state, const frameData_t* frame, char* name, std::size_t capacity,
                                adsc_image_type_t* kind) {
    // Starts true so that SF_DONE, which formats nothing, yields 0. Each other state takes
    // lum_format_string's result as whether the name fit.
    bool fitted = true;
    switch (state) {
        case SF_DARK_0:
            // With runIndex 3 this gives "dark_3.im0". Dark names come from the run, image names
            // from frame->filename.
            fitted = lum_format_string(name, capacity, "dark_%d.im0", frame->runIndex);
            *kind = ADSC_DK0;
            break;
        case SF_DARK_1:
            fitted = lum_format_string(name, capacity, "dark_%d.im1", frame->runIndex);
            *kind = ADSC_DK1;
            break;
        case SF_IMAGE_0:
            fitted = lum_format_string(name, capacity, "%s.im0", frame->filename);
            *kind = ADSC_IM0;
            break;
        case SF_IMAGE_1:
            fitted = lum_format_string(name, capacity, "%s.im1", frame->filename);
            *kind = ADSC_IM1;
            break;
        case SF_SINGLE_IMAGE:
            fitted = lum_format_string(name, capacity, "%s.img", frame->filename);
            *kind = ADSC_IMX;
            break;
        case SF_DONE: break;
    }
    return fitted ? 0 : 1;
}

// ------------------------------------------------- detector_collect_image

std::vector<std::string_view> adsc_words(std::string_view text) {
    // Splits on space, tab, CR and LF: " a  b\n" gives {"a","b"}, and an all-blank text gives no
    // words. The views point into `text`, which must outlive the result.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(" \t\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

std::string_view adsc_operation_handle(std::string_view operation_text) {
    const auto words = adsc_words(operation_text);
    // The view points into operation_text; a text of one word or none gives an empty view.
    return words.size() > kWordHandle ? words[kWordHandle] : std::string_view();
}

const char* adsc_check_collect_image(std::string_view operation_text, std::size_t handle_limit, int run_count) {
    const auto words = adsc_words(operation_text);
    // Only the words present are checked, so a short text passes as far as it goes. The first
    // failing word decides the reason.
    for (std::size_t i = kWordHandle; i < words.size() && i < kCollectWordCount; ++i) {
        const std::string_view word = words[i];
        switch (static_cast<collect_word>(i)) {
            case kWordHandle:
                if (word.size() > handle_limit) return "invalid_handle";
                break;
            case kWordRun: {
                long run = 0;
                // With run_count 4, runs 0 to 3 pass and 4 or -1 is refused. A run_count of 0 or
                // less drops the upper bound.
                if (!parse_whole(word, &run) || run < 0 || (run_count > 0 && run >= run_count)) return "invalid_run";
                break;
            }
            case kWordFilename:
                // The name is joined to the checked directory: it must not lead out of it.
                if (word.size() >= kAdscFilenameBytes || word == "." || word == ".." ||
                    word.find('/') != std::string_view::npos)
                    return "invalid_filename";
                break;
            case kWordDirectory:
                // Each size limit is one below the field's capacity, so the copy keeps its
                // terminator.
                if (word.size() >= kAdscDirectoryBytes) return "invalid_argument";
                break;
            case kWordUser:
                if (word.size() >= kAdscUserNameBytes) return "invalid_argument";
                break;
            case kWordAxis:
                if (word.size() >= kAdscAxisNameBytes) return "invalid_argument";
                break;
            case kWordMode: {
                long mode = 0;
                if (!parse_whole(word, &mode) || !adsc_mode_valid(static_cast<int>(mode))) return "invalid_mode";
                break;
            }
            case kWordNewDark:
                if (!is_whole(word)) return "invalid_argument";
                break;
            default:
                // The seven remaining words, exposure time through detector Y, need only be
                // decimals.
                if (!is_decimal(word)) return "invalid_argument";
                break;
        }
    }
    return nullptr;
}

std::string adsc_format_refusal(std::string_view handle, std::string_view reason) {
    // Handle "h1" with reason "invalid_run" gives "htos_operation_completed detector_collect_image
    // h1 invalid_run".
    std::string line = "htos_operation_completed detector_collect_image ";
    line.append(handle).append(" ").append(reason);
    return line;
}

void adsc_parse_collect_image(std::string_view operation_text, frameData_t* frame, int* recollect_dark) {
    const auto words = adsc_words(operation_text);
    // Walks the same words as adsc_check_collect_image. A numeric word that fails to parse leaves
    // its field as the previous request set it.
    for (std::size_t i = kWordHandle; i < words.size() && i < kCollectWordCount; ++i) {
        const std::string_view word = words[i];
        long whole = 0;
        switch (static_cast<collect_word>(i)) {
            case kWordHandle: lum_copy_string(frame->operationHandle, word); break;
            case kWordRun:
                if (parse_whole(word, &whole)) frame->runIndex = static_cast<int>(whole);
                break;
            case kWordFilename: lum_copy_string(frame->filename, word); break;
            case kWordDirectory: lum_copy_string(frame->directory, word); break;
            case kWordUser: lum_copy_string(frame->userName, word); break;
            case kWordAxis: lum_copy_string(frame->axisName, word); break;
            case kWordExposureTime: parse_decimal(word, &frame->exposureTime); break;
            case kWordOscillationStart: parse_decimal(word, &frame->oscillationStart); break;
            case kWordOscillationRange: parse_decimal(word, &frame->oscillationRange); break;
            case kWordDistance: parse_decimal(word, &frame->distance); break;
            case kWordWavelength: parse_decimal(word, &frame->wavelength); break;
            case kWordDetectorX: parse_decimal(word, &frame->detectorX); break;
            case kWordDetectorY: parse_decimal(word, &frame->detectorY); break;
            case kWordMode:
                if (parse_whole(word, &whole)) frame->detectorMode = static_cast<int>(whole);
                break;
            case kWordNewDark:
                // recollect_dark is written only when the word is present and a whole number.
                if (parse_whole(word, &whole)) *recollect_dark = static_cast<int>(whole);
                break;
            default: break;
        }
    }
}

// ---------------------------------------------------- CCD command blocks

std::string adsc_format_start_block(std::string_view info, int adc, int binning, bool j5_trigger, double time) {
    char numbers[160];
    // The binning fills both row_bin and col_bin. With adc 1, binning 2, no trigger and time 1.5
    // this gives "adc 1\nrow_bin 2\ncol_bin 2\ntime 1.500000\nend_of_det\n".
    std::snprintf(numbers, sizeof numbers, "adc %d\nrow_bin %d\ncol_bin %d\n%stime %f\nend_of_det\n", adc, binning,
                  binning, j5_trigger ? "j5_trigger 1\n" : "", time);
    // The fixed transfer size and empty header come first, then the caller's info text on its own
    // line, then the numbers.
    std::string block = "start\nheader_size 0\nrow_xfer 1152\ncol_xfer 1152\ninfo ";
    block.append(info).append("\n").append(numbers);
    return block;
}

void adsc_reply_reader::reset() {
    // Returns the reader to the state of a fresh object, with line numbering from 0 again.
    current_.clear();
    previous_.clear();
    have_previous_ = false;
    line_done_ = false;
    line_number_ = 0;
}

adsc_reply_event adsc_reply_reader::feed(char byte) {
    // Rolling over on the byte after the line feed, rather than on the line feed itself, keeps
    // line() showing the ended line until the caller has reported it.
    if (line_done_) {  // the previous call ended a line: start the next one
        previous_ = std::move(current_);
        current_.clear();
        have_previous_ = true;
        line_done_ = false;
        ++line_number_;
    }
    if (byte != '\n') {
        current_.push_back(byte);
        // The 200th character without a line feed gives too_long, so 199 characters is the longest
        // line accepted.
        return current_.size() >= kAdscReplyLineBytes ? adsc_reply_event::too_long : adsc_reply_event::more;
    }
    line_done_ = true;
    // The reply "OK\nend_of_det\n" gives line (number 0) on the first line feed and ok on the
    // second, since the previous line begins with "OK". A first line of "end_of_det" alone gives
    // error, because no line precedes it.
    if (current_.find("end_of_det") != std::string::npos)
        return have_previous_ && previous_.rfind("OK", 0) == 0 ? adsc_reply_event::ok : adsc_reply_event::error;
    // A tenth line (number 9) that ends without end_of_det gives too_long.
    if (line_number_ + 1 >= kAdscReplyMaxLines) return adsc_reply_event::too_long;
    return adsc_reply_event::line;
}

// ------------------------------------------------------ sub-frame messages

std::string adsc_format_xform_message(std::string_view filename, const frameData_t& frame, int binning, int kind,
                                      double beam_center_x, double beam_center_y, double oscillation_time) {
    char numbers[512];
    // The fifth integer is always 0, and %f writes six decimals; the parser keeps the texts of
    // these doubles exactly as printed here.
    std::snprintf(numbers, sizeof numbers, " %d %d %d %d %d %f %f %f %f %f %f %f %f", frame.runIndex,
                  frame.detectorMode, binning, kind, 0, frame.oscillationStart, frame.oscillationRange, frame.distance,
                  frame.wavelength, beam_center_x, beam_center_y, frame.exposureTime, oscillation_time);
    // Word order is file name, directory and user, then thirteen numbers, sixteen words in all.
    std::string message(filename);
    message.append(" ").append(frame.directory).append(" ").append(frame.userName).append(numbers);
    return message;
}

std::optional<adsc_xform_message_t> adsc_parse_xform_message(std::string_view text) {
    const auto words = adsc_words(text);
    // Fifteen words suffice because only words 0 to 14 are read. The sixteenth word, the
    // oscillation time, is not kept.
    if (words.size() < 15) return std::nullopt;
    adsc_xform_message_t message;
    // The file name carries its extension ('.img' and the like) beyond the request's name.
    if (words[0].size() >= kAdscFilenameBytes + 4 || words[1].size() >= kAdscDirectoryBytes ||
        words[2].size() >= kAdscUserNameBytes)
        return std::nullopt;
    message.filename = words[0];
    message.directory = words[1];
    message.userName = words[2];
    // The fifth whole number (index 4) must parse, but it is not stored.
    long values[5] = {};
    for (int i = 0; i < 5; ++i)
        if (!parse_whole(words[3 + i], &values[i])) return std::nullopt;
    message.runIndex = static_cast<int>(values[0]);
    message.detectorMode = static_cast<int>(values[1]);
    message.binning = static_cast<int>(values[2]);
    message.kind = static_cast<int>(values[3]);
    if (message.binning != 1 && message.binning != 2) return std::nullopt;
    // Words 8 to 14 are stored as text rather than converted, so the header gets the exact
    // characters the sender printed.
    std::string* texts[] = {&message.oscillationStart, &message.oscillationRange, &message.distance,
                            &message.wavelength,       &message.beamCenterX,      &message.beamCenterY,
                            &message.exposureTime};
    for (int i = 0; i < 7; ++i) {
        if (!is_decimal(words[8 + i])) return std::nullopt;
        *texts[i] = words[8 + i];
    }
    return message;
}

// ------------------------------------------------------ waitForOk's lines

bool adsc_report_reply_event(adsc_reply_event event, const adsc_reply_reader& reader, lum_result_t* result) {
    switch (event) {
        // more means no line has ended yet, so nothing is printed.
        case adsc_reply_event::more: return false;
        case adsc_reply_event::too_long:
            lum_error("waitForOk: reponse was too long.\n");
            *result = 1;
            return true;
        case adsc_reply_event::line:
        case adsc_reply_event::ok:
        case adsc_reply_event::error: break;
    }
    const std::string line(reader.line());
    std::printf("waitForOk: %d] {%s}\n", reader.line_number(), line.c_str());
    // Every ended line, including the final one, is printed with its number before the reply is
    // judged.
    if (event == adsc_reply_event::line) return false;
    // Only ok yields 0. For line and more, result stays untouched.
    std::puts(event == adsc_reply_event::ok ? "waitForOk: got OK" : "waitForOk: got error");
    *result = event == adsc_reply_event::ok ? 0 : 1;
    return true;
}

void adsc_set_header_fields(img_object* image, const adsc_xform_message_t& announced, const char* pixel_size,
                            const char* serial_number) {
    img_set_field(image, "PIXEL_SIZE", pixel_size);
    // The parser admits only binning 1 or 2, so any value other than 1 here is 2x2.
    img_set_field(image, "BIN", announced.binning == 1 ? "none" : "2x2");
    img_set_field(image, "DETECTOR_SN", serial_number);
    img_set_field(image, "DISTANCE", announced.distance.c_str());
    img_set_field(image, "WAVELENGTH", announced.wavelength.c_str());
    img_set_field(image, "OSC_START", announced.oscillationStart.c_str());
    img_set_field(image, "OSC_RANGE", announced.oscillationRange.c_str());
    // PHI repeats the oscillation start text.
    img_set_field(image, "PHI", announced.oscillationStart.c_str());
    img_set_field(image, "BEAM_CENTER_X", announced.beamCenterX.c_str());
    img_set_field(image, "BEAM_CENTER_Y", announced.beamCenterY.c_str());
    img_set_field(image, "TIME", announced.exposureTime.c_str());
}
