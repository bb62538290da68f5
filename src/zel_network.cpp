// zel_network: the KORS connection loop and the send paths every thread
// uses to report to KORS.
#include "zel_network.h"

#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "zel_database.h"
#include "zel_kor_messages.h"

lum_socket_t mSocket;
char mServerHostName[256] = "";
std::atomic<int> gRestrictKorConnection{0};

namespace {

// Keeps mSocket alive while other threads use it.  Senders (and a shutdown
// requested by another thread) enter as users; the loop thread replaces the
// socket (create, connect, destroy, which also re-creates its locks) only
// with no user inside.  While the socket is being replaced the link is down
// anyway, so a send fails at once instead of waiting for a connection
// attempt that may take long.
class link_guard {
public:
    // A send: refused while the socket is being replaced.
    [[nodiscard]] bool try_enter() {
        std::lock_guard lock(mutex_);
        if (replacing_) return false;
        ++users_;
        return true;
    }
    // A shutdown from another thread: waits for a replacement in progress so
    // that a link just being connected is dropped too.
    void enter() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !replacing_; });
        ++users_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--users_ == 0) changed_.notify_all();
    }
    void begin_replace() {
        std::unique_lock lock(mutex_);
        replacing_ = true;
        changed_.wait(lock, [&] { return users_ == 0; });
    }
    void end_replace() {
        std::lock_guard lock(mutex_);
        replacing_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int users_ = 0;
    bool replacing_ = false;
};

link_guard gLink;

// The thread that runs the loop and owns mSocket (default id: no loop yet,
// the caller owns it).
std::atomic<std::thread::id> gLoopThread{};

[[nodiscard]] bool on_owner_thread() {
    const std::thread::id owner = gLoopThread.load();
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

// A pause that a test's stop flag ends early.  Measured against the clock,
// so a loaded machine does not stretch it.
void pause_ms(long milliseconds, const std::atomic<bool>* stop) {
    constexpr long kSliceMs = 50;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (stop != nullptr && stop->load()) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        lum_thread_sleep(std::min<long>(kSliceMs, static_cast<long>(left.count())));
    }
}

[[nodiscard]] bool stopped(const zel_kor_link_hooks& hooks) { return hooks.stop != nullptr && hooks.stop->load(); }

void teardown(const zel_kor_link_hooks& hooks) {
    if (hooks.unregister_all) hooks.unregister_all();
    zel_disconnect_from_server();
}

// Receives and dispatches framed commands until the link fails or a command
// fails.  The receive buffers live as long as the loop.
void serve_commands(lum_kor_message_t& message, const zel_kor_link_hooks& hooks) {
    for (;;) {
        if (lum_receive_kor_message(&mSocket, &message) != 0) {
            lum_error("zel_handle_kor_connection: Error reading message from KOR server.");
            return;
        }
        const char* text = message.text.data();
        std::printf("in <- {%s}\n", text);
        std::fflush(stdout);
        if (hooks.dispatch(text) != 0) {
            lum_error("zel_handle_kor_connection: error handling message from kors.");
            return;
        }
    }
}

}  // namespace

std::string_view zel_handshake_text(std::span<const char, kZelHandshakeBytes> block) {
    const std::string_view all(block.data(), block.size());
    return all.substr(0, all.find('\0'));
}

lum_result_t zel_connect_to_server(std::uint16_t port) {
    gLink.begin_replace();
    struct end_on_exit {
        ~end_on_exit() { gLink.end_replace(); }
    } end;
    if (mSocket.created) lum_socket_destroy(&mSocket);
    lum_socket_address_t address;
    lum_socket_address_init(&address);
    if (lum_socket_address_set_ip_by_name(&address, mServerHostName) != 0) return 1;
    lum_socket_address_set_port(&address, port);
    if (lum_socket_create_client(&mSocket) != 0) {
        lum_error("Error creating KOR client socket.");
        lum_socket_destroy(&mSocket);
        return 1;
    }
    if (lum_socket_make_connection(&mSocket, &address) != 0) {
        lum_socket_destroy(&mSocket);
        return 1;
    }
    return 0;
}

