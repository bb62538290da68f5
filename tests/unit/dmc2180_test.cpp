// Galil driver helpers: reply scanning, program formatting, axis names,
// numbers and scaling, reason words, shutter bits, oscillation values and
// the composed motion lines.
#include <gtest/gtest.h>

#include <string>

#include "zel_dmc2180.h"

namespace {

TEST(Dmc2180Reply, EndsAtEachTerminatorAndClearsBitSeven) {
    struct Case {
        std::string bytes;
        std::string text;
        dmc2180_reply_end end;
    };
    // The scan stops at the first ':', '?', '\\' or Ctrl-Z and keeps that terminator in the text.
    // Anything after it is not consumed, so used equals the text length. Bit 7 is cleared before
    // matching, so 0xBA reads as ':'. With no terminator, the whole input comes back with end
    // none.
    const Case cases[] = {
        {"1234\r\n:rest", "1234\r\n:", dmc2180_reply_end::colon},
        {"?", "?", dmc2180_reply_end::error},
        {"abc\\", "abc\\", dmc2180_reply_end::download},
        {std::string("x\x1a"), std::string("x\x1a"), dmc2180_reply_end::ctrl_z},
        {std::string("\xba"), ":", dmc2180_reply_end::colon},  // ':' with bit 7 set
        {"12", "12", dmc2180_reply_end::none},
    };
    for (const Case& c : cases) {
        const dmc2180_reply_scan_t scan = dmc2180_scan_reply(c.bytes);
        EXPECT_EQ(scan.text, c.text) << c.bytes;
        EXPECT_EQ(scan.end, c.end) << c.bytes;
        EXPECT_EQ(scan.used, c.text.size());
    }
}

// The scan stops after 200 characters even though a ':' follows later, so such a reply is cut at
// the limit.
TEST(Dmc2180Reply, TwoHundredCharactersWithoutTerminatorEndTheReply) {
    const std::string bytes = std::string(250, 'a') + ":";
    const dmc2180_reply_scan_t scan = dmc2180_scan_reply(bytes);
    EXPECT_EQ(scan.text, std::string(200, 'a'));
    EXPECT_EQ(scan.end, dmc2180_reply_end::full);
    EXPECT_EQ(scan.used, 200u);
}

TEST(Dmc2180Reply, CountsOneReplyPerCommand) {
    // The count is the number of semicolons plus one, so an empty line still counts as one reply.
    EXPECT_EQ(dmc2180_count_commands("TPX"), 1);
    EXPECT_EQ(dmc2180_count_commands(""), 1);
    EXPECT_EQ(dmc2180_count_commands("SHX;CS;VM XN;VP 5,0;VE;VS 2;VA 1;VD 1;BGS"), 9);
}

TEST(Dmc2180Script, NormalisesLineEndsCommentsAndEmptyLines) {
    struct Case {
        std::string stored;
        std::string download;
    };
    // The download begins with DL and CR LF. Each code line ends in CR LF, and an extra CR LF and
    // a backslash close it. Text from "//" on is removed, but the spaces before it stay, as in "EN
    // ".
    const Case cases[] = {
        // Blank lines first, bare LF ends, comments: code lines each with
        // CR LF, then one more CR LF and the backslash.
        {"\n\n// header\n#A\nEN // end\n\n#B\r\nJP #B\n", "DL\r\n#A\r\nEN \r\n#B\r\nJP #B\r\n\r\n\\"},
        // A last line with a comment and no line end loses the comment.
        {"#A\nEN // last", "DL\r\n#A\r\nEN \r\n\\"},
        // CR LF kept as it is; a leading CR LF removed.
        {"\r\n#A\r\nEN\r\n", "DL\r\n#A\r\nEN\r\n\r\n\\"},
        {"", "DL\r\n\r\n\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(dmc2180_format_script(c.stored), c.download) << c.stored;
}

TEST(Dmc2180Script, ResultHasNoEmptyLineAndNoComment) {
    const std::string text = dmc2180_format_script("#A\n\n\n// x\n\r\n  // y\nEN\n//\n");
    // find returns the first match, so this position proves that the only doubled line end is the
    // closing one, five characters from the end.
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 5);  // only before the final backslash
    EXPECT_EQ(text.find("//"), std::string::npos);
    EXPECT_EQ(text.substr(0, 4), "DL\r\n");
    EXPECT_EQ(text.substr(text.size() - 3), "\r\n\\");
}

TEST(Dmc2180Axes, TwentyFourNamesMapToEightAxes) {
    // Axes 0 to 3 each accept four letters, two from A to D and two from X, Y, Z and W in both
    // cases. Axes 4 to 7 accept only E to H in both cases, which makes 24 names in all. Empty
    // text, two letters, digits and other letters give -1.
    const char* names[8] = {"AaXx", "BbYy", "CcZz", "DdWw", "Ee", "Ff", "Gg", "Hh"};
    for (int axis = 0; axis < 8; ++axis)
        for (const char* p = names[axis]; *p != '\0'; ++p) EXPECT_EQ(dmc2180_axis_index(std::string(1, *p)), axis);
    for (const char* bad : {"", "I", "N", "XX", "1", "S"}) EXPECT_EQ(dmc2180_axis_index(bad), -1) << bad;
    Dmc2180 controller;
    EXPECT_EQ(controller.axisMap.size(), 24u);
}

TEST(Dmc2180Numbers, ReplyIntegerAndScaling) {
    // Leading spaces and a sign are accepted, the fraction is dropped, a '?' reply gives 0, and
    // values beyond 32 bits are clamped to the signed range.
    EXPECT_EQ(dmc2180_reply_integer("1234\r\n:"), 1234);
    EXPECT_EQ(dmc2180_reply_integer(" -77\r\n:"), -77);
    EXPECT_EQ(dmc2180_reply_integer(" 1.0000\r\n:"), 1);
    EXPECT_EQ(dmc2180_reply_integer("?"), 0);
    EXPECT_EQ(dmc2180_reply_integer("99999999999999"), 2147483647);
    EXPECT_EQ(dmc2180_reply_integer("-99999999999999"), -2147483648L);

    // The results fit the product plus 0.5, truncated toward zero. For example, 1000 × 2.5 + 0.5 =
    // 2500.5 gives 2500, and 1000 × −2.5 + 0.5 = −2499.5 gives −2499. A huge product is clamped to
    // the largest 32-bit value.
    EXPECT_EQ(dmc2180_user_to_counts(1000, 2.5), 2500);
    EXPECT_EQ(dmc2180_user_to_counts(1000, -2.5), -2499);  // -2499.5 truncated toward zero
    EXPECT_EQ(dmc2180_user_to_counts(1000, 2.0), 2000);
    EXPECT_EQ(dmc2180_user_to_counts(1, 1e12), 2147483647);
}

TEST(Dmc2180Words, StopReasonsLimitsAndShutterBits) {
    const std::pair<int, const char*> stops[] = {{1, "normal"},      {101, "normal"},  {2, "cw_hw_limit"},
                                                 {3, "ccw_hw_limit"}, {4, "aborted"}, {7, "aborted"},
                                                 {0, "unknown"},     {999, "unknown"}};
    for (const auto& [code, word] : stops) EXPECT_STREQ(dmc2180_stop_reason_word(code), word) << code;

    // Only the 4 and 8 bits matter. A clear 8 bit means the cw limit and a clear 4 bit the ccw
    // limit, so 0 names both, 12 names neither, and 164 reads like 4.
    const std::pair<long, const char*> limits[] = {
        {0, "both_hw_limits"}, {4, "cw_hw_limit"}, {8, "ccw_hw_limit"}, {12, "no_limits"}, {128 + 32 + 4, "cw_hw_limit"}};
    for (const auto& [mask, word] : limits) EXPECT_STREQ(dmc2180_limit_reason_word(mask), word) << mask;

    // A vector move reads the bits the other way round.
    const std::pair<long, const char*> vector[] = {
        {0, "Unknown"}, {8, "cw_hw_limit"}, {4, "ccw_hw_limit"}, {12, "ccw_hw_limit"}};
    for (const auto& [mask, word] : vector) EXPECT_STREQ(dmc2180_vector_limit_reason_word(mask), word) << mask;

    // The bit is set exactly when the wanted state differs from the polarity, an exclusive or of
    // the two arguments.
    EXPECT_FALSE(dmc2180_shutter_sets_bit(0, 0));  // closed, low closes: CB
    EXPECT_TRUE(dmc2180_shutter_sets_bit(1, 0));   // open, low closes: SB
    EXPECT_TRUE(dmc2180_shutter_sets_bit(0, 1));   // closed, low opens: SB
    EXPECT_FALSE(dmc2180_shutter_sets_bit(1, 1));  // open, low opens: CB
}

TEST(Dmc2180Words, UnsolicitedFirstWord) {
    // The first word must match exactly, and a tab also ends it. "dtoh_shutter_opened" and empty
    // text give 0.
    EXPECT_EQ(dmc2180_unsolicited_identifier("dtoh_watchdog_timeout"), ZEL_MSG_WATCHDOG_TIMEOUT);
    EXPECT_EQ(dmc2180_unsolicited_identifier("dtoh_analog_values 1 2"), ZEL_MSG_ANALOG_VALUES);
    EXPECT_EQ(dmc2180_unsolicited_identifier("dtoh_ion_chamber 1.5 2.5"), ZEL_MSG_ION_CHAMBER);
    EXPECT_EQ(dmc2180_unsolicited_identifier("dtoh_shutter_open 3"), ZEL_MSG_SHUTTER_OPENED);
    EXPECT_EQ(dmc2180_unsolicited_identifier("dtoh_shutter_closed\t3"), ZEL_MSG_SHUTTER_CLOSED);
    EXPECT_EQ(dmc2180_unsolicited_identifier("dtoh_shutter_opened 3"), 0);
    EXPECT_EQ(dmc2180_unsolicited_identifier(""), 0);
}

TEST(Dmc2180Oscillation, ComputedValues) {
    struct Case {
        long acceleration_ms;
        double time;
        long speed, acceleration, ramp_time, ramp_distance;
    };
    // With width 1000 and scale 1, the speed is width over time: 1000 / 2 = 500. The acceleration
    // is speed × 1000 / acceleration_ms: 500 × 1000 / 50 = 10000, or 1666 with 300 ms. The ramp
    // distance is speed × rampTime / 1000: 500 × 200 / 1000 = 100. A time of 0 clamps the speed to
    // the largest 32-bit value.
    const Case cases[] = {
        {50, 2.0, 500, 10000, 200, 100},
        {300, 2.0, 500, 1666, 600, 300},
        {50, 5000.0, 1, 20, 200, 3},  // speed 0 becomes 1; a ramp of 0 becomes 3
        {50, 0.0, 2147483647, 2147483647L * 1000 / 50, 200, 2147483647L * 200 / 1000},
    };
    for (const Case& c : cases) {
        const auto o = dmc2180_compute_oscillation(10000, 1000, 1.0, c.time, c.acceleration_ms);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->start, 10000);
        EXPECT_EQ(o->width, 1000);
        EXPECT_EQ(o->end, 11000);
        EXPECT_DOUBLE_EQ(o->endPosition, 11.0);
        EXPECT_EQ(o->speed, c.speed) << c.time;
        EXPECT_EQ(o->acceleration, c.acceleration);
        EXPECT_EQ(o->rampTime, c.ramp_time);
        EXPECT_EQ(o->rampDistance, c.ramp_distance);
    }
    // An acceleration time of 0 gives no result.
    EXPECT_FALSE(dmc2180_compute_oscillation(10000, 1000, 1.0, 2.0, 0));
}

TEST(Dmc2180Oscillation, ForwardAndReversedLines) {
    const auto o = dmc2180_compute_oscillation(10000, 1000, 1.0, 2.0, 50);
    ASSERT_TRUE(o);
    // The reversed line negates the start, end, arc direction and move. The start script switches
    // from #ShutFWD to #ShutREV. In both lines the arc radius is the ramp distance, 100, the speed
    // is one more than computed (501), and VA and VD use the acceleration.
    EXPECT_EQ(dmc2180_oscillation_line(*o, false, 1, 2, 'Z', 2).value(),
              "Shutter=1;Axis=2;OscStart=10000;OscEnd=11000;FrontFil=2;StopOsc=0;XQ #ShutFWD,2;VM ZN;"
              "CR 100,90,180;VP 1000,0;CR 100,270,180;VE;VS 501;VS_req=501;VA 10000;VD 10000;BGS");
    EXPECT_EQ(dmc2180_oscillation_line(*o, true, 0, 2, 'Z', 0).value(),
              "Shutter=0;Axis=2;OscStart=-10000;OscEnd=-11000;FrontFil=0;StopOsc=0;XQ #ShutREV,2;VM ZN;"
              "CR 100,90,-180;VP -1000,0;CR 100,270,-180;VE;VS 501;VS_req=501;VA 10000;VD 10000;BGS");
    // Huge values would overflow the controller's buffer: refused, not cut.
    const auto big = dmc2180_compute_oscillation(-2000000000, 1e6, 2000.0, 1e-6, 1);
    ASSERT_TRUE(big);
    EXPECT_FALSE(dmc2180_oscillation_line(*big, true, 1, 7, 'H', 8));
}

TEST(Dmc2180Vector, OneAndTwoAxisLines) {
    // Without a second axis, N stands in its place and the second distance is ignored. The speed
    // is one more than given (1 gives 2, 999 gives 1000), and the acceleration is multiplied by
    // 1000. A second axis adds its own SH command, giving 10 replies instead of 9.
    EXPECT_EQ(dmc2180_vector_move_line('X', 0, 5000, 0, 1, 100).value(),
              "SHX;CS;VM XN;VP 5000,0;VE;VS 2;VA 100000;VD 100000;BGS");
    EXPECT_EQ(dmc2180_vector_move_line('X', 'Y', 5000, -300, 999, 99900).value(),
              "SHX;SHY;CS;VM XY;VP 5000,-300;VE;VS 1000;VA 99900000;VD 99900000;BGS");
    EXPECT_EQ(dmc2180_count_commands(dmc2180_vector_move_line('X', 'Y', 1, 2, 3, 4).value()), 10);
}

TEST(Dmc2180Configuration, AxisClaimsAndRefusals) {
    Dmc2180 controller;
    int index = -1;
    // "a" claims axis 0 (X). "x" names the same axis and is refused because it is already claimed,
    // and "Q" is no axis. Servo gains are kept as the given text.
    EXPECT_EQ(controller.motor_store_configuration("a", &index, "stepper", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(controller.motors[0].axis, 'X');
    EXPECT_EQ(controller.motors[0].isStepper, 1);
    EXPECT_EQ(controller.motor_store_configuration("x", &index, "stepper", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(controller.motor_store_configuration("Q", &index, "stepper", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(controller.motor_store_configuration("w", &index, "dc", "64", "6", "0.5"), 0);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(controller.motors[3].isStepper, 0);
    EXPECT_EQ(controller.motors[3].integratorGain, "0.5");
    // A servo without gains, or with text that is not a number, is refused.
    EXPECT_EQ(controller.motor_store_configuration("E", &index, "dc", nullptr, "6", "1"), 1);
    EXPECT_EQ(controller.motor_store_configuration("F", &index, "dc", "1;XQ #A", "6", "1"), 1);
    // An unknown motor type is refused, yet the axis it named stays marked as used.
    EXPECT_EQ(controller.motor_store_configuration("G", &index, "piezo", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(controller.motors[6].used, 1);  // the axis stays claimed
}

TEST(Dmc2180Vector, CompleteOnlyWhenNoMotorIsStillInTheSequence) {
    Dmc2180 controller;
    // With no vector active, the check reports 0. Once active, it reports 0 while any motor still
    // has inVector set, and it reports 1 and clears vectorActive when none does.
    EXPECT_EQ(controller.checkVectorComplete(), 0);
    controller.setVectorActive(1);
    controller.motors[2].inVector = 1;
    EXPECT_EQ(controller.checkVectorComplete(), 0);
    controller.motors[2].inVector = 0;
    EXPECT_EQ(controller.checkVectorComplete(), 1);
    EXPECT_EQ(controller.vectorActive, 0);
    // Three components are refused with 1, while two are accepted and stored.
    EXPECT_EQ(controller.setNumVectorComponents(3), 1);
    EXPECT_EQ(controller.setNumVectorComponents(2), 0);
    EXPECT_EQ(controller.numVectorComponents, 2);
}

}  // namespace
