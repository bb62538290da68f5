// zel_async2100 (sio layer): the client side of the async server's per-port
// channels (opening, the command-channel operations with their
// acknowledgements) and the encoder exchange on the data channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zel_async2100.h"
#include "zel_settings.h"

// Both descriptors stay -1 until ASYNC2100_initialize opens the channels.
int m_fd_cmd = -1;
int m_fd_data = -1;
// 0.0 until the first successful reading; 0 is also the poll thread's starting count.
std::atomic<double> mEncoderValue{0.0};
std::atomic<int> mWatchdogValue{0};

namespace {

// Set by the poll thread when the data channel reported end of connection or
// a read error; afterwards no further request is written on it.
std::atomic<bool> mDataChannelLost{false};

bool set_blocking(int fd, bool blocking) {
    // Reads the current flags and changes only O_NONBLOCK; false when either fcntl call fails.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Writes all of `bytes` on a command channel; false when it could not.
bool send_command(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write on a closed connection into an error return instead of a
        // SIGPIPE. A send cut short by a signal is retried, and a zero count counts as failure.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int command_with_ack(int fd, std::span<const std::uint8_t> bytes) {
    if (!send_command(fd, bytes)) return -1;
    // The acknowledgement must start with the command byte sent, bytes[0].
    return WaitAck(fd, bytes[0]);
}

long queue_query(int fd, std::uint8_t command) {
    // A query carries no arguments, hence the count byte 0; a reply {command, 2, c0..c3} gives the
    // 32-bit count held in c0..c3.
    const std::array<std::uint8_t, 2> request{command, 0};
    if (!send_command(fd, request)) return -1;
    std::array<std::uint8_t, kSioReplyBytes> reply{};
    int n = sioread(fd, reply.data(), reply.size(), kSioReplySeconds);
    if (n < 0) return -1;
    return async2100_parse_queue(std::span(reply.data(), static_cast<std::size_t>(n)), command);
}

}  // namespace

// ------------------------------------------------- pure protocol helpers

std::optional<int> async2100_command_tcp_port(int port, int base) {
    // Port 3 with the default bases gives TCP 968 for commands and 952 for data; 0 or 17 give
    // nullopt.
    if (port < kAsyncFirstPort || port > kAsyncLastPort) return std::nullopt;
    return base + port;
}

std::optional<int> async2100_data_tcp_port(int port, int base) {
    if (port < kAsyncFirstPort || port > kAsyncLastPort) return std::nullopt;
    return base + port;
}

bool async2100_is_ack(std::span<const std::uint8_t> reply, std::uint8_t command) {
    return reply.size() >= 3 && reply[0] == command && reply[1] == 'O' && reply[2] == 'K';
}

int async2100_parse_lstatus(std::span<const std::uint8_t> reply) {
    // Reply {19, 3, 1, 0, 1} has DSR and DCD set, so bits is 1 | 4 = 5; any non-zero byte counts
    // as on.
    if (reply.size() < 5 || reply[0] != kSioLstatus || reply[1] != 3) return -1;
    int bits = 0;
    if (reply[2] != 0) bits |= kSioDsrOn;
    if (reply[3] != 0) bits |= kSioCtsOn;
    if (reply[4] != 0) bits |= kSioDcdOn;
    return bits;
}

long async2100_parse_queue(std::span<const std::uint8_t> reply, std::uint8_t command) {
    if (reply.size() < 6 || reply[0] != command || reply[1] != 2) return -1;
    std::uint32_t count = 0;
    // memcpy reads bytes 2 to 5 in host byte order without an unaligned access; shorter replies
    // were turned away above.
    std::memcpy(&count, reply.data() + 2, sizeof count);
    return static_cast<long>(count);
}

std::string async2100_line_status_text(int bits) {
    std::string text;
    if (bits & kSioDsrOn) text += "DSR ON ";
    if (bits & kSioCtsOn) text += "CTS ON ";
    if (bits & kSioDcdOn) text += "DCD ON ";
    if (text.empty()) text = "LINE OFF ";
    return text;
}

std::optional<double> async2100_parse_encoder_reply(std::string_view text) {
    // "+ %lf": a plus sign, optional white space, then a decimal number.
    if (text.empty() || text.front() != '+') return std::nullopt;
    std::array<char, kEncoderReplyBytes> copy{};
    // The text after '+' is copied into a NUL-terminated buffer because a string_view need not end
    // in NUL; a failed copy gives nullopt.
    if (!lum_copy_string(copy.data(), copy.size(), text.substr(1))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // strtod skips the white space after the sign, so "+ 1234.5" gives 1234.5; with no digits end
    // stays at the start and the result is nullopt.
    double value = std::strtod(copy.data(), &end);
    if (end == copy.data()) return std::nullopt;
    return value;
}

std::string async2100_move_reply(int watchdog_before, int watchdog_after, double value) {
    // Counts 7 and 7 give the -1 line; otherwise %f prints six decimals, so 1234.5 becomes
    // 1234.500000.
    if (watchdog_after == watchdog_before) return "htos_motor_move_completed mono_encoder -1 normal\n";
    std::array<char, 128> line{};
    lum_format_string(line.data(), line.size(), "htos_motor_move_completed mono_encoder %f normal\n", value);
    return line.data();
}

// ----------------------------------------------------------- sio layer

int sioopen(in_addr_t address, int tcp_port) {
    // The socket is non-blocking during the connect, so each connect call returns at once and the
    // loop can keep to kSioConnectWindowSeconds.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!set_blocking(fd, false)) {
        close(fd);
        return -1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(static_cast<std::uint16_t>(tcp_port));

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // EISCONN means an attempt already in progress has completed, which also counts as
        // connected.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 || errno == EISCONN) break;
        // The window is checked after each failed attempt, so the last retry may start just before
        // it closes.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(kSioConnectWindowSeconds)) {
            close(fd);
            return -1;
        }
        if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) {
            // The attempt is under way: wait up to a second for it to finish,
            // then ask connect again for its outcome.
            pollfd watched{fd, POLLOUT, 0};
            poll(&watched, 1, 1000);
            continue;
        }
        // Refused or unreachable: start over with a fresh socket a second
        // later (a socket whose connect failed is not reliably reusable).
        close(fd);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (!set_blocking(fd, false)) {
            close(fd);
            return -1;
        }
        lum_thread_sleep(1000);
    }
    // Back to blocking, since WaitAck and the encoder reads rely on recv waiting for data.
    if (!set_blocking(fd, true)) {
        close(fd);
        return -1;
    }
    return fd;
}

