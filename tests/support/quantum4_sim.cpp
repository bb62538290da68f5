// Test fixture around the detector simulator zel-sim-quantum4.
#include "quantum4_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace zeltest {

namespace {

// Reads the whole file on each call, so callers see everything written to it up to that moment.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Counts matches that do not overlap, because the search resumes after each match: "aa" counts 2
// in "aaaa" and 1 in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

}  // namespace

// Loopback only; on a failed connect the socket is closed, so -1 leaves no descriptor open.
int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Quantum4Sim::Quantum4Sim(std::vector<std::string> options) {
    // mkstemp replaces the X's in place and opens the file, so `pattern` then names the log.
    char pattern[] = "/tmp/zel-q4sim-XXXXXX";
    const int log_fd = mkstemp(pattern);
    if (log_fd < 0) throw std::runtime_error("cannot create the simulator log");
    log_path_ = pattern;
    const std::string program = (bin_dir() / "zel-sim-quantum4").string();
    // Port 0 for each listener lets the system choose; the simulator prints the real numbers on
    // its first log line, parsed below.
    std::vector<std::string> arguments = {program, "--command-port", "0", "--data-port", "0", "--control-port", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child sends standard output and error into the log file and exits with 127 if execv
    // fails.
    if (pid_ == 0) {
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(log_fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Only a whole first line: a port number may still be half written.
        const std::string text = log();
        // Example: a first line "zel-sim-quantum4: command port 40001 data port 40002 control port
        // 40003" followed by a newline fills all three ports and the constructor returns.
        if (text.find('\n') != std::string::npos &&
            std::sscanf(text.c_str(), "zel-sim-quantum4: command port %d data port %d control port %d",
                        &command_port_, &data_port_, &control_port_) == 3)
            return;
        int status = 0;
        // The child ended before reporting its ports: it is reaped here, and the error carries
        // what it had logged.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("zel-sim-quantum4 ended at start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("zel-sim-quantum4 did not report its ports");
}

// SIGTERM gets about 2 s (200 polls of 10 ms); pid_ becomes -1 once the child is reaped, which
// skips the SIGKILL below.
Quantum4Sim::~Quantum4Sim() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Removal errors, such as a log already deleted, are ignored so the destructor does not throw.
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
}

// One fresh connection per request; an empty string is returned when connect or send fails, which
// looks the same as an empty answer.
std::string Quantum4Sim::control(const std::string& line) {
    const int fd = connect_local(control_port_);
    if (fd < 0) return "";
    const std::string text = line + "\n";
    // MSG_NOSIGNAL makes a closed peer give an error return instead of a SIGPIPE ending the test
    // process.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return "";
    }
    // Reads one byte at a time up to the first newline, which is not kept; the peer closing first
    // ends the answer early.
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    return answer;
}

std::string Quantum4Sim::log() const { return read_file(log_path_); }

bool Quantum4Sim::wait_for_log(const std::string& text, int count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The do-while checks the log once even with a zero `timeout`; each check rereads the whole
    // log.
    do {
        if (count_of(log(), text) >= static_cast<std::size_t>(count)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace zeltest
