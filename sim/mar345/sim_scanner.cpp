// Scanner side of the image-plate simulator: command intake, timed tasks,
// the message file and the fault controls.
#include "sim_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace marsim {

namespace {

// Durations at speed 1, seconds.
constexpr double kEraseSeconds = 20.0;
// Each duration is divided by options_.speed in start_task.
constexpr double kChangeSeconds = 30.0;
constexpr double kDefineSeconds = 0.2;
// Added to every move on top of the travel time.
constexpr double kMoveSettleSeconds = 0.5;
// Counted twice per exposure, once to open and once to close.
constexpr double kShutterSeconds = 0.2;

// A command that arrives while a task runs is taken only this long after the
// task's end, so that whoever follows the task can still read its end line.
constexpr auto kQueuedCommandHold = std::chrono::milliseconds(2500);

// exists is false when the file cannot be opened, whether it is missing or unreadable, and the
// result is then empty.
std::string read_whole_file(const std::string& path, bool& exists) {
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    if (!exists) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool file_exists(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0;
}

// Whitespace-only text gives an empty string.
std::string trim(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// Seconds from a to b; the result is negative if b is earlier.
double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The format attribute lets GCC and Clang check the printf arguments.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
    std::printf("zel-sim-mar345 -- ");
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

// Only the first line decides the command. Any first line that does not match "COMMAND ..." in one
// of the forms below leaves kind as the Command was built, so first_line is still kept for
// logging.
Command parse_command(std::string_view text) {
    Command command;
    std::istringstream in{std::string(text)};
    std::string line;
    if (!std::getline(in, line)) return command;
    command.first_line = trim(line);
    std::istringstream words(command.first_line);
    std::string keyword, what, action;
    words >> keyword >> what;
    if (keyword != "COMMAND") return command;
    if (what == "ERASE") {
        command.kind = Command::Kind::erase;
        return command;
    }
    if (what == "EXPOSE") {
        // For example, "COMMAND EXPOSE 1.0 30" gives a phi range of 1.0 and 30 s. Negative times
        // are rejected.
        if (words >> command.value >> command.seconds && command.seconds >= 0.0) command.kind = Command::Kind::expose;
        return command;
    }
    if (what == "PHI" || what == "DISTANCE") {
        words >> action;
        // A missing or unreadable value, or an action other than MOVE or DEFINE, leaves the kind
        // unset.
        if (!(words >> command.value)) return command;
        if (action == "MOVE") command.kind = what == "PHI" ? Command::Kind::phi_move : Command::Kind::distance_move;
        if (action == "DEFINE")
            command.kind = what == "PHI" ? Command::Kind::phi_define : Command::Kind::distance_define;
        return command;
    }
    if (what != "CHANGE" && what != "SCAN") return command;

    // Keyword lines of a change or scan.
    bool have_mode = false, have_directory = false, have_root = false;
    // The remaining lines are read as key and values. Unknown keys are ignored, a repeated key
    // overwrites the earlier one, and absent keys keep the ScanParameters defaults. MODE fills
    // both the change mode and the scan mode.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "MODE") {
            have_mode = static_cast<bool>(fields >> command.mode);
            command.scan.mode = command.mode;
        } else if (key == "DIRECTORY") {
            have_directory = static_cast<bool>(fields >> command.directory);
        } else if (key == "ROOT") {
            have_root = static_cast<bool>(fields >> command.root);
        } else if (key == "TIME") {
            fields >> command.scan.exposure_seconds;
        } else if (key == "PHI") {
            fields >> command.scan.phi_start >> command.scan.phi_end;
        } else if (key == "DISTANCE") {
            fields >> command.scan.distance_mm;
        } else if (key == "WAVELENGTH") {
            fields >> command.scan.wavelength;
        } else if (key == "REMARK") {
            std::string detector, horz, vert;
            // Expects "REMARK DETECTOR HORZ h VERT v", the same form encode_mar345 writes; the
            // label words are read and discarded.
            fields >> detector >> horz >> command.scan.horizontal_offset >> vert >> command.scan.vertical_offset;
        }
    }
    // CHANGE and SCAN both need a valid MODE. SCAN also needs DIRECTORY, ROOT, and a wavelength
    // and distance above zero.
    if (!have_mode || scan_mode(command.mode) == nullptr) return command;
    if (what == "CHANGE") {
        command.kind = Command::Kind::change;
    } else if (have_directory && have_root && command.scan.wavelength > 0.0 && command.scan.distance_mm > 0.0) {
        command.kind = Command::Kind::scan;
    }
    return command;
}

// Returns false only for an unrecognised first word. "null" and "fail_scan" with no count add 1,
// counts accumulate across lines, and negative counts add nothing. "resume" resets vanished_until
// to the clock's epoch, so step no longer sees the file as vanished.
bool apply_control_line(std::string_view text, Faults& faults, Clock::time_point now) {
    std::istringstream words{std::string(text)};
    std::string word;
    if (!(words >> word)) return true;  // blank line
    if (word == "null") {
        int count = 1;
        words >> count;
        faults.null_replies += std::max(count, 0);
    } else if (word == "stall") {
        faults.stalled = true;
    } else if (word == "silent") {
        faults.silent = true;
    } else if (word == "resume") {
        faults.stalled = false;
        faults.silent = false;
        faults.vanished_until = {};
    } else if (word == "vanish") {
        double seconds = 1.0;
        words >> seconds;
        faults.vanished_until = now + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(seconds, 0.0)));
    } else if (word == "fail_scan") {
        int count = 1;
        words >> count;
        faults.failed_scans += std::max(count, 0);
    } else {
        return false;
    }
    return true;
}