lum_result_t zel_disconnect_from_server() {
    if (!on_owner_thread()) {
        // Another thread: wake the loop's blocked receive; the loop tears down.
        gLink.enter();
        lum_socket_shutdown(&mSocket);
        gLink.leave();
        return 0;
    }
    // Wake every sender blocked on the connection, wait until they are out,
    // then close the socket and its locks.
    lum_socket_shutdown(&mSocket);
    gLink.begin_replace();
    lum_socket_destroy(&mSocket);
    gLink.end_replace();
    return 0;
}

lum_result_t zel_send_to_kor_server(const char* text) {
    std::printf("zel -> {%s}\n", text);
    if (!gLink.try_enter()) {
        lum_error("lum_send_kor_text_message: connection not good");
        return 1;
    }
    const lum_result_t result = lum_send_kor_text_message(&mSocket, text);
    gLink.leave();
    return result;
}

lum_result_t zel_send_to_kor_serverf(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        lum_error("zel_send_to_kor_server: line of %d characters too long for KORS; not sent", length);
        return 1;
    }
    return zel_send_to_kor_server(line);
}

lum_result_t zel_send_fixed_response_to_server(const char* text) {
    std::printf("zel_send_fixed_response_to_server: %s\n", text);
    const std::size_t length = std::strlen(text);
    if (length >= kZelHandshakeBytes) {
        lum_error("zel_send_fixed_response_to_server: reply of %zu characters does not fit the %zu-byte block",
                  length, kZelHandshakeBytes);
        return 1;
    }
    char block[kZelHandshakeBytes] = {};
    std::memcpy(block, text, length);
    if (!gLink.try_enter()) {
        lum_error("zel_send_fixed_response_to_server: connection not good");
        return 1;
    }
    const lum_result_t result = lum_socket_write(&mSocket, block, sizeof block);
    gLink.leave();
    return result;
}

lum_result_t zel_run_kor_connection(const char* host, std::uint16_t port, const zel_kor_link_hooks& hooks) {
    gLoopThread = std::this_thread::get_id();
    if (!lum_copy_string(mServerHostName, host)) {
        lum_error("zel_handle_kor_connection -- KORS host name '%s' is too long", host);
        return 1;
    }
    lum_kor_message_t message;
    if (lum_initialize_kor_message(&message, kZelKorMessageTextCapacity, kZelKorMessageBinaryCapacity) != 0) return 1;
    std::printf("zel_handle_kor_connection- Looking for KORS at %s on port %d...\n", host, static_cast<int>(port));
    if (lum_socket_library_startup() != 0) {
        lum_error("Fatal error initializing networking.");
        return 1;
    }
    if (!hooks.initialize || hooks.initialize() != 0) {
        lum_error("Fatal error initializing message handlers.");
        return 1;
    }
    while (!stopped(hooks)) {
        if (gRestrictKorConnection != 0 || zel_connect_to_server(port) != 0) {
            pause_ms(hooks.retry_ms, hooks.stop);
            continue;
        }
        // A detector driver may have restricted the link while it was being
        // connected: drop it again at once.
        if (gRestrictKorConnection != 0) {
            teardown(hooks);
            continue;
        }
        char block[kZelHandshakeBytes];
        if (lum_socket_read(&mSocket, block, sizeof block) != 0) {
            teardown(hooks);
            continue;
        }
        const std::string handshake(zel_handshake_text(block));
        if (hooks.dispatch(handshake.c_str()) != 0) {
            lum_error("zel_handle_kor_connection: error handling message from kors.");
            teardown(hooks);
            return 1;
        }
        serve_commands(message, hooks);
        teardown(hooks);
    }
    return 0;
}

lum_result_t zel_handle_kor_connection(const char* host, std::uint16_t port) {
    zel_kor_link_hooks hooks;
    hooks.initialize = [] { return zel_kor_messages_initialize(); };
    hooks.dispatch = [](const char* text) { return zel_kor_message_dispatch(text); };
    hooks.unregister_all = [] { zel_database_unregister_all(); };
    return zel_run_kor_connection(host, port, hooks);
}
