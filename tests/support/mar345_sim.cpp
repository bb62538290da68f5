// Test helper: runs zel-sim-mar345 for one test.
#include "mar345_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace zeltest {

// The log goes to the parent of `directory`, one level above the folder the simulator is given to
// watch.
Mar345Simulator::Mar345Simulator(const std::filesystem::path& directory, double speed, std::vector<std::string> extra)
    : directory_(directory), log_(directory.parent_path() / "sim-mar345.log") {
    std::vector<std::string> arguments = {(bin_dir() / "zel-sim-mar345").string(), "--dir", directory.string(),
                                          "--speed", std::to_string(speed)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of `arguments`, so both are built before fork and must stay
    // alive until execv has run.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at exec, while the dup2 copies on 1 and 2 drop the flag, so
    // the child writes to the log only through its standard output and error.
    const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot create " + log_.string());
    pid_ = ::fork();
    // If execv fails the child leaves through _exit with status 127, so none of the test process's
    // exit handlers run in it.
    if (pid_ == 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Ready once it has said what it watches.
    for (int i = 0; i < 500 && output().find("watching") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Mar345Simulator::~Mar345Simulator() {
    // pid_ stays -1 unless fork succeeded, and then there is no child to stop.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM gets about 2 s (200 polls of 10 ms); after that SIGKILL and a blocking waitpid reap
    // the child.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void Mar345Simulator::control(const std::string& line) const {
    const std::filesystem::path control = directory_ / ".zel-sim-mar345.control";
    const std::filesystem::path temporary = directory_ / ".control.tmp";
    {
        std::ofstream out(temporary);
        out << line << "\n";
    }
    // The line is written to a closed temporary file first and renamed within the same folder, so
    // the simulator sees the whole line at once and never half of it.
    std::filesystem::rename(temporary, control);
    // Waits at most about 2.5 s (500 polls of 5 ms) and returns without error if the file is still
    // there.
    for (int i = 0; i < 500 && std::filesystem::exists(control); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string Mar345Simulator::output() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts lines, not matches: a line holding `text` twice adds one.
int Mar345Simulator::count_output(const std::string& text) const {
    std::istringstream lines(output());
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

}  // namespace zeltest
