// zelMar345_channel: the command-file channel to the image-plate scanner's
// control software: command files written into its command directory, and
// the waits that follow its message file until a task has started or ended,
// turning its progress lines into reports to KORS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zelMar345.h"
#include "zel_database.h"

// Both stay as they are until mar345_channel_set_directory runs, so every path built by
// command_path and every read of the message file depend on that call coming first.
char mCommandDirectory[kMar345DirectoryBytes] = "";
char mMessageFilename[kMar345PathBytes] = "";
// Starts at 0 (no abort pending); follow_motor reads it once per pass over the message file, after
// handling that pass's last line.
std::atomic<int> mCollectState{0};

namespace {

// One command at a time: from writing "mar.temp" to the acknowledgement.
lum_mutex_t mChannelLock;
std::once_flag mChannelLockOnce;

// The lock is created on first use by whichever thread sends first; call_once makes a single
// creation happen even when two threads arrive together, and failing to create it ends the
// process.
lum_mutex_t& channel_lock() {
    std::call_once(mChannelLockOnce, [] {
        if (lum_mutex_create(&mChannelLock) != 0) lum_error_exit("sendCommandToMar345 -- cannot create channel lock");
    });
    return mChannelLock;
}

// Atomic because the driver thread installs the function while the detector thread may already be
// reporting; while it is null, mar345_report logs the text and returns 1.
std::atomic<mar345_report_function_t> mReportFunction{nullptr};

// Extensions of the image files by scanner mode.
constexpr const char* kFileExtensions[kMar345ModeCount] = {"2300", "2000", "1600", "1200",
                                                           "3450", "3000", "2400", "1800"};

// The longest name, "/lastmarcommand.com", is 19 characters, so a 50-character directory gives 69
// characters plus the terminator, within the 80 bytes.
void command_path(char (&path)[kMar345PathBytes], const char* name) {
    lum_format_string(path, sizeof path, "%s/%s", mCommandDirectory, name);
}

// Writes the command text unchanged to `path` (created or truncated).
// Returns 0, 1 when the file cannot be opened, 2 when the write fails.
int write_command_file(const char* path, std::string_view command) {
    // O_TRUNC keeps a shorter command from leaving the tail of a longer earlier one; with
    // O_NOFOLLOW a symbolic link at the path makes open fail, which is returned as 1.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return 1;
    std::size_t written = 0;
    // Loops because write may store only part of the text; an interrupted write is retried, and a
    // write of zero bytes counts as failure so the loop cannot spin.
    while (written < command.size()) {
        const ssize_t n = ::write(fd, command.data() + written, command.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return 2;
        }
        written += static_cast<std::size_t>(n);
    }
    // An error from close is also reported as 2, so a caller counts the command as written only
    // when close succeeded.
    return ::close(fd) == 0 ? 0 : 2;
}

// The line without its line end.
void strip_line_end(char* line) {
    // Removes every trailing '\n' and '\r', so lines ending in CRLF or LF compare alike; fgets
    // hands a line longer than 99 characters over in pieces, each of which is then treated as a
    // line of its own.
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
}

// A plain substring test: "SCAN" also matches "SCAN ENDED", which is why the callers test the end
// text before the progress text.
bool contains(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

// How one wait of handle_message_file reads the message file.
struct wait_plan_t {
    const char* done_text;      // the awaited text
    const char* progress_text;  // progress lines (complete-waits of erase and scan), or null
    const char* report_word;    // "erasing_plate" or "scanning_plate" for progress reports, or null
    long line_sleep_ms;         // after a line that is neither awaited nor progress
    // absence_ms is the pause before retrying when the message file is missing; pass_ms is the
    // pause after each completed pass (0: none).
    long absence_ms;
    long pass_ms;
    // pass_format prints the last line read in a pass; absence_line is printed after each retry on
    // a missing file.
    const char* pass_format;
    const char* absence_line;
};

// Codes 5, 7 and 10 and anything unlisted get null; handle_message_file deals with 10 before
// asking.
const wait_plan_t* wait_plan(int wait) {
    static const wait_plan_t kEraseStart{"ERASE",   nullptr, nullptr, 200, 1000, 1000,
                                         "handle_message_file-- WAIT_ERASE_START -- %s\n",
                                         "handle_message_file-- WAIT_ERASE_START -- file doesn't exist\n"};
    static const wait_plan_t kEraseComplete{"ERASE ENDED", "ERASE", "erasing_plate", 200, 1000, 1000,
                                            "handle_message_file-- WAIT_ERASE_COMPLETE -- %s\n",
                                            "handle_message_file-- WAIT_ERASE_COMPLETE --file doesn't exist\n"};
    // The scan-start wait has no pause between passes, only 200 ms after each unrelated line, so
    // with an empty or unchanged file it rereads without pausing.
    static const wait_plan_t kScanStart{"SCAN",  nullptr, nullptr, 200, 500, 0,
                                        "handle_message_file-- WAIT_SCAN_START --%s\n",
                                        "handle_message_file-- WAIT_SCAN_START --file doesn't exist\n"};
    static const wait_plan_t kScanComplete{"SCAN ENDED", "SCAN", "scanning_plate", 200, 1000, 1000,
                                           "handle_message_file-- WAIT_SCAN_COMPLETE -- %s\n",
                                           "handle_message_file-- WAIT_SCAN_COMPLETE -- file doesn't exist\n"};
    // Move and expose starts pause only between passes (100 ms), not between lines.
    static const wait_plan_t kMoveStart{"MOVE STARTED", nullptr, nullptr, 0, 100, 100,
                                        "handle_message_file-- WAIT_MOTOR_MOVE_START -- %s\n",
                                        "handle_message_file-- WAIT_MOTOR_MOVE_START -- file doesn't exist\n"};
    static const wait_plan_t kExposeStart{"EXPOSE STARTED", nullptr, nullptr, 0, 100, 100,
                                          "handle_message_file-- WAIT_EXPOSE_START -- %s\n",
                                          "handle_message_file-- WAIT_EXPOSE_START -- file doesn't exist\n"};
    static const wait_plan_t kChangeStart{"CHANGE", nullptr, nullptr, 200, 1000, 1000,
                                          "handle_message_file-- WAIT_CHANGE_START -- %s\n",
                                          "handle_message_file-- WAIT_CHANGE_START -- file doesn't exist\n"};
    static const wait_plan_t kChangeComplete{"CHANGE ENDED", nullptr, nullptr, 200, 1000, 1000,
                                             "handle_message_file-- WAIT_CHANGE_COMPLETE -- %s\n",
                                             "handle_message_file-- WAIT_CHANGE_COMPLETE --file doesn't exist\n"};
    switch (wait) {
        case WAIT_ERASE_START: return &kEraseStart;
        case WAIT_ERASE_COMPLETE: return &kEraseComplete;
        case WAIT_SCAN_START: return &kScanStart;
        case WAIT_SCAN_COMPLETE: return &kScanComplete;
        case WAIT_MOTOR_MOVE_START: return &kMoveStart;
        case WAIT_EXPOSE_START: return &kExposeStart;
        case WAIT_CHANGE_START: return &kChangeStart;
        case WAIT_CHANGE_COMPLETE: return &kChangeComplete;
        default: return nullptr;
    }
}

void report_progress(const char* word, int percent) {
    char report[120];
    lum_format_string(report, sizeof report, "htos_operation_update detector_collect_image 0.0 %s %d", word,
                      percent);
    mar345_report(report);
}

// One pass over the message file: 1 when the awaited text was found, 0 when
// not, -1 when the file does not exist.  `highest` is the highest progress
// reported so far.
int message_file_pass(int wait, const wait_plan_t& plan, int& highest) {
    // The file is reopened and read from its first line on every pass, so old progress lines come
    // round again; `highest` keeps them from being reported twice.
    std::FILE* file = std::fopen(mMessageFilename, "r");
    if (file == nullptr) return -1;
    char line[kMar345LineBytes];
    char last[kMar345LineBytes] = "";
    bool found = false;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        strip_line_end(line);
        // Copied before the tests, so after a match `last` is the matching line; it stays empty
        // for a file without lines.
        lum_copy_string(last, line);
        // Tested first because each progress text is part of its end text ("ERASE" in "ERASE
        // ENDED"); the other order would treat the end line as progress.
        if (contains(line, plan.done_text)) {
            if (wait == WAIT_SCAN_COMPLETE) report_progress(plan.report_word, 100);
            found = true;
            break;
        }
        if (plan.progress_text != nullptr && contains(line, plan.progress_text)) {
            const std::optional<double> value = mar345_progress_value(line);
            if (value) {
                // Truncated toward zero: a fourth word of "37.9" gives 37, reported only when
                // above every earlier report in this wait.
                const int percent = static_cast<int>(*value);
                // Scan progress of 100 waits for the end line, which reports it.
                if (percent > highest && !(wait == WAIT_SCAN_COMPLETE && percent == 100)) {
                    report_progress(plan.report_word, percent);
                    highest = percent;
                }
            }
            // Progress lines skip the per-line pause below; only other lines cost line_sleep_ms
            // each.
            continue;
        }
        if (plan.line_sleep_ms > 0) lum_thread_sleep(plan.line_sleep_ms);
    }
    // Printed on every pass, found or not.
    std::printf(plan.pass_format, last);
    std::fflush(stdout);
    std::fclose(file);
    if (plan.pass_ms > 0) lum_thread_sleep(plan.pass_ms);
    return found ? 1 : 0;
}

// The common part of waitMotorMoveMar and waitExposureMar.
struct follow_plan_t {
    const char* end_text;
    const char* progress_text;
    const char* pass_format;
};

void set_position_locked(unsigned index, double position) {
    zel_database_get_device_mutex(index);
    zel_database_set_position(index, position);
    zel_database_release_device_mutex(index);
}

void send_motor_line(const char* format, const char* motor, double position) {
    char text[200];
    lum_format_string(text, sizeof text, format, motor, position);
    mar345_report(text);
    std::printf("%s", text);
    std::fflush(stdout);
}

// Positions between start and target are interpolated from the progress percentage: start 10,
// target 40 and a progress value of 50 give 10 + 30 × 0.5 = 25.
lum_result_t follow_motor(const char* motor, double target, const follow_plan_t& plan) {
    unsigned index = 0;
    if (zel_database_get_device_index(motor, &index) != 0) {
        lum_error("waitMotorMoveMar -- motor %s is not in the local device database", motor);
        return 1;
    }
    zel_database_get_device_mutex(index);
    const double start = zel_database_get_position(index);
    zel_database_release_device_mutex(index);
    const double span = target - start;
    // Keeps its last value when a progress line carries no number, so the reported position does
    // not go back to the start.
    double fraction = 0.0;
    char line[kMar345LineBytes];
    char last[kMar345LineBytes];
    for (;;) {
        // No time limit; while the file is missing, the loop retries every 100 ms.
        std::FILE* file = std::fopen(mMessageFilename, "r");
        if (file == nullptr) {
            lum_thread_sleep(100);
            std::printf("waitMotorMove--file doesn't exist\n");
            std::fflush(stdout);
            continue;
        }
        last[0] = '\0';
        // Every line is echoed, but only the file's last line decides what happens in this pass.
        while (std::fgets(line, sizeof line, file) != nullptr) {
            strip_line_end(line);
            std::printf("%s\n", line);
            lum_copy_string(last, line);
        }
        // The end text is tested before the progress text because "MOVE" is also in "MOVE ENDED";
        // on the end the exact target, not an interpolated value, is stored and reported.
        if (contains(last, plan.end_text)) {
            set_position_locked(index, target);
            send_motor_line("htos_motor_move_completed %s %f normal\n", motor, target);
            std::fclose(file);
            return 0;
        }
        if (contains(last, plan.progress_text)) {
            if (const std::optional<double> value = mar345_progress_value(last)) fraction = *value / 100.0;
            // The device mutex is held across both the database update and the report to KORS.
            zel_database_get_device_mutex(index);
            const double position = start + span * fraction;
            zel_database_set_position(index, position);
            send_motor_line("htos_update_motor_position %s %f normal\n", motor, position);
            zel_database_release_device_mutex(index);
        } else {
            // Without a progress line this pass waits 500 ms here and then the 1000 ms below,
            // about 1.5 s in all.
            lum_thread_sleep(500);
        }
        // Checked after the line handling, so an abort takes effect within one pass; the motor is
        // left at its last interpolated position and the function returns 0 as for a normal end,
        // leaving mCollectState for the detector thread to clear.
        if (mCollectState.load() == 1) {
            const double position = start + span * fraction;
            set_position_locked(index, position);
            send_motor_line("htos_motor_move_completed %s %f abort\n", motor, position);
            std::fclose(file);
            return 0;
        }
        std::printf(plan.pass_format, last);
        std::fflush(stdout);
        std::fclose(file);
        lum_thread_sleep(1000);
    }
}

}  // namespace

