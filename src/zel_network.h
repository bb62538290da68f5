// zel_network: the link with KORS.  The main thread runs the connection
// loop (connect, 200-byte handshake, framed commands handed to the
// dispatcher, reconnect whenever the link is lost); any thread sends reports
// with zel_send_to_kor_server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "lum.h"
#include "lum_socket.h"

// ---------------------------------------------------------------- limits

inline constexpr std::size_t kZelHandshakeBytes = 200;    // unframed block, each way
inline constexpr long kZelConnectRetryMs = 5000;          // pause between connection attempts
inline constexpr long kZelKorMessageTextCapacity = 10;    // first size of the receive buffers
inline constexpr long kZelKorMessageBinaryCapacity = 10;

// ---------------------------------------------------------------- shared values

// The socket of the KORS link.  Created, connected and destroyed only by the
// thread running the connection loop; every thread may send on it through
// zel_send_to_kor_server, which keeps the socket alive for the send.
extern lum_socket_t mSocket;

// KORS host name, set when the loop starts (loop thread only).
extern char mServerHostName[256];

// While nonzero the loop stays disconnected from KORS.  Set and cleared by
// the detector drivers' threads, read by the loop before every connection
// attempt; atomic because several threads touch it.
extern std::atomic<int> gRestrictKorConnection;

// ---------------------------------------------------------------- the link

// Runs the KORS connection loop for the rest of the process's life.  Returns
// 1 only on a fatal error (networking or dispatcher start-up failed, or the
// handshake could not be answered).
lum_result_t zel_handle_kor_connection(const char* host, std::uint16_t port);

// Opens mSocket to mServerHostName:port.  A failed attempt leaves nothing open.
lum_result_t zel_connect_to_server(std::uint16_t port);

// Drops the link.  On the loop's own thread the socket is destroyed (after
// every send in progress has finished).  From any other thread (a detector
// driver) the connection is shut down so that the loop's blocked receive
// fails; the loop then tears the link down itself.
lum_result_t zel_disconnect_from_server();

// Writes "zel -> {text}" to standard output and sends text as one framed
// message.  Any thread; whole messages never interleave.  Fails with
// "lum_send_kor_text_message: connection not good" while the link is down.
lum_result_t zel_send_to_kor_server(const char* text);

// zel_send_to_kor_server of a formatted line (at most 1023 characters).  A
// longer line is not sent, cut or otherwise: an error line says so and the
// result is 1.
lum_result_t zel_send_to_kor_serverf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The 200-byte handshake reply: text (at most 199 characters), its NUL and
// NUL padding.  A longer text is refused, not cut.
lum_result_t zel_send_fixed_response_to_server(const char* text);

// ---------------------------------------------------------------- for tests

// What the loop calls around the link.  zel_handle_kor_connection uses the
// dispatcher and the local device database; tests give their own.
struct zel_kor_link_hooks {
    std::function<lum_result_t()> initialize;               // dispatcher start-up
    std::function<lum_result_t(const char* text)> dispatch;  // one received line
    std::function<void()> unregister_all;                   // every teardown
    long retry_ms = kZelConnectRetryMs;                      // pause after a failed attempt
    const std::atomic<bool>* stop = nullptr;                 // ends the loop (returns 0) when set
};

// The loop of zel_handle_kor_connection with the given hooks.
lum_result_t zel_run_kor_connection(const char* host, std::uint16_t port, const zel_kor_link_hooks& hooks);

// Parses the handshake block from KORS: text up to its first NUL, at most
// kZelHandshakeBytes characters.
[[nodiscard]] std::string_view zel_handshake_text(std::span<const char, kZelHandshakeBytes> block);
