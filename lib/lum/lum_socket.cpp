// lum_socket: TCP sockets with read and write locks, and framed messages.
#include "lum_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Resets only the six state flags. Descriptors, addresses, locks and the read timeout stay as they
// are, so callers close or overwrite those themselves.
void clear_state_flags(lum_socket_t* socket) {
    socket->created = 0;
    socket->listening = 0;
    socket->connected = 0;
    socket->good = 0;
    socket->server_socket_open = 0;
    socket->client_socket_open = 0;
}

// A socket carries data only while both flags are set. connected is cleared by disconnect and
// destroy; good is cleared by any failed read, write or wait, and by shutdown.
[[nodiscard]] bool usable(const lum_socket_t* socket) { return socket->good && socket->connected; }

// Loops until n bytes have arrived.  Holds no lock: callers hold the read lock.
[[nodiscard]] lum_result_t read_exactly(lum_socket_t* socket, void* buffer, std::size_t n) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        // With a read timeout set, each recv is preceded by a wait. A time-out (2) or an error (1)
        // from the wait both end the read and mark the socket bad, so a partly read message is
        // never resumed.
        if (!socket->blocking_reads) {
            // Turns the timeval back into milliseconds: a 2500 ms timeout is stored as 2 s and
            // 500000 us, which gives 2000 + 500 = 2500. The floor of 1 keeps a zero timeval from
            // becoming the unlimited wait that 0 means to lum_socket_wait_until_readable.
            const long ms = socket->read_timeout.tv_sec * 1000L + socket->read_timeout.tv_usec / 1000L;
            if (lum_socket_wait_until_readable(socket, ms > 0 ? ms : 1) != 0) {
                socket->good = 0;
                return 1;
            }
        }
        // Asks only for the bytes still missing, so a short recv just moves done forward and the
        // loop asks again.
        const ssize_t got = recv(socket->client_socket, bytes + done, n - done, 0);
        // A signal that interrupted the call is not a failure: the same request is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // recv returning 0 means end of stream. errno is set so the error line reports a reset
            // rather than whatever errno held before.
            if (got == 0) errno = ECONNRESET;  // the peer closed the connection
            lum_error_sys("lum_socket_read--read");
            socket->good = 0;
            return 1;
        }
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

// Loops until all n bytes are written.  Callers hold the write lock.
// MSG_NOSIGNAL: a peer that went away fails the send instead of raising SIGPIPE.
[[nodiscard]] lum_result_t write_exactly(lum_socket_t* socket, const void* buffer, std::size_t n,
                                        std::size_t* written = nullptr) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    // The guard's destructor copies done into *written on every return, success or failure, so a
    // caller can tell how far a failed write got.
    struct report_count {
        std::size_t* out;
        const std::size_t& done;
        ~report_count() {
            if (out != nullptr) *out = done;
        }
    } report{written, done};
    while (done < n) {
        const ssize_t sent = send(socket->client_socket, bytes + done, n - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A send of 0 bytes also counts as failure, which keeps the loop from spinning. With a
        // non-blocking descriptor, a full send buffer (EAGAIN) also ends here and marks the socket
        // bad.
        if (sent <= 0) {
            lum_error_sys("lum_socket_write--write");
            socket->good = 0;
            return 1;
        }
        done += static_cast<std::size_t>(sent);
    }
    return 0;
}

// Creates both locks or neither. If the write lock fails, the read lock made first is closed
// again, so on failure the caller has nothing to release.
[[nodiscard]] lum_result_t create_locks(lum_socket_t* socket, const char* who) {
    if (lum_mutex_create(&socket->read_lock) != 0) {
        lum_error("%s--create read mutex failed", who);
        return 1;
    }
    if (lum_mutex_create(&socket->write_lock) != 0) {
        lum_error("%s--create write mutex failed", who);
        lum_mutex_close(&socket->read_lock);
        return 1;
    }
    return 0;
}