bool mar345_channel_set_directory(const char* directory) {
    // A null directory counts as an empty one; `whole` is false when the directory was cut to fit.
    const bool whole = lum_copy_string(mCommandDirectory, directory != nullptr ? directory : "");
    lum_format_string(mMessageFilename, sizeof mMessageFilename, "%s/mar.message", mCommandDirectory);
    return whole;
}

void mar345_set_report_function(mar345_report_function_t function) { mReportFunction.store(function); }

lum_result_t mar345_report(const char* text) {
    // Loaded on every call, so a function installed later by the driver thread is picked up at
    // once.
    const mar345_report_function_t function = mReportFunction.load();
    if (function == nullptr) {
        lum_error("mar345_report -- no link to KORS for: %s", text);
        return 1;
    }
    return function(text);
}

// Each of the three rounds skips blanks, then one word: "a b c 42.5 d" gives 42.5, "a b c" gives
// nullopt (nothing after the third word), and "a b c x5" gives nullopt because strtod reads
// nothing.
std::optional<double> mar345_progress_value(std::string_view line) {
    std::size_t position = 0;
    for (int word = 0; word < 3; ++word) {
        position = line.find_first_not_of(" \t", position);
        if (position == std::string_view::npos) return std::nullopt;
        position = line.find_first_of(" \t", position);
        if (position == std::string_view::npos) return std::nullopt;
    }
    position = line.find_first_not_of(" \t", position);
    if (position == std::string_view::npos) return std::nullopt;
    const std::size_t end = line.find_first_of(" \t", position);
    const std::string word(line.substr(position, end == std::string_view::npos ? line.npos : end - position));
    char* stop = nullptr;
    // strtod reads only a leading number, so a word "42%" still gives 42.
    const double value = std::strtod(word.c_str(), &stop);
    if (stop == word.c_str()) return std::nullopt;
    return value;
}

