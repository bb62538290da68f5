// Test fixture: runs zel-sim-quantum4 on free ports as a child process, talks
// to its control port, and ends it when the fixture goes out of scope (also
// when a test fails).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zeltest {

class Quantum4Sim {
public:
    // Starts the simulator with these extra options (ports are always chosen
    // by the system); throws when it does not come up.
    explicit Quantum4Sim(std::vector<std::string> options = {});
    ~Quantum4Sim();
    Quantum4Sim(const Quantum4Sim&) = delete;
    Quantum4Sim& operator=(const Quantum4Sim&) = delete;

    [[nodiscard]] int command_port() const { return command_port_; }
    [[nodiscard]] int data_port() const { return data_port_; }
    [[nodiscard]] int control_port() const { return control_port_; }

    // Sends one line on the control port and returns the answer line.
    std::string control(const std::string& line);
    // Everything the simulator has logged so far.
    [[nodiscard]] std::string log() const;
    // Waits until the log holds `text` `count` times; false on time-out.
    bool wait_for_log(const std::string& text, int count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    pid_t pid_ = -1;
    std::filesystem::path log_path_;
    int command_port_ = 0, data_port_ = 0, control_port_ = 0;
};

// Opens a TCP connection to 127.0.0.1:port; -1 on failure.
int connect_local(int port);

}  // namespace zeltest
