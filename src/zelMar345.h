// zelMar345: the image-plate scanner.  The scanner is run by its own control
// software; the server reaches it only through files in that software's
// command directory: one command at a time is written to "mar.com", and the
// message file "mar.message" that the software keeps rewriting is followed
// until the task has started and ended (zelMar345_channel.cpp).  On top of
// that channel sit the driver thread MAR345, which serves the mailbox, and
// the detector thread mar345_detector, which runs collections, scans and
// moves of the base's phi and distance axes (zelMar345.cpp).
//
// Threads and shared values:
//   driver thread   serves the mailbox; sends the define commands of motor
//                   configure/set; sets mCollectState to 1 on an abort.
//   detector thread runs every queued command; sets mCollectState back to 0.
//   mCollectState   atomic: written by both threads, read by the waits.
//   the channel     one command at a time, serialised by the channel lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lum.h"

// ---------------------------------------------------------------- limits

inline constexpr std::size_t kMar345DirectoryBytes = 51;   // command directory: at most 50 characters
inline constexpr std::size_t kMar345PathBytes = 80;        // directory + "/lastmarcommand.com"
inline constexpr std::size_t kMar345LineBytes = 100;       // message lines: at most 99 characters
inline constexpr long kMar345ModTimeRecheckMs = 100;       // pause between looks at the message file's time
inline constexpr long kMar345ReissuePauseMs = 5000;        // after re-issuing a command the software missed

// ------------------------------------------------------- channel state

// The waits of handle_message_file.  5 and 7 are not used: the end of a move
// or an exposure is followed by waitMotorMoveMar and waitExposureMar.
enum message_file_commands_t : int {
    WAIT_ERASE_START = 0,
    WAIT_ERASE_COMPLETE = 1,
    WAIT_SCAN_START = 2,
    WAIT_SCAN_COMPLETE = 3,
    WAIT_MOTOR_MOVE_START = 4,
    WAIT_EXPOSE_START = 6,
    WAIT_CHANGE_START = 8,
    WAIT_CHANGE_COMPLETE = 9,
    ERASE_IF_EXIST = 10,
};

// The scanner software's command directory and "<directory>/mar.message".
// Set once by the driver's initialisation (mar345_channel_set_directory),
// read without locks afterwards.
extern char mCommandDirectory[kMar345DirectoryBytes];
extern char mMessageFilename[kMar345PathBytes];

// 1 while an abort of the current collection is pending, else 0.  Written
// by the driver thread (to 1) and the detector thread (to 0); the move and
// exposure waits end early when they see 1.
extern std::atomic<int> mCollectState;

// Sets mCommandDirectory (cut to 50 characters) and mMessageFilename.
// Returns true when the directory fitted uncut.
bool mar345_channel_set_directory(const char* directory);

// Where the channel's reports to KORS go.  The driver thread installs the
// KORS link's sender (zel_send_to_kor_server) at start; tests put their own
// recorder in.
typedef lum_result_t (*mar345_report_function_t)(const char* text);
void mar345_set_report_function(mar345_report_function_t function);
// Sends one report through the current report function.
lum_result_t mar345_report(const char* text);

// ------------------------------------------------------------- channel

// Hands one command text to the scanner software ("mar.temp" renamed to
// "mar.com", a copy in "lastmarcommand.com") and returns 0 once the
// software's message file says it has started it.  A command the software
// failed to read ("Task NULL STARTED") is written again.  Failing to write
// the command file ends the process.  Serialised with every other command.
lum_result_t sendCommandToMar345(const char* command);

// Performs one wait on the message file (see message_file_commands_t); 0
// when the awaited text was found (ERASE_IF_EXIST: always 0); any other
// value: "handle_message_file -- unhandled command" and 1.  No time limit.
lum_result_t handle_message_file(int wait);

// Follow a move or an exposure of a base motor to its end, keeping the
// motor's position in the local device database and KORS informed; an abort
// (mCollectState 1) ends them with an "abort" completion.  0, or 1 when the
// motor is not in the local device database.
lum_result_t waitMotorMoveMar(const char* motor, double target);
lum_result_t waitExposureMar(const char* motor, double end_position);

// The fourth blank-separated word of a progress line as a number, or
// nullopt when there is no fourth word or it does not start with a number.
[[nodiscard]] std::optional<double> mar345_progress_value(std::string_view line);

// ------------------------------------------------------- command texts

// Scanner modes 0 to 7 and their image file extensions ("2300" ... "1800").
inline constexpr int kMar345ModeCount = 8;
// The extension of a mode, or "" for a mode without one.
[[nodiscard]] const char* mar345_file_extension(int mode);

[[nodiscard]] std::string mar345_format_erase_command();
[[nodiscard]] std::string mar345_format_change_command(int mode);
[[nodiscard]] std::string mar345_format_expose_command(double range, double seconds);
[[nodiscard]] std::string mar345_format_phi_move_command(double phi);
[[nodiscard]] std::string mar345_format_distance_move_command(double distance);
[[nodiscard]] std::string mar345_format_phi_define_command(double phi);
[[nodiscard]] std::string mar345_format_distance_define_command(double distance);

struct frameData_t;
class lum_database_result;
// The scan command of a collection (offsets already added to detectorX/Y).
[[nodiscard]] std::string mar345_format_scan_command(const frameData_t& frame);

// ------------------------------------------------------------- driver

// The configuration of the image plate (table MAR345 of the configuration
// database).
struct mar345_config_t {
    std::string commandDirectory;  // cut to 50 characters when used
    double detectorOffsetX = 0.0;  // added to detectorX of every collection
    double detectorOffsetY = 0.0;  // added to detectorY of every collection
    bool hasBase = false;          // "Y": the base with phi, shutter and distance drive is connected
};

// Reads the row of `controller_id` from the configuration database; 0 or 1
// after an error line.  A row without hasBase ends the process.
lum_result_t mar345_read_configuration(int controller_id, mar345_config_t* config);
// The configuration from the current row of that query (commandDirectory,
// detector_offset_x, detector_offset_y, hasBase); the same results and lines.
lum_result_t mar345_configuration_from_row(lum_database_result& result, mar345_config_t* config);

struct zel_thread_init_t;
// The driver thread after its configuration is known: deletes an old
// message file, adds the devices, starts the detector thread, posts the
// start semaphore and serves the mailbox for ever.  A failed initialisation
// (or a null configuration) posts the semaphore and ends the process.
// MAR345 calls it; tests call it with a configuration of their own.
[[noreturn]] void mar345_driver_run(const mar345_config_t* config, const zel_thread_init_t* init);

// Entry of the driver thread (argument: zel_thread_init_t*), registered for
// the controller kind "MAR345".
void MAR345(void* argument);
// Entry of the detector thread.
void mar345_detector(void* argument);
