// zel-sim-galil command language: splits the bytes of a command connection
// into lines and commands, runs each command against the controller model
// and composes the replies (":" accepted, "?" rejected, values followed by
// CR LF and ":"), the program download, and the control-port commands.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "sim_galil.h"

namespace galil_sim {

namespace {

// An unterminated line longer than this is thrown away and answered with "?".
constexpr std::size_t kMaxLine = 4096;          // longest command line accepted
// A download that would grow beyond this is abandoned with "?:" before its closing backslash
// arrives.
constexpr std::size_t kMaxProgram = 1 << 20;    // longest program download
// A downloaded program with any longer line is refused in finish_download.
constexpr std::size_t kMaxProgramLine = 80;     // longest program line
// A download is accepted only if each of these labels appears as a line of its own, such as
// "#W_Dog".
const char* const kRequiredLabels[] = {"ShutAll", "W_Dog", "ShutFWD", "ShutREV"};

// Only spaces and tabs are trimmed; CR and LF have already been removed by the line splitting in
// feed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Separators inside double quotes do not split, so 'MG "a,b",x' split at ',' gives 'MG "a,b"' and
// 'x'; the result always has at least one part, empty when s is empty.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == separator && !quoted) {
            parts.push_back(s.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    parts.push_back(s.substr(begin));
    return parts;
}

// The space flag leaves room for a sign, so 2.5 prints as " 2.5000" and -2.5 as "-2.5000".
std::string number_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "% .4f", value);
    return text;
}

// Accepts a letter followed by letters, digits or underscores; the length limit for variables is
// checked separately.
bool is_identifier(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// Text added to the error number by "TC1"; any number not listed reads "Error".
const char* error_text(int error) {
    switch (error) {
        case kErrUnknownCommand: return "Unknown command";
        case kErrBadNumber: return "Value out of range";
        case kErrWhileMoving: return "Not allowed while moving";
        case kErrMotorOff: return "Begin refused, motor is off";
        case kErrLimitSwitch: return "Begin refused by limit switch";
        case kErrNoLabel: return "No such label";
        case kErrBadVector: return "Vector sequence incomplete";
        case kErrBadProgram: return "Program refused";
        case kErrBadAxis: return "Bad axis";
        case kErrBadVariable: return "Bad variable";
        default: return "Error";
    }
}

// Commands that take axis letters or per-axis values.
const std::set<std::string> kAxisCommands = {"TP", "TD", "RP", "SC", "TS", "PA", "SP", "AC", "DC", "KD", "KP",
                                             "KI", "IT", "MT", "CE", "DP", "DE", "BG", "ST", "SH", "MO"};
// Two-letter commands that take no axis letters; a head found in neither set is treated as a
// variable name.
const std::set<std::string> kOtherCommands = {"TC", "AB", "SB", "CB", "MG", "XQ", "HX", "RS", "CN", "IH",
                                              "DL", "CS", "VM", "CR", "VP", "VE", "VS", "VA", "VD"};

// 'S' is accepted as a letter so that "ST S" and "BGS" can name the vector sequence; command_axes
// rejects it for every other command.
bool all_axis_letters(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (axis_index(c) < 0 && c != 'S') return false;
    return true;
}

}  // namespace

// Case-insensitive; A to D are another name for X, Y, Z and W, while E to H have only one name.
int axis_index(char letter) {
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'X': case 'A': return 0;
        case 'Y': case 'B': return 1;
        case 'Z': case 'C': return 2;
        case 'W': case 'D': return 3;
        case 'E': return 4;
        case 'F': return 5;
        case 'G': return 6;
        case 'H': return 7;
        default: return -1;
    }
}

// "$1F" parses as 31; a lone "$", trailing text, or an infinite or NaN decimal all give nullopt.
std::optional<double> parse_number(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    if (text[0] == '$') {
        unsigned long long value = 0;
        auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), value, 16);
        if (error != std::errc() || end != text.data() + text.size() || text.size() == 1) return std::nullopt;
        return static_cast<double>(value);
    }
    std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

Controller::Controller() { reset(); }

// With no handle connected the line is dropped, so nothing builds up to be sent to a handle opened
// later.
void Controller::send_unsolicited(std::string line) {
    if (handle_connected_) unsolicited_.push_back(std::move(line) + "\r\n");
}

// Returns the pending request once and clears it, so each IH command is acted on by the network
// loop exactly once.
std::optional<Controller::HandleRequest> Controller::take_handle_request() {
    auto request = handle_request_;
    handle_request_.reset();
    return request;
}

