// lum_socket: IPv4 TCP sockets shared by several threads (one lock for
// reading, one for writing) and the framed messages of the KORS link and of
// the detector drivers' internal links.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lum.h"

// ---------------------------------------------------------------- limits

inline constexpr int kLumSocketRequestQueueLength = 5;  // listen backlog of a server

// Framed message: "%12ld %12ld " header, text with its NUL, binary part.
inline constexpr std::size_t kLumKorHeaderBytes = 26;
inline constexpr std::size_t kLumKorHeaderFieldDigits = 12;
// A header announcing more than this is hostile or corrupt: the receiver
// refuses it instead of allocating without bound.  Commands are short lines;
// binary parts carry at most one detector frame.
inline constexpr long kLumKorMaxTextLength = 16L * 1024 * 1024;
inline constexpr long kLumKorMaxBinaryLength = 256L * 1024 * 1024;

// ---------------------------------------------------------------- socket

typedef sockaddr_in lum_socket_address_t;

inline constexpr int kLumSocketClient = 0;
inline constexpr int kLumSocketServer = 1;

// One TCP endpoint.  The flags that other threads look at (connected, good)
// are atomic: any thread that fails a send clears good, and a thread may shut
// a connection down while the owner is blocked in a read.  The descriptors
// and locks are created and closed only by the owning thread, and only while
// no other thread is inside a read or write (the owner arranges that; the
// KORS link does it with its own link lock).
struct lum_socket_t {
    int type = kLumSocketClient;
    int request_queue_length = kLumSocketRequestQueueLength;
    std::atomic<lum_boolean_t> created{0};
    std::atomic<lum_boolean_t> listening{0};
    std::atomic<lum_boolean_t> connected{0};
    std::atomic<lum_boolean_t> good{0};
    lum_boolean_t blocking_reads = 1;
    timeval read_timeout{};
    std::atomic<int> server_socket{-1};
    lum_socket_address_t server_address{};
    lum_boolean_t server_socket_open = 0;
    std::atomic<int> client_socket{-1};
    lum_socket_address_t client_address{};
    socklen_t client_address_length = 0;
    lum_boolean_t client_socket_open = 0;
    lum_mutex_t read_lock;   // held for a whole read or received message
    lum_mutex_t write_lock;  // held for a whole write or sent message
};

lum_result_t lum_socket_library_startup();
lum_result_t lum_socket_library_cleanup();

lum_result_t lum_socket_create_client(lum_socket_t* socket);
lum_result_t lum_socket_make_connection(lum_socket_t* socket, const lum_socket_address_t* address);
// Port 0 asks the system for a free port (read back with lum_socket_get_local_port).
lum_result_t lum_socket_create_server(lum_socket_t* socket, std::uint16_t port);
lum_result_t lum_socket_start_listening(lum_socket_t* server);
lum_result_t lum_socket_accept_connection(lum_socket_t* server, lum_socket_t* connection);
[[nodiscard]] std::uint16_t lum_socket_get_local_port(const lum_socket_t* socket);

// Exactly n bytes, under the read (write) lock.
lum_result_t lum_socket_read(lum_socket_t* socket, void* buffer, std::size_t n);
lum_result_t lum_socket_write(lum_socket_t* socket, const void* buffer, std::size_t n);

// 0 readable, 2 time-out, 1 error.  0 milliseconds waits without limit.
int lum_socket_wait_until_readable(lum_socket_t* socket, long milliseconds);
// 1 when a read would not wait, 0 otherwise.
[[nodiscard]] lum_boolean_t lum_socket_is_readable(lum_socket_t* socket);
// Milliseconds each read waits at most; 0 restores blocking reads.
lum_result_t lum_socket_set_read_timeout(lum_socket_t* socket, long milliseconds);
lum_result_t lum_socket_set_send_buffer_size(lum_socket_t* socket, int bytes);
lum_result_t lum_socket_set_blocking_writes(lum_socket_t* socket, lum_boolean_t blocking);
lum_result_t lum_socket_get_peer_name(lum_socket_t* socket);
void lum_socket_print(const lum_socket_t* socket);

// Shuts both directions of the data connection down and clears good, keeping
// the descriptor open: any thread blocked in a read or write on it returns
// with a failure.  Safe from any thread while the owner keeps the socket.
lum_result_t lum_socket_shutdown(lum_socket_t* socket);
// Clears connected and good, shuts down and closes the data connection.
lum_result_t lum_socket_disconnect(lum_socket_t* socket);
// Closes everything the object holds, locks included; it can be created again.
lum_result_t lum_socket_destroy(lum_socket_t* socket);

// Addresses (ports in host order, IP bytes in network order).
lum_result_t lum_socket_address_init(lum_socket_address_t* address);
lum_result_t lum_socket_address_set_port(lum_socket_address_t* address, std::uint16_t port);
[[nodiscard]] std::uint16_t lum_socket_address_get_port(const lum_socket_address_t* address);
lum_result_t lum_socket_address_set_ip_by_name(lum_socket_address_t* address, const char* host_name);
lum_result_t lum_socket_address_get_ip(const lum_socket_address_t* address, unsigned char ip[4]);
lum_result_t lum_socket_address_set_ip(lum_socket_address_t* address, const unsigned char ip[4]);
[[nodiscard]] lum_boolean_t lum_socket_address_equal(const lum_socket_address_t* a, const lum_socket_address_t* b);
void lum_socket_address_print(const lum_socket_address_t* address);

// ------------------------------------------------------- framed messages

// What the header parser found.
enum class lum_kor_header_status {
    ok,         // both lengths read and within the limits
    need_more,  // fewer than kLumKorHeaderBytes bytes so far
    error,      // not two non-negative decimal numbers, or over a limit
};

struct lum_kor_header_t {
    lum_kor_header_status status = lum_kor_header_status::need_more;
    long text_length = 0;    // counts the text's terminating NUL
    long binary_length = 0;
};

// Parses the 26-byte header at the start of `bytes`: two decimal numbers
// separated by blanks (leading and trailing blanks allowed, nothing else).
[[nodiscard]] lum_kor_header_t lum_parse_kor_header(std::string_view bytes);

// The 26 header bytes for the given lengths ("%12ld %12ld ").
[[nodiscard]] std::array<char, kLumKorHeaderBytes> lum_format_kor_header(long text_length, long binary_length);

// The whole frame of a message: header, text with its NUL, binary part.
[[nodiscard]] std::vector<char> lum_format_kor_message(std::string_view text, std::span<const std::byte> binary = {});

// Receive buffers, owned by one receiving thread and reused for every
// message.  They grow when a message needs more and never shrink.
struct lum_kor_message_t {
    std::vector<char> text;          // text_capacity + 1 bytes, NUL-terminated after a receive
    std::vector<std::byte> binary;   // binary_capacity bytes
    long text_length = 0;            // from the last header (counts the NUL)
    long binary_length = 0;
    long text_capacity = 0;
    long binary_capacity = 0;
};

lum_result_t lum_initialize_kor_message(lum_kor_message_t* message, long text_capacity, long binary_capacity);
// Receives one framed message under the read lock.  A header that is not two
// lengths within the limits fails the receive (and clears good) without
// reading further: the stream cannot be resynchronised.
lum_result_t lum_receive_kor_message(lum_socket_t* socket, lum_kor_message_t* message);
// Sends header, text and NUL under one hold of the write lock, so messages of
// different threads never interleave.
lum_result_t lum_send_kor_text_message(lum_socket_t* socket, const char* text);
lum_result_t lum_send_kor_message(lum_socket_t* socket, const char* text, std::span<const std::byte> binary);