void close_descriptor(std::atomic<int>& descriptor) {
    // exchange stores -1 before the close, so a second call, or a thread reading the descriptor
    // afterwards, sees -1 and never closes the same number again.
    const int fd = descriptor.exchange(-1);
    if (fd >= 0) close(fd);
}

// The header as it can be shown in an error line: printable bytes only.
std::string printable(std::string_view bytes) {
    std::string out;
    // Bytes outside 0x20..0x7e, including NULs and negative chars, become '?', so a binary header
    // cannot garble the error line.
    for (char c : bytes) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

}  // namespace

// ---------------------------------------------------------------- library

lum_result_t lum_socket_library_startup() { return 0; }
// Both do no work and always return 0.
lum_result_t lum_socket_library_cleanup() { return 0; }

// ---------------------------------------------------------------- client

lum_result_t lum_socket_create_client(lum_socket_t* socket) {
    // Flags are cleared first so a reused object starts neither connected nor good. The client
    // descriptor only becomes usable after lum_socket_make_connection.
    clear_state_flags(socket);
    socket->blocking_reads = 1;
    if (create_locks(socket, "lum_socket_create_client") != 0) return 1;
    socket->type = kLumSocketClient;
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lum_error_sys("lum_socket_create_client--socket");
        // On failure both locks made above are closed again, and created stays 0.
        lum_mutex_close(&socket->read_lock);
        lum_mutex_close(&socket->write_lock);
        return 1;
    }
    socket->client_socket = fd;
    socket->client_socket_open = 1;
    socket->created = 1;
    return 0;
}

lum_result_t lum_socket_make_connection(lum_socket_t* socket, const lum_socket_address_t* address) {
    // The peer's address is kept in server_address, so for a client that field names the remote
    // end.
    socket->server_address = *address;
    int rc;
    do {
        rc = connect(socket->client_socket, reinterpret_cast<const sockaddr*>(&socket->server_address),
                     sizeof socket->server_address);
    } while (rc != 0 && errno == EINTR);
    // On failure the descriptor is closed and set to -1, so the object must go through
    // lum_socket_create_client again before another attempt. Its locks stay in place.
    if (rc != 0) {
        lum_error_sys("lum_socket_make_connection--connect");
        close_descriptor(socket->client_socket);
        socket->client_socket_open = 0;
        socket->good = 0;
        return 1;
    }
    // Commands are short lines: send each at once instead of waiting for more.
    const int one = 1;
    setsockopt(socket->client_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socket->client_socket_open = 1;
    socket->connected = 1;
    // good and connected are set last, after the descriptor is configured.
    socket->good = 1;
    return 0;
}

// ---------------------------------------------------------------- server

lum_result_t lum_socket_create_server(lum_socket_t* socket, std::uint16_t port) {
    clear_state_flags(socket);
    socket->blocking_reads = 1;
    if (create_locks(socket, "lum_socket_create_server") != 0) return 1;
    socket->type = kLumSocketServer;
    socket->request_queue_length = kLumSocketRequestQueueLength;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Every failure path goes through this lambda. It closes the descriptor if one was made,
    // closes both locks and returns 1, leaving created at 0.
    auto fail = [&](const char* line) {
        lum_error_sys("%s", line);
        if (fd >= 0) close(fd);
        lum_mutex_close(&socket->read_lock);
        lum_mutex_close(&socket->write_lock);
        return 1;
    };
    if (fd < 0) return fail("lum_socket_create_server--socket");
    const int one = 1;
    // SO_REUSEADDR lets the port be bound again while connections of an earlier server on it are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address is INADDR_ANY, so the server accepts connections on every local IPv4 interface.
    lum_socket_address_init(&socket->server_address);
    lum_socket_address_set_port(&socket->server_address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&socket->server_address), sizeof socket->server_address) != 0)
        return fail("lum_socket_create_server--bind");
    socklen_t length = sizeof socket->server_address;
    // Reads the bound address back. With port 0 the system picks a free port, and this is where
    // server_address learns it, e.g. 0 in, some ephemeral port such as 41873 out.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&socket->server_address), &length) != 0)
        return fail("lum_socket_create_server--getsockname");
    // The descriptor is stored only once bind and getsockname have succeeded, so a failed create
    // leaves server_socket at its previous value.
    socket->server_socket = fd;
    socket->server_socket_open = 1;
    socket->created = 1;
    return 0;
}

