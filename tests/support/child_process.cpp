// child_process: programs of the build run from tests, killed with the test.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zeltest {

std::string read_file(const std::filesystem::path& path) {
    // Binary mode returns the content byte for byte; a file that cannot be opened gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::size_t count_occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // The search resumes after each whole match, so matches do not overlap: "aa" occurs once in
    // "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
                           std::filesystem::path stdout_file, std::filesystem::path stderr_file,
                           std::optional<std::filesystem::path> stdin_file)
    : stdout_file_(std::move(stdout_file)), stderr_file_(std::move(stderr_file)) {
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    // These pointers refer to argv's strings, which live until the constructor returns; the child
    // uses them before that, in its own copy of the memory.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::map<std::string, std::string> merged;
    // The test's environment is split at the first '=' and entries without one are skipped; the
    // given environment then overrides it key by key.
    for (char** e = environ; *e != nullptr; ++e) {
        const char* equals = std::strchr(*e, '=');
        if (equals != nullptr) merged[std::string(*e, static_cast<std::size_t>(equals - *e))] = equals + 1;
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : merged) env_strings.push_back(key + "=" + value);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string in_path = stdin_file ? stdin_file->string() : "/dev/null";
    const std::string out_path = stdout_file_.string();
    const std::string err_path = stderr_file_.string();
    // The parent's pid is taken before the fork so the child can compare against it afterwards.
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The child dies with the test process, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test process died between fork and prctl, the death signal would never come; the
        // child then has another parent and exits at once.
        if (getppid() != parent) _exit(127);
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit status 127 marks a child that could not open its files or exec the program;
        // running() sees it as a normal exit.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // execve does no PATH search, so argv[0] must be a path to the program.
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) stop(std::chrono::milliseconds(500));
}

bool ChildProcess::running() {
    // Once reaped, the status is cached, since the pid cannot be waited for a second time.
    if (status_ || pid_ <= 0) return false;
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
        // A child killed by a signal gets 128 plus the signal number, e.g. 137 for SIGKILL.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return false;
    }
    // waitpid returns 0 while the child still runs; an error also counts as not running, with no
    // status recorded.
    return done == 0;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // Polls every 20 ms; the returned status has a value only once running() has reaped the
        // child.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (running()) {
        kill(pid_, SIGTERM);
        // After the grace period SIGKILL follows, with up to 5 s more for the process to end; -1
        // is returned if it was never reaped.
        if (!wait_for(grace)) {
            kill(pid_, SIGKILL);
            wait_for(std::chrono::milliseconds(5000));
        }
    }
    return status_.value_or(-1);
}

std::string ChildProcess::out() const { return read_file(stdout_file_); }
std::string ChildProcess::err() const { return read_file(stderr_file_); }

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, bool in_stderr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole file is read again on each 20 ms poll.
        if ((in_stderr ? err() : out()).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zeltest
