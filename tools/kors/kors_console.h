// kors_console: how zel-kors shows its lines on a terminal.  Pure functions
// over the printed text (what follows the time stamp, for example
// "<- {htos_motor_move_started gonio_phi 10.000000}"): the kind of a line,
// its coloured form, and the motor of a position update (consecutive
// updates of one motor share one screen line).  Output that is not a
// terminal never goes through here: it stays one plain line per message.
#pragma once

#include <string>
#include <string_view>

enum class kors_line_kind {
    plain,                 // anything not listed below
    sent,                  // "-> {...}"
    received,              // "<- {...}" not listed below
    move_started,          // htos_motor_move_started
    position_update,       // htos_update_motor_position
    move_completed,        // htos_motor_move_completed ... normal
    move_stopped,          // htos_motor_move_completed with another reason
    operation_update,      // htos_operation_update
    operation_completed,   // htos_operation_completed ... normal
    operation_failed,      // htos_operation_completed with another status
    note,                  // htos_note, htos_report_shutter_state, encoder and configuration answers
    link,                  // connected, handshake, disconnected, listening
    mark,                  // "== ..." and "matched {...}"
    failure,               // "error: ...", "timeout: ...", "failed"
};

[[nodiscard]] kors_line_kind kors_classify(std::string_view printed);

// The motor of "<- {htos_update_motor_position <motor> ...}", else empty.
[[nodiscard]] std::string_view kors_position_motor(std::string_view printed);

// The line as shown on a colour terminal: "<time> <printed>" with ANSI
// colours by kind (no line feed).  Without colour it is the plain line.
[[nodiscard]] std::string kors_render(std::string_view time, std::string_view printed, bool colour);
