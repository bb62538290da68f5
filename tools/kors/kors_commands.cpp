// kors_commands: the help tables of zel-kors.  The stoh_ table follows the
// server's command tables and handlers (a test compares it with them); the
// arguments are the tokens each handler reads, in order.
#include "kors_commands.h"

#include <algorithm>

namespace {

// Help prints entries in this order. The views point at string literals, so the spans handed out
// below stay valid for the whole run.
constexpr kors_command_help kStohCommands[] = {
    // General commands (no device).
    {"stoh_abort_all", "<soft|hard>",
     "abort every motor and every operation; motors end with htos_motor_move_completed ... aborted"},
    // Registration: the device must be online and not yet registered on this link.
    {"stoh_register_real_motor", "<motor>",
     "register a motor; answers htos_configure_device (13 fields) or htos_send_configuration"},
    {"stoh_register_shutter", "<shutter> <open|closed>",
     "register a shutter and set it; answers htos_report_shutter_state <shutter> open|closed"},
    {"stoh_register_encoder", "<encoder>",
     "register an encoder; answers htos_configure_encoder <encoder> <read> <stored>"},
    {"stoh_register_operation", "<operation>", "register a detector operation (no answer)"},
    // Motors.
    {"stoh_configure_real_motor",
     "<motor> <unused> <unused> <position> <upper_limit> <lower_limit> <scale_factor> <speed> <acceleration> "
     "<backlash> <lower_limit_on> <upper_limit_on> <locked> <backlash_on> <reverse>",
     "configure a motor (positions in user units, scale factor in counts per unit; speed, acceleration and "
     "backlash in counts; flags 0 or 1)"},
    {"stoh_start_motor_move", "<motor> <position>",
     "move a motor; htos_motor_move_started, htos_update_motor_position ..., htos_motor_move_completed "
     "<motor> <position> <reason> (mono_encoder: the encoder reading)"},
    {"stoh_abort_motor_move", "<motor> <soft|hard>", "abort a moving motor; its move completes with 'aborted'"},
    {"stoh_set_motor_position", "<motor> <position>", "declare the position of an idle motor (no motion)"},
    {"stoh_correct_motor_position", "<motor> <correction>",
     "add a correction to the stored position of an idle motor (no motion)"},
    {"stoh_start_oscillation", "<motor> <shutter|NULL> <range> <seconds>",
     "oscillate a motor over range in the given time, opening the shutter during it"},
    {"stoh_start_vector_move", "<motor> <motor2|NULL> <position> <position2> <vector_speed>",
     "move one or two motors of one controller along a straight line"},
    {"stoh_stop_vector_move", "<motor> <motor2|NULL>", "stop a vector move"},
    {"stoh_change_vector_speed", "<motor> <motor2|NULL> <vector_speed>", "change the speed of a vector move"},
    // Shutters.
    {"stoh_set_shutter_state", "<shutter> <open|closed>",
     "open or close a shutter (any word but 'closed' opens); answers htos_report_shutter_state"},
    // Encoders.
    {"stoh_get_encoder", "<encoder>", "read an encoder; answers htos_get_encoder_completed <encoder> <value> normal"},
    {"stoh_set_encoder", "<encoder> <position>",
     "set an encoder; answers htos_set_encoder_completed <encoder> <position> normal"},
    // Operations.
    {"stoh_start_operation", "<operation> <handle> [arguments...]",
     "start a detector operation (see the operations below); answers htos_operation_update / "
     "htos_operation_completed <operation> <handle> ..."},
};

// These entries are printed with the prefix "stoh_start_operation ", so each help line reads as
// the full command to type.
constexpr kors_command_help kDetectorOperations[] = {
    {"detector_collect_image",
     "<handle> <run> <file> <directory> <user> <axis> <exposure_s> <osc_start> <osc_range> <distance> "
     "<wavelength> <detector_x> <detector_y> <mode> <new_dark>",
     "collect one image (file without extension; mode: the detector's readout mode; new_dark 1 asks for "
     "new darks); asks for oscillations with htos_operation_update ... start_oscillation, ends with "
     "htos_operation_completed detector_collect_image <handle> normal and htos_note image_ready"},
    {"detector_transfer_image", "<handle>",
     "the oscillation has ended: read the frame out; answers htos_operation_completed detector_transfer_image"},
    {"detector_oscillation_ready", "<handle>",
     "the axis is back at the start (after prepare_for_oscillation): expose the next sub-frame"},
    {"detector_stop", "<handle>", "stop the detector; answers htos_operation_completed detector_stop <handle> normal"},
    {"detector_reset_run", "<handle> <run>",
     "forget the dark of a run; answers htos_operation_completed detector_reset_run <handle> normal <run>"},
};

// The "# ..." entry is matched like any other, so "help #" lists the comment line.
constexpr kors_command_help kConsoleCommands[] = {
    {"help", "[word]", "this list, or the commands that start with word"},
    {"expect", "<regex> <seconds>", "wait for a received line matching the extended regex"},
    {"sleep", "<seconds>", "pause"},
    {"say", "<text>", "print '== text'"},
    {"wait_connection", "<seconds>", "wait for zel's next handshake"},
    {"disconnect", "", "drop the link (zel reconnects)"},
    {"raw", "<text>", "send text unframed (\\n, \\t, \\0, \\\\ and \\xHH escapes)"},
    {"frame", "<text> <text_length> <binary_length>", "send a frame whose header announces these lengths"},
    {"quit", "", "leave the console (also Ctrl-D)"},
    {"# ...", "", "comment"},
};

// Matching lines are built in a local string first, so a table's title appears only when at least
// one of its entries matches. Each entry becomes two lines: "  <prefix><word> <arguments>" and
// then the description indented by six spaces.
void append_table(std::string& out, std::string_view title, std::span<const kors_command_help> table,
                  std::string_view prefix, std::string_view topic) {
    std::string lines;
    for (const auto& entry : table) {
        // The topic is matched against the word alone, not the prefix: "help detector_stop" finds
        // the operation even though it is printed after "stoh_start_operation ". An empty topic
        // matches every entry.
        if (!entry.word.starts_with(topic)) continue;
        lines += "  ";
        lines += prefix;
        lines += entry.word;
        // With no arguments, the separating space is left out too, so "quit" prints as "  quit".
        if (!entry.arguments.empty()) {
            lines += ' ';
            lines += entry.arguments;
        }
        lines += "\n      ";
        lines += entry.what;
        lines += '\n';
    }
    if (lines.empty()) return;
    out += title;
    out += '\n';
    out += lines;
}

}  // namespace

// Each accessor returns a span over one of the constant tables, in the same order that help uses.
std::span<const kors_command_help> kors_stoh_commands() { return kStohCommands; }
std::span<const kors_command_help> kors_detector_operations() { return kDetectorOperations; }
std::span<const kors_command_help> kors_console_commands() { return kConsoleCommands; }

std::string kors_help_text(std::string_view topic) {
    while (!topic.empty() && topic.front() == ' ') topic.remove_prefix(1);
    while (!topic.empty() && topic.back() == ' ') topic.remove_suffix(1);
    std::string out;
    // Tables always appear in this order: stoh_ commands, then detector operations, then
    // zel-kors's own commands.
    append_table(out, "Commands zel accepts (sent as typed):", kStohCommands, "", topic);
    append_table(out, "Detector operations:", kDetectorOperations, "stoh_start_operation ", topic);
    append_table(out, "zel-kors commands:", kConsoleCommands, "", topic);
    // With no match in any table, for example "help foo", the single line "no command starts with
    // 'foo'" is returned.
    if (out.empty()) out = "no command starts with '" + std::string(topic) + "'\n";
    return out;
}
