// A child process for tests, with its output collected line by line.
#include "sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// The test process's environment, copied by the constructor as the base of the child's
// environment.
extern char** environ;

namespace zeltest {

SimProcess::SimProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment) {
    int out[2], err[2], in[2];
    // All pipe ends carry O_CLOEXEC: dup2 onto 0, 1 and 2 drops the flag for the child's copies
    // and every other end closes at exec, so no stray write end keeps the readers from reaching
    // end of file.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Everything the child needs is built before fork: only async-signal-safe
    // calls run between fork and exec.
    std::vector<std::string> argument_texts{program.string()};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // Inherited variables go in first and `environment` then overrides by name, so
    // {"ZEL_DB_PORT","3307"} replaces an inherited ZEL_DB_PORT; entries without '=' are dropped
    // and the child gets the rest sorted by name.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> environment_texts;
    for (const auto& [key, value] : merged) environment_texts.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Standard input comes from the in pipe; output and error go to separate pipes, each read
        // by its own thread.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes the child's ends; if it kept the write ends, the readers would never see
    // end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_fd_ = in[1];
    // Both readers append to lines_, so lines from standard output and error are interleaved in
    // the order they arrive.
    stdout_reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
    stderr_reader_ = std::thread([this, fd = err[0]] { read_output(fd); });
}

SimProcess::~SimProcess() {
    // Closing standard input first lets a child that reads it until end of file stop on its own.
    if (input_fd_ >= 0) close(input_fd_);
    // A zero timeout checks once; a child still running gets SIGTERM and 3 s, then SIGKILL.
    if (!wait_exit(std::chrono::milliseconds(0))) {
        kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::milliseconds(3000))) {
            kill(pid_, SIGKILL);
            (void)wait_exit(std::chrono::milliseconds(10000));
        }
    }
    // Joined only after the child has been waited for, when its pipes have reached end of file.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
}

void SimProcess::read_output(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; 0 (end of file) or any other error ends the
        // loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // `pending` keeps a line split across reads until its newline arrives; only whole lines,
        // without the newline, go into lines_.
        pending.append(buffer, static_cast<std::size_t>(n));
        std::scoped_lock lock(lock_);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    std::scoped_lock lock(lock_);
    // A last fragment without a newline is still kept as a line.
    if (!pending.empty()) lines_.push_back(pending);
    changed_.notify_all();
    close(fd);
}

std::optional<std::string> SimProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    std::optional<std::string> found;
    // The predicate rescans every line from the start, so a line already there returns at once,
    // and `found` stays empty on time-out.
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

int SimProcess::count_lines(const std::string& text) {
    std::scoped_lock lock(lock_);
    int count = 0;
    // Each line counts once, however often it holds `text`.
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
}

std::vector<std::string> SimProcess::lines() {
    std::scoped_lock lock(lock_);
    return lines_;
}

bool SimProcess::write_input(const std::string& text) {
    // False when there is no input descriptor or the write takes fewer bytes than given; a short
    // write is not retried.
    return input_fd_ >= 0 && write(input_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> SimProcess::wait_exit(std::chrono::milliseconds timeout) {
    // The status is cached because a child, once reaped, cannot be waited for again.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A death by signal is reported as 128 + its number, so SIGTERM (15) gives 143.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        // A waitpid error also gives nullopt, as does reaching the deadline; otherwise it polls
        // every 20 ms.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SimProcess::signal(int number) {
    // No signal once the exit status is known, since the reaped pid may by then belong to another
    // process.
    if (!exit_status_) kill(pid_, number);
}

std::string control_request(int port, const std::string& line, const std::string& terminator) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        std::string request = line + "\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            char buffer[4096];
            // The whole reply so far is checked, so the loop stops as soon as the data read ends
            // with `terminator`; with the default "\n", a reply "ok\n" ends it once its newline
            // arrives.
            while (!reply.ends_with(terminator) && std::chrono::steady_clock::now() < deadline) {
                pollfd watched{fd, POLLIN, 0};
                // Polls in 200 ms steps so the 10 s deadline is still checked when nothing
                // arrives.
                if (poll(&watched, 1, 200) <= 0) continue;
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                // The peer closed or an error occurred: whatever arrived so far is returned.
                if (n <= 0) break;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // The reply is empty when the socket, connect or send fails.
    close(fd);
    return reply;
}

}  // namespace zeltest
