// Test helper: runs zel-sim-mar345 on a command directory for one test and
// stops it (SIGTERM, then SIGKILL) when the test ends, also on failure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zeltest {

class Mar345Simulator {
public:
    // Starts the simulator on `directory` with task times divided by `speed`;
    // `extra` arguments are appended (e.g. {"--fault", "null 1"}).  Its
    // standard output and error go to `directory`/../sim-mar345.log.
    Mar345Simulator(const std::filesystem::path& directory, double speed, std::vector<std::string> extra = {});
    ~Mar345Simulator();
    Mar345Simulator(const Mar345Simulator&) = delete;
    Mar345Simulator& operator=(const Mar345Simulator&) = delete;

    // Writes one fault control line for the simulator and waits until it
    // has taken it (the control file is gone).
    void control(const std::string& line) const;
    // Everything the simulator has printed so far.
    [[nodiscard]] std::string output() const;
    // Lines of the output that contain `text`.
    [[nodiscard]] int count_output(const std::string& text) const;
    [[nodiscard]] const std::filesystem::path& log_path() const { return log_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace zeltest
