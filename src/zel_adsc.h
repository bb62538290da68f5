// zel_adsc: what the ADSC Quantum CCD drivers share -- the parameters of a
// collection (frameData_t and the argument list of detector_collect_image),
// the detector modes, the sub-frame state machine, the CCD command blocks,
// the reply reader behind waitForOk, and the text message that announces a
// sub-frame to the image thread (the Quantum 4's xform queue, the assembler
// queue of the modular detectors).
//
// Everything above the "links" heading is pure: functions over texts and
// values that print nothing unless said so, so they can be tested alone and
// fuzzed.  The link helpers at the end (sendToCCD, waitForOk,
// lum_socket_create_and_connect) put them on a lum_socket_t.
//
// How a driver uses this module, in the order of a collection:
//   1. adsc_check_collect_image() on the operation text, in the driver thread,
//      before the request goes to the control thread; a refusal is answered
//      with adsc_format_refusal().
//   2. adsc_parse_collect_image() in the control thread into its frameData_t.
//   3. adsc_first_state(), then per sub-frame getFilenameAndType(),
//      getOscillationTime(), adsc_format_start_block(),
//      adsc_format_xform_message(), sendToCCD() and waitForOk().
//   4. On every detector_transfer_image: getNextState().
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lum.h"

// ---------------------------------------------------------------- limits

// Text fields of frameData_t (capacities include the terminator).
inline constexpr std::size_t kAdscHandleBytes = 41;     // at most 40 characters
inline constexpr std::size_t kAdscFilenameBytes = 255;  // at most 254
inline constexpr std::size_t kAdscDirectoryBytes = 255; // at most 254
inline constexpr std::size_t kAdscUserNameBytes = 200;  // at most 199
inline constexpr std::size_t kAdscAxisNameBytes = 20;   // at most 19
// Handles the Quantum drivers accept (the image plate accepts 40).
inline constexpr std::size_t kAdscQuantumHandleLimit = 20;
// Detector modes 0 to 7; 8 means "no mode yet".
inline constexpr int kAdscModeCount = 8;
inline constexpr int kAdscNoMode = 8;
// Replies of the CCD command server: at most 10 lines of at most 199 characters.
inline constexpr int kAdscReplyMaxLines = 10;
inline constexpr std::size_t kAdscReplyLineBytes = 200;
// Saturation level used by every correction of raw frames.
inline constexpr unsigned kAdscSaturation = 55000;

// ------------------------------------------------------------------ types

// Readout and exposure mode, three bits: bit 0 fast readout (ADC 1), bit 1
// 2x2 binning, bit 2 dezingering (two exposures of half the time).
typedef int detector_mode_t;

// The sub-frame being collected.
enum subframe_states_t : int {
    SF_DARK_0 = 0,        // first dark
    SF_DARK_1 = 1,        // second dark
    SF_IMAGE_0 = 2,       // first of two half-time images
    SF_IMAGE_1 = 3,       // second of two half-time images
    SF_SINGLE_IMAGE = 4,  // the one image
    SF_DONE = 5,          // no collection in progress
};

// Image kinds announced to the image thread (2 is not used).
enum adsc_image_type_t : int {
    ADSC_DK0 = 0,
    ADSC_DK1 = 1,
    ADSC_IM0 = 3,
    ADSC_IM1 = 4,
    ADSC_IMX = 5,
};

// The parameters of one collection, in the order of the system's record.
// Filled word by word from the operation text: a word that is missing leaves
// its field as the previous request left it.
struct frameData_t {
    char operationHandle[kAdscHandleBytes] = "";  // every report about the collection carries it
    int runIndex = 0;                              // KORS's run number
    char filename[kAdscFilenameBytes] = "";        // image file name without extension
    char directory[kAdscDirectoryBytes] = "";      // absolute directory of the image file
    char userName[kAdscUserNameBytes] = "";        // owner of the image files
    detector_mode_t detectorMode = 0;
    char axisName[kAdscAxisNameBytes] = "";        // carried, not used by the CCD drivers
    double oscillationStart = 0.0;
    double oscillationRange = 0.0;
    double exposureTime = 0.0;                     // seconds
    double distance = 0.0;
    double wavelength = 0.0;
    double detectorX = 0.0;                        // added to the configured beam centre X
    double detectorY = 0.0;                        // subtracted from the configured beam centre Y
};

// ------------------------------------------------------------ mode helpers

