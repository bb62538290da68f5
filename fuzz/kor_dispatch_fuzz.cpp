// Fuzz target: KORS command lines through the dispatcher, its token table
// and handlers, into a recording driver that owns one device of every kind.
// The input is one command line (it ends at its first NUL, as a received
// text does).  Replies to KORS fail quietly: no link is open.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zel_kor_messages.h"
#include "zel_recording_driver.h"

namespace {

struct Beamline {
    zeltest::ScopedDeviceDatabase devices;
    zeltest::RecordingDriver driver;
    Beamline() {
        if (zel_kor_messages_initialize() != 0 || !devices.ok()) __builtin_trap();
        const char* const kinds[][2] = {
            {"m1", "motor"},         {"m2", "motor"},        {"ion1", "ion_chamber"},
            {"shutter", "shutter"},  {"enc1", "encoder"},    {"detector_collect_image", "operation"},
            {"run_op", "operation"},
        };
        for (const auto& kind : kinds) (void)devices.add(kind[0], kind[1], driver.thread());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Beamline* beamline = new Beamline();  // lives for the whole run
    (void)beamline;
    const std::string line(reinterpret_cast<const char*>(data), size);
    (void)zel_kor_message_dispatch(line.c_str());
    return 0;
}
