// Sockets and framed messages over real loopback connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lum_socket.h"

namespace {

// A client connected to an accepted server-side connection on 127.0.0.1.
struct ConnectedPair {
    // Builds the pair in an order that cannot deadlock. The server binds to port 0 and reads back
    // the port it got, then starts listening. The accept runs on its own thread because it blocks
    // until the client's connect below arrives. The thread is joined before `accepted` is checked.
    ConnectedPair() {
        EXPECT_EQ(lum_socket_create_server(&server, 0), 0);
        EXPECT_EQ(lum_socket_start_listening(&server), 0);
        const std::uint16_t port = lum_socket_get_local_port(&server);
        EXPECT_NE(port, 0);
        // Starts at 1, a failure value, so an accept that never ran cannot pass as a success.
        int accepted = 1;
        std::thread accepter([&] { accepted = lum_socket_accept_connection(&server, &peer); });
        lum_socket_address_t address;
        lum_socket_address_init(&address);
        EXPECT_EQ(lum_socket_address_set_ip_by_name(&address, "127.0.0.1"), 0);
        lum_socket_address_set_port(&address, port);
        EXPECT_EQ(lum_socket_create_client(&client), 0);
        EXPECT_EQ(lum_socket_make_connection(&client, &address), 0);
        // The join must come before reading `accepted`, and before the destructor could destroy
        // sockets the thread still uses.
        accepter.join();
        EXPECT_EQ(accepted, 0);
    }
    // Runs for every pair, including one whose peer a test has already destroyed, so destroy is
    // called again on that socket here.
    ~ConnectedPair() {
        lum_socket_destroy(&client);
        lum_socket_destroy(&peer);
        lum_socket_destroy(&server);
    }
    // `server` is the listening socket, `peer` its accepted end and `client` the connecting end.
    lum_socket_t server, peer, client;
};

// Each test gets a fresh, already connected pair; `peer` and `client` alias the pair's members.
class SocketPair : public ::testing::Test {
protected:
    // Writes raw bytes from the peer side.
    void peer_writes(const std::string& bytes) { ASSERT_EQ(lum_socket_write(&peer, bytes.data(), bytes.size()), 0); }