lum_result_t lum_socket_start_listening(lum_socket_t* server) {
    // Needs lum_socket_create_server first. The backlog is request_queue_length, which that
    // function sets to kLumSocketRequestQueueLength (5).
    if (listen(server->server_socket, server->request_queue_length) != 0) {
        lum_error_sys("lum_socket_start_listening--listen");
        return 1;
    }
    server->listening = 1;
    return 0;
}

// Blocks until a client connects, then sets up `connection` as a fresh client object with its own
// locks. The server object itself is not changed.
lum_result_t lum_socket_accept_connection(lum_socket_t* server, lum_socket_t* connection) {
    lum_socket_address_t peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        // accept4 with SOCK_CLOEXEC sets close-on-exec together with the accept, and EINTR repeats
        // the wait.
        fd = accept4(server->server_socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        lum_error_sys("lum_socket_accept_connection--accept");
        return 1;
    }
    clear_state_flags(connection);
    // If the locks cannot be made, the accepted descriptor is closed, so the waiting client sees
    // its connection end.
    if (create_locks(connection, "lum_socket_accept_connection") != 0) {
        close(fd);
        return 1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connection->type = kLumSocketClient;
    connection->client_socket = fd;
    // client_address holds the peer's address and the length that accept4 reported.
    connection->client_address = peer;
    connection->client_address_length = length;
    // The new connection starts with blocking reads, whatever the server object's setting.
    connection->blocking_reads = 1;
    connection->client_socket_open = 1;
    connection->created = 1;
    connection->connected = 1;
    connection->good = 1;
    return 0;
}

std::uint16_t lum_socket_get_local_port(const lum_socket_t* socket) {
    // For a server this is the bound port, as read back by getsockname. For other types it reads
    // client_address, which only lum_socket_accept_connection fills, with the peer's address.
    return socket->type == kLumSocketServer ? lum_socket_address_get_port(&socket->server_address)
                                            : lum_socket_address_get_port(&socket->client_address);
}

// ---------------------------------------------------------------- reading and writing

lum_result_t lum_socket_read(lum_socket_t* socket, void* buffer, std::size_t n) {
    // The check runs before the lock, so a socket already marked bad fails at once without waiting
    // for another reader.
    if (!usable(socket)) {
        socket->good = 0;
        return 1;
    }
    // Failing to take the lock returns 1 but leaves good unchanged, since nothing has been read.
    if (lum_mutex_lock(&socket->read_lock) != 0) {
        lum_error("lum_socket_read: wait for mutex failed");
        return 1;
    }
    const lum_result_t result = read_exactly(socket, buffer, n);
    // An unlock failure marks the socket bad and returns 1, even when the read itself succeeded.
    if (lum_mutex_unlock(&socket->read_lock) != 0) {
        lum_error("lum_socket_read: unlock mutex failed");
        socket->good = 0;
        return 1;
    }
    return result;
}

// Mirrors lum_socket_read but takes the write lock, so two writers never interleave their bytes,
// while readers are not held up by it.
lum_result_t lum_socket_write(lum_socket_t* socket, const void* buffer, std::size_t n) {
    if (!usable(socket)) {
        socket->good = 0;
        return 1;
    }
    if (lum_mutex_lock(&socket->write_lock) != 0) {
        lum_error("lum_socket_write--wait for mutex failed");
        return 1;
    }
    const lum_result_t result = write_exactly(socket, buffer, n);
    if (lum_mutex_unlock(&socket->write_lock) != 0) {
        lum_error("lum_socket_write -- unlock mutex failed");
        socket->good = 0;
        return 1;
    }
    return result;
}

// Returns 0 when poll reports the descriptor ready, which includes hang-up and error conditions,
// so the following recv then sees the end of stream or the error. Returns 2 on time-out and 1 on
// failure.
int lum_socket_wait_until_readable(lum_socket_t* socket, long milliseconds) {
    if (!usable(socket)) {
        lum_error("lum_socket_wait_until_readable: connection not good");
        return 1;
    }
    // poll instead of select: a descriptor above FD_SETSIZE stays safe.
    pollfd entry{socket->client_socket, POLLIN, 0};
    int rc;
    do {
        // 0 ms becomes poll's -1, an unlimited wait. Any other value is passed through as the poll
        // timeout.
        rc = poll(&entry, 1, milliseconds == 0 ? -1 : static_cast<int>(milliseconds));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        lum_error_sys("lum_socket_wait_until_readable--select");
        return 1;
    }
    return rc == 0 ? 2 : 0;
}

lum_boolean_t lum_socket_is_readable(lum_socket_t* socket) {
    if (!usable(socket)) return 0;
    pollfd entry{socket->client_socket, POLLIN, 0};
    // A zero timeout makes poll return at once. A poll error, an interrupted call included, counts
    // as not readable.
    return poll(&entry, 1, 0) > 0 ? 1 : 0;
}

lum_result_t lum_socket_set_read_timeout(lum_socket_t* socket, long milliseconds) {
    // Zero or negative means blocking reads and clears the stored timeout.
    if (milliseconds <= 0) {
        socket->blocking_reads = 1;
        socket->read_timeout = {};
        return 0;
    }
    socket->blocking_reads = 0;
    // Splits the milliseconds for read_exactly, e.g. 1250 gives 1 s and 250000 us. Only
    // read_exactly looks at these fields; no socket option is set.
    socket->read_timeout.tv_sec = milliseconds / 1000;
    socket->read_timeout.tv_usec = (milliseconds % 1000) * 1000;
    return 0;
}

lum_result_t lum_socket_set_send_buffer_size(lum_socket_t* socket, int bytes) {
    // Applies to the data descriptor only, and the kernel may adjust the requested size.
    if (setsockopt(socket->client_socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        lum_error_sys("lum_socket_set_send_buffer_size--setsockopt");
        return 1;
    }
    return 0;
}

lum_result_t lum_socket_set_blocking_writes(lum_socket_t* socket, lum_boolean_t blocking) {
    const int fd = socket->client_socket;
    // O_NONBLOCK belongs to the descriptor, so it governs recv as well as send. The flags are read
    // first so the other status flags are kept.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) != 0) {
        lum_error_sys("lum_socket_set_blocking_writes--fcntl");
        return 1;
    }
    return 0;
}

// Asks the kernel for the connected peer's address through the descriptor; client_address is not
// consulted.
lum_result_t lum_socket_get_peer_name(lum_socket_t* socket) {
    lum_socket_address_t peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket->client_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        lum_error_sys("lum_socket_get_peer_name--getpeername");
        return 1;
    }
    std::printf("lum_socket_get_peer_name: ");
    lum_socket_address_print(&peer);
    return 0;
}