[[nodiscard]] constexpr bool adsc_mode_valid(int mode) { return mode >= 0 && mode < kAdscModeCount; }
// ADC of a mode: 1 (fast) for modes 1, 3, 5, 7.
[[nodiscard]] constexpr int adsc_mode_adc(detector_mode_t mode) { return mode & 1; }
// Binning of a mode: 2 for modes 2, 3, 6, 7.
[[nodiscard]] constexpr int adsc_mode_binning(detector_mode_t mode) { return (mode & 2) ? 2 : 1; }
// Modes 4 to 7 take two half-time image frames.
[[nodiscard]] constexpr bool adsc_mode_dezingers(detector_mode_t mode) { return (mode & 4) != 0; }
// Index of the calibration set: the lower two bits (Slow, Fast, SlowBin, FastBin).
[[nodiscard]] constexpr int adsc_readout_mode_index(detector_mode_t mode) { return mode & 3; }

// ------------------------------------------------------ sub-frame sequence

// First state of a collection: the darks when the run has none, else the
// image (two half-time frames in the dezingering modes).
[[nodiscard]] subframe_states_t adsc_first_state(bool dark_valid, detector_mode_t mode);

// Advances the state on a transfer: DARK_0 -> DARK_1 -> SINGLE_IMAGE or
// IMAGE_0 (by mode) -> IMAGE_1 -> DONE; SINGLE_IMAGE -> DONE.  From SF_DONE it
// prints "getNextState: cannot move to next state", leaves the state, 1.
lum_result_t getNextState(subframe_states_t* state, detector_mode_t mode);

// Oscillation time of a sub-frame: exposureTime / 2 in modes 4 to 7, else
// exposureTime, whatever the state.  Returns 0.
lum_result_t getOscillationTime(subframe_states_t state, const frameData_t* frame, double* time);

// The name the image thread files the sub-frame under and its kind:
// "dark_%d.im0"/"dark_%d.im1" (run), "%s.im0", "%s.im1", "%s.img" (filename).
// For SF_DONE it sets neither and returns 0, as the drivers expect; a name
// that does not fit `capacity` bytes returns 1.
lum_result_t getFilenameAndType(subframe_states_t state, const frameData_t* frame, char* name,
                                std::size_t capacity, adsc_image_type_t* kind);

// ------------------------------------------------- detector_collect_image

// The blank-separated words of a text (runs of blanks count as one).
[[nodiscard]] std::vector<std::string_view> adsc_words(std::string_view text);

// Checks the operation text "detector_collect_image <handle> <run> <file>
// <directory> <user> <axis> <time> <start> <range> <distance> <wavelength>
// <x> <y> <mode> <new-dark>" before it reaches a control thread.  Words may
// be missing at the end; every word present must fit its field and numbers
// must be numbers.  Returns nullptr when the request may go on, else the
// reason word for adsc_format_refusal():
//   "invalid_handle"    handle longer than `handle_limit`
//   "invalid_run"       run not a whole number in 0 .. run_count-1 (run_count 0: any)
//   "invalid_mode"      mode not a whole number 0 .. 7
//   "invalid_filename"  empty, ".", "..", containing "/", or longer than 254
//   "invalid_argument"  any other word that does not fit or is not a number
[[nodiscard]] const char* adsc_check_collect_image(std::string_view operation_text, std::size_t handle_limit,
                                                   int run_count);

// The handle of an operation text (its second word), or empty.
[[nodiscard]] std::string_view adsc_operation_handle(std::string_view operation_text);

// "htos_operation_completed detector_collect_image <handle> <reason>".
[[nodiscard]] std::string adsc_format_refusal(std::string_view handle, std::string_view reason);

// Fills `frame` and `recollect_dark` from the words after the operation
// name; a missing word keeps the field's value.  Texts are cut to their
// fields (adsc_check_collect_image refuses texts that do not fit).
void adsc_parse_collect_image(std::string_view operation_text, frameData_t* frame, int* recollect_dark);

// ---------------------------------------------------- CCD command blocks

// The start block of one sub-frame; with `j5_trigger` the line
// "j5_trigger 1" comes before the time.  `time` is the full exposure time.
[[nodiscard]] std::string adsc_format_start_block(std::string_view info, int adc, int binning, bool j5_trigger,
                                                  double time);
inline constexpr std::string_view kAdscStopBlock = "stop\nend_of_det\n";
inline constexpr std::string_view kAdscFlushBlock = "flush\nend_of_det\n";

