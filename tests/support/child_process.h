// child_process: runs a program of the build (zel, zel-kors, a simulator)
// from a test, with its output in files, and makes sure it ends with the
// test: killed when the object goes away and when the test process dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zeltest {

class ChildProcess {
public:
    // Starts `argv[0]` with the given arguments; `environment` adds to (or
    // replaces in) the test's own environment.  Standard output and error
    // go to the two files; standard input is /dev/null unless `stdin_file`
    // is given.
    ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                 std::filesystem::path stdout_file, std::filesystem::path stderr_file,
                 std::optional<std::filesystem::path> stdin_file = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits at most `timeout` for the process to end; its exit status (or
    // 128 + signal) when it did.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after a grace period; returns the status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    [[nodiscard]] bool running();
    [[nodiscard]] pid_t pid() const { return pid_; }

    [[nodiscard]] std::string out() const;  // what it wrote so far
    [[nodiscard]] std::string err() const;
    // Waits until standard output (or error) contains `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout, bool in_stderr = false);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stdout_file_;
    std::filesystem::path stderr_file_;
};

// The whole content of a file ("" when it does not exist).
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// How many times `needle` occurs in `text`.
[[nodiscard]] std::size_t count_occurrences(const std::string& text, const std::string& needle);

}  // namespace zeltest