void lum_socket_print(const lum_socket_t* socket) {
    std::printf("socket: type %s created %d listening %d connected %d good %d server %d client %d\n",
                socket->type == kLumSocketServer ? "server" : "client", socket->created.load(),
                socket->listening.load(), socket->connected.load(), socket->good.load(),
                socket->server_socket.load(), socket->client_socket.load());
}

// ---------------------------------------------------------------- teardown

lum_result_t lum_socket_shutdown(lum_socket_t* socket) {
    // good is cleared before the shutdown, so a thread woken by its failed read already finds the
    // socket unusable.
    socket->good = 0;
    const int fd = socket->client_socket;
    // The descriptor is read once into fd. If another thread has already set it to -1, nothing is
    // shut down.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    return 0;
}

lum_result_t lum_socket_disconnect(lum_socket_t* socket) {
    socket->connected = 0;
    socket->good = 0;
    // client_socket_open guards against a second disconnect, and the flags are cleared either way.
    if (!socket->client_socket_open) {
        std::printf("lum_socket_disconnect: socket already closed\n");
        return 0;
    }
    socket->client_socket_open = 0;
    // exchange takes the descriptor and leaves -1, so a concurrent lum_socket_shutdown either uses
    // the old number before the close or sees -1.
    const int fd = socket->client_socket.exchange(-1);
    if (fd < 0) return 0;
    // Shutting down before the close wakes any thread still blocked on the descriptor.
    shutdown(fd, SHUT_RDWR);
    if (close(fd) != 0) {
        lum_error_sys("lum_socket_disconnect--close");
        return 1;
    }
    return 0;
}

