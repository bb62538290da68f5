// zel-kors's output when it is not a terminal (a pipe or a file, as the
// tests and the demo read it): one plain time-stamped line per message, no
// terminal sequences, position updates never merged; help is plain text.
// At a terminal (a pseudo-terminal here) it is a console: typed lines are
// sent, position updates of one motor share a screen line, the line being
// typed survives output printed above it, history and help work.  A socket
// of the test plays zel.
#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A plain TCP client standing in for zel: handshake, then framed lines.
class FakeZel {
public:
    explicit FakeZel(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~FakeZel() { close(fd_); }
    FakeZel(const FakeZel&) = delete;
    FakeZel& operator=(const FakeZel&) = delete;

    bool handshake() {
        char question[200];
        std::size_t got = 0;
        while (got < sizeof question) {
            const ssize_t n = recv(fd_, question + got, sizeof question - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        std::string reply = "htos_client_is_hardware bl_test";
        reply.resize(200, '\0');
        return connected_ && send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) == 200;
    }
    bool send_line(const std::string& text) {
        char head[27];
        std::snprintf(head, sizeof head, "%12zu %12d ", text.size() + 1, 0);
        std::string frame = std::string(head, 26) + text;
        frame.push_back('\0');
        return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // The text of the next framed message ("" on failure).
    std::string receive_line() {
        char head[26];
        if (!receive_all(head, sizeof head)) return {};
        const long length = std::strtol(head, nullptr, 10);
        if (length <= 0 || length > 10000) return {};
        std::string text(static_cast<std::size_t>(length), '\0');
        if (!receive_all(text.data(), text.size())) return {};
        text.resize(std::strlen(text.c_str()));
        return text;
    }

private:
    bool receive_all(char* bytes, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(fd_, bytes + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

TEST(KorsOutput, PlainLinePerMessageWhenNotATerminal) {
    zeltest::TempDir dir;
    std::ofstream(dir / "script.txt") << "wait_connection 10\n"
                                         "expect ^htos_motor_move_completed 10\n"
                                         "help stoh_start_motor\n"
                                         "say done\n";
    zeltest::ChildProcess kors({(zeltest::bin_dir() / "zel-kors").string(), "--listen", "127.0.0.1:0", "--script",
                                (dir / "script.txt").string()},
                               {{"TERM", "xterm"}}, dir / "kors.out", dir / "kors.err");
    ASSERT_TRUE(kors.wait_for_output("listening on 127.0.0.1:", 10s)) << kors.err();
    std::smatch found;
    const std::string listening = kors.out();
    ASSERT_TRUE(std::regex_search(listening, found, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));

    FakeZel zel(static_cast<std::uint16_t>(std::stoi(found[1])));
    ASSERT_TRUE(zel.handshake());
    for (const char* line : {"htos_motor_move_started m1 10.000000", "htos_update_motor_position m1 1.000000 normal",
                             "htos_update_motor_position m1 2.000000 normal",
                             "htos_motor_move_completed m1 10.000000 normal"}) {
        ASSERT_TRUE(zel.send_line(line));
    }
    ASSERT_EQ(kors.wait_for(10s), 0) << kors.out() << kors.err();

    const std::string out = kors.out();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    const std::string time = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
    const std::string expected = time + "handshake <- \\{htos_client_is_hardware bl_test\\}\n" +  //
                                 time + "<- \\{htos_motor_move_started m1 10\\.000000\\}\n" +      //
                                 time + "<- \\{htos_update_motor_position m1 1\\.000000 normal\\}\n" +
                                 time + "<- \\{htos_update_motor_position m1 2\\.000000 normal\\}\n" +
                                 time + "<- \\{htos_motor_move_completed m1 10\\.000000 normal\\}\n" +
                                 time + "matched \\{\\^htos_motor_move_completed\\}\n" +
                                 "Commands zel accepts \\(sent as typed\\):\n"
                                 "  stoh_start_motor_move <motor> <position>\n"
                                 "      [^\n]+\n" +
                                 time + "== done\n" + time + "end of script\n$";
    EXPECT_TRUE(std::regex_search(out, std::regex(expected))) << out;
}

// zel-kors on a pseudo-terminal; killed when the test ends.
class ConsoleProcess {
public:
    ConsoleProcess() {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("TERM", "xterm", 1);
            unsetenv("NO_COLOR");
            const std::string program = (zeltest::bin_dir() / "zel-kors").string();
            execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ConsoleProcess() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0 && master_ >= 0; }
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // Reads the screen output until `pattern` matches the output read since
    // `from` (an offset into screen()).
    bool wait_for(const std::regex& pattern, std::size_t from = 0, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (std::regex_search(screen_.substr(std::min(from, screen_.size())), pattern)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, 50) > 0) {
                char bytes[4096];
                const ssize_t n = read(master_, bytes, sizeof bytes);
                if (n <= 0) return false;
                screen_.append(bytes, static_cast<std::size_t>(n));
            }
        }
    }
    // Exit status once it has ended within the limit, else -1.
    int wait_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            char bytes[4096];
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, 50) > 0 && read(master_, bytes, sizeof bytes) > 0) continue;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }
    [[nodiscard]] const std::string& screen() const { return screen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    std::string screen_;
};

TEST(KorsOutput, ConsoleAtATerminal) {
    ConsoleProcess console;
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.wait_for(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
    // The match refers into the text it searched: keep the text alive.
    const std::string screen = console.screen();
    std::smatch found;
    std::regex_search(screen, found, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(console.wait_for(std::regex("kors> ")));
    FakeZel zel(static_cast<std::uint16_t>(std::stoi(found[1])));
    ASSERT_TRUE(zel.handshake());
    ASSERT_TRUE(console.wait_for(std::regex("handshake <- \\{htos_client_is_hardware bl_test\\}")));

    // Half a command typed while position updates arrive: the second update
    // of m1 overwrites the first (cursor up, clear line) and the typed text
    // is shown again below each.
    console.type("stoh_start_mo");
    ASSERT_TRUE(console.wait_for(std::regex("kors> stoh_start_mo")));
    std::size_t mark = console.screen().size();
    ASSERT_TRUE(zel.send_line("htos_update_motor_position m1 1.000000 normal"));
    ASSERT_TRUE(console.wait_for(std::regex("m1 1\\.000000 normal\\}[^\n]*\n[^\n]*kors> stoh_start_mo"), mark));
    mark = console.screen().size();
    ASSERT_TRUE(zel.send_line("htos_update_motor_position m1 2.000000 normal"));
    ASSERT_TRUE(console.wait_for(std::regex("\x1b\\[A\r\x1b\\[K[^\n]*m1 2\\.000000 normal"), mark))
        << console.screen();
    ASSERT_TRUE(console.wait_for(std::regex("kors> stoh_start_mo"), mark));
    // A completion is a line of its own, in green.
    mark = console.screen().size();
    ASSERT_TRUE(zel.send_line("htos_motor_move_completed m1 2.000000 normal"));
    ASSERT_TRUE(console.wait_for(std::regex("\x1b\\[32m<- \\{htos_motor_move_completed m1"), mark));
    EXPECT_FALSE(std::regex_search(console.screen().substr(mark), std::regex("\x1b\\[A")));

    // The rest of the line typed: the whole command reaches zel.
    console.type("tor_move m1 5\r");
    EXPECT_EQ(zel.receive_line(), "stoh_start_motor_move m1 5");

    // help, then the same line again from the history (up arrow).
    console.type("help stoh_get\r");
    ASSERT_TRUE(console.wait_for(std::regex("stoh_get_encoder <encoder>")));
    mark = console.screen().size();
    console.type("\x1b[A\r");
    ASSERT_TRUE(console.wait_for(std::regex("stoh_get_encoder <encoder>"), mark));

    console.type("\x04");  // Ctrl-D
    EXPECT_EQ(console.wait_exit(10s), 0);
}

}  // namespace
