// kors_console: classification and colouring of zel-kors's terminal lines.
#include "kors_console.h"

namespace {

// Matched literally, including the opening brace, against the printed text after the time stamp.
constexpr std::string_view kReceived = "<- {";
constexpr std::string_view kSent = "-> {";

// ANSI select-graphic-rendition sequences.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[1;31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";

// The message text inside "<- {...}" (without the braces), else empty.
std::string_view received_text(std::string_view printed) {
    // The text is cut at the last '}', so braces inside the message are kept and a trailing " +12
    // bytes" note is dropped: "<- {a {b}} +12 bytes" gives "a {b}".
    if (!printed.starts_with(kReceived)) return {};
    std::string_view text = printed.substr(kReceived.size());
    if (const auto end = text.rfind('}'); end != std::string_view::npos) text = text.substr(0, end);
    return text;
}

// Word number `n` (0-based) of a blank-separated text.
std::string_view word(std::string_view text, int n) {
    // Spaces and newlines both separate words, and a run of them counts as one. A word number past
    // the last word gives an empty view: word("a  b", 1) is "b" and word("a  b", 2) is empty.
    std::size_t position = 0;
    for (int i = 0;; ++i) {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\n')) ++position;
        if (position >= text.size()) return {};
        const std::size_t start = position;
        while (position < text.size() && text[position] != ' ' && text[position] != '\n') ++position;
        if (i == n) return text.substr(start, position - start);
    }
}

kors_line_kind classify_received(std::string_view text) {
    const std::string_view command = word(text, 0);
    if (command == "htos_motor_move_started") return kors_line_kind::move_started;
    if (command == "htos_update_motor_position") return kors_line_kind::position_update;
    if (command == "htos_motor_move_completed") {
        // Word 3 is the reason in "htos_motor_move_completed <motor> <position> <reason>"; only
        // "normal" counts as completed, and anything else, such as "aborted", is a stop.
        return word(text, 3) == "normal" ? kors_line_kind::move_completed : kors_line_kind::move_stopped;
    }
    if (command == "htos_operation_update") return kors_line_kind::operation_update;
    if (command == "htos_operation_completed") {
        // Word 3 is the status in "htos_operation_completed <operation> <handle> <status>"; any
        // status but "normal" is a failure.
        return word(text, 3) == "normal" ? kors_line_kind::operation_completed : kors_line_kind::operation_failed;
    }
    // Every other htos_ message, such as a shutter report or an encoder answer, is shown as a
    // note.
    if (command.starts_with("htos_")) return kors_line_kind::note;
    return kors_line_kind::received;
}

std::string_view colour_of(kors_line_kind kind) {
    // An empty result means no colour codes at all; the return after the switch covers a value
    // outside the listed kinds.
    switch (kind) {
        case kors_line_kind::sent: return kBold;
        case kors_line_kind::move_started: return kCyan;
        case kors_line_kind::position_update: return kCyan;
        case kors_line_kind::move_completed: return kGreen;
        case kors_line_kind::move_stopped: return kYellow;
        case kors_line_kind::operation_update: return kMagenta;
        case kors_line_kind::operation_completed: return kGreen;
        case kors_line_kind::operation_failed: return kRed;
        case kors_line_kind::note: return kBlue;
        case kors_line_kind::link: return kDim;
        case kors_line_kind::mark: return kBold;
        case kors_line_kind::failure: return kRed;
        case kors_line_kind::received:
        case kors_line_kind::plain: return {};
    }
    return {};
}

}  // namespace

kors_line_kind kors_classify(std::string_view printed) {
    // Received lines are checked first, so their kind comes from the message's first word and
    // never from the prefix tests below.
    if (printed.starts_with(kReceived)) return classify_received(received_text(printed));
    if (printed.starts_with(kSent)) return kors_line_kind::sent;
    if (printed.starts_with("== ") || printed.starts_with("matched {")) return kors_line_kind::mark;
    // "failed", "handshake failed", "disconnected" and "disconnecting" must match the whole line;
    // the other forms are matched by prefix.
    if (printed.starts_with("error:") || printed.starts_with("timeout:") || printed == "failed" ||
        printed == "handshake failed") {
        return kors_line_kind::failure;
    }
    if (printed.starts_with("connected from ") || printed.starts_with("handshake <- {") ||
        printed == "disconnected" || printed == "disconnecting" || printed.starts_with("listening on ")) {
        return kors_line_kind::link;
    }
    return kors_line_kind::plain;
}

std::string_view kors_position_motor(std::string_view printed) {
    const std::string_view text = received_text(printed);
    // Returns a motor name only for position updates, so any other received or local line gives an
    // empty view.
    if (word(text, 0) != "htos_update_motor_position") return {};
    return word(text, 1);
}

std::string kors_render(std::string_view time, std::string_view printed, bool colour) {
    std::string out;
    // Without colour the result is just "<time> <printed>", with no escape codes.
    if (!colour) {
        out.append(time).append(" ").append(printed);
        return out;
    }
    out.append(kDim).append(time).append(kReset).append(" ");
    const std::string_view paint = colour_of(kors_classify(printed));
    if (paint.empty()) {
        out.append(printed);
        return out;
    }
    // Reset follows the painted text so its colour does not spill onto the prompt or the next
    // line.
    out.append(paint).append(printed).append(kReset);
    return out;
}
