// zel_dmc2180 helpers: pure functions the Galil driver is built on -- the
// reply scanner, the controller-program formatter, axis names, numbers and
// scaling, reason words and the composed motion lines.  No sockets, no
// threads: the link and the handlers call these, and so do the tests.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "zel_dmc2180.h"

namespace {

// Terminator byte that ends some replies; dmc2180_reply_terminator reports it as ctrl_z.
constexpr char kCtrlZ = 26;
// Count limits are the signed 32-bit range, even where long is wider, so every count these helpers
// produce fits a 32-bit controller value.
constexpr long kCountsMax = std::numeric_limits<std::int32_t>::max();
constexpr long kCountsMin = std::numeric_limits<std::int32_t>::min();

// NaN gives 0 and out-of-range values clamp to the 32-bit limits; anything else truncates toward
// zero, so 2.9 gives 2 and -2.9 gives -2.
long saturate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(kCountsMax)) return kCountsMax;
    if (value <= static_cast<double>(kCountsMin)) return kCountsMin;
    return static_cast<long>(value);  // truncates toward zero
}

// Formats into a line no longer than the controller's buffer takes.
std::optional<std::string> bounded_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf reports the full formatted length even when it cuts the text, so a line longer than
// kDmc2180MaxCommandCharacters is refused as nullopt, never sent cut short.
std::optional<std::string> bounded_line(const char* format, ...) {
    char text[kDmc2180CommandBufferBytes * 2];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<std::size_t>(length) > kDmc2180MaxCommandCharacters) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

// Only these four characters end a reply; any other character gives none.
dmc2180_reply_end dmc2180_reply_terminator(char c) {
    switch (c) {
        case ':': return dmc2180_reply_end::colon;
        case '?': return dmc2180_reply_end::error;
        case '\\': return dmc2180_reply_end::download;
        case kCtrlZ: return dmc2180_reply_end::ctrl_z;
        default: return dmc2180_reply_end::none;
    }
}

// Each byte has its high bit cleared before it is kept, and the terminator itself stays in text.
// used counts the bytes consumed, so the caller can keep the rest for the next scan. If the input
// runs out first, end stays none. If kDmc2180MaxReplyCharacters characters arrive with no
// terminator, end is full.
dmc2180_reply_scan_t dmc2180_scan_reply(std::string_view bytes) {
    dmc2180_reply_scan_t scan;
    while (scan.used < bytes.size() && scan.text.size() < kDmc2180MaxReplyCharacters) {
        const char c = static_cast<char>(bytes[scan.used++] & 0x7f);
        scan.text.push_back(c);
        scan.end = dmc2180_reply_terminator(c);
        if (scan.end != dmc2180_reply_end::none) return scan;
    }
    if (scan.text.size() == kDmc2180MaxReplyCharacters) scan.end = dmc2180_reply_end::full;
    return scan;
}

// One more than the number of semicolons, so an empty line counts as one command; a semicolon
// anywhere, even inside quotes, counts.
int dmc2180_count_commands(std::string_view line) {
    int count = 1;
    for (char c : line)
        if (c == ';') ++count;
    return count;
}

// Traced: "\nA\nB//c\n\nC" becomes "A\r\nB//c\r\n\r\nC" after the line-end pass, "A\r\nB\r\n\r\nC"
// after comments, and "A\r\nB\r\nC" after empty lines. The result is "DL\r\nA\r\nB\r\nC\r\n\\".
// The trailing backslash is the character dmc2180_reply_terminator reports as download.
std::string dmc2180_format_script(std::string s) {
    // Line ends: every LF becomes CR LF; a leading LF or CR LF goes.
    std::size_t p = 0;
    for (;;) {
        const std::size_t lf = s.find('\n', p);
        if (lf == std::string::npos) break;
        if (lf == 0) {
            s.erase(0, 1);
        } else if (lf == 1 && s[0] == '\r') {
            s.erase(0, 2);
        } else if (s[lf - 1] == '\r') {
            p = lf + 1;
        } else {
            s.replace(lf, 1, "\r\n");
            p = lf + 2;
        }
    }
    // Comments: from "//" up to the line end (or the end of the text).
    for (std::size_t c = s.find("//"); c != std::string::npos; c = s.find("//")) {
        const std::size_t end = s.find("\r\n", c);
        s.erase(c, end == std::string::npos ? std::string::npos : end - c);
    }
    // Empty lines.
    for (std::size_t e = s.find("\r\n\r\n"); e != std::string::npos; e = s.find("\r\n\r\n")) s.replace(e, 4, "\r\n");
    // Leading line ends.
    while (s.compare(0, 2, "\r\n") == 0) s.erase(0, 2);
    return "DL\r\n" + s + "\r\n\\";
}

