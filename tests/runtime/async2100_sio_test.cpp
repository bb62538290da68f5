// The serial-port client against the serial-port server simulator over real
// TCP: channel opening, the port set-up commands and their bytes, refusals,
// encoder readings, and the poll thread's stall detection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "sim_process.h"
#include "test_support.h"
#include "zel_async2100.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSerialPort = 3;

in_addr_t loopback() { return htonl(INADDR_LOOPBACK); }

// One simulator for the whole program: the poll thread started below reads it
// for the rest of the process's life.
class SerialServer {
public:
    SerialServer()
        : process_(zeltest::bin_dir() / "zel-sim-serial",
                   {"--auto-ports", "--encoder-port", std::to_string(kSerialPort), "--value", "1234.5", "--drift",
                    "0"}) {
        auto ports = process_.wait_for_line("encoder", 10s);
        auto control = process_.wait_for_line("control", 10s);
        if (!ports || !control) throw std::runtime_error("zel-sim-serial did not start");
        std::smatch match;
        std::regex pattern("command (\\d+) data (\\d+) command_base (\\d+) data_base (\\d+)");
        if (!std::regex_search(*ports, match, pattern)) throw std::runtime_error("no ports in " + *ports);
        command_port = std::stoi(match[1]);
        data_port = std::stoi(match[2]);
        setenv("ZEL_ASYNC_COMMAND_BASE", match[3].str().c_str(), 1);
        setenv("ZEL_ASYNC_DATA_BASE", match[4].str().c_str(), 1);
        control_port = std::stoi(control->substr(control->rfind(' ') + 1));
    }
    std::string control(const std::string& line) {
        return zeltest::control_request(control_port, line, line == "commands" ? "end\n" : "\n");
    }
    int command_port = 0, data_port = 0, control_port = 0;

private:
    zeltest::SimProcess process_;
};

SerialServer& server() {
    static SerialServer instance;
    return instance;
}

TEST(Async2100Sio, PortOutsideRangeOpensNothing) {
    server();
    EXPECT_EQ(sio_copen(loopback(), 0), -1);
    EXPECT_EQ(sio_dopen(loopback(), 17), -1);
}

TEST(Async2100Sio, PortSetUpSequenceAndItsBytes) {
    ASSERT_EQ(server().control("lstatus 1 0 1"), "ok\n");
    int fd = sio_copen(loopback(), kSerialPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sio_reset(fd), 0);
    EXPECT_EQ(sio_ioctl(fd, kAsyncBaud9600Code, kAsyncPortMode), 0);
    EXPECT_EQ(sio_flowctrl(fd, 0, 0, 1, 1), 0);
    EXPECT_EQ(sio_flush(fd, 2), 0);
    EXPECT_EQ(sio_lstatus(fd), kSioDsrOn | kSioDcdOn);
    EXPECT_EQ(sio_lctrl(fd, 1, 1), 0);
    EXPECT_EQ(sio_iqueue(fd), 0);
    EXPECT_EQ(sio_oqueue(fd), 0);
    close(fd);

    const std::string log = server().control("commands");
    EXPECT_NE(log.find("port 3: 32 3 49 54 97\n"
                       "port 3: 16 2 6 14\n"
                       "port 3: 17 4 0 0 1 1\n"
                       "port 3: 20 1 2\n"
                       "port 3: 19 0\n"
                       "port 3: 18 2 1 1\n"
                       "port 3: 21 0\n"
                       "port 3: 22 0\n"),
              std::string::npos)
        << log;
}