int sio_copen(in_addr_t address, int port) {
    // The base comes from the async_command_base setting; an out-of-range serial port gives -1
    // without any socket.
    auto tcp_port = async2100_command_tcp_port(port, static_cast<int>(zel_setting_long("async_command_base", kAsyncCommandPortBase)));
    if (!tcp_port) return -1;
    return sioopen(address, *tcp_port);
}

int sio_dopen(in_addr_t address, int port) {
    auto tcp_port = async2100_data_tcp_port(port, static_cast<int>(zel_setting_long("async_data_base", kAsyncDataPortBase)));
    if (!tcp_port) return -1;
    return sioopen(address, *tcp_port);
}

int sioread(int fd, void* buffer, std::size_t size, int seconds) {
    // An interrupted poll starts a fresh full timeout. A timeout (0) or poll error gives -1, while
    // a closed connection passes through as a count of 0.
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    ssize_t n;
    do {
        n = recv(fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int WaitAck(int fd, int command) {
    std::array<std::uint8_t, kSioReplyBytes> reply{};
    ssize_t n;
    do {
        // A blocking recv with no time limit, so this waits for as long as the server sends
        // nothing. Fewer than 3 bytes, including a closed connection, fail.
        n = recv(fd, reply.data(), reply.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 3) return -1;
    return async2100_is_ack(std::span(reply.data(), static_cast<std::size_t>(n)), static_cast<std::uint8_t>(command))
               ? 0
               : -1;
}

int sio_ioctl(int fd, int baud_code, int mode) {
    // Command frames are the command byte, the count of argument bytes, then the arguments; each
    // value is cut to its low byte.
    const std::array<std::uint8_t, 4> bytes{kSioIoctl, 2, static_cast<std::uint8_t>(baud_code),
                                            static_cast<std::uint8_t>(mode)};
    return command_with_ack(fd, bytes);
}

int sio_flowctrl(int fd, int a, int b, int c, int d) {
    const std::array<std::uint8_t, 6> bytes{kSioFlowctrl,
                                            4,
                                            static_cast<std::uint8_t>(a),
                                            static_cast<std::uint8_t>(b),
                                            static_cast<std::uint8_t>(c),
                                            static_cast<std::uint8_t>(d)};
    return command_with_ack(fd, bytes);
}

int sio_lctrl(int fd, int a, int b) {
    const std::array<std::uint8_t, 4> bytes{kSioLctrl, 2, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
    return command_with_ack(fd, bytes);
}

int sio_lstatus(int fd) {
    const std::array<std::uint8_t, 2> request{kSioLstatus, 0};
    if (!send_command(fd, request)) return -1;
    std::array<std::uint8_t, kSioReplyBytes> reply{};
    int n = sioread(fd, reply.data(), reply.size(), kSioReplySeconds);
    if (n < 0) return -1;
    return async2100_parse_lstatus(std::span(reply.data(), static_cast<std::size_t>(n)));
}

int sio_flush(int fd, int function) {
    const std::array<std::uint8_t, 3> bytes{kSioFlush, 1, static_cast<std::uint8_t>(function)};
    return command_with_ack(fd, bytes);
}

long sio_iqueue(int fd) { return queue_query(fd, kSioIqueue); }
long sio_oqueue(int fd) { return queue_query(fd, kSioOqueue); }

int sio_reset(int fd) {
    // Three argument bytes follow the count 3, in the same frame layout as the other commands.
    const std::array<std::uint8_t, 5> bytes{kSioReset, 3, 49, 54, 97};
    return command_with_ack(fd, bytes);
}

// ------------------------------------------------------------- encoder

namespace {

// line means a full reply line was stored; closed means the connection ended or failed; overlong
// means the line did not fit and was dropped.
enum class ReadResult { line, closed, overlong };

// Reads the reply line one byte at a time into `buffer` (NUL-terminated right
// after its line feed), then the one byte the encoder sends after it.  A line
// longer than the buffer is read to its end and discarded.
ReadResult read_encoder_line(int fd, std::span<char> buffer) {
    std::size_t used = 0;
    bool overlong = false;
    for (;;) {
        char byte = 0;
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadResult::closed;
        // One byte is kept for the NUL: with 120 bytes at most 119 are stored, and further bytes
        // are only read until the line feed.
        if (used + 1 < buffer.size()) {
            buffer[used++] = byte;
        } else {
            overlong = true;
        }
        if (byte == '\n') break;
    }
    // used is at most size - 1 here, so the terminator always fits; an overlong line keeps its
    // first bytes but is reported as overlong.
    buffer[used] = '\0';
    char trailer = 0;
    ssize_t n;
    do {
        // The byte after the line feed is consumed so that the next exchange starts with a fresh
        // reply.
        n = recv(fd, &trailer, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return ReadResult::closed;
    return overlong ? ReadResult::overlong : ReadResult::line;
}

}  // namespace

lum_result_t mono_get_encoder_value(double* value) {
    // Once the channel is lost nothing more is written, and every later call fails at once.
    if (mDataChannelLost.load()) return 1;
    const char request = kEncoderRequestByte;
    // A failed or short write of the request byte ends the process with status 0.
    if (send(m_fd_data, &request, 1, MSG_NOSIGNAL) != 1) {
        std::printf("write data [Control-B] fail!\n");
        std::fflush(stdout);
        std::exit(0);
    }
    std::array<char, kEncoderReplyBytes> reply{};
    switch (read_encoder_line(m_fd_data, reply)) {
        case ReadResult::closed:
            // End of connection or a read error: the channel is of no further
            // use, and reading on would only spin.  The poll count stops, so
            // move requests report the encoder as stalled.
            mDataChannelLost.store(true);
            lum_error("mono_get_encoder_value -- data channel of the async server closed");
            return 1;
        case ReadResult::overlong:
            lum_error("mono_get_encoder_value -- encoder reply longer than %zu bytes ignored", kEncoderReplyBytes);
            return 1;
        case ReadResult::line:
            break;
    }
    // reply.data() becomes a string_view up to the NUL written by read_encoder_line.
    auto parsed = async2100_parse_encoder_reply(reply.data());
    if (!parsed) {
        std::printf("mono_get_encoder_value error reading mono encoder\n");
        return 1;
    }
    *value = *parsed;
    return 0;
}

void pollEncoderThread(void* /*argument*/) {
    // Each start resets the count; move requests compare two reads of it taken 500 ms apart.
    mWatchdogValue.store(0);
    std::printf("pollEncoderThread: enter\n");
    for (;;) {
        bool both_read = true;
        for (int reading = 0; reading < 2; ++reading) {
            // Prints the value stored so far, then waits 200 ms before each exchange.
            std::printf("encoder: %f\n", mEncoderValue.load());
            lum_thread_sleep(200);
            // Starts from the stored value, so a failed exchange leaves mEncoderValue as it was.
            double value = mEncoderValue.load();
            if (mono_get_encoder_value(&value) == 0) {
                mEncoderValue.store(value);
            } else {
                both_read = false;
            }
        }
        // If the first reading succeeds and the second fails, the stored value still changes but
        // the count does not.
        if (both_read) mWatchdogValue.fetch_add(1);
    }
}
