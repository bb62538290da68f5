// Fuzz target: the framed-message receive path of the KORS link.  The input
// is what the peer sends: it goes through a socket pair into
// lum_receive_kor_message, message after message until the stream ends or
// a header is refused, and each header also through lum_parse_kor_header.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lum.h"
#include "lum_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const lum_kor_header_t header = lum_parse_kor_header(bytes);
    if (header.status == lum_kor_header_status::ok && (header.text_length < 0 || header.binary_length < 0))
        __builtin_trap();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // The whole input fits the pair's buffer at the sizes the fuzzer uses.
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(pair[1], data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(pair[1]);

    lum_socket_t socket;
    if (lum_mutex_create(&socket.read_lock) != 0 || lum_mutex_create(&socket.write_lock) != 0) return 0;
    socket.client_socket = pair[0];
    socket.client_socket_open = 1;
    socket.created = 1;
    socket.connected = 1;
    socket.good = 1;
    lum_kor_message_t message;
    if (lum_initialize_kor_message(&message, 1000, 0) == 0) {
        while (lum_receive_kor_message(&socket, &message) == 0) {
            // A received text always ends within its buffer.
            if (message.text.empty() || message.text.back() != '\0') __builtin_trap();
        }
    }
    ::close(pair[0]);
    lum_mutex_close(&socket.read_lock);
    lum_mutex_close(&socket.write_lock);
    return 0;
}
