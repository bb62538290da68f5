// zelMar345: the image-plate driver.  The driver thread (MAR345) serves the
// mailbox: operations and motor messages of the base's phi and distance axes
// go as texts into the command queue; the detector thread (mar345_detector)
// runs them one after another through the command-file channel: collections
// (mode change, erase, exposure or an oscillation request to KORS), scans and
// the hand-over of the image file to the user, and moves of the base.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "auth.h"
#include "lum_database.h"
#include "safeFile.h"
#include "zelMar345.h"
#include "zel_adsc.h"
#include "zel_config.h"
#include "zel_database.h"
#include "zel_main.h"
#include "zel_motor_messages.h"
#include "zel_network.h"

ZEL_REGISTER_DRIVER("MAR345", MAR345);

namespace {

// ---------------------------------------------------------------- limits

constexpr int kQueueMessages = 10;
// Each queue slot is a fixed 1000-byte text, terminator included; longer commands cannot fit, and
// the detector thread forces the last byte to zero after every read.
constexpr std::size_t kQueueMessageBytes = 1000;
// Seconds (two hours) after which a collection erases the plate first, even without a mode change.
constexpr long kDefaultErasePeriodSeconds = 7200;
// The first collection in any mode other than 3 therefore sends a mode change, and a mode change
// always forces an erase.
constexpr int kStartMode = 3;                  // the scanner's mode assumed at start
// After 120 one-second waits for the scanned image file, about two minutes, the scan goes on to
// the hand-over whether or not the file appeared.
constexpr int kImageWaitTries = 120;           // one second each
constexpr std::size_t kMar345HandleLimit = 40;
constexpr std::size_t kReportBytes = 1200;

// ------------------------------------------------------------ driver state
// Written by MAR345_initialize before the detector thread starts, then read
// only, except where noted.

bool mHasBase = false;
double mDetectorOffsetX = 0.0;
double mDetectorOffsetY = 0.0;
lum_thread_t mDetectorThread;
lum_message_queue_t mCommandQueue;      // driver thread -> detector thread; thread-safe

// Owned by the detector thread.
long mErasePeriod = kDefaultErasePeriodSeconds;
// Zero makes the first collection erase: now minus 0 is far beyond the 7200-second period. Later
// code sets it back to 0 to force the next erase, or to now after an erase or a scan.
std::time_t mLastEraseTime = 0;
int mCurrentMode = kStartMode;
// run_collection parses into this and a later detector_transfer_image scans from it, so a transfer
// uses whatever the most recent accepted collection left here.
frameData_t mLastCollect;  // the last collect parameters, kept for a later transfer

// ---------------------------------------------------------------- helpers

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1200-byte buffer, truncating longer texts, and hands the text to mar345_report;
// its result is ignored.
void report(const char* format, ...) {
    char text[kReportBytes];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    mar345_report(text);  // a failed send does not stop the detector thread
}

void log_line(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// The slot is zero-filled before the copy so the fixed-size message never carries stale bytes. A
// failed write ends the process with the given text rather than dropping the command.
void queue_command(std::string_view command, const char* failure) {
    char slot[kQueueMessageBytes] = {};
    lum_copy_string(slot, command);
    if (lum_message_queue_write(&mCommandQueue, slot) != 0) lum_error_exit("%s", failure);
}

// Bytes below 0x20 and DEL count as control characters. The cast to unsigned char keeps bytes of
// 0x80 and above from reading as negative, so they pass.
bool has_control_character(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// The words that go into the scanner's command file or name the image file
// must keep to one line and to the checked directory.  nullptr when they do,
// else the reason word for the refusal.
const char* check_collect_words(std::string_view operation_text) {
    // Word 1 is the operation handle, 3 the image file's name, 4 the directory and 5 the user
    // name; words that are absent are not checked here.
    const std::vector<std::string_view> words = adsc_words(operation_text);
    // A handle of 41 or more characters is refused; exactly 40 passes.
    if (words.size() > 1 && words[1].size() > kMar345HandleLimit) return "invalid_handle";
    if (words.size() > 3) {
        const std::string_view file = words[3];
        // A slash, "." or ".." would let the name step out of the checked directory. Sizes equal
        // to the buffer are refused too, leaving room for the terminating byte.
        if (file == "." || file == ".." || file.find('/') != std::string_view::npos ||
            file.size() >= kAdscFilenameBytes || has_control_character(file))
            return "invalid_filename";
    }
    if (words.size() > 4 && (words[4].size() >= kAdscDirectoryBytes || has_control_character(words[4])))
        return "invalid_argument";
    if (words.size() > 5 && words[5].size() >= kAdscUserNameBytes) return "invalid_argument";
    return nullptr;
}

// ------------------------------------------------------------ initialisation

lum_result_t add_devices(lum_thread_t* thread) {
    // Shared by every add call; each success overwrites both, so the printed number belongs to the
    // device just added.
    unsigned index = 0;
    kor_device_type_t type = 0;
    // The phi and distance motors exist only when a base is connected. A motor that cannot be
    // added is logged and skipped, while a failed operation below aborts initialisation.
    if (mHasBase) {
        for (const char* motor : {"detector_z", "gonio_phi"}) {
            if (zel_database_add_device(motor, "motor", thread, &index, &type) != 0) {
                lum_error("initialize_detector --could not add device %s, type %s", motor, "motor");
                continue;
            }
            std::printf("Device %s, type %d, was added as device number %d\n", motor, type, index);
        }
    }
    static const struct {
        const char* name;
        const char* line;
    } kOperations[] = {
        {"detector_collect_image", "Operation detector_collect_image, was added as device number %d\n"},
        {"detector_transfer_image", "Operation detector_transfer_image was added as device number %d\n"},
        {"detector_oscillation_ready", "Operation detector_oscillation_ready was added as device number %d\n"},
        {"detector_stop", "Operation detector_stop  was added as device number %d\n"},
        {"detector_reset_run", "Operation detector_reset_run was added as device number %d\n"},
    };
    for (const auto& operation : kOperations) {
        if (zel_database_add_device(operation.name, "operation", thread, &index, &type) != 0) {
            lum_error("initialize_detector --could not add device initialize, type operation");
            return 1;
        }
        std::printf(operation.line, index);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

// Only a missing commandDirectory fails. Missing offsets default to 0.0, and a text strtod cannot
// read also gives 0.0. A missing hasBase ends the process, and any value other than exactly "Y"
// means no base.
lum_result_t mar345_configuration_from_row(lum_database_result& result, mar345_config_t* config) {
    const char* directory = result["commandDirectory"];
    if (directory == nullptr) {
        lum_error("MAR345 -- command directory not in configuration database.");
        return 1;
    }
    config->commandDirectory = directory;
    const char* offset_x = result["detector_offset_x"];
    const char* offset_y = result["detector_offset_y"];
    const char* has_base = result["hasBase"];
    if (offset_x == nullptr) {
        std::printf("MAR345 -- detector's X offset not defined in database...using 0.0\n");
        config->detectorOffsetX = 0.0;
    } else {
        config->detectorOffsetX = std::strtod(offset_x, nullptr);
    }
    if (offset_y == nullptr) {
        std::printf("MAR345 -- detector's Y offset not defined in database...using 0.0\n");
        config->detectorOffsetY = 0.0;
    } else {
        config->detectorOffsetY = std::strtod(offset_y, nullptr);
    }
    if (has_base == nullptr) lum_error_exit("MAR345_initialize: need to know if the base is connected");
    config->hasBase = std::strcmp(has_base, "Y") == 0;
    return 0;
}

// Exactly one configuration row must match the controller; none, several or an unreadable row fail
// with 1 and leave config untouched.
lum_result_t mar345_read_configuration(int controller_id, mar345_config_t* config) {
    lum_db db;
    if (zel_configuration_db_connect(db) != 0) {
        lum_error("mar345 -- error connecting to configuration database.\n");
        return 1;
    }
    char query[200];
    lum_format_string(query, sizeof query,
                      "SELECT commandDirectory, detector_offset_x, detector_offset_y, hasBase FROM MAR345 WHERE "
                      "MAR345.controllerID = %d",
                      controller_id);
    lum_database_result result;
    if (db.query(query, result) != 0) {
        lum_error("MAR345 -- Could not query configuration database.");
        return 1;
    }
    const unsigned long rows = result.num_rows();
    if (rows == 0) {
        lum_error("MAR345 -- Could not find configuration data in database");
        return 1;
    }
    if (rows > 1) {
        lum_error("MAR345 -- Found multiple configurations for MAR345 in database");
        return 1;
    }
    if (result.get_next_row() != 0) {
        lum_error("MAR345 -- could not get row of data");
        return 1;
    }
    return mar345_configuration_from_row(result, config);
}

namespace {

// Everything of the initialisation after the configuration is known.
lum_result_t MAR345_initialize(const mar345_config_t& config, lum_thread_t* thread) {
    // Sets the directory of the command-file channel before any command can be sent through it.
    mar345_channel_set_directory(config.commandDirectory.c_str());
    mDetectorOffsetX = config.detectorOffsetX;
    mDetectorOffsetY = config.detectorOffsetY;
    mHasBase = config.hasBase;
    std::printf(mHasBase ? "MAR345 connected to base\n" : "MAR345 without base\n");
    std::fflush(stdout);

    // Called before the devices and the queue exist, so the channel starts from a known state.
    handle_message_file(ERASE_IF_EXIST);
    if (add_devices(thread) != 0) return 1;
    // The queue is created only after the devices are added; a failure in either step returns 1
    // before the detector thread, which reads this queue, is started.
    if (lum_message_queue_create(&mCommandQueue, kQueueMessages, kQueueMessageBytes) != 0) {
        lum_error("detector_initialize -- error creating command message queue");
        return 1;
    }
    return 0;
}

// -------------------------------------------------------- detector thread

// Defines the stored position of a base motor in the scanner.
void define_position(const char* motor, double position) {
    // Any motor name other than gonio_phi is sent as a distance definition.
    const std::string command = std::strcmp(motor, "gonio_phi") == 0 ? mar345_format_phi_define_command(position)
                                                                     : mar345_format_distance_define_command(position);
    sendCommandToMar345(command.c_str());
}

// Words are "stoh_motor_move <motor> <destination>", as queued by handle_motor_message. A
// destination strtod cannot read becomes 0.
void run_motor_move(const std::vector<std::string_view>& words) {
    if (words.size() < 3) {
        lum_error("mar345_detector: incomplete motor move");
        return;
    }
    const std::string motor(words[1]);
    double destination = std::strtod(std::string(words[2]).c_str(), nullptr);
    std::string command;
    if (motor == "gonio_phi") {
        while (destination < 0.0) destination += 360.0;
        command = mar345_format_phi_move_command(destination);
    } else if (motor == "detector_z") {
        command = mar345_format_distance_move_command(destination);
    } else {
        std::printf("mar345_detector: motor %s not supported by MAR345:\n", motor.c_str());
        return;
    }
    sendCommandToMar345(command.c_str());
    // Waits for the scanner to report that the move started, then for the motor to reach the
    // destination.
    handle_message_file(WAIT_MOTOR_MOVE_START);
    waitMotorMoveMar(motor.c_str(), destination);
}

}  // namespace

// The PHI line gives start, end and 1, the end being start plus range: start 10, range 1 gives
// "PHI 10.000000 11.000000 1". The whole text is cut at 1200 bytes.
std::string mar345_format_scan_command(const frameData_t& frame) {
    char text[kReportBytes];
    lum_format_string(text, sizeof text,
                      "COMMAND SCAN\nMODE %d\nFORMAT MAR345\nDIRECTORY %s\nROOT %s\nTIME %f\nPHI %f %f 1\n"
                      "DISTANCE %f\nWAVELENGTH %f\nREMARK DETECTOR HORZ %f VERT %f\n",
                      frame.detectorMode, frame.directory, frame.filename, frame.exposureTime,
                      frame.oscillationStart, frame.oscillationStart + frame.oscillationRange, frame.distance,
                      frame.wavelength, frame.detectorX, frame.detectorY);
    return text;
}

namespace {

// Scans the plate of the last collection and gives the image to the user.
lum_result_t handleMar345Scan(frameData_t& frame) {
    // A negative start is raised by 360 once, and the change is written back into the caller's
    // frame: -10 becomes 350.
    if (frame.oscillationStart < 0.0) frame.oscillationStart += 360.0;
    sendCommandToMar345(mar345_format_scan_command(frame).c_str());
    // Both waits follow the scan command, so the scanner's messages for this scan are read in
    // order: first start, then completion.
    report("htos_operation_update detector_collect_image %s scanning_plate 0", frame.operationHandle);
    handle_message_file(WAIT_SCAN_START);
    handle_message_file(WAIT_SCAN_COMPLETE);
    std::printf("mar345_detector: create image complete message.\n");

    char image_path[kReportBytes];
    // The image path is "<directory>/<filename>.mar<extension>", the extension chosen by the
    // frame's detector mode; run_collection already refused modes without one.
    lum_format_string(image_path, sizeof image_path, "%s/%s.mar%s", frame.directory, frame.filename,
                      mar345_file_extension(frame.detectorMode));
    for (int attempt = 0; attempt < kImageWaitTries; ++attempt) {
        if (std::FILE* file = std::fopen(image_path, "r")) {
            std::printf("mar345_detector-- %s ready\n", image_path);
            std::fclose(file);
            break;
        }
        lum_thread_sleep(1000);
        std::printf("mar345_detector --%s doesn't exist\n", image_path);
        std::fflush(stdout);
    }

    auth_user_t user;
    // The plate has already been scanned when an unknown user is reported; the image file then
    // stays where the scanner wrote it.
    if (auth_get_key(frame.userName, &user) != 0) {
        report("htos_operation_completed detector_collect_image %s unknown_user %s", frame.operationHandle,
               frame.userName);
        return 1;
    }
    std::printf("mar325_detector: change permissions to %s\n", frame.userName);
    std::fflush(stdout);
    // Never through a link planted in the user's directory.
    safeFileGiveToUser(frame.userName, image_path);
    report("htos_note image_ready %s", image_path);
    // A scan counts as an erase, so the next collection erases only once the period has passed
    // since this time.
    mLastEraseTime = std::time(nullptr);
    return 0;
}

void run_collection(std::string_view command) {
    // mCollectState is 1 from the moment a stop arrives at the driver thread until the detector
    // thread reads the queued detector_stop. Every command read from the queue in between is
    // dropped here and at the later checks.
    if (mCollectState.load() == 1) {
        std::printf("mar345_detector -- discarding queued start command, waiting for abort command\n");
        return;
    }
    frameData_t& frame = mLastCollect;
    // Checked on the raw text before parsing, so oversized or unsafe words never reach the frame;
    // the refusal is reported under the handle taken straight from the command.
    if (const char* refusal = check_collect_words(command)) {
        const std::string handle(adsc_operation_handle(command));
        report("htos_operation_completed detector_collect_image %s %s", handle.c_str(), refusal);
        lum_error("mar345_detector: refused collection: %s", refusal);
        return;
    }
    int new_dark = 0;  // not used by the image plate
    adsc_parse_collect_image(command, &frame, &new_dark);
    // Only the text carries the position; the configured offsets are added on top of it, before it
    // reaches the scan command.
    frame.detectorX += mDetectorOffsetX;
    frame.detectorY += mDetectorOffsetY;

    // Mode 8 passes a range check of 0 to 8 but has no file extension: it is
    // refused like any other mode the scanner does not have.
    if (frame.detectorMode < 0 || frame.detectorMode >= kMar345ModeCount) {
        report("htos_operation_completed detector_collect_image %s unknown_detector_mode %d", frame.operationHandle,
               frame.detectorMode);
        lum_error("mar345_detector: unknown detector mode");
        return;
    }
    // Done before any scanner command, so a collection into a directory the user cannot write
    // leaves the scanner untouched.
    if (createWritableDirectory(frame.userName, frame.directory) != 0) {
        lum_error("mar345_detector: not authorized to write to that directory.");
        report("htos_operation_completed detector_collect_image %s insufficient_file_privilege %s %s",
               frame.operationHandle, frame.userName, frame.directory);
        return;
    }
    char file_name[kSafeFilePathBytes];
    char backup_path[kSafeFilePathBytes] = "";
    lum_format_string(file_name, sizeof file_name, "%s.mar%s", frame.filename,
                      mar345_file_extension(frame.detectorMode));
    // A failed backup is reported but does not stop the collection. When an earlier file was moved
    // away, its new path is reported.
    if (prepareSafeFileWrite(frame.userName, frame.directory, file_name, backup_path) != 0) {
        report("htos_note failedToBackupExistingFile %s %s", frame.filename, backup_path);
        lum_error("mar345_detector: could not backup file");
    } else if (backup_path[0] != '\0') {
        report("htos_note movedExistingFile %s %s", frame.filename, backup_path);
    }

    // A mode change waits for the change to start and complete, then always erases. mCurrentMode
    // is updated only inside the erase branch, which every mode change enters.
    const bool mode_changes = frame.detectorMode != mCurrentMode;
    if (mode_changes) {
        sendCommandToMar345(mar345_format_change_command(frame.detectorMode).c_str());
        report("htos_note changing_detector_mode");
        handle_message_file(WAIT_CHANGE_START);
        handle_message_file(WAIT_CHANGE_COMPLETE);
    }
    const std::time_t now = std::time(nullptr);
    // Example: with the 7200-second period, a collection 7201 s after the last erase or scan
    // erases; one after 7000 s does not, unless the mode changes.
    if (now - mLastEraseTime > mErasePeriod || mode_changes) {
        sendCommandToMar345(mar345_format_erase_command().c_str());
        handle_message_file(WAIT_ERASE_START);
        report("htos_operation_update detector_collect_image %s erasing_plate 0", frame.operationHandle);
        handle_message_file(WAIT_ERASE_COMPLETE);
        std::printf("mar345_detector: *** finished erasing ***\n");
        mLastEraseTime = std::time(nullptr);
        mCurrentMode = frame.detectorMode;
    }
    // Checked again because the mode change and erase can take long enough for a stop to arrive
    // meanwhile.
    if (mCollectState.load() == 1) {
        std::printf("mar345_detector -- discarding queued START command, waiting for abort command\n");
        return;
    }
    // Without a base the scanner does not expose; the collection ends after this update, and the
    // scan is run later by a detector_transfer_image command working on mLastCollect.
    if (!mHasBase) {
        report("htos_operation_update detector_collect_image %s start_oscillation shutter %lf %s",
               frame.operationHandle, frame.exposureTime, frame.filename);
        // Forces the next collection to erase unless a scan first sets the time to now.
        mLastEraseTime = 0;
        return;
    }
    mLastEraseTime = 0;
    if (mCollectState.load() == 1) {
        std::printf("mar345_detector -- discarding queued collect command, waiting for abort command\n");
        return;
    }
    sendCommandToMar345(mar345_format_expose_command(frame.oscillationRange, frame.exposureTime).c_str());
    handle_message_file(WAIT_EXPOSE_START);
    report("htos_note exposing %s\n", frame.filename);
    report("htos_report_shutter_state shutter open\n");

    double phi = 0.0;
    unsigned phi_index = 0;
    // If gonio_phi is not a registered device the wait target is 0 plus the range; otherwise the
    // current phi is read under the device mutex.
    if (zel_database_get_device_index("gonio_phi", &phi_index) == 0) {
        zel_database_get_device_mutex(phi_index);
        phi = zel_database_get_position(phi_index);
        zel_database_release_device_mutex(phi_index);
    }
    // Waits until phi reaches the current position plus the oscillation range: phi 90 with range 1
    // waits for 91.
    waitExposureMar("gonio_phi", phi + frame.oscillationRange);
    report("htos_report_shutter_state shutter closed\n");
    // A stop during the exposure skips the scan, and the zero time makes the next collection erase
    // the exposed plate.
    if (mCollectState.load() == 1) {
        mLastEraseTime = 0;
        return;
    }
    report("htos_image_collected");
    if (handleMar345Scan(frame) != 0) lum_error("mar345_detector: error occurred while scanning plate.");
}

// Completes both the stop named by word 1 and the earlier collection, whose handle is in
// mLastCollect, before scanning; the scan result is only logged.
void run_transfer(const std::vector<std::string_view>& words) {
    if (mCollectState.load() == 1) {
        std::printf("mar345_detector -- discarding queued SCAN command, waiting for abort command\n");
        return;
    }
    const std::string handle = words.size() > 1 ? std::string(words[1]) : std::string();
    report("htos_operation_completed detector_stop %s normal", handle.c_str());
    report("htos_operation_completed detector_collect_image %s normal", mLastCollect.operationHandle);
    if (handleMar345Scan(mLastCollect) != 0) lum_error("mar345_detector: error occurred while scanning plate.");
}

}  // namespace

// Runs commands strictly one after another, so a collection blocks every later move, transfer and
// stop until it returns. A failed read ends the process.
void mar345_detector(void*) {
    char command[kQueueMessageBytes];
    for (;;) {
        log_line("mar345_detector: Reading next command from queue...");
        if (lum_message_queue_read(&mCommandQueue, command) != 0)
            lum_error_exit("detector_thread_routine -- error reading from command message queue");
        // Guarantees a terminated text even if the queued message filled the whole slot.
        command[kQueueMessageBytes - 1] = '\0';
        std::printf("mar345_detector: Got command:%s\n", command);
        std::fflush(stdout);
        const std::vector<std::string_view> words = adsc_words(command);
        const std::string_view first = words.empty() ? std::string_view() : words[0];
        if (first == "stoh_motor_move") {
            run_motor_move(words);
        } else if (first == "detector_collect_image") {
            run_collection(command);
        } else if (first == "detector_transfer_image") {
            run_transfer(words);
        } else if (first == "detector_stop") {
            log_line("mar345_detector -- got abort command");
            // Re-opens the queue to commands once the stop queued by the driver thread has been
            // reached; commands already dropped are not replayed.
            mCollectState = 0;
        } else {
            lum_error("mar345_detector:unknown command found in queue: %s", command);
        }
        std::fflush(stdout);
    }
}

// ------------------------------------------------------------ driver thread

namespace {

lum_result_t handle_operation_start(const zel_operation_message_t& record) {
    // The record's text may fill its buffer without a terminator, so its length is bounded by the
    // buffer size.
    const std::string_view text(record.text, strnlen(record.text, sizeof record.text));
    const std::vector<std::string_view> words = adsc_words(text);
    const std::string_view operation = words.size() > 1 ? words[1] : std::string_view();
    // Keeps the text from the operation word onward, so the queued command starts with the name
    // mar345_detector dispatches on; without an operation word it is empty.
    const std::string_view command = operation.empty() ? std::string_view() : text.substr(operation.data() - text.data());
    if (operation == "detector_collect_image" || operation == "detector_transfer_image") {
        queue_command(command, "Mar345_messages: error writing to command queue");
    } else if (operation == "detector_stop") {
        std::printf("Mar345_messages: aborting data collection.\n");
        // Set before queuing, so the detector thread starts dropping commands at its next check,
        // even within a running collection, rather than only when it reaches the queued stop.
        mCollectState = 1;
        queue_command(command, "Mar345_messages: error writing to command queue");
    } else if (operation == "detector_oscillation_ready") {
        std::printf("Mar345_messages: MAR345 does not request repositioning of axis.\n");
        std::printf("Mar345_messages: unexpected operation.\n");
    } else if (operation == "detector_reset_run") {
        std::printf("Mar345_messages: reset_run does not affect this detector type\n");
    } else {
        std::printf("handleMessagesQ4: unhandled operation %s\n", std::string(operation).c_str());
    }
    std::fflush(stdout);
    return 0;
}

// Motor messages of the base; posts the semaphore exactly once.
lum_result_t handle_motor_message(zel_message_id_t identifier, lum_semaphore_t* semaphore, void* record) {
    const unsigned index = static_cast<const zel_generic_message_t*>(record)->deviceIndex;
    switch (identifier) {
        case ZEL_MSG_MOTOR_REGISTER: {
            char text[kReportBytes];
            zel_database_get_device_mutex(index);
            // A device whose configuration is valid sends its full stored configuration; one not
            // yet configured asks for it with htos_send_configuration.
            zel_database_device_set_registered(index, 1);
            lum_semaphore_post(semaphore);
            const char* name = zel_database_get_name(index);
            if (zel_database_device_is_valid(index)) {
                lum_format_string(text, sizeof text,
                                  "htos_configure_device %s %lf %lf %lf %lf %d %d %d %d %d %d %d %d", name,
                                  zel_database_get_position(index), zel_database_get_upper_limit(index),
                                  zel_database_get_lower_limit(index), zel_database_get_scale_factor(index),
                                  zel_database_get_speed(index), zel_database_get_acceleration(index),
                                  zel_database_get_backlash(index), zel_database_get_lower_limit_flag(index),
                                  zel_database_get_upper_limit_flag(index), zel_database_get_lock_flag(index),
                                  zel_database_get_backlash_flag(index), zel_database_get_reverse_flag(index));
            } else {
                lum_format_string(text, sizeof text, "htos_send_configuration %s", name);
            }
            zel_database_release_device_mutex(index);
            return mar345_report(text);
        }
        case ZEL_MSG_MOTOR_CONFIGURE: {
            const auto& m = *static_cast<const zel_motor_configure_message_t*>(record);
            zel_database_get_device_mutex(index);
            zel_database_set_reverse_flag(index, m.reverseFlag);
            zel_database_set_position(index, m.position);
            zel_database_set_upper_limit(index, m.upperLimit);
            zel_database_set_lower_limit(index, m.lowerLimit);
            zel_database_set_scale_factor(index, m.scaleFactor);
            zel_database_set_poll_period(index, m.pollPeriod);
            zel_database_set_speed(index, m.speed);
            zel_database_set_acceleration(index, m.acceleration);
            zel_database_set_backlash(index, m.backlash);
            zel_database_set_lower_limit_flag(index, m.lowerLimitFlag);
            zel_database_set_upper_limit_flag(index, m.upperLimitFlag);
            zel_database_set_lock_flag(index, m.lockFlag);
            zel_database_set_backlash_flag(index, m.backlashFlag);
            zel_database_set_poll_flag(index, m.pollFlag);
            std::printf("***************set device valid\n");
            zel_database_device_set_valid(index, 1);
            // Sends the new position to the scanner as its stored position, so the scanner and the
            // database agree before the sender is released.
            define_position(zel_database_get_name(index), m.position);
            lum_semaphore_post(semaphore);
            zel_database_release_device_mutex(index);
            return 0;
        }
        case ZEL_MSG_MOTOR_SET: {
            const double position = static_cast<const zel_motor_set_message_t*>(record)->position;
            zel_database_get_device_mutex(index);
            zel_database_set_position(index, position);
            define_position(zel_database_get_name(index), position);
            lum_semaphore_post(semaphore);
            char text[kReportBytes];
            lum_format_string(text, sizeof text, "htos_update_motor_position %s %f normal\n",
                              zel_database_get_name(index), position);
            zel_database_release_device_mutex(index);
            mar345_report(text);
            return 0;
        }
        case ZEL_MSG_MOTOR_START_MOVE: {
            const double destination = static_cast<const zel_motor_start_move_message_t*>(record)->destination;
            zel_database_get_device_mutex(index);
            lum_semaphore_post(semaphore);
            char command[kQueueMessageBytes];
            // Forms the "stoh_motor_move <name> <destination>" text that run_motor_move parses;
            // the move itself runs later on the detector thread.
            lum_format_string(command, sizeof command, "stoh_motor_move %s %lf", zel_database_get_name(index),
                              destination);
            std::printf("mar345MotorStartMove: %s\n", command);
            queue_command(command, "write_collect_queue -- error writing to command message queue");
            zel_database_release_device_mutex(index);
            return 0;
        }
        case ZEL_MSG_MOTOR_ABORT_MOVE:
            std::printf("MAR345_detector_send_stop -- aborting data collection.\n");
            mCollectState = 1;
            // Queues a stop so the detector thread clears the state again once it reaches it.
            queue_command("detector_stop", "write_collect_queue -- error writing to command message queue");
            lum_semaphore_post(semaphore);
            return 0;
        case ZEL_MSG_MOTOR_POLL:
            lum_semaphore_post(semaphore);
            return 0;
        default:
            std::printf("MAR345_motor_messages -- unhandled motor message\n");
            lum_semaphore_post(semaphore);
            return 1;
    }
}

// Serves the mailbox until a message it cannot handle; returns 1 then.
lum_result_t MAR345_messages(lum_thread_t* thread) {
    for (;;) {
        zel_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        // Returns 1 on a receive failure and on any handler result other than 0; mar345_driver_run
        // then calls it again.
        if (lum_thread_message_receive(thread, &identifier, &semaphore, &record) != 0) break;
        lum_result_t result = 0;
        if (identifier == ZEL_MSG_CONTROLLER) {
            const std::int32_t sub = static_cast<const zel_watchdog_kick_message_t*>(record)->subIdentifier;
            // Posted before handling; only a watchdog kick goes on without ending the loop.
            lum_semaphore_post(semaphore);
            if (sub == ZEL_MSG_WATCHDOG_KICK) {
                std::printf(".");
                std::fflush(stdout);
                continue;
            }
            std::printf("MAR345_messages:  unhandled controller message %d\n", sub);
            result = 1;
        } else if (identifier == ZEL_MSG_OPERATION_REGISTER) {
            const unsigned index = static_cast<const zel_generic_message_t*>(record)->deviceIndex;
            std::printf("Mar345_messages: registered operation\n");
            zel_database_get_device_mutex(index);
            zel_database_device_set_registered(index, 1);
            zel_database_release_device_mutex(index);
            lum_semaphore_post(semaphore);
        } else if (identifier == ZEL_MSG_OPERATION_START) {
            // The record is copied into the queue before the post.
            result = handle_operation_start(*static_cast<const zel_operation_message_t*>(record));
            lum_semaphore_post(semaphore);
        } else if (identifier == ZEL_MSG_OPERATION_ABORT) {
            std::printf("Mar345_messages: got abort\n");
            lum_semaphore_post(semaphore);
        } else {
            const auto& generic = *static_cast<const zel_generic_message_t*>(record);
            // A device type of 0 is reported and released without ending the loop; an unknown
            // non-zero type ends it with 1.
            if (generic.deviceType == 0) {
                std::printf("MAR345_messages: GOT A NULL DEVICE!\n");
                std::printf("%d\n", static_cast<int>(generic.deviceIndex));
                lum_semaphore_post(semaphore);
            } else if (generic.deviceType == KOR_DEV_TYPE_MOTOR) {
                std::printf("MAR345_messages: got motor command.\n");
                // The handler posts the semaphore itself, on every path.
                result = handle_motor_message(identifier, semaphore, record);
            } else {
                std::printf("MAR345_messages:  unhandled device type %d\n", generic.deviceType);
                lum_semaphore_post(semaphore);
                result = 1;
            }
        }
        std::fflush(stdout);
        if (result != 0) break;
    }
    lum_error("MAR345_messages--error handling messages");
    return 1;
}

}  // namespace

void mar345_driver_run(const mar345_config_t* config, const zel_thread_init_t* init) {
    // The start record lives in the starter's frame until the post.
    lum_thread_t* thread = init->thread;
    lum_semaphore_t* started = init->semaphore;
    // Every path posts the start semaphore before going on or ending the process, so the starter
    // is never left waiting; a missing configuration arrives here as nullptr.
    if (config == nullptr || MAR345_initialize(*config, thread) != 0) {
        lum_semaphore_post(started);
        lum_error_exit("MAR345--initialization failed");
    }
    // The detector thread starts only after initialisation created the queue it reads.
    if (lum_thread_create(&mDetectorThread, mar345_detector, nullptr) != 0) {
        lum_semaphore_post(started);
        lum_error_exit("MAR345 -- error creating internal message thread");
    }
    lum_semaphore_post(started);
    // Never returns: each time the message loop fails it is logged and entered again.
    for (;;) {
        MAR345_messages(thread);
        lum_error("MAR345--error handling messages");
    }
}

void MAR345(void* argument) {
    const auto* init = static_cast<zel_thread_init_t*>(argument);
    // Sets the report function before the configuration is read and any report is sent.
    mar345_set_report_function(zel_send_to_kor_server);
    mar345_config_t config;
    // A failed read is passed on as nullptr, so the start semaphore is still posted before the
    // process ends.
    const bool configured = mar345_read_configuration(init->controllerId, &config) == 0;
    mar345_driver_run(configured ? &config : nullptr, init);
}