TEST(Async2100Sio, RefusedCommandsFail) {
    server();
    int fd = sio_copen(loopback(), kSerialPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(server().control("refuse on"), "ok\n");
    EXPECT_EQ(sio_reset(fd), -1);
    EXPECT_EQ(sio_ioctl(fd, kAsyncBaud9600Code, kAsyncPortMode), -1);
    EXPECT_EQ(sio_lstatus(fd), -1);
    EXPECT_EQ(sio_iqueue(fd), -1);
    ASSERT_EQ(server().control("refuse off"), "ok\n");
    EXPECT_EQ(sio_ioctl(fd, kAsyncBaud9600Code, kAsyncPortMode), 0);
    close(fd);
}

TEST(Async2100Sio, ConnectRetriesWithinItsWindowThenGivesUp) {
    // A port nobody listens on yet: the listener appears after 1.5 s, inside
    // the 4-second window.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = loopback();
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    getsockname(probe, reinterpret_cast<sockaddr*>(&local), &size);
    const int port = ntohs(local.sin_port);
    std::thread late_listener([probe] {
        std::this_thread::sleep_for(1500ms);
        listen(probe, 1);
    });
    const auto start = std::chrono::steady_clock::now();
    int fd = sioopen(loopback(), port);
    late_listener.join();
    EXPECT_GE(fd, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    if (fd >= 0) close(fd);
    close(probe);

    // Nobody listens at all: -1 once the window has passed.
    const auto give_up = std::chrono::steady_clock::now();
    EXPECT_EQ(sioopen(loopback(), port), -1);
    const auto waited = std::chrono::steady_clock::now() - give_up;
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 7s);
}

TEST(Async2100Encoder, ReadingsGarbageAndOverlongReplies) {
    server();
    m_fd_data = sio_dopen(loopback(), kSerialPort);
    ASSERT_GE(m_fd_data, 0);
    double value = 0;
    ASSERT_EQ(mono_get_encoder_value(&value), 0);
    EXPECT_DOUBLE_EQ(value, 1234.5);

    ASSERT_EQ(server().control("garbage on"), "ok\n");
    value = 7;
    EXPECT_EQ(mono_get_encoder_value(&value), 1);
    EXPECT_EQ(value, 7);
    ASSERT_EQ(server().control("garbage off"), "ok\n");

    // A line longer than the reply buffer is read to its end and ignored; the
    // exchange after it is still in step.
    ASSERT_EQ(server().control("overlong on"), "ok\n");
    EXPECT_EQ(mono_get_encoder_value(&value), 1);
    EXPECT_EQ(value, 7);
    ASSERT_EQ(server().control("overlong off"), "ok\n");
    ASSERT_EQ(server().control("value 42.25"), "ok\n");
    ASSERT_EQ(mono_get_encoder_value(&value), 0);
    EXPECT_DOUBLE_EQ(value, 42.25);
}

bool watchdog_moves(std::chrono::milliseconds within) {
    const int before = mWatchdogValue.load();
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (mWatchdogValue.load() != before) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// From here on the poll thread owns the data channel (tests may run in one
// process, in declaration order, or each in a process of its own).
TEST(Async2100Encoder, PollThreadCountsOnlyGoodPasses) {
    server();
    if (m_fd_data < 0) m_fd_data = sio_dopen(loopback(), kSerialPort);
    ASSERT_GE(m_fd_data, 0);
    ASSERT_EQ(server().control("value 1234.5"), "ok\n");
    static lum_thread_t poll_thread;
    ASSERT_EQ(lum_thread_create(&poll_thread, pollEncoderThread, nullptr), 0);
    ASSERT_TRUE(watchdog_moves(2s));
    EXPECT_DOUBLE_EQ(mEncoderValue.load(), 1234.5);

    // A silent encoder blocks the poll thread: the count stops.
    ASSERT_EQ(server().control("silent on"), "ok\n");
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(watchdog_moves(1200ms));
    ASSERT_EQ(server().control("silent off"), "ok\n");
    EXPECT_TRUE(watchdog_moves(2s));

    // Replies without a value also stop it.
    ASSERT_EQ(server().control("garbage on"), "ok\n");
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(watchdog_moves(1200ms));
    ASSERT_EQ(server().control("garbage off"), "ok\n");
    EXPECT_TRUE(watchdog_moves(2s));

    // A closed data channel stops the count, and no further requests are
    // sent on it (the thread neither spins nor writes into a dead socket).
    ASSERT_EQ(server().control("close"), "ok\n");
    std::this_thread::sleep_for(600ms);
    const std::string requests = server().control("requests");
    EXPECT_FALSE(watchdog_moves(1200ms));
    EXPECT_EQ(server().control("requests"), requests);
}

}  // namespace