// The scanner's mode, phi and distance start from the options and change only when tasks finish or
// report progress.
Scanner::Scanner(ScannerOptions options)
    : options_(std::move(options)), mode_(options_.mode), phi_(options_.phi), distance_(options_.distance) {
    if (options_.speed <= 0.0) options_.speed = 1.0;
}

// Each step reads the control file, runs or takes a task, then writes the message file if it
// changed. Reading the control file first lets faults take effect in the same step.
void Scanner::step(Clock::time_point now) {
    read_control_file(now);
    if (task_) {
        advance_task(now);
        // Notes that mar.com appeared during a task. After the task ends, that command waits
        // kQueuedCommandHold from idle_since_ before it is read.
        if (!queued_while_busy_ && file_exists(options_.directory + "/mar.com")) queued_while_busy_ = true;
    } else if (!queued_while_busy_ || now - idle_since_ >= kQueuedCommandHold) {
        // The flag clears only when a command is taken. Until then it keeps the hold check, which
        // no longer delays anything once the hold has passed.
        if (take_command(now)) queued_while_busy_ = false;
    }
    // Updated on every step, so advance_task counts only the time since the previous step. Stalled
    // time is therefore never added later.
    last_step_ = now;
    const bool vanished = now < faults_.vanished_until;
    // The file is removed only on entering the vanished state. While vanished nothing is written,
    // and the file returns with the next write after the period ends while dirty_ is set.
    if (vanished && !was_vanished_) {
        ::unlink((options_.directory + "/mar.message").c_str());
        log_line("message file removed (fault control)");
    }
    was_vanished_ = vanished;
    // A write held back by faults keeps dirty_ and new_task_pending_, so it happens, with the
    // mtime bump, once the faults clear.
    if (dirty_ && !vanished && !faults_.silent && !faults_.stalled) write_message(new_task_pending_, now);
}

// Applies each line of the control file, then deletes the file, so every line is acted on once.
// Blank lines are applied silently, and unknown lines are only logged.
void Scanner::read_control_file(Clock::time_point now) {
    if (options_.control_file.empty()) return;
    bool exists = false;
    const std::string content = read_whole_file(options_.control_file, exists);
    if (!exists) return;
    ::unlink(options_.control_file.c_str());
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (apply_control_line(line, faults_, now)) {
            if (!trim(line).empty()) log_line("fault control: %s", trim(line).c_str());
        } else {
            log_line("fault control: unknown line \"%s\"", trim(line).c_str());
        }
    }
}

// Example: one step reads "COMMAND ERASE" and stores it, and the next step reads the same text,
// deletes mar.com and starts the task. A missing file forgets the stored text.
bool Scanner::take_command(Clock::time_point now) {
    const std::string path = options_.directory + "/mar.com";
    bool exists = false;
    const std::string text = read_whole_file(path, exists);
    if (!exists) {
        pending_command_.clear();
        return false;
    }
    // A command written in place (not renamed into place) may still be
    // growing: take it only once two looks a step apart agree.
    if (text.empty() || text != pending_command_) {
        pending_command_ = text;
        return false;
    }
    pending_command_.clear();
    ::unlink(path.c_str());

    // A null reply consumes the command without starting a task. The scanner stays idle, so
    // another command can be taken on the next step.
    if (faults_.null_replies > 0) {
        --faults_.null_replies;
        log_line("could not read the command (fault control): Task NULL STARTED");
        lines_ = {"Task NULL STARTED"};
        dirty_ = true;
        new_task_pending_ = true;
        return true;
    }
    // Text that parses to no known kind still starts a zero-length task, which ends on the next
    // step.
    Command command = parse_command(text);
    log_line("took command: %s", command.first_line.c_str());
    start_task(std::move(command), now);
    return true;
}

