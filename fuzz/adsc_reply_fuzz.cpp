// Fuzz target: what a CCD detector's control computer and KORS hand the CCD
// drivers.  The input is read as a stream of command-server replies (as
// waitForOk reads them, reply after reply), and its lines as sub-frame
// announcements and as detector_collect_image operation texts; a text the
// check lets through is parsed into a collection record, whose texts must
// then fit their fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "zel_adsc.h"

namespace {

bool terminated_within(const char* field, std::size_t capacity) {
    return std::memchr(field, '\0', capacity) != nullptr;
}

void collect_image_line(std::string_view line) {
    // The operation text reaches the driver as a C string: it ends at a NUL.
    line = line.substr(0, line.find('\0'));
    const std::string text = "detector_collect_image " + std::string(line);
    (void)adsc_operation_handle(text);
    if (adsc_check_collect_image(text, kAdscQuantumHandleLimit, 4) != nullptr) return;
    frameData_t frame;
    int recollect_dark = 0;
    adsc_parse_collect_image(text, &frame, &recollect_dark);
    if (!terminated_within(frame.operationHandle, sizeof frame.operationHandle) ||
        !terminated_within(frame.filename, sizeof frame.filename) ||
        !terminated_within(frame.directory, sizeof frame.directory) ||
        !terminated_within(frame.userName, sizeof frame.userName) ||
        !terminated_within(frame.axisName, sizeof frame.axisName))
        __builtin_trap();
    if (!adsc_mode_valid(frame.detectorMode) || frame.runIndex < 0 || frame.runIndex >= 4) __builtin_trap();
    // A checked file name never leaves the directory it is written into.
    const std::string_view name(frame.filename);
    if (adsc_words(text).size() > 3 && (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // waitForOk prints every reply line; the fuzzer wants none of it.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t before = at;
        const lum_result_t result = adsc_wait_for_ok([&](char& byte) {
            if (at >= bytes.size()) return false;
            byte = bytes[at++];
            return true;
        });
        if (result != 0 && result != 1) __builtin_trap();
        if (at == before) __builtin_trap();
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (const auto message = adsc_parse_xform_message(line)) {
            if (message->binning != 1 && message->binning != 2) __builtin_trap();
        }
        collect_image_line(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}