lum_result_t lum_socket_destroy(lum_socket_t* socket) {
    lum_result_t result = 0;
    socket->connected = 0;
    socket->good = 0;
    // The listening descriptor is closed only for server objects; accepted connections own just
    // their client descriptor.
    if (socket->type == kLumSocketServer && socket->server_socket_open) {
        const int fd = socket->server_socket.exchange(-1);
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            if (close(fd) != 0) {
                lum_error_sys("lum_socket_destroy (close server) --");
                result = 1;
            }
        }
    }
    // Each close error is recorded in result, but the remaining steps still run, so one failure
    // does not leave the locks open.
    if (socket->client_socket_open) {
        const int fd = socket->client_socket.exchange(-1);
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            if (close(fd) != 0) {
                lum_error_sys("lum_socket_destroy (close client) --");
                result = 1;
            }
        }
    }
    // Locks are closed only for objects that were fully created, and each only while still valid,
    // so destroying an object whose create failed does not touch its locks.
    if (socket->created) {
        if (socket->read_lock.valid && lum_mutex_close(&socket->read_lock) != 0) {
            lum_error("lum_socket_destroy--close read mutex failed");
            result = 1;
        }
        if (socket->write_lock.valid && lum_mutex_close(&socket->write_lock) != 0) {
            lum_error("lum_socket_destroy--close write mutex failed");
            result = 1;
        }
    }
    // Clearing the flags last lets the object go through a create function again.
    clear_state_flags(socket);
    return result;
}

// ---------------------------------------------------------------- addresses

lum_result_t lum_socket_address_init(lum_socket_address_t* address) {
    *address = {};
    // INADDR_ANY with port 0: bound as is, this means every interface and a port of the system's
    // choosing.
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    address->sin_port = 0;
    return 0;
}

lum_result_t lum_socket_address_set_port(lum_socket_address_t* address, std::uint16_t port) {
    // Ports are kept in network byte order. set and get convert, so callers always use host order.
    address->sin_port = htons(port);
    return 0;
}

std::uint16_t lum_socket_address_get_port(const lum_socket_address_t* address) { return ntohs(address->sin_port); }

// getaddrinfo rather than gethostbyname: it is safe to call from several threads.
lum_result_t lum_socket_address_set_ip_by_name(lum_socket_address_t* address, const char* host_name) {
    addrinfo hints{};
    // Asking only for AF_INET means ai_addr is a sockaddr_in, which the cast below relies on. The
    // first result is used, and the port is left untouched.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host_name, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        lum_error("socket_address_set_by_name--gethostbyname: %s: %s", host_name, gai_strerror(rc));
        if (found != nullptr) freeaddrinfo(found);
        return 1;
    }
    address->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

lum_result_t lum_socket_address_get_ip(const lum_socket_address_t* address, unsigned char ip[4]) {
    std::memcpy(ip, &address->sin_addr.s_addr, 4);
    return 0;
}

lum_result_t lum_socket_address_set_ip(lum_socket_address_t* address, const unsigned char ip[4]) {
    std::memcpy(&address->sin_addr.s_addr, ip, 4);
    return 0;
}

lum_boolean_t lum_socket_address_equal(const lum_socket_address_t* a, const lum_socket_address_t* b) {
    // Compares only the family, the port and the IPv4 address; the padding bytes of sockaddr_in
    // are ignored.
    return a->sin_family == b->sin_family && a->sin_port == b->sin_port &&
           a->sin_addr.s_addr == b->sin_addr.s_addr;
}

