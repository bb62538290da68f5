// Fuzz target: what a motion controller sends back.  The input is scanned
// as a stream of command replies (as the controller link reads them) and
// each reply read as a number; its lines are read as unsolicited lines of
// the controller program, and as command lines and axis names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zel_dmc2180.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const dmc2180_reply_scan_t reply = dmc2180_scan_reply(rest);
        if (reply.used == 0 || reply.used > rest.size() || reply.text.size() > kDmc2180ReplyBytes) __builtin_trap();
        (void)dmc2180_reply_integer(reply.text);
        rest.remove_prefix(reply.used);
    }
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        (void)dmc2180_unsolicited_identifier(line);
        (void)dmc2180_count_commands(line);
        const int axis = dmc2180_axis_index(line);
        if (axis < -1 || axis > 7) __builtin_trap();
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return 0;
}