lum_result_t sendCommandToMar345(const char* command) {
    // Held for the whole call, through waits with no time limit, so a second command is not
    // written until the first has been acknowledged as started.
    lum_lock_guard guard(channel_lock());
    char temp_path[kMar345PathBytes];
    char command_file[kMar345PathBytes];
    char last_path[kMar345PathBytes];
    command_path(temp_path, "mar.temp");
    command_path(command_file, "mar.com");
    command_path(last_path, "lastmarcommand.com");
    const std::string_view text(command);

    // 1. The message file's time before the command.
    struct stat status{};
    // Stays 0 when the file is missing, so any later message file whose time differs from 0 counts
    // as rewritten.
    time_t old_time = 0;
    // Read before the command is written, so that a rewrite by the software in answer to it shows
    // up as a changed st_mtime; times are compared in whole seconds.
    if (::stat(mMessageFilename, &status) != 0) {
        std::printf("handle_message_file -- mar.message file could not be stat'd\n");
    } else {
        old_time = status.st_mtime;
        std::printf("handle_message_file-- mar.message already exists.\n");
    }

    // 2. The command file appears whole, by renaming.
    switch (write_command_file(temp_path, text)) {
        // Both failures end the process, so nothing after this switch runs with an unwritten
        // command.
        case 1: lum_error_sys_exit("mar345_detector: Open to MAR command file failed");
        case 2: lum_error_sys_exit("mar345_detector: Error writing command to mar command file.");
        default: break;
    }
    std::printf("mar345_detector: rename %s to %s\n", temp_path, command_file);
    // Renaming within the directory replaces "mar.com" in one step, so the software never sees a
    // partly written command.
    if (::rename(temp_path, command_file) != 0)
        lum_error_sys_exit("mar345_detector: Error writing command to mar command file.");
    std::printf("mar345_detector: Writing to MAR345 command file...\n");

    // 3. A copy for the record; its failures do not matter.
    switch (write_command_file(last_path, text)) {
        case 1: lum_error_sys("handleMar345Scan: Open to MAR command file failed"); break;
        case 2: lum_error_sys("handleMar345Scan: Error writing last command file."); break;
        default: break;
    }
    std::fflush(stdout);

    // 4. Wait for the software to rewrite the message file.
    for (;;) {
        if (::stat(mMessageFilename, &status) != 0) {
            std::printf("handle_message_file -- ERROR: mar.message could not be stat'd\n");
        } else if (status.st_mtime == old_time) {
            std::printf("sendCommandToMar345--message.mar file is old.\n");
        } else {
            std::printf("sendCommandToMar345--message.mar file is new.\n");
            std::fflush(stdout);
            break;
        }
        std::fflush(stdout);
        lum_thread_sleep(kMar345ModTimeRecheckMs);
    }

    // 5. Until its first line says the task has started.
    char line[kMar345LineBytes];
    for (;;) {
        std::FILE* file = std::fopen(mMessageFilename, "r");
        if (file == nullptr) {
            lum_thread_sleep(100);
            std::printf("handleMar345Scan--ERROR: mar.message existed, but doesn't anymore. Where is it?\n");
            std::fflush(stdout);
            continue;
        }
        // An empty file reads as an empty line, which has no "STARTED" and so leads to another
        // look.
        if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
        std::fclose(file);
        lum_thread_sleep(100);
        if (!contains(line, "STARTED")) continue;
        // Tested after "STARTED" because this text also contains it; the command is then written
        // straight into "mar.com", without the temporary file, and the first line is looked at
        // again after the 5 s pause.
        if (contains(line, "Task NULL STARTED")) {
            std::printf("handleMar345Scan: FAILED TO READ FILE. REISSUING COMMAND\n");
            std::fflush(stdout);
            switch (write_command_file(command_file, text)) {
                case 1: lum_error_sys_exit("handleMar345Scan: Open to MAR command file failed");
                case 2: lum_error_sys_exit("handleMar345Scan: Error writing command to mar command file.");
                default: break;
            }
            lum_thread_sleep(kMar345ReissuePauseMs);
            continue;
        }
        // The only return; every other way out ends the process.
        return 0;
    }
}