void lum_socket_address_print(const lum_socket_address_t* address) {
    // The text starts as "?" so a failed inet_ntop still prints something.
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    std::printf("%s:%u\n", text, static_cast<unsigned>(lum_socket_address_get_port(address)));
}

// ---------------------------------------------------------------- framed messages

namespace {

// One non-negative decimal number, surrounded by blanks; advances `at`.
[[nodiscard]] bool parse_length(std::string_view header, std::size_t& at, long limit, long& value) {
    while (at < header.size() && header[at] == ' ') ++at;
    const char* first = header.data() + at;
    const char* last = header.data() + header.size();
    // The first character must be a digit, so a '-' or '+' sign is rejected even though from_chars
    // accepts '-'.
    if (first == last || *first < '0' || *first > '9') return false;
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars reports a number too big for long as an error. The limit check then bounds what
    // the receiver will allocate.
    if (error != std::errc() || value > limit) return false;
    // at moves past the digits, so the caller continues right after the number.
    at = static_cast<std::size_t>(end - header.data());
    return true;
}

}  // namespace

// Worked example: for "           4            0 ", the first call skips 11 blanks, reads 4 and
// stops at column 12, which must be a blank. The second call skips 12 blanks to column 24 and
// reads 0. Column 25 is a trailing blank, so the status is ok with lengths 4 and 0.
lum_kor_header_t lum_parse_kor_header(std::string_view bytes) {
    lum_kor_header_t header;
    // Fewer than 26 bytes keeps the default need_more status. Bytes past the first 26 are ignored.
    if (bytes.size() < kLumKorHeaderBytes) return header;  // need_more
    const std::string_view text = bytes.substr(0, kLumKorHeaderBytes);
    // From here on, every early return reports error.
    header.status = lum_kor_header_status::error;
    std::size_t at = 0;
    if (!parse_length(text, at, kLumKorMaxTextLength, header.text_length)) return header;
    // A non-blank character directly after the first number fails here.
    if (at >= text.size() || text[at] != ' ') return header;  // the numbers are separated by blanks
    if (!parse_length(text, at, kLumKorMaxBinaryLength, header.binary_length)) return header;
    // After the second number, only blanks or NULs may follow up to column 26.
    for (; at < text.size(); ++at) {
        if (text[at] != ' ' && text[at] != '\0') return header;
    }
    header.status = lum_kor_header_status::ok;
    return header;
}

std::array<char, kLumKorHeaderBytes> lum_format_kor_header(long text_length, long binary_length) {
    // Lengths are bounded far below 10^12 by the senders, so each number fills
    // exactly its 12 columns; the wider scratch line only keeps the compiler's
    // truncation analysis quiet.
    char line[64];
    std::snprintf(line, sizeof line, "%12ld %12ld ", text_length, binary_length);
    std::array<char, kLumKorHeaderBytes> header;
    // snprintf also writes a NUL after the 26 columns. Only the 26 are copied, so the header
    // carries no terminator.
    std::memcpy(header.data(), line, kLumKorHeaderBytes);
    return header;
}

std::vector<char> lum_format_kor_message(std::string_view text, std::span<const std::byte> binary) {
    // The length sent counts the NUL appended below: text "abc" is announced as 4, and the frame
    // is 26 + 4 + the binary size in bytes.
    const long text_length = static_cast<long>(text.size()) + 1;
    const auto header = lum_format_kor_header(text_length, static_cast<long>(binary.size()));
    std::vector<char> frame;
    // Reserving the final size up front lets the three inserts run without reallocating.
    frame.reserve(header.size() + text.size() + 1 + binary.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), text.begin(), text.end());
    frame.push_back('\0');
    const auto* raw = reinterpret_cast<const char*>(binary.data());
    frame.insert(frame.end(), raw, raw + binary.size());
    return frame;
}

