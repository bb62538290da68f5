// Fuzz target: replies of the serial-port server and of the encoder behind
// it: control-channel replies (acknowledgement, line status, queue counts)
// from the input's bytes and the encoder's reply text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zel_async2100.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> reply(data, size);
    const std::uint8_t command = size > 0 ? data[0] : 0;
    (void)async2100_is_ack(reply, command);
    const int bits = async2100_parse_lstatus(reply);
    if (bits != -1) (void)async2100_line_status_text(bits);
    (void)async2100_parse_queue(reply, command);
    (void)async2100_parse_encoder_reply(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
