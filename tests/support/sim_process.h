// A child process for tests (a simulator, zel itself): started with its
// arguments and extra environment, its standard output and error collected
// line by line, and ended (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

class SimProcess {
public:
    // Starts `program` with `arguments`; `environment` entries are added to
    // (or replace those of) the test's own environment.  Throws when the
    // program cannot be started.
    SimProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The first output line (from the start) containing `text`, waiting at
    // most `timeout` for it.
    [[nodiscard]] std::optional<std::string> wait_for_line(const std::string& text,
                                                           std::chrono::milliseconds timeout);
    // Number of output lines so far containing `text`.
    [[nodiscard]] int count_lines(const std::string& text);
    // Every output line so far.
    [[nodiscard]] std::vector<std::string> lines();
    // Writes `text` to the child's standard input.
    bool write_input(const std::string& text);
    // Waits at most `timeout` for the child to end; its exit status (or
    // 128 + signal), nullopt when it is still running.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Sends a signal to the child.
    void signal(int number);
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    void read_output(int fd);

    pid_t pid_ = -1;
    int input_fd_ = -1;
    std::optional<int> exit_status_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::thread stdout_reader_;
    std::thread stderr_reader_;
};

// Sends one line on a fresh TCP connection to 127.0.0.1:port and returns the
// reply once it ends with `terminator` (or the peer closes; at most 10 s).
[[nodiscard]] std::string control_request(int port, const std::string& line, const std::string& terminator = "\n");

}  // namespace zeltest
