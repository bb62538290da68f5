// KORS commands end to end inside one process: a KORS peer on a real TCP
// socket, the connection loop with the real dispatcher, and a recording
// driver thread that owns the devices.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "lum_socket.h"
#include "zel_database.h"
#include "zel_kor_messages.h"
#include "zel_main.h"
#include "zel_network.h"
#include "zel_recording_driver.h"

namespace {

using namespace std::chrono_literals;
using zeltest::RecordedMessage;
using zeltest::RecordingDriver;
using zeltest::ScopedDeviceDatabase;

// The KORS side: a listening socket and the accepted link.
class KorsPeer {
public:
    KorsPeer() {
        EXPECT_EQ(lum_socket_create_server(&server_, 0), 0);
        EXPECT_EQ(lum_socket_start_listening(&server_), 0);
    }
    ~KorsPeer() {
        if (open_) lum_socket_destroy(&link_);
        lum_socket_destroy(&server_);
    }
    [[nodiscard]] std::uint16_t port() const { return lum_socket_get_local_port(&server_); }
    bool accept() {
        pollfd entry{server_.server_socket, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1) return false;
        if (open_) lum_socket_destroy(&link_);
        open_ = lum_socket_accept_connection(&server_, &link_) == 0;
        return open_;
    }
    // Asks the question; returns the whole 200-byte answer.
    std::string handshake() {
        char block[kZelHandshakeBytes] = {};
        std::strcpy(block, "stoc_send_client_type");
        EXPECT_EQ(lum_socket_write(&link_, block, sizeof block), 0);
        char reply[kZelHandshakeBytes] = {};
        EXPECT_EQ(lum_socket_read(&link_, reply, sizeof reply), 0);
        return std::string(reply, sizeof reply);
    }
    void send(const char* text) { EXPECT_EQ(lum_send_kor_text_message(&link_, text), 0); }
    void drop() {
        lum_socket_destroy(&link_);
        open_ = false;
    }

private:
    lum_socket_t server_;
    lum_socket_t link_;
    bool open_ = false;
};

TEST(KorCommands, CommandsFromKorsReachTheOwningDriver) {
    lum_copy_string(m_zel_instance_name, "bl_test_zel");
    RecordingDriver driver;
    // Like a real motion driver: registration marks the motor registered,
    // a move makes it move (both before the post, as drivers do).
    driver.set_action([](const RecordedMessage& m) {
        const unsigned index = m.as<zel_generic_message_t>().deviceIndex;
        if (m.identifier == ZEL_MSG_MOTOR_REGISTER) zel_database_device_set_registered(index, 1);
        if (m.identifier == ZEL_MSG_MOTOR_START_MOVE) zel_database_set_status(index, KOR_DEV_STATUS_MOVING);
    });
    ScopedDeviceDatabase db;
    ASSERT_NE(db.add("m1", "motor", driver.thread()), ~0u);

    KorsPeer kors;
    std::atomic<bool> stop{false};
    zel_kor_link_hooks hooks;
    hooks.initialize = zel_kor_messages_initialize;
    hooks.dispatch = zel_kor_message_dispatch;
    hooks.unregister_all = zel_database_unregister_all;
    hooks.retry_ms = 50;
    hooks.stop = &stop;
    std::thread loop([&] { zel_run_kor_connection("127.0.0.1", kors.port(), hooks); });

    ASSERT_TRUE(kors.accept());
    const std::string reply = kors.handshake();
    const std::string expected = "htos_client_is_hardware bl_test_zel";
    EXPECT_EQ(reply.substr(0, expected.size()), expected);
    EXPECT_EQ(reply.find_first_not_of('\0', expected.size()), std::string::npos);

    kors.send("stoh_register_real_motor m1");
    kors.send("stoh_start_motor_move m1 3.5");
    kors.send("stoh_start_motor_move m1 4.5");  // moving now: never reaches the driver
    kors.send("stoh_abort_motor_move m1 soft");
    ASSERT_TRUE(driver.wait_for(3));
    auto messages = driver.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].identifier, ZEL_MSG_MOTOR_REGISTER);
    EXPECT_EQ(messages[1].identifier, ZEL_MSG_MOTOR_START_MOVE);
    EXPECT_EQ(messages[1].as<zel_motor_start_move_message_t>().destination, 3.5);
    EXPECT_EQ(messages[2].identifier, ZEL_MSG_MOTOR_ABORT_MOVE);

    // KORS goes away: the loop unregisters every device and reconnects; the
    // motor must be registered again before it takes commands.
    kors.drop();
    ASSERT_TRUE(kors.accept());
    kors.handshake();
    driver.clear();
    kors.send("stoh_abort_motor_move m1 hard");  // refused: not registered on this link
    kors.send("stoh_register_real_motor m1");
    ASSERT_TRUE(driver.wait_for(1));
    messages = driver.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].identifier, ZEL_MSG_MOTOR_REGISTER);

    stop = true;
    zel_disconnect_from_server();
    loop.join();
}

}  // namespace
