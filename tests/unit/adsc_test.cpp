// Shared pieces of the CCD drivers: collection arguments, sub-frame sequence,
// command blocks, the reply reader and the sub-frame announcement.
#include <gtest/gtest.h>

#include <string>

#include "zel_adsc.h"

namespace {

// Each case starts from one state, advances once with a detector mode and checks the next state.
// Dark 0 goes to dark 1 whatever the mode (0 and 5 here). From dark 1, mode 3 leads to the single
// image and mode 4 to the image pair. Image 0 goes to image 1, and image 1 and the single image
// both end in done.
TEST(AdscSequence, StatesFollowTheModes) {
    struct Case {
        subframe_states_t from;
        int mode;
        subframe_states_t to;
    };
    const Case cases[] = {
        {SF_DARK_0, 0, SF_DARK_1},       {SF_DARK_0, 5, SF_DARK_1},       {SF_DARK_1, 3, SF_SINGLE_IMAGE},
        {SF_DARK_1, 4, SF_IMAGE_0},      {SF_IMAGE_0, 0, SF_IMAGE_1},     {SF_IMAGE_1, 7, SF_DONE},
        {SF_SINGLE_IMAGE, 1, SF_DONE},
    };
    for (const auto& c : cases) {
        subframe_states_t state = c.from;
        EXPECT_EQ(getNextState(&state, c.mode), 0);
        EXPECT_EQ(state, c.to) << c.from << " mode " << c.mode;
    }
    // Advancing past done reports 1 and leaves the state at done, so a caller can loop until the
    // call stops returning 0.
    subframe_states_t done = SF_DONE;
    EXPECT_EQ(getNextState(&done, 0), 1);
    EXPECT_EQ(done, SF_DONE);

    // With the first flag false, the sequence begins with darks. With it true, mode 6 starts at
    // image 0 and mode 2 goes straight to the single image.
    EXPECT_EQ(adsc_first_state(false, 6), SF_DARK_0);
    EXPECT_EQ(adsc_first_state(true, 6), SF_IMAGE_0);
    EXPECT_EQ(adsc_first_state(true, 2), SF_SINGLE_IMAGE);
}

TEST(AdscSequence, ModeBitsAndOscillationTime) {
    // All eight modes are checked. The ADC is mode % 2, the readout index is mode % 4, and binning
    // is 2 for modes 2, 3, 6 and 7. Modes 4 and up halve the exposure: 3.0 gives 1.5. For example,
    // mode 5 gives ADC 1, binning 1, readout 1 and a time of 1.5.
    for (int mode = 0; mode < 8; ++mode) {
        EXPECT_EQ(adsc_mode_adc(mode), mode % 2);
        EXPECT_EQ(adsc_mode_binning(mode), (mode == 2 || mode == 3 || mode == 6 || mode == 7) ? 2 : 1);
        EXPECT_EQ(adsc_readout_mode_index(mode), mode % 4);
        frameData_t frame;
        frame.exposureTime = 3.0;
        frame.detectorMode = mode;
        double time = 0;
        EXPECT_EQ(getOscillationTime(SF_DARK_0, &frame, &time), 0);
        EXPECT_DOUBLE_EQ(time, mode >= 4 ? 1.5 : 3.0);
    }
}

TEST(AdscSequence, FileNamesAndKinds) {
    frameData_t frame;
    frame.runIndex = 7;
    lum_copy_string(frame.filename, "lyso_1_001");
    struct Case {
        subframe_states_t state;
        const char* name;
        adsc_image_type_t kind;
    };
    // Darks are named from the run index (run 7 gives "dark_7"), and images from the frame's file
    // name. The extensions im0, im1 and img follow the state, and each state has its own image
    // kind.
    const Case cases[] = {{SF_DARK_0, "dark_7.im0", ADSC_DK0},
                          {SF_DARK_1, "dark_7.im1", ADSC_DK1},
                          {SF_IMAGE_0, "lyso_1_001.im0", ADSC_IM0},
                          {SF_IMAGE_1, "lyso_1_001.im1", ADSC_IM1},
                          {SF_SINGLE_IMAGE, "lyso_1_001.img", ADSC_IMX}};
    for (const auto& c : cases) {
        char name[260] = "";
        adsc_image_type_t kind = ADSC_IM1;
        EXPECT_EQ(getFilenameAndType(c.state, &frame, name, sizeof name, &kind), 0);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(kind, c.kind);
    }
    // For done, the call still returns 0 but writes neither the name buffer nor the kind, so both
    // keep their prior values.
    char untouched[16] = "before";
    adsc_image_type_t kind = ADSC_IM1;
    EXPECT_EQ(getFilenameAndType(SF_DONE, &frame, untouched, sizeof untouched, &kind), 0);
    EXPECT_STREQ(untouched, "before");
    EXPECT_EQ(kind, ADSC_IM1);
}

// The words after the command are, in order: handle, run, file name, directory, user, axis,
// exposure, oscillation start, range, distance, wavelength, detector x, detector y, mode and
// recollect flag.
constexpr const char* kGoodRequest =
    "detector_collect_image 12.3 2 lyso_1_001 /data/u/lyso alice phi 1.5 10.0 0.5 150.0 0.979 1.25 -2.5 5 1";

TEST(AdscCollectImage, ParsesEveryWord) {
    frameData_t frame;
    int recollect = 0;
    adsc_parse_collect_image(kGoodRequest, &frame, &recollect);
    EXPECT_STREQ(frame.operationHandle, "12.3");
    EXPECT_EQ(frame.runIndex, 2);
    EXPECT_STREQ(frame.filename, "lyso_1_001");
    EXPECT_STREQ(frame.directory, "/data/u/lyso");
    EXPECT_STREQ(frame.userName, "alice");
    EXPECT_STREQ(frame.axisName, "phi");
    EXPECT_DOUBLE_EQ(frame.exposureTime, 1.5);
    EXPECT_DOUBLE_EQ(frame.oscillationStart, 10.0);
    EXPECT_DOUBLE_EQ(frame.oscillationRange, 0.5);
    EXPECT_DOUBLE_EQ(frame.distance, 150.0);
    EXPECT_DOUBLE_EQ(frame.wavelength, 0.979);
    EXPECT_DOUBLE_EQ(frame.detectorX, 1.25);
    EXPECT_DOUBLE_EQ(frame.detectorY, -2.5);
    EXPECT_EQ(frame.detectorMode, 5);
    EXPECT_EQ(recollect, 1);

    // Missing words keep what the previous request left.
    adsc_parse_collect_image("detector_collect_image 13.1 4 next_image", &frame, &recollect);
    EXPECT_STREQ(frame.operationHandle, "13.1");
    EXPECT_EQ(frame.runIndex, 4);
    EXPECT_STREQ(frame.filename, "next_image");
    EXPECT_STREQ(frame.directory, "/data/u/lyso");
    EXPECT_EQ(frame.detectorMode, 5);
    EXPECT_EQ(recollect, 1);
}

TEST(AdscCollectImage, RefusesWhatTheDriverCannotServe) {
    const std::string base = "detector_collect_image ";
    const std::string tail = " /data/u alice phi 1 0 1 100 1 0 0 ";
    struct Case {
        std::string text;
        const char* reason;  // nullptr: accepted
    };
    // Under the handle limit used here, a 20-character handle passes and 21 fails. With a run
    // limit of 20, runs 0 to 19 pass, while 20, negative and non-numeric runs fail. Modes must be
    // whole numbers from 0 to 7. File names with "..", or 255 characters long, are refused. A
    // non-numeric exposure, a 255-character directory and a non-numeric recollect flag count as
    // invalid arguments.
    const Case cases[] = {
        {kGoodRequest, nullptr},
        {base + "12.3", nullptr},  // words may be missing at the end
        {base + std::string(20, 'h') + " 2 f" + tail + "0 0", nullptr},
        {base + std::string(21, 'h') + " 2 f" + tail + "0 0", "invalid_handle"},
        {base + "1 19 f" + tail + "0 0", nullptr},
        {base + "1 20 f" + tail + "0 0", "invalid_run"},
        {base + "1 -1 f" + tail + "0 0", "invalid_run"},
        {base + "1 two f" + tail + "0 0", "invalid_run"},
        {base + "1 2 f" + tail + "7 0", nullptr},
        {base + "1 2 f" + tail + "8 0", "invalid_mode"},
        {base + "1 2 f" + tail + "-1 0", "invalid_mode"},
        {base + "1 2 f" + tail + "1.5 0", "invalid_mode"},
        {base + "1 2 ../../etc/passwd" + tail + "0 0", "invalid_filename"},
        {base + "1 2 .." + tail + "0 0", "invalid_filename"},
        {base + "1 2 " + std::string(255, 'f') + tail + "0 0", "invalid_filename"},
        {base + "1 2 f /data/u alice phi fast 0 1 100 1 0 0 0 0", "invalid_argument"},
        {base + "1 2 f /" + std::string(254, 'd') + " alice", "invalid_argument"},
        {base + "1 2 f /data/u alice phi 1 0 1 100 1 0 0 0 yes", "invalid_argument"},
    };
    for (const auto& c : cases) {
        const char* reason = adsc_check_collect_image(c.text, kAdscQuantumHandleLimit, 20);
        if (c.reason == nullptr)
            EXPECT_EQ(reason, nullptr) << c.text << " refused with " << reason;
        else
            EXPECT_STREQ(reason, c.reason) << c.text;
    }
    // A run limit of 0 turns the run check off, so run 500 passes.
    EXPECT_EQ(adsc_check_collect_image(base + "1 500 f", 40, 0), nullptr);  // no run limit
    // A refusal becomes one completion line: the fixed prefix, the command, the request's handle
    // and the reason word.
    EXPECT_EQ(adsc_format_refusal("7.2", "invalid_run"), "htos_operation_completed detector_collect_image 7.2 invalid_run");
    EXPECT_EQ(adsc_operation_handle(kGoodRequest), "12.3");
}

TEST(AdscCommandBlocks, StartBlockWithAndWithoutTrigger) {
    // The ADC value and binning are written into the block, binning into both row_bin and col_bin.
    // The time is printed with six decimals. The j5_trigger line appears only when the trigger
    // flag is true.
    EXPECT_EQ(adsc_format_start_block("dark_2.im0", 1, 2, true, 1.5),
              "start\nheader_size 0\nrow_xfer 1152\ncol_xfer 1152\ninfo dark_2.im0\nadc 1\nrow_bin 2\ncol_bin 2\n"
              "j5_trigger 1\ntime 1.500000\nend_of_det\n");
    EXPECT_EQ(adsc_format_start_block("x.img", 0, 1, false, 10),
              "start\nheader_size 0\nrow_xfer 1152\ncol_xfer 1152\ninfo x.img\nadc 0\nrow_bin 1\ncol_bin 1\n"
              "time 10.000000\nend_of_det\n");
}

// Feeds one character at a time and stops at the first event that is neither more nor line,
// returning it. If the input runs out first, the last event is returned: more for an unfinished
// reply, line if the final character closed a line.
adsc_reply_event feed_all(adsc_reply_reader& reader, const std::string& text) {
    adsc_reply_event event = adsc_reply_event::more;
    for (char c : text) {
        event = reader.feed(c);
        if (event != adsc_reply_event::more && event != adsc_reply_event::line) return event;
    }
    return event;
}

TEST(AdscReplyReader, OutcomesOfReplies) {
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "line\n";
    struct Case {
        std::string reply;
        adsc_reply_event outcome;
    };
    // A reply ends at the first line that contains end_of_det anywhere. It is ok when a line
    // before the marker begins with OK, even if it is not the first line, and an error otherwise.
    // Eleven lines without the marker give too_long. A 199-character line plus its line end fits,
    // but 200 characters with no line end give too_long.
    const Case cases[] = {
        {"OK\nend_of_det\n", adsc_reply_event::ok},
        {"OK exposing\nend_of_det\n", adsc_reply_event::ok},
        {"status 3\nOK\nend_of_det\n", adsc_reply_event::ok},
        {"ERROR\nend_of_det\n", adsc_reply_event::error},
        {"end_of_det\n", adsc_reply_event::error},        // no line before it
        {" OK\nend_of_det\n", adsc_reply_event::error},   // must begin with OK
        {"OK\nxx end_of_det yy\n", adsc_reply_event::ok},  // the last line contains the marker
        {eleven, adsc_reply_event::too_long},
        {std::string(199, 'a') + "\nOK\nend_of_det\n", adsc_reply_event::ok},
        {std::string(200, 'a'), adsc_reply_event::too_long},
        {"OK\nend_of", adsc_reply_event::more},
    };
    for (const auto& c : cases) {
        adsc_reply_reader reader;
        EXPECT_EQ(feed_all(reader, c.reply), c.outcome) << c.reply;
    }
    // Nine lines and the marker fit; the reader is reusable after reset.
    std::string nine;
    for (int i = 0; i < 8; ++i) nine += "note\n";
    adsc_reply_reader reader;
    EXPECT_EQ(feed_all(reader, nine + "OK\nend_of_det\n"), adsc_reply_event::ok);
    // Ten lines were read (eight notes, OK and the marker), and the reader reports 9 for the
    // marker line.
    EXPECT_EQ(reader.line_number(), 9);
    reader.reset();
    EXPECT_EQ(feed_all(reader, "ERROR busy\nend_of_det\n"), adsc_reply_event::error);
    // After reset the reader takes a new reply, and line() returns the last line without its line
    // end.
    EXPECT_EQ(reader.line(), "end_of_det");
}

TEST(AdscXformMessage, RoundTrip) {
    frameData_t frame;
    frame.runIndex = 3;
    frame.detectorMode = 6;
    lum_copy_string(frame.directory, "/data/u");
    lum_copy_string(frame.userName, "bob");
    frame.oscillationStart = 10;
    frame.oscillationRange = 0.5;
    frame.distance = 150;
    frame.wavelength = 1.0;
    frame.exposureTime = 2;
    // After the name, directory and user come run 3, mode 6 and binning 2, then the kind and frame
    // fields. Numbers are printed with six decimals, and the last value is the final argument, 1.
    const std::string text = adsc_format_xform_message("x.im0", frame, 2, ADSC_IM0, 94.5, 93.25, 1);
    EXPECT_EQ(text, "x.im0 /data/u bob 3 6 2 3 0 10.000000 0.500000 150.000000 1.000000 94.500000 93.250000 "
                    "2.000000 1.000000");
    // On parsing, the beam centre and exposure come back as the formatted text, not as numbers.
    const auto parsed = adsc_parse_xform_message(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->filename, "x.im0");
    EXPECT_EQ(parsed->directory, "/data/u");
    EXPECT_EQ(parsed->userName, "bob");
    EXPECT_EQ(parsed->runIndex, 3);
    EXPECT_EQ(parsed->detectorMode, 6);
    EXPECT_EQ(parsed->binning, 2);
    EXPECT_EQ(parsed->kind, ADSC_IM0);
    EXPECT_EQ(parsed->beamCenterY, "93.250000");
    EXPECT_EQ(parsed->exposureTime, "2.000000");

    // The parse is refused for too few words, a binning of 3 and a non-numeric mode.
    EXPECT_FALSE(adsc_parse_xform_message("x.im0 /data/u bob 3 6"));
    EXPECT_FALSE(adsc_parse_xform_message("x.im0 /d bob 3 6 3 3 0 1 1 1 1 1 1 1 1"));  // binning 3
    EXPECT_FALSE(adsc_parse_xform_message("x.im0 /d bob 3 six 1 3 0 1 1 1 1 1 1 1 1"));
}

}  // namespace
