// zel-kors's console: its help table against the server's command tables,
// and how lines are classified and coloured on a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "kors_commands.h"
#include "kors_console.h"
#include "zel_kor_messages.h"

namespace {

// Gathers the word of each entry into a set, so order and duplicates do not affect the
// comparisons.
std::set<std::string> help_words(std::span<const kors_command_help> table) {
    std::set<std::string> words;
    for (const auto& entry : table) words.emplace(entry.word);
    return words;
}

TEST(KorsHelp, ListsExactlyTheStohCommandsOfTheServerTables) {
    std::set<std::string> server;
    for (const std::string_view word : zel_kor_command_words()) {
        // Keeps only the server words that start with "stoh_"; every other word is skipped.
        if (word.starts_with("stoh_")) server.emplace(word);
    }
    // Without this, two empty sets would compare equal and the test would pass on nothing.
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(help_words(kors_stoh_commands()), server);
    // Every entry says what it does; every command but abort_all names its device first.
    for (const auto& entry : kors_stoh_commands()) {
        EXPECT_FALSE(entry.what.empty()) << entry.word;
        if (entry.word != "stoh_abort_all") {
            EXPECT_TRUE(entry.arguments.starts_with("<")) << entry.word;
        }
    }
}

// Each argument appears as a "<name>" in the help text, so counting '<' characters gives the
// number of arguments.
TEST(KorsHelp, ArgumentListsMatchTheTokensTheHandlersRead) {
    // Number of arguments after the command word, as the handlers read them
    // (configure reads tokens 4 to 15; tokens 2 and 3 are placeholders).
    const std::pair<std::string_view, int> cases[] = {
        {"stoh_configure_real_motor", 15}, {"stoh_start_oscillation", 4}, {"stoh_start_vector_move", 5},
        {"stoh_change_vector_speed", 3},   {"stoh_start_motor_move", 2},  {"stoh_abort_all", 1},
    };
    for (const auto& [word, count] : cases) {
        // Finds the entry by its word; the assert below stops the test before a missing entry
        // could be dereferenced.
        const auto entry = std::find_if(kors_stoh_commands().begin(), kors_stoh_commands().end(),
                                        [&](const kors_command_help& e) { return e.word == word; });
        ASSERT_NE(entry, kors_stoh_commands().end()) << word;
        // For example, stoh_start_motor_move lists two arguments, matching "stoh_start_motor_move
        // m1 5".
        EXPECT_EQ(std::count(entry->arguments.begin(), entry->arguments.end(), '<'), count) << word;
    }
    const auto collect = std::find_if(kors_detector_operations().begin(), kors_detector_operations().end(),
                                      [](const kors_command_help& e) { return e.word == "detector_collect_image"; });
    ASSERT_NE(collect, kors_detector_operations().end());
    EXPECT_EQ(std::count(collect->arguments.begin(), collect->arguments.end(), '<'), 15);
    // The detector operations are exactly these five words, no more and no fewer.
    EXPECT_EQ(help_words(kors_detector_operations()),
              (std::set<std::string>{"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                     "detector_stop", "detector_reset_run"}));
}

TEST(KorsHelp, TextCoversEveryTableAndFiltersByPrefix) {
    // An empty prefix lists the entries of all three tables.
    const std::string all = kors_help_text("");
    for (const auto table : {kors_stoh_commands(), kors_detector_operations(), kors_console_commands()}) {
        for (const auto& entry : table) EXPECT_NE(all.find(entry.word), std::string::npos) << entry.word;
    }
    // Detector operations are shown as arguments of stoh_start_operation.
    EXPECT_NE(all.find("stoh_start_operation detector_collect_image <handle> <run>"), std::string::npos);

    // Surrounding spaces are trimmed from the prefix, so it matches stoh_set_encoder but not
    // stoh_get_encoder. The zel-kors heading is left out when none of its commands match.
    const std::string encoders = kors_help_text(" stoh_set_enc ");
    EXPECT_NE(encoders.find("stoh_set_encoder <encoder> <position>"), std::string::npos);
    EXPECT_EQ(encoders.find("stoh_get_encoder"), std::string::npos);
    EXPECT_EQ(encoders.find("zel-kors commands"), std::string::npos);

    // A prefix can also match a detector operation, which is then printed in its
    // stoh_start_operation form.
    EXPECT_NE(kors_help_text("detector_reset").find("stoh_start_operation detector_reset_run <handle> <run>"),
              std::string::npos);
    EXPECT_EQ(kors_help_text("nonsense"), "no command starts with 'nonsense'\n");
}

TEST(KorsConsole, ClassifiesPrintedLines) {
    // A completion with reason "normal" counts as completed, and any other reason in these rows
    // counts as stopped or failed. A newline inside the braces and text after the closing brace do
    // not change the kind. A line counts as received only when it begins with "<-".
    const std::pair<std::string_view, kors_line_kind> cases[] = {
        {"<- {htos_motor_move_started m1 10.000000}", kors_line_kind::move_started},
        {"<- {htos_update_motor_position m1 1.5 normal}", kors_line_kind::position_update},
        {"<- {htos_motor_move_completed m1 10.000000 normal}", kors_line_kind::move_completed},
        {"<- {htos_motor_move_completed m1 3.2 cw_hw_limit}", kors_line_kind::move_stopped},
        {"<- {htos_motor_move_completed mono_encoder 12.5 normal\n}", kors_line_kind::move_completed},
        {"<- {htos_operation_update detector_collect_image 1.1 start_oscillation shutter 1.0 x}",
         kors_line_kind::operation_update},
        {"<- {htos_operation_completed detector_collect_image 1.1 normal}", kors_line_kind::operation_completed},
        {"<- {htos_operation_completed detector_collect_image 1.1 ccd_offline}", kors_line_kind::operation_failed},
        {"<- {htos_note image_ready /data/x.img} +12 bytes", kors_line_kind::note},
        {"<- {htos_report_shutter_state s open}", kors_line_kind::note},
        {"<- {something else}", kors_line_kind::received},
        {"-> {stoh_start_motor_move m1 5}", kors_line_kind::sent},
        {"== step two", kors_line_kind::mark},
        {"matched {htos_note}", kors_line_kind::mark},
        {"timeout: expect {x} 1.000000 s", kors_line_kind::failure},
        {"error: bad header {...}", kors_line_kind::failure},
        {"connected from 127.0.0.1:4000", kors_line_kind::link},
        {"handshake <- {htos_client_is_hardware bl1}", kors_line_kind::link},
        {"disconnected", kors_line_kind::link},
        {"end of script", kors_line_kind::plain},
    };
    for (const auto& [printed, kind] : cases) EXPECT_EQ(kors_classify(printed), kind) << printed;
}

TEST(KorsConsole, PositionUpdatesNameTheirMotor) {
    // The motor name is returned only for a received update_motor_position; other messages, sent
    // lines or a missing name give an empty string.
    EXPECT_EQ(kors_position_motor("<- {htos_update_motor_position gonio_phi 1.000000 normal}"), "gonio_phi");
    EXPECT_EQ(kors_position_motor("<- {htos_motor_move_completed gonio_phi 1.0 normal}"), "");
    EXPECT_EQ(kors_position_motor("-> {htos_update_motor_position gonio_phi 1.0 normal}"), "");
    EXPECT_EQ(kors_position_motor("<- {htos_update_motor_position}"), "");
}

TEST(KorsConsole, RenderIsPlainWithoutColourAndPaintedWithIt) {
    // Without colour, the output is the timestamp, one space and the line.
    EXPECT_EQ(kors_render("09:00:00.000", "<- {htos_note x}", false), "09:00:00.000 <- {htos_note x}");
    const std::string painted = kors_render("09:00:00.000", "<- {htos_operation_completed op 1 failed}", true);
    // A failed operation is wrapped in bold red, ESC[1;31m, and followed by the reset ESC[0m.
    EXPECT_NE(painted.find("\x1b[1;31m<- {htos_operation_completed op 1 failed}\x1b[0m"), std::string::npos);
    // The timestamp starts at byte 4, so four bytes of escape sequence come before it.
    EXPECT_EQ(painted.find("09:00:00.000"), 4u);  // after the dim sequence
}

}  // namespace