// Only one-character names match: A to H in either case give 0 to 7, and X, Y, Z, W are aliases
// for 0 to 3; empty or longer names give -1.
int dmc2180_axis_index(std::string_view name) {
    if (name.size() != 1) return -1;
    switch (name[0]) {
        case 'A': case 'a': case 'X': case 'x': return 0;
        case 'B': case 'b': case 'Y': case 'y': return 1;
        case 'C': case 'c': case 'Z': case 'z': return 2;
        case 'D': case 'd': case 'W': case 'w': return 3;
        case 'E': case 'e': return 4;
        case 'F': case 'f': return 5;
        case 'G': case 'g': return 6;
        case 'H': case 'h': return 7;
        default: return -1;
    }
}

// Skips leading whitespace, reads an optional sign, then digits up to the first non-digit, so
// "12.5" gives 12 and a reply with no digits gives 0. The running value is capped at one past
// kCountsMax, so long digit strings cannot overflow: "-99999999999" gives kCountsMin, and a large
// positive value gives kCountsMax.
long dmc2180_reply_integer(std::string_view reply) {
    std::size_t i = 0;
    while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t' || reply[i] == '\r' || reply[i] == '\n')) ++i;
    bool negative = false;
    if (i < reply.size() && (reply[i] == '-' || reply[i] == '+')) negative = reply[i++] == '-';
    long long value = 0;
    for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
        value = value * 10 + (reply[i] - '0');
        if (value > kCountsMax + 1LL) value = kCountsMax + 1LL;
    }
    if (negative) value = -value;
    if (value > kCountsMax) return kCountsMax;
    if (value < kCountsMin) return kCountsMin;
    return static_cast<long>(value);
}

long dmc2180_user_to_counts(double scale_factor, double position) {
    return saturate(scale_factor * position + 0.5);
}

// The first word runs up to the first blank or line end, or is the whole line; unknown words give
// 0.
zel_message_id_t dmc2180_unsolicited_identifier(std::string_view line) {
    const std::size_t end = line.find_first_of(" \t\r\n");
    const std::string_view word = line.substr(0, end);
    if (word == "dtoh_watchdog_timeout") return ZEL_MSG_WATCHDOG_TIMEOUT;
    if (word == "dtoh_analog_values") return ZEL_MSG_ANALOG_VALUES;
    if (word == "dtoh_ion_chamber") return ZEL_MSG_ION_CHAMBER;
    if (word == "dtoh_shutter_open") return ZEL_MSG_SHUTTER_OPENED;
    if (word == "dtoh_shutter_closed") return ZEL_MSG_SHUTTER_CLOSED;
    return 0;
}

// The listed stop codes map to these words; every other code gives "unknown".
const char* dmc2180_stop_reason_word(int stop_code) {
    switch (stop_code) {
        case 1: case 101: return "normal";
        case 2: return "cw_hw_limit";
        case 3: return "ccw_hw_limit";
        case 4: case 7: return "aborted";
        default: return "unknown";
    }
}

const char* dmc2180_limit_reason_word(long switch_mask) {
    // Bit 3 set: forward switch not active; bit 2 set: reverse switch not active.
    switch (switch_mask & 12) {
        case 0: return "both_hw_limits";
        case 4: return "cw_hw_limit";
        case 8: return "ccw_hw_limit";
        default: return "no_limits";
    }
}

// A set bit names the limit here; when both bits are set, the later test wins, so the result is
// ccw_hw_limit. With neither set, the result is "Unknown".
const char* dmc2180_vector_limit_reason_word(long switch_mask) {
    const char* word = "Unknown";
    if (switch_mask & 8) word = "cw_hw_limit";
    if (switch_mask & 4) word = "ccw_hw_limit";
    return word;
}