lum_result_t lum_initialize_kor_message(lum_kor_message_t* message, long text_capacity, long binary_capacity) {
    try {
        // The text buffer gets one byte beyond its capacity, so receive_parts can always put a NUL
        // at index text_length.
        message->text.assign(static_cast<std::size_t>(text_capacity) + 1, '\0');
        message->binary.assign(static_cast<std::size_t>(binary_capacity), std::byte{0});
    } catch (const std::bad_alloc&) {
        lum_error("initializeKorMessage: could not allocate memory for textMessage");
        return 1;
    }
    // Capacities and lengths are updated only after both buffers have been allocated.
    message->text_capacity = text_capacity;
    message->binary_capacity = binary_capacity;
    message->text_length = 0;
    message->binary_length = 0;
    return 0;
}

namespace {

// Steps of a receive after the header, with the read lock held.
[[nodiscard]] lum_result_t receive_parts(lum_socket_t* socket, lum_kor_message_t* message,
                                         const lum_kor_header_t& header) {
    // A text that fits, or an empty one, reuses the buffer; e.g. with capacity 10 and length 4 the
    // text is read straight into it.
    if (header.text_length != 0 && header.text_length > message->text_capacity) {
        std::printf("lum_receive_kor_message: reallocating message space\n");
        // The old buffer is freed before the new one is allocated, so peak memory is the new size
        // rather than old plus new.
        message->text = {};
        std::printf("lum_receive_kor_message: freed previous buffer\n");
        try {
            message->text.assign(static_cast<std::size_t>(header.text_length) + 1, '\0');
        } catch (const std::bad_alloc&) {
            // Capacity 0 records that the text buffer is now empty.
            message->text_capacity = 0;
            lum_error("lum_receive_kor_message: could not allocate memory for text input buffer");
            return 1;
        }
        message->text_capacity = header.text_length;
    }
    message->text_length = header.text_length;
    message->binary_length = header.binary_length;
    // Index text_length lies within the text_capacity + 1 bytes. This NUL ends the text even if
    // the sender's last byte was not one: for length 4, the text is read into 0..3 and index 4 is
    // set.
    message->text[static_cast<std::size_t>(header.text_length)] = '\0';
    if (header.text_length > 0 &&
        read_exactly(socket, message->text.data(), static_cast<std::size_t>(header.text_length)) != 0) {
        // After a failed text read, the buffer reads as an empty string.
        message->text[0] = '\0';
        lum_error("lum_receive_kor_message: socket error reading text message");
        return 1;
    }
    // With no binary part, the binary buffer is left untouched and keeps whatever an earlier
    // message put there.
    if (header.binary_length == 0) return 0;
    // Unlike the text, the binary buffer needs no extra byte. Bytes beyond binary_length may be
    // left over from earlier messages.
    if (header.binary_length > message->binary_capacity) {
        std::printf("lum_receive_kor_message: reallocating binary message space\n");
        message->binary = {};
        try {
            message->binary.assign(static_cast<std::size_t>(header.binary_length), std::byte{0});
        } catch (const std::bad_alloc&) {
            message->binary_capacity = 0;
            lum_error("lum_receive_kor_message: could not allocate memory for binary input buffer");
            return 1;
        }
        message->binary_capacity = header.binary_length;
    }
    if (read_exactly(socket, message->binary.data(), static_cast<std::size_t>(header.binary_length)) != 0) {
        lum_error("socket error reading binary message");
        return 1;
    }
    return 0;
}

}  // namespace

