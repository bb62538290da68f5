// Scanner side of the image-plate simulator: takes commands from "mar.com"
// in the command directory, runs them as timed tasks and keeps the message
// file "mar.message" up to date, like the scanner's own control software.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_image.h"

namespace marsim {

using Clock = std::chrono::steady_clock;

// One command taken from "mar.com", parsed by the simulator's own reader.
struct Command {
    enum class Kind { erase, change, scan, expose, phi_move, distance_move, phi_define, distance_define, unknown };
    Kind kind = Kind::unknown;
    double value = 0.0;        // target of a move or define, oscillation range of an exposure
    double seconds = 0.0;      // exposure time of an exposure
    int mode = 3;              // mode of a change
    std::string directory;     // scan output
    std::string root;          // scan output file name without extension
    ScanParameters scan;
    std::string first_line;    // for the log
};

// Parses the text of a command file.  Unknown or malformed texts give Kind::unknown.
[[nodiscard]] Command parse_command(std::string_view text);

// Fault controls, set from the command line or the control file.
struct Faults {
    int null_replies = 0;          // answer the next commands with "Task NULL STARTED"
    bool stalled = false;          // the running task makes no progress and the message file is not written
    bool silent = false;           // the message file is no longer written (tasks go on)
    Clock::time_point vanished_until{};  // the message file is absent until then
    int failed_scans = 0;          // the next scans write no image file
};

// Applies one control line ("null 2", "stall", "resume", "silent", "vanish 3",
// "fail_scan", "fail_scan 2").  Returns false for a line it does not know.
bool apply_control_line(std::string_view line, Faults& faults, Clock::time_point now);

struct ScannerOptions {
    std::string directory;          // the command directory
    double speed = 1.0;             // task durations are divided by this
    std::string control_file;       // fault control file, read and removed when it appears
    int mode = 3;
    double phi = 0.0;
    double distance = 150.0;
    double phi_rate = 30.0;       // degrees per second at speed 1
    double distance_rate = 12.0;  // millimetres per second at speed 1
};

class Scanner {
public:
    explicit Scanner(ScannerOptions options);

    // One step of the control loop: applies control lines, advances the
    // running task, or takes the next command.  Call it every few milliseconds.
    void step(Clock::time_point now);

    Faults& faults() { return faults_; }

private:
    struct Task {
        Command command;
        std::string name;  // word of the message lines: ERASE, SCAN, CHANGE, PHI MOVE, ...
        double seconds = 0.0;
        double elapsed = 0.0;
        int steps = 10;     // progress lines
        int reported = 0;   // progress lines written
        double start_value = 0.0;
        bool decimal = false;  // decimal progress (moves, exposures) or whole percent
    };

    void read_control_file(Clock::time_point now);
    [[nodiscard]] bool take_command(Clock::time_point now);
    void start_task(Command command, Clock::time_point now);
    void advance_task(Clock::time_point now);
    void finish_task();
    void progress_line(double fraction);
    void write_message(bool new_task, Clock::time_point now);

    ScannerOptions options_;
    Faults faults_;
    std::optional<Task> task_;
    Clock::time_point last_step_{};
    Clock::time_point idle_since_{};
    std::vector<std::string> lines_;  // the message file's lines of the current task
    bool dirty_ = false;              // lines_ not yet in the file
    bool new_task_pending_ = false;   // the pending write starts a task
    long last_mtime_ = 0;             // modification time (s) of the last write
    std::string pending_command_;     // text seen in "mar.com" on the previous step
    bool queued_while_busy_ = false;  // "mar.com" appeared while a task ran
    bool was_vanished_ = false;       // the message file is held away (fault control)
    int mode_;
    double phi_;
    double distance_;
};

}  // namespace marsim