// True when exactly one of the two values is nonzero: state 1 with low_voltage_is_open 1 gives
// false.
bool dmc2180_shutter_sets_bit(int state, int low_voltage_is_open) { return (state != 0) != (low_voltage_is_open != 0); }

// Trace: position 1000, scale 1000, range 2.0, time 4.0 and acceleration 50 ms give width 2000,
// end 3000, endPosition 3.0, speed 500 and acceleration 10000. rampTime is 200 because 50 < 100,
// and rampDistance is 100. A non-positive acceleration_ms is refused before it can divide.
std::optional<dmc2180_oscillation_t> dmc2180_compute_oscillation(long current_position, double scale_factor,
                                                                 double range, double time_seconds,
                                                                 long acceleration_ms) {
    if (acceleration_ms <= 0) return std::nullopt;
    dmc2180_oscillation_t o;
    o.start = current_position;
    o.width = dmc2180_user_to_counts(scale_factor, range);
    o.end = saturate(static_cast<double>(o.start) + static_cast<double>(o.width));
    o.endPosition = static_cast<double>(o.end) / scale_factor;
    const double speed = static_cast<double>(o.width) / time_seconds;
    // A negative width, a NaN quotient, or a speed that truncates to 0 all end as speed 1, so the
    // acceleration division has a positive numerator.
    o.speed = speed > 0 ? saturate(speed) : 1;
    if (o.speed <= 0) o.speed = 1;
    o.acceleration = static_cast<long>(static_cast<long long>(o.speed) * 1000 / acceleration_ms);
    o.rampTime = acceleration_ms >= 100 ? 2 * acceleration_ms : 200;
    o.rampDistance = static_cast<long>(static_cast<long long>(o.rampTime) * o.speed / 1000);
    // rampDistance is at least 3 counts.
    if (o.rampDistance <= 2) o.rampDistance = 3;
    return o;
}

// The reversed form negates start, end and width and uses #ShutREV and the -180 arcs; both forms
// send speed+1 as VS and VS_req.
std::optional<std::string> dmc2180_oscillation_line(const dmc2180_oscillation_t& o, bool reversed, int shutter_flag,
                                                    int axis_index, char axis_letter, int front_fil) {
    if (!reversed)
        return bounded_line(
            "Shutter=%d;Axis=%d;OscStart=%ld;OscEnd=%ld;FrontFil=%d;StopOsc=0;XQ #ShutFWD,2;VM %cN;CR %ld,90,180;"
            "VP %ld,0;CR %ld,270,180;VE;VS %ld;VS_req=%ld;VA %ld;VD %ld;BGS",
            shutter_flag, axis_index, o.start, o.end, front_fil, axis_letter, o.rampDistance, o.width,
            o.rampDistance, o.speed + 1, o.speed + 1, o.acceleration, o.acceleration);
    return bounded_line(
        "Shutter=%d;Axis=%d;OscStart=%ld;OscEnd=%ld;FrontFil=%d;StopOsc=0;XQ #ShutREV,2;VM %cN;CR %ld,90,-180;"
        "VP %ld,0;CR %ld,270,-180;VE;VS %ld;VS_req=%ld;VA %ld;VD %ld;BGS",
        shutter_flag, axis_index, -o.start, -o.end, front_fil, axis_letter, o.rampDistance, -o.width, o.rampDistance,
        o.speed + 1, o.speed + 1, o.acceleration, o.acceleration);
}

// second_letter 0 selects the one-axis form. The ramp is computed in long long for %lld:
// acceleration 50 gives VA and VD 50000.
std::optional<std::string> dmc2180_vector_move_line(char first_letter, char second_letter, long p1, long p2,
                                                    long vector_speed, long acceleration) {
    const long long ramp = static_cast<long long>(acceleration) * 1000;
    if (second_letter == 0)
        return bounded_line("SH%c;CS;VM %cN;VP %ld,0;VE;VS %ld;VA %lld;VD %lld;BGS", first_letter, first_letter, p1,
                            vector_speed + 1, ramp, ramp);
    return bounded_line("SH%c;SH%c;CS;VM %c%c;VP %ld,%ld;VE;VS %ld;VA %lld;VD %lld;BGS", first_letter, second_letter,
                        first_letter, second_letter, p1, p2, vector_speed + 1, ramp, ramp);
}