// Scales each task length by speed. For example, at speed 2 an ERASE takes 10 s, and a mode-3 SCAN
// takes 17 s. An EXPOSE of 30 s takes 30.4 s at speed 1.
void Scanner::start_task(Command command, Clock::time_point now) {
    Task task;
    const double speed = options_.speed;
    switch (command.kind) {
        case Command::Kind::erase:
            task.name = "ERASE";
            task.seconds = kEraseSeconds;
            break;
        case Command::Kind::change:
            task.name = "CHANGE";
            task.seconds = kChangeSeconds;
            // Gives four progress lines: 25, 50, 75 and 100 %.
            task.steps = 4;
            break;
        case Command::Kind::scan:
            task.name = "SCAN";
            // Not null here: parse_command only yields a scan kind with a valid mode.
            task.seconds = scan_mode(command.scan.mode)->scan_seconds;
            break;
        case Command::Kind::expose:
            task.name = "EXPOSE";
            task.seconds = command.seconds + 2.0 * kShutterSeconds;
            task.decimal = true;
            task.start_value = phi_;
            break;
        case Command::Kind::phi_move:
            task.name = "PHI MOVE";
            task.seconds = kMoveSettleSeconds + std::fabs(command.value - phi_) / options_.phi_rate;
            task.decimal = true;
            task.start_value = phi_;
            break;
        case Command::Kind::distance_move:
            task.name = "DISTANCE MOVE";
            task.seconds = kMoveSettleSeconds + std::fabs(command.value - distance_) / options_.distance_rate;
            task.decimal = true;
            task.start_value = distance_;
            break;
        case Command::Kind::phi_define:
        case Command::Kind::distance_define:
            task.name = "DEFINE";
            task.seconds = kDefineSeconds;
            // With zero steps, advance_task reports no progress lines and never divides by the
            // step count.
            task.steps = 0;
            break;
        case Command::Kind::unknown:
            task.name = "UNKNOWN";
            task.seconds = 0.0;
            task.steps = 0;
            break;
    }
    task.seconds /= speed;
    task.command = std::move(command);
    // Replaces the earlier lines, so the message file only ever shows the current task.
    lines_ = {"Task " + task.name + " STARTED"};
    if (task.command.kind == Command::Kind::unknown) lines_.push_back("ERROR: command not understood");
    dirty_ = true;
    new_task_pending_ = true;
    task_ = std::move(task);
    // Resets the step clock so the new task's elapsed time starts from zero.
    last_step_ = now;
}

void Scanner::advance_task(Clock::time_point now) {
    Task& task = *task_;
    // While stalled, elapsed stays fixed and the function returns before reporting or finishing.
    if (!faults_.stalled) task.elapsed += seconds_between(last_step_, now);
    const double fraction = task.seconds > 0.0 ? std::min(1.0, task.elapsed / task.seconds) : 1.0;
    // The number of steps reached, with 1e-9 absorbing rounding. For example, 15 s of 30 with 4
    // steps gives due 2. If several steps pass between calls, only the last one is reported.
    const int due = static_cast<int>(std::floor(fraction * task.steps + 1e-9));
    if (faults_.stalled) return;
    if (due > task.reported) {
        task.reported = due;
        // Reports the step boundary due/steps, not the exact elapsed fraction.
        progress_line(static_cast<double>(due) / task.steps);
    }
    if (fraction >= 1.0) {
        finish_task();
        // Starts the hold for any command that arrived during this task.
        idle_since_ = now;
    }
}

