// Test helper: the image-plate driver thread running in the test process
// against zel-sim-mar345, with a scratch local device database and every
// report to KORS recorded.  The driver keeps one image plate per process, so
// one helper serves all tests of an executable (make it in SetUpTestSuite).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lum.h"
#include "mar345_sim.h"
#include "test_support.h"
#include "zel_database.h"

namespace zeltest {

class Mar345Driver {
public:
    // Starts the simulator (speed factor `speed`) and the driver thread with
    // the given base setting and offsets.
    Mar345Driver(bool has_base, double speed, double offset_x = 0.0, double offset_y = 0.0);
    // Stops the simulator; the driver threads (and their mailbox, which is
    // not this object's) stay blocked until the process ends.
    ~Mar345Driver();

    [[nodiscard]] const std::filesystem::path& root() const { return temp_.path(); }
    [[nodiscard]] std::filesystem::path commands() const { return temp_.path() / "commands"; }
    [[nodiscard]] Mar345Simulator& simulator() { return *simulator_; }
    [[nodiscard]] lum_thread_t* thread();

    // Sends one mailbox message with its record and waits for the post.
    void send(std::int32_t identifier, void* record);
    // "stoh_start_operation <text>" as the dispatcher would hand it over.
    void start_operation(const std::string& text);
    void start_move(const std::string& motor, double destination);
    void abort_move(const std::string& motor);
    void set_position(const std::string& motor, double position);
    void configure(const std::string& motor, double position);
    void register_motor(const std::string& motor);

    // Reports so far, and reports from `from` on.
    [[nodiscard]] std::vector<std::string> reports(std::size_t from = 0) const;
    [[nodiscard]] std::size_t report_count() const;
    // Waits until a report from `from` on contains `text`; its index, or -1
    // after `timeout`.
    long wait_for(const std::string& text, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    TempDir temp_;
    std::unique_ptr<Mar345Simulator> simulator_;
};

// A user the tests may give files to: "nobody" when the system has it.
struct TestUser {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;
};
[[nodiscard]] bool find_test_user(TestUser* user);

}  // namespace zeltest