lum_result_t handle_message_file(int wait) {
    if (wait == ERASE_IF_EXIST) {
        // A missing file and a failed delete are both ignored; the result is 0 either way.
        if (::unlink(mMessageFilename) == 0) {
            std::printf("handle_message_file -- ERASE_IF_EXIST -- handle_message_file deleted old message file.\n");
            std::fflush(stdout);
        }
        return 0;
    }
    const wait_plan_t* plan = wait_plan(wait);
    if (plan == nullptr) {
        lum_error("handle_message_file -- unhandled command");
        return 1;
    }
    // A scan start reports 0 progress before waiting, and the complete-wait then reports from 1
    // upwards.
    if (wait == WAIT_SCAN_START) report_progress("scanning_plate", 0);
    // Starts at 0, so a progress line of 0 is never reported, and resets for each call.
    int highest = 0;
    for (;;) {
        const int result = message_file_pass(wait, *plan, highest);
        // A pass that finds the file without the awaited text goes straight into the next one; its
        // pauses happen inside message_file_pass.
        if (result == 1) return 0;
        if (result < 0) {
            lum_thread_sleep(plan->absence_ms);
            std::printf("%s", plan->absence_line);
            std::fflush(stdout);
        }
    }
}

lum_result_t waitMotorMoveMar(const char* motor, double target) {
    static const follow_plan_t kPlan{"MOVE ENDED", "MOVE", "waitMotorMoveMar-- WAIT_MOVE_COMPLETE -- %s\n"};
    return follow_motor(motor, target, kPlan);
}