// Records the error for "TC" to report and answers "?".
std::string Controller::fail(int error) {
    last_error_ = error;
    return "?";
}

// Loops until no complete unit is left: a download runs up to its backslash, and a command line
// runs up to CR or LF; each pass consumes what it used from the buffer.
std::string Controller::feed(Input& input) {
    std::string replies;
    for (;;) {
        std::string& b = input.buffer;
        if (downloading_) {
            const auto end = b.find('\\');
            if (end == std::string::npos) {
                // Too long a download is abandoned: the mode ends, the buffered bytes are
                // discarded and "?:" is returned.
                if (download_text_.size() + b.size() > kMaxProgram) {
                    downloading_ = false;
                    b.clear();
                    replies += fail(kErrBadProgram) + ":";
                } else {
                    download_text_ += b;
                    b.clear();
                }
                return replies;
            }
            // Bytes after the backslash stay in the buffer and are parsed as commands by the next
            // iteration.
            download_text_.append(b, 0, end);
            b.erase(0, end + 1);
            input.after_cr = false;
            replies += finish_download();
            continue;
        }
        // A CR that ended the previous line, with its LF arriving in a later recv, would otherwise
        // leave an empty line that answers an extra ":".
        if (input.after_cr && !b.empty() && b[0] == '\n') {
            b.erase(0, 1);
            input.after_cr = false;
        }
        const auto end = b.find_first_of("\r\n");
        if (end == std::string::npos) {
            // The oversized partial line is discarded and the client gets "?" with no ":" after
            // it.
            if (b.size() > kMaxLine) {
                b.clear();
                replies += fail(kErrUnknownCommand);
            }
            return replies;
        }
        // Remembered so that a following LF is eaten as the second half of CR LF.
        input.after_cr = b[end] == '\r';
        const std::string line = b.substr(0, end);
        b.erase(0, end + 1);
        replies += run_line(line);
    }
}

// Runs the commands of one line in order and joins their replies, e.g. "SHX;BGX" gives one reply
// per command.
std::string Controller::run_line(std::string_view line) {
    std::string replies;
    for (std::string_view command : split(line, ';')) {
        replies += run_command(trim(command));
        // Commands after DL on the same line are neither run nor downloaded; the program bytes
        // come from after this line's end.
        if (downloading_) break;  // the rest of the input is the program
    }
    return replies;
}

