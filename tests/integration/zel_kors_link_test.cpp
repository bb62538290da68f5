// The KORS link end to end: the real connection loop and dispatcher of the
// server, a device owned by a driver thread, and the zel-kors program on the
// other side of a real TCP connection, driven by a script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "test_support.h"
#include "zel_database.h"
#include "zel_kor_messages.h"
#include "zel_main.h"
#include "zel_network.h"
#include "zel_recording_driver.h"

namespace {

using namespace std::chrono_literals;

// Starts zel-kors with a script and reads the port it listens on.
struct KorsProcess {
    // Port 0 lets the system pick a free port. The constructor waits up to 10 s for zel-kors to
    // print which port it got. If that line never appears, port stays 0, and the test checks for
    // that before using it.
    KorsProcess(const zeltest::TempDir& dir, const std::string& script) {
        std::ofstream(dir / "script.txt") << script;
        process = std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen", "127.0.0.1:0",
                                     "--script", (dir / "script.txt").string()},
            std::map<std::string, std::string>{}, dir / "kors.out", dir / "kors.err");
        EXPECT_TRUE(process->wait_for_output("listening on 127.0.0.1:", 10s)) << process->err();
        std::smatch found;
        const std::string out = process->out();
        if (std::regex_search(out, found, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
            port = static_cast<std::uint16_t>(std::stoi(found[1]));
    }
    std::unique_ptr<zeltest::ChildProcess> process;
    std::uint16_t port = 0;
};

// The server's loop with the real dispatcher, on its own thread.
struct ServerLoop {
    // zel_run_kor_connection runs on its own thread. It initializes and dispatches through the
    // real message code. Every teardown of the link calls unregister_all, which here also bumps
    // teardowns so the test can count the teardowns. A retry interval of 200 ms keeps each
    // reconnect well inside the script's 20 s waits.
    explicit ServerLoop(std::uint16_t port) {
        hooks.initialize = [] { return zel_kor_messages_initialize(); };
        hooks.dispatch = [](const char* text) { return zel_kor_message_dispatch(text); };
        hooks.unregister_all = [this] {
            zel_database_unregister_all();
            ++teardowns;
        };
        hooks.retry_ms = 200;
        // The thread is started only after every hook is filled in, so the loop never sees a
        // half-built hooks structure.
        hooks.stop = &stop;
        thread = std::thread([this, port] { result = zel_run_kor_connection("127.0.0.1", port, hooks); });
    }
    // Setting stop alone would not wake a loop blocked on the socket. Disconnecting wakes it, it
    // then sees stop, and only after that can join return.
    ~ServerLoop() {
        stop = true;
        zel_disconnect_from_server();
        thread.join();
    }
    zel_kor_link_hooks hooks;
    std::atomic<bool> stop{false};
    std::atomic<int> teardowns{0};
    // result stays -1 until zel_run_kor_connection returns on the loop thread.
    std::atomic<int> result{-1};
    std::thread thread;
};

TEST(KorsLinkEndToEnd, HandshakeCommandsDriverRepliesAndReconnections) {
    zeltest::TempDir dir;
    zeltest::ScopedDeviceDatabase devices;
    ASSERT_TRUE(devices.ok());
    zeltest::RecordingDriver driver;
    // The device is owned by the recording driver's thread, so registration messages reach that
    // thread.
    const unsigned m1 = devices.add("m1", "motor", driver.thread());
    // The driver answers a registration from its own thread, as real drivers do.
    driver.set_action([m1](const zeltest::RecordedMessage& message) {
        if (message.identifier == ZEL_MSG_MOTOR_REGISTER) {
            // The flag is set before the reply is sent, so it is already set when KORS receives
            // the reply.
            zel_database_device_set_registered(m1, 1);
            zel_send_to_kor_server("htos_configure_device m1 registered");
        }
    });
    // The handshake announces this name, and the script expects exactly "bl_test".
    lum_copy_string(m_zel_instance_name, "bl_test");

    KorsProcess kors(dir,
                     "wait_connection 20\n"
                     "expect ^htos_client_is_hardware bl_test$ 10\n"
                     "stoh_register_real_motor m1\n"
                     "expect ^htos_configure_device m1 registered$ 10\n"
                     "# KORS goes away and comes back: zel reconnects and says hello again\n"
                     "disconnect\n"
                     "wait_connection 20\n"
                     "expect ^htos_client_is_hardware bl_test$ 10\n"
                     "# a hostile header tears the link down; zel comes back\n"
                     "raw   -1 99999999999999999999 junk\n"
                     "wait_connection 20\n"
                     "expect ^htos_client_is_hardware bl_test$ 10\n"
                     "stoh_register_real_motor m1\n"
                     "expect ^htos_configure_device m1 registered$ 10\n");
    // A port of 0 means KorsProcess never saw the listening line.
    ASSERT_NE(kors.port, 0);
    {
        // The loop lives only inside this block. Its destructor runs the final teardown before the
        // registration flag is checked below.
        ServerLoop loop(kors.port);
        const auto status = kors.process->wait_for(60s);
        ASSERT_TRUE(status.has_value()) << kors.process->out();
        EXPECT_EQ(*status, 0) << kors.process->out();
        // At least two teardowns are expected: the scripted disconnect and the malformed header
        // each drop the link.
        EXPECT_GE(loop.teardowns.load(), 2);
    }
    const std::string log = kors.process->out();
    // Three handshakes are expected: the first connection and one after each of the two drops.
    EXPECT_EQ(zeltest::count_occurrences(log, "handshake <- {htos_client_is_hardware bl_test}"), 3u) << log;
    EXPECT_EQ(zeltest::count_occurrences(log, "<- {htos_configure_device m1 registered}"), 2u) << log;
    // Each of the two stoh_register_real_motor commands reached the driver once.
    EXPECT_EQ(driver.count(), 2u);
    // Every teardown unregistered the device; the stop of the loop was one.
    EXPECT_EQ(zel_database_device_is_registered(m1), 0);
}

// An expect that gets no line within its time ends zel-kors with status 1 and a timeout line.
TEST(KorsLinkEndToEnd, ExpectTimeoutFailsTheScript) {
    zeltest::TempDir dir;
    // Nothing ever connects, so after 0.3 s the expect gives up.
    KorsProcess kors(dir, "expect never_sent 0.3\n");
    const auto status = kors.process->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(kors.process->out().find("timeout: expect {never_sent}"), std::string::npos) << kors.process->out();
}

}  // namespace