void Scanner::progress_line(double fraction) {
    const Task& task = *task_;
    const double percent = fraction * 100.0;
    char line[200];
    const Command& command = task.command;
    switch (command.kind) {
        case Command::Kind::phi_move:
        case Command::Kind::distance_move: {
            // Moves interpolate linearly and update the axis at each report. For example, phi from
            // 0 to 10 at 50 % is 5.000.
            const double position = task.start_value + (command.value - task.start_value) * fraction;
            std::snprintf(line, sizeof line, "%s progress: %.1f %% at %.3f", task.name.c_str(), percent, position);
            if (command.kind == Command::Kind::phi_move) phi_ = position;
            else distance_ = position;
            break;
        }
        case Command::Kind::expose: {
            // An exposure turns phi by value across the task. For example, a start of 10 and a
            // value of 1 at 50 % give 10.5.
            const double position = task.start_value + command.value * fraction;
            std::snprintf(line, sizeof line, "EXPOSE in progress: %.1f %% phi %.3f", percent, position);
            phi_ = position;
            break;
        }
        default:
            std::snprintf(line, sizeof line, "%s in progress: %d %%", task.name.c_str(),
                          static_cast<int>(std::lround(percent)));
            break;
    }
    lines_.emplace_back(line);
    dirty_ = true;
}

void Scanner::finish_task() {
    // The task is moved out and task_ emptied first, so step sees the scanner as idle from this
    // point.
    Task task = std::move(*task_);
    task_.reset();
    const Command& command = task.command;
    char line[600];
    switch (command.kind) {
        case Command::Kind::change:
            mode_ = command.mode;
            std::snprintf(line, sizeof line, "CHANGE mode now %d", mode_);
            lines_.emplace_back(line);
            break;
        case Command::Kind::phi_move:
            phi_ = command.value;
            break;
        case Command::Kind::distance_move:
            distance_ = command.value;
            break;
        case Command::Kind::phi_define:
            phi_ = command.value;
            std::snprintf(line, sizeof line, "PHI defined as %.3f", phi_);
            lines_.emplace_back(line);
            break;
        case Command::Kind::distance_define:
            distance_ = command.value;
            std::snprintf(line, sizeof line, "DISTANCE defined as %.3f", distance_);
            lines_.emplace_back(line);
            break;
        case Command::Kind::scan: {
            const ScanMode* mode = scan_mode(command.scan.mode);
            // For example, directory "/d", root "x" and mode 3 give "/d/x.mar1200". The image uses
            // the command's mode, even when it differs from the scanner's.
            const std::string path = command.directory + "/" + command.root + ".mar" + mode->extension;
            if (command.scan.mode != mode_)
                log_line("scan in mode %d while the scanner is in mode %d", command.scan.mode, mode_);
            // A failed scan writes no image and no SCAN line, but the task still ends with its
            // ENDED line.
            if (faults_.failed_scans > 0) {
                --faults_.failed_scans;
                log_line("scan failed (fault control): no image %s", path.c_str());
                break;
            }
            const Plate plate = make_diffraction_pattern(command.scan);
            const std::string error = write_file_atomically(path, encode_mar345(plate, command.scan));
            if (!error.empty()) {
                log_line("%s", error.c_str());
                std::snprintf(line, sizeof line, "SCAN could not write %s", path.c_str());
            } else {
                log_line("wrote %s", path.c_str());
                std::snprintf(line, sizeof line, "SCAN writing image %s", path.c_str());
            }
            lines_.emplace_back(line);
            break;
        }
        default:
            break;
    }
    lines_.push_back("Task " + task.name + " ENDED");
    dirty_ = true;
    log_line("%s ENDED (phi %.3f, distance %.3f, mode %d)", task.name.c_str(), phi_, distance_, mode_);
}

void Scanner::write_message(bool new_task, Clock::time_point) {
    // The control software's readers compare whole-second modification
    // times: the first write of a task always gets a later second than the
    // write before it, and times never go back.
    const long now_seconds = static_cast<long>(std::time(nullptr));
    // Example: last_mtime_ 100 and a clock at 100 give 101 for a new task's first write and 100
    // for later writes in the same task.
    long mtime = std::max(now_seconds, last_mtime_);
    if (new_task) mtime = std::max(now_seconds, last_mtime_ + 1);

    const std::string path = options_.directory + "/mar.message";
    const std::string temporary = options_.directory + "/.mar.message.new";
    std::string content;
    for (const std::string& line : lines_) content += line + "\n";
    // Written to a temporary file and renamed over mar.message, so readers see either the old
    // content or the whole new content.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_line("cannot write %s: %s", temporary.c_str(), std::strerror(errno));
        return;
    }
    const ssize_t written = ::write(fd, content.data(), content.size());
    // Sets both the access time and the modification time to mtime.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // A short write counts as failure. dirty_ then stays set, so the next step retries the write.
    const bool ok = written == static_cast<ssize_t>(content.size()) && ::futimens(fd, times) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        log_line("cannot write %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return;
    }
    last_mtime_ = mtime;
    dirty_ = false;
    new_task_pending_ = false;
}

}  // namespace marsim