// What one byte of a reply did.
enum class adsc_reply_event {
    more,      // nothing complete yet
    line,      // a line ended (not the last one): line() and line_number() tell which
    ok,        // the last line ended; the line before it began with "OK"
    error,     // the last line ended; no line before it, or it did not begin with "OK"
    too_long,  // a line reached 200 characters, or ten lines passed without end_of_det
};

// Reads one reply of the command server a byte at a time: lines ending in a
// line feed, the last one containing "end_of_det".  After ok, error or
// too_long the reader must be reset() before the next reply.
class adsc_reply_reader {
public:
    adsc_reply_event feed(char byte);
    void reset();
    // The line that just ended (valid after `line`, `ok` and `error`).
    [[nodiscard]] std::string_view line() const { return current_; }
    [[nodiscard]] int line_number() const { return line_number_; }

private:
    std::string current_;
    std::string previous_;
    bool have_previous_ = false;
    bool line_done_ = false;
    int line_number_ = 0;  // number of the line being read (the one just ended after an event)
};

// ------------------------------------------------------ sub-frame messages

// The announcement of one sub-frame to the image thread, formatted
// "%s %s %s %d %d %d %d %d %f %f %f %f %f %f %f %f": file name, directory,
// user, run, mode, binning, kind, 0, oscillation start, range, distance,
// wavelength, beam centre X, beam centre Y, exposure time, oscillation time.
[[nodiscard]] std::string adsc_format_xform_message(std::string_view filename, const frameData_t& frame, int binning,
                                                    int kind, double beam_center_x, double beam_center_y,
                                                    double oscillation_time);

// A received announcement.  The header texts are the ninth to fifteenth
// words exactly as sent (oscillation start, range, distance, wavelength,
// beam centre X, beam centre Y, exposure time).
struct adsc_xform_message_t {
    std::string filename;
    std::string directory;
    std::string userName;
    int runIndex = 0;
    int detectorMode = 0;
    int binning = 1;
    int kind = 0;
    std::string oscillationStart, oscillationRange, distance, wavelength, beamCenterX, beamCenterY, exposureTime;
};

// Parses an announcement; nullopt when fewer than fifteen words, a number is
// not a number, the binning is not 1 or 2, or a text does not fit its field.
[[nodiscard]] std::optional<adsc_xform_message_t> adsc_parse_xform_message(std::string_view text);

// Sets an image's header fields from its announcement: pixel size, binning,
// detector serial number, distance, wavelength, oscillation start and range
// (PHI is the start), beam centre and exposure time.
struct img_object;
void adsc_set_header_fields(img_object* image, const adsc_xform_message_t& announced, const char* pixel_size,
                            const char* serial_number);

// ------------------------------------------------------------------ links
// (defined in zel_adsc_link.cpp, over lum_socket)

struct lum_socket_t;

// Creates a client socket, resolves `host`, connects to `port`; on any
// failure the socket is destroyed and 1 returned ("Error creating socket."
// when the socket itself cannot be made).
lum_result_t lum_socket_create_and_connect(lum_socket_t* socket, const char* host, unsigned short port);

// Prints "out -> CCD: {%s}\n" and writes the whole text; on failure reports
// "Quantum4ControlThread: error writing to CCD".
lum_result_t sendToCCD(lum_socket_t* socket, std::string_view text);

// Reads one reply from the command server with adsc_reply_reader, printing
// each line; 0 when it ends OK, 1 on an error reply, a too-long reply or a
// failed read.
lum_result_t waitForOk(lum_socket_t* socket);

// waitForOk over any byte source: `read_byte` stores one byte and returns
// true, or returns false when the link failed.
template <typename ReadByte>
lum_result_t adsc_wait_for_ok(ReadByte&& read_byte);

// Prints the lines of waitForOk for one reply event; true when the reply is over.
bool adsc_report_reply_event(adsc_reply_event event, const adsc_reply_reader& reader, lum_result_t* result);

template <typename ReadByte>
lum_result_t adsc_wait_for_ok(ReadByte&& read_byte) {
    std::fputs("waitForOk: Waiting for reply...\n", stdout);
    adsc_reply_reader reader;
    lum_result_t result = 1;
    for (;;) {
        char byte = 0;
        if (!read_byte(byte)) {
            std::fputs("waitForOk: Got error on CCD command socket.\n", stdout);
            return 1;
        }
        if (adsc_report_reply_event(reader.feed(byte), reader, &result)) return result;
    }
}