    // Must stay declared above the two references: members are initialized in declaration order,
    // so the references bind to a pair that already exists.
    ConnectedPair pair;
    lum_socket_t& peer = pair.peer;
    lum_socket_t& client = pair.client;
};

// 28 characters plus the terminating nul give the `text_length` of 29 checked below.
TEST_F(SocketPair, TextMessageArrivesWithItsTerminator) {
    ASSERT_EQ(lum_send_kor_text_message(&peer, "stoh_start_motor_move m1 3.5"), 0);
    lum_kor_message_t message;
    // Text and binary capacities of 10, so the 29-byte text forces the receive to grow the text
    // buffer.
    ASSERT_EQ(lum_initialize_kor_message(&message, 10, 10), 0);
    ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
    EXPECT_STREQ(message.text.data(), "stoh_start_motor_move m1 3.5");
    EXPECT_EQ(message.text_length, 29);
    EXPECT_EQ(message.binary_length, 0);
}

// The text vector holds capacity + 1 bytes. A 40-character text needs 41 with its terminator,
// which becomes the capacity, so the vector is 42; a later shorter message reuses that buffer.
TEST_F(SocketPair, TextBufferGrowsToExactlyLengthPlusOneAndIsReused) {
    lum_kor_message_t message;
    ASSERT_EQ(lum_initialize_kor_message(&message, 10, 10), 0);
    EXPECT_EQ(message.text.size(), 11u);

    const std::string long_text(40, 'x');
    ASSERT_EQ(lum_send_kor_text_message(&peer, long_text.c_str()), 0);
    ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
    EXPECT_EQ(message.text_capacity, 41);
    EXPECT_EQ(message.text.size(), 42u);
    EXPECT_EQ(std::string(message.text.data()), long_text);

    // "short" fits in the grown buffer, so no reallocation is expected.
    ASSERT_EQ(lum_send_kor_text_message(&peer, "short"), 0);
    ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
    EXPECT_EQ(message.text_capacity, 41);  // never shrinks
    EXPECT_STREQ(message.text.data(), "short");
}

TEST_F(SocketPair, ZeroLengthTextReadsNoTextBytes) {
    lum_kor_message_t message;
    ASSERT_EQ(lum_initialize_kor_message(&message, 10, 10), 0);
    // A zero-length frame, then a normal one: the second must parse cleanly,
    // which shows that no text byte was consumed for the first.
    peer_writes(std::string(lum_format_kor_header(0, 0).data(), kLumKorHeaderBytes));
    // Queued right behind the zero-length frame; if the first receive had read even one byte for
    // it, this frame's header would be misaligned.
    ASSERT_EQ(lum_send_kor_text_message(&peer, "next"), 0);
    ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
    // An empty frame still leaves a terminated empty string in the buffer.
    EXPECT_STREQ(message.text.data(), "");
    ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
    EXPECT_STREQ(message.text.data(), "next");
}

TEST_F(SocketPair, BinaryPartIsReadAndKept) {
    std::vector<std::byte> data(300);
    // The cast keeps only the low byte, e.g. i = 40 gives 280, stored as 24, so the bytes vary and
    // any shift or truncation shows in the memcmp.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
    ASSERT_EQ(lum_send_kor_message(&peer, "image", data), 0);
    // The text frame after the binary part only parses if exactly 300 binary bytes were consumed.
    ASSERT_EQ(lum_send_kor_text_message(&peer, "after"), 0);
    lum_kor_message_t message;
    ASSERT_EQ(lum_initialize_kor_message(&message, 10, 10), 0);
    ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
    EXPECT_STREQ(message.text.data(), "image");
    ASSERT_EQ(message.binary_length, 300);
    // The binary buffer grows from 10 to exactly the received length.
    EXPECT_EQ(message.binary_capacity, 300);
    EXPECT_EQ(std::memcmp(message.binary.data(), data.data(), data.size()), 0);
    ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
    EXPECT_STREQ(message.text.data(), "after");
}

// Each header carries a negative, non-numeric or out-of-range length. A fresh pair is used per
// case because a failed receive clears the client's `good` flag. Unchanged capacities show the
// header is rejected before any buffer is resized.
TEST(LumSocket, HostileHeadersFailTheReceiveWithoutAllocating) {
    for (const std::string& header : {std::string("          -5            0 "), std::string("  not a number    at all  "),
                                     std::string("  9999999999999999       0 "), std::string("           5   -999999999 ")}) {
        ConnectedPair fresh;
        lum_kor_message_t message;
        ASSERT_EQ(lum_initialize_kor_message(&message, 10, 10), 0);
        const std::string bytes = header + "payload";
        ASSERT_EQ(lum_socket_write(&fresh.peer, bytes.data(), bytes.size()), 0);
        // 1 is the failure result; the header text is printed so the failing case can be
        // identified.
        EXPECT_EQ(lum_receive_kor_message(&fresh.client, &message), 1) << header;
        EXPECT_EQ(fresh.client.good.load(), 0) << header;
        EXPECT_EQ(message.text_capacity, 10) << header;
        EXPECT_EQ(message.text.size(), 11u) << header;
        // A failed connection refuses further receives at once.
        EXPECT_EQ(lum_receive_kor_message(&fresh.client, &message), 1);
    }
}

// Destroying the peer makes the client's receive see a closed connection, which fails the receive
// and clears `good`.
TEST_F(SocketPair, PeerClosingFailsTheReceiveAndASendDoesNotKillTheProcess) {
    lum_socket_destroy(&peer);
    lum_kor_message_t message;
    ASSERT_EQ(lum_initialize_kor_message(&message, 10, 10), 0);
    EXPECT_EQ(lum_receive_kor_message(&client, &message), 1);
    EXPECT_EQ(client.good.load(), 0);
    // The connection is not good any more: the send is refused, and even a
    // raw write on a closed peer only fails (no SIGPIPE).
    EXPECT_EQ(lum_send_kor_text_message(&client, "lost"), 1);
    // Writes of 64 KiB, up to 20 tries. Early writes after the close can still be accepted by the
    // local buffer, so the loop goes on until one fails. The process surviving the loop shows no
    // SIGPIPE ends it.
    const std::string big(1 << 16, 'z');
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
        // `good` is set back to 1 on each pass so the failure has to come from the closed
        // connection, not from the flag cleared above.
        client.good = 1;
        failed = lum_socket_write(&client, big.data(), big.size()) != 0;
    }
    EXPECT_TRUE(failed);
}

