// The KORS connection loop against a KORS played by the test over loopback:
// handshake, commands, teardown and reconnection, sends from other threads.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lum_socket.h"
#include "zel_network.h"

namespace {

using namespace std::chrono_literals;

// The KORS side: a listening socket and the current accepted link.
class FakeKors {
public:
    // Port 0 lets the system pick a free port, which port() then reads back for the loop under
    // test to dial.
    FakeKors() {
        EXPECT_EQ(lum_socket_create_server(&server_, 0), 0);
        EXPECT_EQ(lum_socket_start_listening(&server_), 0);
    }
    ~FakeKors() {
        // The link is destroyed only when accept() left it open, so a dropped or never-accepted
        // link is not destroyed a second time.
        if (link_open_) lum_socket_destroy(&link_);
        lum_socket_destroy(&server_);
    }
    std::uint16_t port() const { return lum_socket_get_local_port(&server_); }

    // Accepts the next zel within `timeout`.
    bool accept(std::chrono::milliseconds timeout) {
        // Polling the listening socket first bounds the wait, so a loop that never connects fails
        // the test instead of blocking in accept forever.
        pollfd entry{server_.server_socket, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
        // A reconnecting zel replaces the previous link, which is destroyed before the new one is
        // accepted into the same socket object.
        if (link_open_) lum_socket_destroy(&link_);
        link_open_ = lum_socket_accept_connection(&server_, &link_) == 0;
        return link_open_;
    }
    // Sends the question and returns zel's 200-byte answer.
    std::string handshake() {
        // The question goes out as one fixed block of kZelHandshakeBytes, zero-filled after the
        // text, and the answer is read as a block of the same size.
        char block[kZelHandshakeBytes] = {};
        std::strcpy(block, "stoc_send_client_type");
        EXPECT_EQ(lum_socket_write(&link_, block, sizeof block), 0);
        char reply[kZelHandshakeBytes] = {};
        EXPECT_EQ(lum_socket_read(&link_, reply, sizeof reply), 0);
        // The raw block, padding included, is kept for tests that check the padding; the returned
        // text stops at the first NUL, and strnlen stays within the block when it has none.
        reply_block_.assign(reply, sizeof reply);
        return std::string(reply, strnlen(reply, sizeof reply));
    }
    void send(const char* text) { EXPECT_EQ(lum_send_kor_text_message(&link_, text), 0); }
    lum_socket_t& link() { return link_; }
    void drop() {
        lum_socket_destroy(&link_);
        link_open_ = false;
    }
    std::string reply_block_;

private:
    lum_socket_t server_;
    lum_socket_t link_;
    bool link_open_ = false;
};

// Runs the loop on its own thread with recording hooks.
class LinkLoop {
public:
    explicit LinkLoop(std::uint16_t port, long retry_ms = 100) {
        // The restriction flag is global, so it is cleared here in case an earlier test left it
        // set.
        gRestrictKorConnection = 0;
        hooks_.initialize = [] { return 0; };
        // The handshake question is answered from inside dispatch and not recorded; every other
        // text is appended under the mutex, and "fail" returns 1 so the loop treats that command
        // as failed.
        hooks_.dispatch = [this](const char* text) {
            if (std::strcmp(text, "stoc_send_client_type") == 0)
                return zel_send_fixed_response_to_server("htos_client_is_hardware test_instance");
            std::lock_guard lock(mutex_);
            lines_.push_back(text);
            return std::strcmp(text, "fail") == 0 ? 1 : 0;
        };
        // Counts how often the loop drops all devices, which the tests expect once per lost link.
        hooks_.unregister_all = [this] { ++unregistered_; };
        hooks_.retry_ms = retry_ms;
        hooks_.stop = &stop_;
        // result_ stays -1 until zel_run_kor_connection returns on this thread.
        thread_ = std::thread([this, port] { result_ = zel_run_kor_connection("127.0.0.1", port, hooks_); });
    }
    ~LinkLoop() { finish(); }
    int finish() {
        if (thread_.joinable()) {
            // stop_ is set before the disconnect so the loop, once woken, sees it and returns
            // instead of reconnecting.
            stop_ = true;
            zel_disconnect_from_server();  // wakes a blocked receive
            thread_.join();
        }
        return result_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Polls every 5 ms until at least n lines were dispatched; false once the timeout has passed.
    bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout = 10000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (lines().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool wait_for_unregistered(int n, std::chrono::milliseconds timeout = 10000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (unregistered_ < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::atomic<int> unregistered_{0};
    std::atomic<int> result_{-1};

private:
    zel_kor_link_hooks hooks_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// The expected answer is 37 characters long, so every byte from index 37 to the end of the block
// must be NUL.
TEST(KorLink, HandshakeReplyIsOne200ByteBlockPaddedWithNul) {
    FakeKors kors;
    LinkLoop loop(kors.port());
    ASSERT_TRUE(kors.accept(10000ms));
    EXPECT_EQ(kors.handshake(), "htos_client_is_hardware test_instance");
    ASSERT_EQ(kors.reply_block_.size(), kZelHandshakeBytes);
    EXPECT_EQ(kors.reply_block_.find_first_not_of('\0', 37), std::string::npos);
}

TEST(KorLink, CommandsReachTheDispatcherAndABinaryPartIsIgnored) {
    FakeKors kors;
    LinkLoop loop(kors.port());
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    kors.send("stoh_register_real_motor m1");
    // Five zero bytes form the binary part; the dispatcher must see only the text "with_binary".
    const std::byte image[5] = {};
    ASSERT_EQ(lum_send_kor_message(&kors.link(), "with_binary", image), 0);
    kors.send(std::string(5000, 'L').c_str());  // grows the receive buffer
    kors.send("after");
    ASSERT_TRUE(loop.wait_for_lines(4));
    const auto lines = loop.lines();
    EXPECT_EQ(lines[0], "stoh_register_real_motor m1");
    EXPECT_EQ(lines[1], "with_binary");
    EXPECT_EQ(lines[2], std::string(5000, 'L'));
    EXPECT_EQ(lines[3], "after");
}

TEST(KorLink, KorsClosingTheLinkUnregistersDevicesAndReconnectsAtOnce) {
    FakeKors kors;
    LinkLoop loop(kors.port(), kZelConnectRetryMs);  // a reconnection must not wait for this pause
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    kors.drop();
    // Timing starts at the drop, so the check below measures only the delay before the loop dials
    // again.
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(kors.accept(10000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 4000ms);  // well under the 5 s pause
    // Exactly one unregister for the one lost link.
    EXPECT_EQ(loop.unregistered_.load(), 1);
    EXPECT_EQ(kors.handshake(), "htos_client_is_hardware test_instance");  // the handshake again
    kors.send("stoh_again");
    ASSERT_TRUE(loop.wait_for_lines(1));
}

TEST(KorLink, FailedCommandTearsTheLinkDown) {
    FakeKors kors;
    LinkLoop loop(kors.port());
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    // The hook returns 1 for "fail", and the loop answers by unregistering its devices and
    // connecting again.
    kors.send("fail");
    ASSERT_TRUE(loop.wait_for_unregistered(1));
    ASSERT_TRUE(kors.accept(10000ms));  // reconnected
}

TEST(KorLink, HostileHeaderTearsTheLinkDownAndItComesBack) {
    FakeKors kors;
    LinkLoop loop(kors.port());
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    // A header-like text with a negative number and a number beyond the 64-bit range is written
    // raw, without the usual framing; the loop must drop the link and still serve the next one.
    const std::string hostile = "  -1 99999999999999999999 junk";
    ASSERT_EQ(lum_socket_write(&kors.link(), hostile.data(), hostile.size()), 0);
    ASSERT_TRUE(loop.wait_for_unregistered(1));
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    kors.send("still_served");
    ASSERT_TRUE(loop.wait_for_lines(1));
    EXPECT_EQ(loop.lines()[0], "still_served");
}

TEST(KorLink, FailedHandshakeIsFatal) {
    FakeKors kors;
    zel_kor_link_hooks hooks;
    hooks.initialize = [] { return 0; };
    // Dispatch returns 1 even for the handshake question, so the handshake fails and the loop
    // returns 1 by itself, which lets join() return without any stop flag.
    hooks.dispatch = [](const char*) { return 1; };
    hooks.unregister_all = [] {};
    std::atomic<int> result{-1};
    std::thread loop([&] { result = zel_run_kor_connection("127.0.0.1", kors.port(), hooks); });
    ASSERT_TRUE(kors.accept(10000ms));
    // The literal fills the start of the block and the rest is zero-initialised.
    char block[kZelHandshakeBytes] = "stoc_send_client_type";
    ASSERT_EQ(lum_socket_write(&kors.link(), block, sizeof block), 0);
    loop.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(KorLink, DispatcherInitialisationFailureIsFatal) {
    zel_kor_link_hooks hooks;
    hooks.initialize = [] { return 1; };
    hooks.dispatch = [](const char*) { return 0; };
    // No FakeKors exists here: the failing initialize alone must make the call return 1.
    EXPECT_EQ(zel_run_kor_connection("127.0.0.1", 1, hooks), 1);
}

TEST(KorLink, DisconnectFromAnotherThreadAndRestrictionKeepTheLinkDown) {
    FakeKors kors;
    LinkLoop loop(kors.port());
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    // A detector thread restricts the link and drops it.
    std::thread detector([] {
        // The restriction is set before the disconnect so the loop finds it set as soon as it is
        // back in its retry cycle.
        gRestrictKorConnection = 1;
        zel_disconnect_from_server();
    });
    detector.join();
    ASSERT_TRUE(loop.wait_for_unregistered(1));
    // With the 100 ms retry pause, 500 ms spans several retries, none of which may connect.
    EXPECT_FALSE(kors.accept(500ms));  // several retry pauses: no attempt while restricted
    gRestrictKorConnection = 0;
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
}

TEST(KorLink, SendsFromManyThreadsArriveWholeAndFailCleanlyWhileDown) {
    FakeKors kors;
    LinkLoop loop(kors.port());
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    // Each thread sends 200 texts padded with (i % 5) * 1000 tag characters, e.g. i = 7 gives
    // 2000, so large and small messages interleave.
    constexpr int kPerThread = 200;
    auto reporter = [](char tag) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string text = "htos_update_motor_position " + std::string(1, tag) + " " + std::to_string(i) +
                                     " " + std::string(static_cast<std::size_t>(i % 5) * 1000, tag);
            EXPECT_EQ(zel_send_to_kor_server(text.c_str()), 0);
        }
    };
    std::thread a(reporter, 'a'), b(reporter, 'b');
    lum_kor_message_t message;
    // Starting with small buffers makes the receive path grow them for the 4000-character texts.
    lum_initialize_kor_message(&message, 10, 10);
    int next[2] = {0, 0};
    for (int n = 0; n < 2 * kPerThread; ++n) {
        ASSERT_EQ(lum_receive_kor_message(&kors.link(), &message), 0);
        const std::string text = message.text.data();
        // "htos_update_motor_position " is 27 characters, so index 27 is the tag and the number
        // starts at 29, after the space.
        const char tag = text[27];
        ASSERT_TRUE(tag == 'a' || tag == 'b') << text.substr(0, 40);
        const int index = std::stoi(text.substr(29));
        EXPECT_EQ(text, "htos_update_motor_position " + std::string(1, tag) + " " + std::to_string(index) + " " +
                            std::string(static_cast<std::size_t>(index % 5) * 1000, tag));
        // Each thread's messages must arrive in its own send order, though the two threads
        // interleave with each other.
        EXPECT_EQ(index, next[tag - 'a']++);
    }
    a.join();
    b.join();

    // Senders racing a lost link: every send either arrives or fails, none crashes.
    std::atomic<bool> running{true};
    // The busy sender's results are ignored: it only has to keep sending through the drop and the
    // reconnection without crashing.
    std::thread busy([&] {
        while (running) (void)zel_send_to_kor_server("htos_note busy");
    });
    kors.drop();
    ASSERT_TRUE(loop.wait_for_unregistered(1));
    ASSERT_TRUE(kors.accept(10000ms));
    kors.handshake();
    running = false;
    busy.join();
}

TEST(KorLink, SendWithoutALinkFails) {
    // No loop is running, so there is no link and both sends must return 1.
    EXPECT_EQ(zel_send_to_kor_server("htos_note nobody"), 1);
    EXPECT_EQ(zel_send_fixed_response_to_server(std::string(kZelHandshakeBytes, 'x').c_str()), 1);
}

TEST(KorLink, UnreachableKorsIsTriedEveryFiveSeconds) {
    // Binding a server to port 0 and destroying it leaves a port number on which nothing listens.
    lum_socket_t probe;
    ASSERT_EQ(lum_socket_create_server(&probe, 0), 0);
    const std::uint16_t port = lum_socket_get_local_port(&probe);
    lum_socket_destroy(&probe);  // nobody listens on this port

    testing::internal::CaptureStderr();
    {
        // With the real retry pause, 7 s covers the attempts at 0 s and 5 s but not the one at 10
        // s.
        LinkLoop loop(port, kZelConnectRetryMs);
        std::this_thread::sleep_for(7000ms);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    std::size_t attempts = 0;
    // Failed attempts are counted by this text in the captured standard error.
    for (auto at = errors.find("lum_socket_make_connection--connect"); at != std::string::npos;
         at = errors.find("lum_socket_make_connection--connect", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 2u) << errors;  // at 0 s and at 5 s, the next not before 10 s
}

}  // namespace