std::string Controller::run_command(std::string_view command) {
    // Recorded before the rejection check, so rejected and empty commands also appear in history;
    // beyond kHistoryLength the oldest entry goes.
    history_.emplace_back(command);
    if (history_.size() > kHistoryLength) history_.pop_front();
    if (log_commands) std::printf("galil <- %.*s\n", static_cast<int>(command.size()), command.data());
    // The oldest matching rejection wins and is used up; one added without a prefix matches the
    // next command of any kind.
    for (auto it = rejections_.begin(); it != rejections_.end(); ++it) {
        if (command.substr(0, it->prefix.size()) == it->prefix) {
            const int error = it->error;
            rejections_.erase(it);
            return fail(error);
        }
    }
    // An empty command, such as after a trailing ";", is simply accepted.
    if (command.empty()) return ":";

    // "NAME=value": a two-letter command with axis letters, or a variable.
    const auto equals = command.find('=');
    // Only the first two characters are upper-cased for the table lookups; the case of the actual
    // command is checked further down.
    std::string head(command.substr(0, std::min(command.size(), std::size_t{2})));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (equals != std::string_view::npos) {
        const std::string_view name = trim(command.substr(0, equals));
        // "SPX=1000" is a command because "X" is all axis letters, and "IHF=..." likewise;
        // "Kick=1" has head "KI" but "ck" is not all axis letters, so it becomes a variable.
        const bool command_form = name.size() > 2 && (kAxisCommands.count(head) || head == "IH") &&
                                  all_axis_letters(name.substr(2));
        // A two-letter name that is itself a command never becomes a variable; its "=" text goes
        // to the command instead.
        if (!command_form && !(name.size() == 2 && (kAxisCommands.count(head) || kOtherCommands.count(head))))
            return assign_variable(name, command.substr(equals + 1));
    }
    // "Axis" has a head found in neither set, so if that variable is defined the reply is its
    // value, e.g. " 3.0000\r\n:".
    if (!kAxisCommands.count(head) && !kOtherCommands.count(head)) {
        // A bare variable name asks for its value.
        if (is_identifier(command) && variables_.count(std::string(command)))
            return reply_value(number_text(variables_[std::string(command)]));
        return fail(kErrUnknownCommand);
    }
    // Commands must be written in capitals: "tpx" finds head "TP" but is refused here.
    if (!std::isupper(static_cast<unsigned char>(command[0])) || !std::isupper(static_cast<unsigned char>(command[1])))
        return fail(kErrUnknownCommand);
    const std::string_view rest = command.substr(2);
    // Axis commands get the raw text after the name, such as "X=5", " XY" or " 1,2", and parse it
    // themselves.
    if (kAxisCommands.count(head)) return command_axes(head, rest);

    const std::string_view args = trim(rest);
    if (head == "TC") {
        const auto mode = parse_number(args);
        // "TC1" adds the error text, e.g. "7 Not allowed while moving"; reading the error does not
        // clear it.
        if (mode && *mode == 1) return reply_value(std::to_string(last_error_) + " " + error_text(last_error_));
        return reply_value(std::to_string(last_error_));
    }
    if (head == "AB") {
        const auto mode = parse_number(args);
        // Only "AB1" passes false to abort_all; "AB" alone or any other argument passes true.
        abort_all(!(mode && *mode == 1));
        return ":";
    }
    if (head == "SB" || head == "CB") {
        const auto bit = parse_number(args);
        // Bits 1..16 index the 1-based array directly; a fraction is truncated, so "SB 2.5" sets
        // bit 2.
        if (!bit || *bit < 1 || *bit > kOutputCount) return fail(kErrBadNumber);
        outputs_[static_cast<int>(*bit)] = head == "SB";
        return ":";
    }
    if (head == "MG") return message(args);
    if (head == "XQ") return execute_program(args);
    if (head == "HX") {
        const auto thread = parse_number(args);
        if (!args.empty() && (!thread || *thread < 0 || *thread >= kThreadCount)) return fail(kErrBadNumber);
        // "HX" alone resets all eight threads and "HX n" only thread n; a reset thread runs no
        // routine.
        for (int t = 0; t < kThreadCount; ++t)
            if (args.empty() || t == static_cast<int>(*thread)) threads_[t] = ProgramThread{};
        return ":";
    }
    if (head == "RS") {
        reset();
        return ":";
    }
    // Accepted and ignored.
    if (head == "CN") return ":";
    if (head == "IH") return handle_config(rest);
    if (head == "DL") {
        // Replaced programs must not be running: a running thread refuses the download at its end.
        downloading_ = true;
        download_text_.clear();
        return "";
    }
    Vector& v = vector_;
    // Starts a new sequence in absolute coordinates and drops any segments defined so far.
    if (head == "CS") {
        if (v.running) return fail(kErrWhileMoving);
        v.segments.clear();
        v.ended = false;
        v.defined_absolute = true;
        return ":";
    }
    if (head == "VM") {
        if (v.running) return fail(kErrWhileMoving);
        std::string letters;
        // Spaces and commas are ignored, so "VM XY", "VM X,Y" and "VM XN" all give two letters.
        for (char c : args)
            if (c != ' ' && c != ',') letters += c;
        if (letters.size() != 2 || axis_index(letters[0]) < 0) return fail(kErrBadAxis);
        const bool virtual_axis = letters[1] == 'N' || letters[1] == 'n';
        const int second = virtual_axis ? -1 : axis_index(letters[1]);
        // The second letter must be an axis or N, and the two axes must differ; choosing axes also
        // discards defined segments.
        if ((!virtual_axis && second < 0) || second == axis_index(letters[0])) return fail(kErrBadAxis);
        v.axis1 = axis_index(letters[0]);
        v.axis2 = second;
        v.segments.clear();
        v.ended = false;
        return ":";
    }
    if (head == "CR" || head == "VP") {
        if (v.running) return fail(kErrWhileMoving);
        // Segments can only be added after VM has chosen the axes.
        if (v.axis1 < 0) return fail(kErrBadVector);
        const auto parts = split(args, ',');
        std::vector<double> values;
        for (auto part : parts) {
            const auto value = parse_number(part);
            if (!value) return fail(kErrBadNumber);
            values.push_back(*value);
        }
        Segment s;
        if (head == "CR") {
            // CR needs exactly radius, start and travel, with a positive radius; VP needs exactly
            // two end coordinates.
            if (values.size() != 3 || values[0] <= 0) return fail(kErrBadNumber);
            s.arc = true;
            s.radius = values[0];
            s.start_deg = values[1];
            s.travel_deg = values[2];
        } else {
            if (values.size() != 2) return fail(kErrBadNumber);
            s.a = values[0];
            s.b = values[1];
        }
        v.segments.push_back(s);
        // Adding a segment reopens the sequence, so a new VE is needed before it is complete.
        v.ended = false;
        return ":";
    }
    if (head == "VE") {
        // VE on a sequence without segments is refused.
        if (v.segments.empty()) return fail(kErrBadVector);
        v.ended = true;
        return ":";
    }
    if (head == "VS" || head == "VA" || head == "VD") {
        const auto value = parse_number(args);
        if (!value || *value <= 0) return fail(kErrBadNumber);
        (head == "VS" ? v.vs : head == "VA" ? v.va : v.vd) = std::lround(*value);
        return ":";
    }
    return fail(kErrUnknownCommand);
}

