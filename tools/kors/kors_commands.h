// kors_commands: what zel-kors knows about the lines it can send -- the
// stoh_ commands zel accepts with their arguments and answers, the detector
// operations started through stoh_start_operation, and zel-kors's own
// console and script commands -- and the help text built from them.
#pragma once

#include <span>
#include <string>
#include <string_view>

// One entry of a help table.
struct kors_command_help {
    std::string_view word;       // the command word as typed
    std::string_view arguments;  // argument list after the word ("" for none)
    std::string_view what;       // what it does and which lines zel answers with
};

// The stoh_ commands that zel dispatches, grouped by device kind.
[[nodiscard]] std::span<const kors_command_help> kors_stoh_commands();
// The detector operations: "stoh_start_operation <word> <arguments>".
[[nodiscard]] std::span<const kors_command_help> kors_detector_operations();
// zel-kors's own commands (scripts and console).
[[nodiscard]] std::span<const kors_command_help> kors_console_commands();

// The text shown by "help" (empty topic: every table) or "help <word>" (the
// entries whose word starts with it).  Lines end with '\n'.
[[nodiscard]] std::string kors_help_text(std::string_view topic);