// Order: check the socket, make sure the buffers exist, take the read lock, read and parse the
// 26-byte header, read the parts, then mark any failure and unlock.
lum_result_t lum_receive_kor_message(lum_socket_t* socket, lum_kor_message_t* message) {
    if (!usable(socket)) {
        lum_error("lum_receive_kor_message: connection not good");
        socket->good = 0;
        return 1;
    }
    // A message whose text buffer does not match its capacity, such as a default-constructed one
    // (size 0, capacity 0), is first given capacities of 10 and 10.
    if (message->text.size() != static_cast<std::size_t>(message->text_capacity) + 1 &&
        lum_initialize_kor_message(message, 10, 10) != 0) {
        return 1;
    }
    if (lum_mutex_lock(&socket->read_lock) != 0) {
        lum_error("lum_receive_kor_message: wait for mutex failed");
        return 1;
    }
    // One spare zero byte beyond the header keeps the buffer NUL-terminated.
    char bytes[kLumKorHeaderBytes + 1] = {};
    lum_result_t result = 0;
    // The header and both parts are read under one hold of the lock, so another reader cannot take
    // bytes from between them.
    if (read_exactly(socket, bytes, kLumKorHeaderBytes) != 0) {
        lum_error("lum_receive_kor_message: error reading kor message header");
        result = 1;
    } else {
        const lum_kor_header_t header = lum_parse_kor_header(std::string_view(bytes, kLumKorHeaderBytes));
        if (header.status != lum_kor_header_status::ok) {
            lum_error("lum_receive_kor_message: bad message header '%s'",
                      printable(std::string_view(bytes, kLumKorHeaderBytes)).c_str());
            result = 1;
        } else {
            result = receive_parts(socket, message, header);
        }
    }
    // good is cleared before the lock is released, so the next thread to take the lock sees the
    // socket as unusable.
    if (result != 0) socket->good = 0;
    if (lum_mutex_unlock(&socket->read_lock) != 0) {
        lum_error("lum_socket_read -- unlock mutex failed");
        socket->good = 0;
        return 1;
    }
    return result;
}

// Worked example: text "go" with 100 binary bytes sends a 29-byte block whose header reads 3 and
// 100, then the 100 bytes, both under the same hold of the write lock.
lum_result_t lum_send_kor_message(lum_socket_t* socket, const char* text, std::span<const std::byte> binary) {
    if (!usable(socket)) {
        socket->good = 0;
        lum_error("lum_send_kor_text_message: connection not good");
        return 1;
    }
    // A null text is sent as an empty string, so the text length is 1, for the NUL alone.
    const std::string_view body = text != nullptr ? std::string_view(text) : std::string_view();
    // Header, text and NUL leave in one write: one segment for a command line.
    // A binary part follows separately: it may be a whole detector frame.
    std::vector<char> head = lum_format_kor_message(body);
    // The frame was built without the binary part, so its header announced 0. Here the header is
    // rewritten with the real binary length, and the text bytes stay in place.
    if (!binary.empty()) {
        const auto header = lum_format_kor_header(static_cast<long>(body.size()) + 1, static_cast<long>(binary.size()));
        std::copy(header.begin(), header.end(), head.begin());
    }
    if (lum_mutex_lock(&socket->write_lock) != 0) {
        socket->good = 0;
        lum_error("lum_send_kor_text_message: --wait for mutex failed");
        return 1;
    }
    lum_result_t result = 0;
    std::size_t written = 0;
    // written counts the bytes that went out before the failure; fewer than 26 means the header
    // itself was not fully sent.
    if (write_exactly(socket, head.data(), head.size(), &written) != 0) {
        lum_error(written < kLumKorHeaderBytes ? "lum_send_kor_text_message: could not send header."
                                               : "lum_send_kor_text_message: could not send text portion.");
        result = 1;
    } else if (!binary.empty() && write_exactly(socket, binary.data(), binary.size()) != 0) {
        lum_error("lum_send_kor_message: could not send binary portion.");
        result = 1;
    }
    // As in lum_receive_kor_message, good is cleared while the lock is still held.
    if (result != 0) socket->good = 0;
    if (lum_mutex_unlock(&socket->write_lock) != 0) {
        socket->good = 0;
        lum_error("lum_socket_write -- unlock mutex failed");
        return 1;
    }
    return result;
}

lum_result_t lum_send_kor_text_message(lum_socket_t* socket, const char* text) {
    // An empty span takes the single-write path.
    return lum_send_kor_message(socket, text, {});
}