lum_result_t waitExposureMar(const char* motor, double end_position) {
    static const follow_plan_t kPlan{"EXPOSE ENDED", "EXPOSE",
                                     "waitExposureMar-- WAIT_EXPOSURE_COMPLETE -- %s\n"};
    return follow_motor(motor, end_position, kPlan);
}

const char* mar345_file_extension(int mode) {
    // Out of range, including negative modes and mode 8, gives "".
    if (mode < 0 || mode >= kMar345ModeCount) return "";
    return kFileExtensions[mode];
}

std::string mar345_format_erase_command() { return "COMMAND ERASE\n"; }

namespace {
// Unlike the erase, change and expose texts, the phi and distance texts built here end without a
// line end.
std::string format_command(const char* format, double value) {
    char text[400];
    lum_format_string(text, sizeof text, format, value);
    return text;
}
}  // namespace

std::string mar345_format_change_command(int mode) {
    char text[60];
    // Mode 2 gives "COMMAND CHANGE\nMODE 2\n".
    lum_format_string(text, sizeof text, "COMMAND CHANGE\nMODE %d\n", mode);
    return text;
}

std::string mar345_format_expose_command(double range, double seconds) {
    char text[800];
    // %lf prints six decimals: range 1.5 and 30 seconds give "COMMAND EXPOSE 1.500000 30.000000
    // 1\n".
    lum_format_string(text, sizeof text, "COMMAND EXPOSE %lf %lf 1\n", range, seconds);
    return text;
}

// Phi 12.5 gives "COMMAND PHI MOVE 12.500000".
std::string mar345_format_phi_move_command(double phi) { return format_command("COMMAND PHI MOVE %lf", phi); }
std::string mar345_format_distance_move_command(double distance) {
    return format_command("COMMAND DISTANCE MOVE %lf", distance);
}
std::string mar345_format_phi_define_command(double phi) { return format_command("COMMAND PHI DEFINE %lf", phi); }
// The define commands set the motor's position to the value without moving it; the driver thread
// sends them for motor configure and set.
std::string mar345_format_distance_define_command(double distance) {
    return format_command("COMMAND DISTANCE DEFINE %lf", distance);
}
