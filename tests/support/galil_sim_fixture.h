// Test fixture around zel-sim-galil: starts one simulated controller on
// free ports as a child process, talks to its control port, and stops it
// when the object goes (also when a test fails).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace zeltest {

class GalilSimulator {
public:
    // Starts the simulator listening on `address` and `port` (0: chosen by
    // the system) with the extra command-line arguments.
    explicit GalilSimulator(const std::string& address = "127.0.0.1", const std::vector<std::string>& args = {},
                            int port = 0);
    ~GalilSimulator();
    GalilSimulator(const GalilSimulator&) = delete;
    GalilSimulator& operator=(const GalilSimulator&) = delete;

    [[nodiscard]] int command_port() const { return command_port_; }
    [[nodiscard]] int control_port() const { return control_port_; }
    [[nodiscard]] const std::string& address() const { return address_; }

    // Sends one control line and returns the reply: its data lines and the
    // final "ok ..." or "error ..." line, joined by "\n".
    std::string control(const std::string& line);
    // Commands the simulator received, oldest first.
    std::vector<std::string> history();
    void clear_history() { control("clear-history"); }
    // Value of `key` in the "axis" report of an axis ("tp", "sc", "moving", ...).
    long axis_value(char axis, const std::string& key);
    // Waits up to `ms` until the axis is at rest; false on time-out.
    bool wait_idle(char axis, int ms = 5000);
    // Everything the simulator printed so far.
    std::string output() const;

private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
    int command_port_ = 0;
    int control_port_ = 0;
    int control_fd_ = -1;
    std::string pending_;
};

}  // namespace zeltest