std::string Controller::command_axes(std::string_view name, std::string_view rest) {
    // Forms: NAMEX (letters), NAME XY, NAMEX=value, NAME v1,v2,... (per axis, "?" asks).
    std::string letters;
    std::string_view value_text;
    bool assignment = false;
    std::vector<std::string_view> positional;
    const auto equals = rest.find('=');
    // The text before "=" must hold axis letters; "SP=5" reaches here with none and is refused as
    // a bad axis.
    if (equals != std::string_view::npos) {
        letters = std::string(trim(rest.substr(0, equals)));
        value_text = trim(rest.substr(equals + 1));
        assignment = true;
        if (letters.empty()) return fail(kErrBadAxis);
    } else {
        const std::string_view args = trim(rest);
        // Text that is not all axis letters is a comma list of per-axis values; any space in it,
        // as in "1000, 2000", is refused.
        if (all_axis_letters(args) || args.empty()) {
            letters = std::string(args);
        } else {
            for (char c : args)
                if (c == ' ') return fail(kErrBadAxis);
            positional = split(args, ',');
        }
    }
    if (name == "BG") return begin(letters);
    if (name == "ST") {
        // No letters stops all eight axes; S stops the vector sequence through its first axis, but
        // only while it runs.
        if (letters.empty()) letters = "XYZWEFGH";
        for (char c : letters) {
            if (c == 'S') {
                if (vector_.running) stop_axis(vector_.axis1, kStopByStop, false);
                continue;
            }
            stop_axis(axis_index(c), kStopByStop, false);
        }
        return ":";
    }
    std::vector<int> chosen;
    // Every letter must name an axis; S, accepted above, is refused here.
    for (char c : letters) {
        const int i = axis_index(c);
        if (i < 0) return fail(kErrBadAxis);
        chosen.push_back(i);
    }
    if (name == "SH" || name == "MO") {
        if (chosen.empty())
            for (int i = 0; i < kAxisCount; ++i) chosen.push_back(i);
        // MO checks every chosen axis before changing any, so a refusal leaves all motors as they
        // were.
        for (int i : chosen)
            if (name == "MO" && axes_[i].moving()) return fail(kErrWhileMoving);
        for (int i : chosen) {
            Axis& a = axes_[i];
            if (name == "SH") {
                a.motor_on = true;
            } else {
                a.motor_on = false;
                // Switching off snaps the profile position and target to the nearest whole count
                // of the measured position (the profile position for a stepper), so both read the
                // same afterwards.
                a.position = a.target = std::round(a.is_stepper() ? a.position : a.actual);
                a.actual = a.position;
            }
        }
        return ":";
    }

    auto query = [&](int i) -> double {
        const Axis& a = axes_[i];
        if (name == "TP") return static_cast<double>(a.tp());
        if (name == "TD") return static_cast<double>(a.td());
        if (name == "RP") return static_cast<double>(a.rp());
        if (name == "SC") return a.stop_code;
        // Bits are added for moving (128), motor off (32), forward switch inactive (8) and reverse
        // switch inactive (4), so an idle axis with its motor on and no switch active reads 12.
        if (name == "TS")
            return (a.moving() ? 128 : 0) | (a.motor_on ? 0 : 32) | (a.forward_limit ? 0 : 8) |
                   (a.reverse_limit ? 0 : 4);
        if (name == "PA") return std::round(a.target);
        if (name == "SP") return a.sp;
        if (name == "AC") return a.ac;
        if (name == "DC") return a.dc;
        if (name == "KD") return a.kd;
        if (name == "KP") return a.kp;
        if (name == "KI") return a.ki;
        if (name == "IT") return a.it;
        if (name == "MT") return a.motor_type;
        return a.ce;
    };
    auto integer = [](double v) { return std::to_string(std::llround(v)); };
    auto text_of = [&](int i) {
        // Gains, IT and MT print with four decimals; every other value is rounded to a whole
        // number.
        const bool whole = name != "KD" && name != "KP" && name != "KI" && name != "IT" && name != "MT";
        return whole ? integer(query(i)) : number_text(query(i));
    };
    // Returns 0 on success or the error number; the read-only names TP, TD, RP, SC and TS cannot
    // be assigned.
    auto assign = [&](int i, double value) -> int {
        Axis& a = axes_[i];
        const bool moving = a.moving();
        if (name == "TP" || name == "TD" || name == "RP" || name == "SC" || name == "TS") return kErrUnknownCommand;
        if (name == "PA") {
            if (moving) return kErrWhileMoving;
            a.target = std::round(value);
        } else if (name == "SP" || name == "AC" || name == "DC") {
            if (value < 0) return kErrBadNumber;
            (name == "SP" ? a.sp : name == "AC" ? a.ac : a.dc) = std::lround(value);
        } else if (name == "KD") {
            a.kd = value;
        } else if (name == "KP") {
            a.kp = value;
        } else if (name == "KI") {
            a.ki = value;
        } else if (name == "IT") {
            // IT must lie in (0, 1].
            if (value <= 0 || value > 1) return kErrBadNumber;
            a.it = value;
        } else if (name == "MT") {
            const double v = std::fabs(value);
            // The motor type must be 1, 2 or 2.5 in magnitude, and cannot change while the axis
            // moves.
            if (v != 1 && v != 2 && v != 2.5) return kErrBadNumber;
            if (moving) return kErrWhileMoving;
            a.motor_type = value;
        } else if (name == "CE") {
            a.ce = static_cast<int>(value);
        } else if (name == "DP") {
            if (moving) return kErrWhileMoving;
            const double p = std::round(value);
            // For a stepper the offset takes up the jump, e.g. from position 100, "DPX=0" raises
            // the offset by 100; a servo's offset is cleared instead.
            if (a.is_stepper()) a.encoder_offset += a.position - p;
            else a.encoder_offset = 0;
            a.position = a.actual = a.target = p;
        } else if (name == "DE") {
            // The offset makes the reading equal the value asked for, e.g. a measured position of
            // 40 and "DEX=100" give an offset of 60.
            a.encoder_offset = std::round(value) - std::round(a.is_stepper() ? a.position : a.actual);
        }
        return 0;
    };

    if (assignment) {
        // "NAMEX=?" asks for one axis's value; naming more than one axis is refused.
        if (value_text == "?") {
            if (chosen.size() != 1) return fail(kErrBadAxis);
            return reply_value(text_of(chosen[0]));
        }
        const auto value = parse_number(value_text);
        if (!value) return fail(kErrBadNumber);
        // Axes are assigned in letter order and the first error stops the rest, while axes already
        // assigned keep their new value.
        for (int i : chosen)
            if (const int error = assign(i, *value)) return fail(error);
        return ":";
    }
    // Position in the list picks the axis: ",?,3000" leaves X alone, reports Y and sets Z to 3000,
    // in that order from left to right.
    if (!positional.empty()) {
        if (positional.size() > kAxisCount) return fail(kErrBadAxis);
        std::string answer;
        bool asked = false;
        for (std::size_t i = 0; i < positional.size(); ++i) {
            const std::string_view p = trim(positional[i]);
            if (p.empty()) continue;
            if (p == "?") {
                if (asked) answer += ", ";
                answer += text_of(static_cast<int>(i));
                asked = true;
                continue;
            }
            const auto value = parse_number(p);
            if (!value) return fail(kErrBadNumber);
            if (const int error = assign(static_cast<int>(i), *value)) return fail(error);
        }
        // If the list held no "?", the reply is just ":".
        return asked ? reply_value(answer) : ":";
    }
    // Letters only (or nothing): a query.
    if (name == "DP" || name == "DE" || name == "CE") return fail(kErrBadNumber);
    // A bare query with no letters, such as "TP", reports all eight axes separated by ", ".
    if (chosen.empty())
        for (int i = 0; i < kAxisCount; ++i) chosen.push_back(i);
    std::string answer;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        if (k) answer += ", ";
        answer += text_of(chosen[k]);
    }
    return reply_value(answer);
}

