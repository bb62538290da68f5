// Test fixture around zel-sim-galil (see galil_sim_fixture.h).
#include "galil_sim_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zeltest {

namespace {

std::string read_file(const std::filesystem::path& path) {
    // Text-mode copy of the file's content, empty when the file cannot be opened.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

GalilSimulator::GalilSimulator(const std::string& address, const std::vector<std::string>& args, int port)
    : address_(address) {
    const std::string program = (bin_dir() / "zel-sim-galil").string();
    const std::string out = (dir_ / "sim.out").string();
    // The control port is bound on loopback port 0; the ports actually chosen are learned from the
    // simulator's first line of output.
    std::vector<std::string> argv_text = {program, "--listen", address + ":" + std::to_string(port),
                                           "--control", "127.0.0.1:0"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Everything the child needs is prepared before the fork: between fork
    // and exec it may not allocate (another thread may hold the heap lock).
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // dup2 leaves the copies on descriptors 1 and 2 without close-on-exec, so execv closes
        // only the original while output still reaches the file.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The simulator gets up to 10 s, checked every 10 ms, to print its ports.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file(out);
        char cmd_address[64], ctl_address[64];
        // Only a whole first line: a port number may still be half written.
        if (text.find('\n') != std::string::npos &&
            std::sscanf(text.c_str(), "zel-sim-galil -- commands on %63[^:]:%d, control on %63[^:]:%d", cmd_address,
                        &command_port_, ctl_address, &control_port_) == 4)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // control_port_ stays 0 unless all four fields were parsed, so 0 means the simulator did not
    // start; it is killed and reaped before the throw so no child is left behind.
    if (control_port_ == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("zel-sim-galil did not start: " + read_file(out));
    }
    control_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(control_port_));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot reach the simulator's control port");
}

GalilSimulator::~GalilSimulator() {
    if (control_fd_ >= 0) close(control_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // After SIGTERM the simulator gets 200 checks 10 ms apart, about 2 s, to exit before
        // SIGKILL.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string GalilSimulator::control(const std::string& line) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short write is
    // treated as a failure.
    if (send(control_fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("control port write failed");
    std::string reply;
    for (;;) {
        // Bytes past the last complete line stay in pending_ for the next call, so a reply split
        // over several recv calls is joined and one arriving early is kept.
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            const std::string got = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!reply.empty()) reply += "\n";
            reply += got;
            // Lines before the one starting with "ok" or "error" are data lines and are gathered
            // into the reply.
            if (got.rfind("ok", 0) == 0 || got.rfind("error", 0) == 0) return reply;
            continue;
        }
        char chunk[4096];
        const ssize_t n = recv(control_fd_, chunk, sizeof chunk, 0);
        // Zero (peer closed) and errors both end the wait with an exception, since the final line
        // can no longer arrive.
        if (n <= 0) throw std::runtime_error("control port closed");
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> GalilSimulator::history() {
    std::vector<std::string> commands;
    std::istringstream in(control("history"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("cmd ", 0) == 0) commands.push_back(line.substr(4));
    return commands;
}

long GalilSimulator::axis_value(char axis, const std::string& key) {
    const std::string reply = control(std::string("axis ") + axis);
    const auto at = reply.find(" " + key + "=");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + reply);
    // at points at the space before the key, so the value starts key.size() + 2 characters later:
    // for " tp=1500" with key "tp" that is 4 characters on, at "1500"; stol throws if no number
    // follows.
    return std::stol(reply.substr(at + key.size() + 2));
}

bool GalilSimulator::wait_idle(char axis, int ms) {
    // waited counts only the 5 ms sleeps, so each control round trip adds to the real wait.
    for (int waited = 0; waited < ms; waited += 5) {
        if (axis_value(axis, "moving") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string GalilSimulator::output() const { return read_file(dir_ / "sim.out"); }

}  // namespace zeltest