// Bodies are (i % 7) * 3000 tag characters, up to 18000 for i = 6. A frame mixed with bytes from
// the other thread would break either its header or its rebuilt expected text.
TEST_F(SocketPair, TwoThreadsSendingAtOnceNeverInterleave) {
    constexpr int kPerThread = 400;
    auto sender = [&](char tag) {
        for (int i = 0; i < kPerThread; ++i) {
            // Messages of different sizes, some larger than a socket buffer slice.
            std::string text = std::string(1, tag) + "-" + std::to_string(i) + "-" +
                               std::string(static_cast<std::size_t>((i % 7) * 3000), tag);
            ASSERT_EQ(lum_send_kor_text_message(&peer, text.c_str()), 0);
        }
    };
    std::thread a(sender, 'a');
    std::thread b(sender, 'b');
    lum_kor_message_t message;
    ASSERT_EQ(lum_initialize_kor_message(&message, 10, 10), 0);
    // The next index expected from thread 'a' and from thread 'b'.
    int next[2] = {0, 0};
    for (int n = 0; n < 2 * kPerThread; ++n) {
        ASSERT_EQ(lum_receive_kor_message(&client, &message), 0);
        const std::string text = message.text.data();
        ASSERT_TRUE(text[0] == 'a' || text[0] == 'b') << text.substr(0, 40);
        const char tag = text[0];
        // `stoi` reads the digits after "x-" and stops at the following '-', e.g. "b-12-bbb" gives
        // 12.
        const int index = std::stoi(text.substr(2));
        const std::string expected = std::string(1, tag) + "-" + std::to_string(index) + "-" +
                                     std::string(static_cast<std::size_t>((index % 7) * 3000), tag);
        ASSERT_EQ(text, expected);
        EXPECT_EQ(index, next[tag - 'a']++);  // each thread's messages in order
    }
    // The threads are joined only after all 800 messages are read: large messages fill the socket
    // buffers, so the senders block until the reader drains them.
    a.join();
    b.join();
}

// -1 is a sentinel distinct from both receive results 0 and 1.
TEST_F(SocketPair, ShutdownFromAnotherThreadEndsABlockedReceive) {
    std::atomic<int> result{-1};
    std::thread reader([&] {
        lum_kor_message_t message;
        lum_initialize_kor_message(&message, 10, 10);
        result = lum_receive_kor_message(&client, &message);
    });
    // 100 ms lets the reader enter its blocking receive; -1 afterwards shows it has not returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1);  // still blocked
    // Nothing is ever sent, so only the shutdown can end that receive, and it does so with failure
    // 1.
    ASSERT_EQ(lum_socket_shutdown(&client), 0);
    reader.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(client.good.load(), 0);
}

// Returns 2 on timeout and 0 when data is waiting.
TEST_F(SocketPair, WaitUntilReadableReportsTimeoutThenData) {
    EXPECT_EQ(lum_socket_wait_until_readable(&client, 50), 2);
    peer_writes("x");
    // 1000 ms is only an upper bound; the byte is already there, so 0 is returned.
    EXPECT_EQ(lum_socket_wait_until_readable(&client, 1000), 0);
    char byte = 0;
    ASSERT_EQ(lum_socket_read(&client, &byte, 1), 0);
    EXPECT_EQ(byte, 'x');
}

// A server on port 0 gets a free port, which is then released without ever listening, so the
// connect is refused.
TEST(LumSocket, ConnectionRefusedLeavesNothingOpen) {
    lum_socket_t probe;
    ASSERT_EQ(lum_socket_create_server(&probe, 0), 0);
    const std::uint16_t port = lum_socket_get_local_port(&probe);
    lum_socket_destroy(&probe);  // nobody listens there now

    lum_socket_t client;
    lum_socket_address_t address;
    lum_socket_address_init(&address);
    ASSERT_EQ(lum_socket_address_set_ip_by_name(&address, "127.0.0.1"), 0);
    lum_socket_address_set_port(&address, port);
    ASSERT_EQ(lum_socket_create_client(&client), 0);
    EXPECT_EQ(lum_socket_make_connection(&client, &address), 1);
    // A failed connect closes its descriptor, sets it to -1 and clears `good`, so the later
    // destroy has nothing left to close and still returns 0.
    EXPECT_EQ(client.client_socket_open, 0);
    EXPECT_EQ(client.client_socket.load(), -1);
    EXPECT_EQ(client.good.load(), 0);
    EXPECT_EQ(lum_socket_destroy(&client), 0);
}

TEST(LumSocket, UnknownHostNameFails) {
    lum_socket_address_t address;
    lum_socket_address_init(&address);
    // The .invalid top-level domain is reserved and never resolves, so the lookup returns 1.
    EXPECT_EQ(lum_socket_address_set_ip_by_name(&address, "no-such-host.invalid"), 1);
}

}  // namespace