std::string Controller::assign_variable(std::string_view name, std::string_view value_text) {
    // Names must be identifiers of at most kVariableNameLength characters; assigning an existing
    // name overwrites its value.
    if (!is_identifier(name) || name.size() > kVariableNameLength) return fail(kErrBadVariable);
    const auto value = parse_number(value_text);
    if (!value) return fail(kErrBadNumber);
    variables_[std::string(name)] = *value;
    return ":";
}

std::optional<double> Controller::operand(std::string_view name) const {
    // Operands are "_" plus a two-letter name plus one axis letter, such as "_TPX", or "_IHF" plus
    // a digit for handle F.
    if (name.size() < 3 || name[0] != '_') return std::nullopt;
    const std::string what(name.substr(1, 2));
    const std::string_view which = name.substr(3);
    if (what == "IH") {
        if (which.size() != 2 || (which[0] != 'F' && which[0] != 'f')) return std::nullopt;
        switch (which[1]) {
            case '0': {
                unsigned a = 0, b = 0, c = 0, d = 0;
                std::sscanf(handle_address_.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
                // The four decimal parts are packed into one integer as a<<24 | b<<16 | c<<8 | d.
                return static_cast<double>((a << 24) | (b << 16) | (c << 8) | d);
            }
            case '1': return handle_port_;
            // F2 and F3 both report 2 while the handle is connected and 0 otherwise.
            case '2': return handle_connected_ ? 2 : 0;
            case '3': return handle_connected_ ? 2 : 0;
            default: return std::nullopt;
        }
    }
    if (which.size() != 1) return std::nullopt;
    const int i = axis_index(which[0]);
    if (i < 0) return std::nullopt;
    const Axis& a = axes_[i];
    if (what == "BG") return a.moving() ? 1 : 0;
    if (what == "TP") return a.tp();
    if (what == "TD") return a.td();
    if (what == "RP") return a.rp();
    if (what == "SC") return a.stop_code;
    if (what == "SP") return a.sp;
    // Reads 1 when the motor is off, the reverse of motor_on.
    if (what == "MO") return a.motor_on ? 0 : 1;
    return std::nullopt;
}

std::string Controller::message(std::string_view rest) {
    std::string out;
    // Items come from the comma split outside quotes and are joined by one space, so 'MG
    // "ok",_BGX' on an idle axis gives "ok  0.0000", the second space coming from number_text.
    for (std::string_view item : split(rest, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        if (!out.empty()) out += ' ';
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
            std::string text(item.substr(1, item.size() - 2));
            // Flips the last character of the first non-empty quoted text between '0' and '1' (any
            // other character becomes '0'), then turns itself off.
            if (corrupt_echo_ && !text.empty()) {
                text.back() = text.back() == '0' ? '1' : '0';
                corrupt_echo_ = false;
            }
            out += text;
        } else if (const auto value = operand(item)) {
            out += number_text(*value);
        } else if (variables_.count(std::string(item))) {
            out += number_text(variables_.at(std::string(item)));
        } else if (const auto number = parse_number(item)) {
            out += number_text(*number);
        } else {
            return fail(kErrUnknownCommand);
        }
    }
    return reply_value(out);
}

std::string Controller::execute_program(std::string_view rest) {
    const auto parts = split(rest, ',');
    std::string_view label = trim(parts[0]);
    int thread = 0;
    if (parts.size() > 1) {
        const auto number = parse_number(parts[1]);
        // Without a thread number the routine goes to thread 0; an out-of-range number is refused
        // before the label is looked at.
        if (!number || *number < 0 || *number >= kThreadCount) return fail(kErrBadNumber);
        thread = static_cast<int>(*number);
    }
    // "XQ" with no label is accepted and does nothing.
    if (label.empty()) return ":";
    if (label[0] != '#') return fail(kErrNoLabel);
    label.remove_prefix(1);
    bool found = false;
    // A label matches "#label" alone on a line or followed by a character that is neither
    // alphanumeric nor underscore, so "#W_Dog" does not match a line "#W_Dog2".
    for (const std::string& line : program_)
        if (line.size() > label.size() && line[0] == '#' && line.compare(1, label.size(), label) == 0 &&
            !std::isalnum(static_cast<unsigned char>(line[label.size() + 1])) && line[label.size() + 1] != '_')
            found = true;
        else if (line.size() == label.size() + 1 && line[0] == '#' && line.compare(1, label.size(), label) == 0)
            found = true;
    if (!found) return fail(kErrNoLabel);

    // Any label found replaces the thread's state; a label with no routine here leaves that thread
    // running nothing.
    ProgramThread t;
    t.label = std::string(label);
    // A variable that was never set reads as 0.
    auto variable = [&](const char* name) { return variables_.count(name) ? variables_[name] : 0.0; };
    if (label == "ShutAll") {
        // ShutAll acts at once, so its thread is left with no routine.
        shut_all();
    } else if (label == "W_Dog") {
        t.routine = ProgramThread::Routine::watchdog;
        t.last_kick = variable("Kick");
        // The first check comes one watchdog period after the start, compared against the Kick
        // value recorded now.
        t.next_check = now_ + watchdog_period;
    } else if (label == "ShutFWD" || label == "ShutREV") {
        const int axis = static_cast<int>(variable("Axis"));
        // The shutter settings are read once at start, so later changes to these variables do not
        // affect a running sweep; an Axis outside 0..7 starts no routine.
        if (axis >= 0 && axis < kAxisCount) {
            t.routine = label == "ShutFWD" ? ProgramThread::Routine::shutter_forward
                                           : ProgramThread::Routine::shutter_reverse;
            t.axis = axis;
            t.drive_shutter = variable("Shutter") != 0;
            t.front = static_cast<int>(variable("FrontFil"));
            t.osc_start = variable("OscStart");
            t.osc_end = variable("OscEnd");
            // The routine switches the swept axis on before the sweep begins.
            axes_[axis].motor_on = true;
        }
    }
    threads_[thread] = t;
    return ":";
}

std::string Controller::handle_config(std::string_view rest) {
    // "F=a,b,c,d <port >2" opens handle F to that address; "F=>-1" closes it.
    const auto equals = rest.find('=');
    // Only handle F is supported; anything else before "=" is refused as a bad axis.
    if (equals == std::string_view::npos || trim(rest.substr(0, equals)) != "F") return fail(kErrBadAxis);
    const std::string_view value = trim(rest.substr(equals + 1));
    // A value starting ">-" asks the network loop to close the handle.
    if (value.substr(0, 2) == ">-") {
        handle_request_ = HandleRequest{{}, 0, true};
        return ":";
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    int port = 0, protocol = 0;
    const std::string copy(value);
    // All six fields must be read, each address part must be at most 255, the port must be
    // 1..65535, and the last field must be 2.
    if (std::sscanf(copy.c_str(), "%u,%u,%u,%u <%d >%d", &a, &b, &c, &d, &port, &protocol) != 6 || a > 255 ||
        b > 255 || c > 255 || d > 255 || port <= 0 || port > 65535 || protocol != 2)
        return fail(kErrBadNumber);
    // Stored before any connection is tried, so _IHF0 and _IHF1 report the requested target even
    // if the connect fails.
    handle_address_ = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
    handle_port_ = port;
    handle_request_ = HandleRequest{handle_address_, port, false};
    return ":";
}

// Lines are split at CR or LF and empty lines are dropped; a refused download leaves the previous
// program in place.
std::string Controller::finish_download() {
    downloading_ = false;
    std::vector<std::string> lines;
    std::string line;
    for (char c : download_text_) {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    download_text_.clear();
    bool refused = false;
    // A download is refused while any thread is running a routine, if any line is longer than
    // kMaxProgramLine, or if a required label is missing as an exact line.
    for (const ProgramThread& t : threads_)
        if (t.routine != ProgramThread::Routine::none) refused = true;
    for (const std::string& l : lines)
        if (l.size() > kMaxProgramLine) refused = true;
    for (const char* label : kRequiredLabels) {
        bool found = false;
        for (const std::string& l : lines)
            if (l == std::string("#") + label) found = true;
        if (!found) refused = true;
    }
    // A refused program answers "?" and then ":" so that a reader that
    // drains the error replies always finds the end.
    if (refused) return fail(kErrBadProgram) + ":";
    program_ = std::move(lines);
    return ":";
}

std::string Controller::control(std::string_view line, bool* quit) {
    // Words are read split on whitespace; a missing word comes back empty.
    std::istringstream in{std::string(line)};
    std::string verb;
    in >> verb;
    auto word = [&] {
        std::string w;
        in >> w;
        return w;
    };
    auto rest_of_line = [&] {
        std::string r;
        std::getline(in, r);
        return std::string(trim(r));
    };
    // Any word other than on, 1 or yes means off, so "limit X fwd" with no state clears the
    // switch.
    auto on_off = [](const std::string& w) { return w == "on" || w == "1" || w == "yes"; };
    if (verb == "help")
        return "commands: limit AXIS fwd|rev on|off; reject ERROR [PREFIX]; silent on|off; drop; close-handle;\n"
               "corrupt-echo; axis AXIS; outputs; var NAME; history; clear-history; handle; program;\n"
               "watchdog SECONDS; send TEXT; send-lf TEXT; ion VALUES; analog VALUES; log on|off; quit\nok";
    if (verb == "limit") {
        // An empty word gives '\0', which axis_index rejects, so the usage text is returned.
        const int i = axis_index(word().c_str()[0]);
        const std::string which = word();
        const std::string state = word();
        if (i < 0 || (which != "fwd" && which != "rev")) return "error usage: limit AXIS fwd|rev on|off";
        (which == "fwd" ? axes_[i].forward_limit : axes_[i].reverse_limit) = on_off(state);
        return "ok";
    }
    if (verb == "reject") {
        const std::string error = word();
        const auto number = parse_number(error);
        if (!number || *number <= 0) return "error usage: reject ERROR [PREFIX]";
        // The prefix is the single next word and may be absent; the error number is truncated to
        // an int.
        rejections_.push_back(Rejection{static_cast<int>(*number), word()});
        return "ok";
    }
    if (verb == "silent") {
        silent = on_off(word());
        return "ok";
    }
    if (verb == "drop") {
        drop_requested = true;
        return "ok";
    }
    if (verb == "close-handle") {
        close_handle_requested = true;
        return "ok";
    }
    if (verb == "corrupt-echo") {
        corrupt_echo_ = true;
        return "ok";
    }
    if (verb == "axis") {
        const int i = axis_index(word().c_str()[0]);
        if (i < 0) return "error usage: axis AXIS";
        const Axis& a = axes_[i];
        std::ostringstream out;
        out << "ok tp=" << a.tp() << " td=" << a.td() << " rp=" << a.rp() << " sc=" << a.stop_code
            << " moving=" << (a.moving() ? 1 : 0) << " on=" << (a.motor_on ? 1 : 0) << " fwd=" << a.forward_limit
            << " rev=" << a.reverse_limit << " sp=" << a.sp << " ac=" << a.ac << " dc=" << a.dc
            << " mt=" << a.motor_type << " target=" << std::llround(a.target);
        return out.str();
    }
    if (verb == "outputs") {
        std::string bits;
        for (int bit = 1; bit <= kOutputCount; ++bit) bits += outputs_[bit] ? '1' : '0';
        return "ok " + bits;
    }
    if (verb == "var") {
        const std::string name = word();
        if (!variables_.count(name)) return "error no variable " + name;
        char text[64];
        // Ten significant digits, unlike the four fixed decimals of MG.
        std::snprintf(text, sizeof text, "%.10g", variables_[name]);
        return std::string("ok ") + text;
    }
    if (verb == "history") {
        std::string out;
        // Lists every kept command, up to kHistoryLength lines, followed by the count.
        for (const std::string& c : history_) out += "cmd " + c + "\n";
        return out + "ok " + std::to_string(history_.size());
    }
    if (verb == "clear-history") {
        history_.clear();
        return "ok";
    }
    if (verb == "handle") return handle_connected_ ? "ok connected" : "ok closed";
    if (verb == "program") {
        std::string out;
        for (const std::string& l : program_) out += "line " + l + "\n";
        return out + "ok " + std::to_string(program_.size());
    }
    if (verb == "watchdog") {
        const auto seconds = parse_number(word());
        if (!seconds || *seconds <= 0) return "error usage: watchdog SECONDS";
        // Only checks scheduled from now on use the new period; threads already running keep their
        // next_check.
        watchdog_period = *seconds;
        return "ok";
    }
    if (verb == "send" || verb == "send-lf") {
        if (!handle_connected_) return "error handle F is not connected";
        // The rest of the line is queued raw, ended by CR LF or, for send-lf, by LF alone; without
        // a handle it is refused.
        unsolicited_.push_back(rest_of_line() + (verb == "send-lf" ? "\n" : "\r\n"));
        return "ok";
    }
    if (verb == "ion" || verb == "analog") {
        if (!handle_connected_) return "error handle F is not connected";
        const std::string keyword = verb == "ion" ? "dtoh_ion_chamber" : "dtoh_analog_values";
        // Lines are queued directly, so they reach the handle even when no program is running.
        unsolicited_.push_back(keyword + " " + rest_of_line() + "\r\n");
        return "ok";
    }
    if (verb == "log") {
        log_commands = on_off(word());
        return "ok";
    }
    if (verb == "quit") {
        *quit = true;
        return "ok";
    }
    return "error unknown control command " + verb;
}

}  // namespace galil_sim
