// zel_Quantum4: the driver thread of the four-quadrant CCD detector -- its
// configuration from the CCD table, the five operations it offers KORS, and
// the mailbox loop that forwards them to the control thread over the
// loopback command queue, taking the server off KORS while the detector
// cannot be reached.
#include "zel_Quantum4.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lum_database.h"
#include "lum_socket.h"
#include "zel_config.h"
#include "zel_database.h"
#include "zel_main.h"
#include "zel_motor_messages.h"
#include "zel_network.h"

// ------------------------------------------------------------ module state

lum_thread_t* mThreadHandle = nullptr;
// Host and ports of the detector's command and data servers; written only by
// quantum4ApplyConfiguration, after the ports have been parsed.
q4_detector_location_t mDetectorLocation{};
char mSerialNumber[kQ4SerialNumberBytes] = "";
// Default 4, kept when the Chips column is NULL; a non-numeric Chips text becomes 0 through atoi.
int mNumChips = 4;
char mDarkDirectory[kQ4DarkDirectoryBytes] = ".";
// Default used when DarkRefreshTime is NULL; otherwise atol of the column, so a non-numeric text
// gives 0.
long mDarkRefreshTime = 7200;
double mDarkExposureTolerance = 0.1;
// Raw images stay off unless the writeRawImages column is exactly "Y".
lum_boolean_t mWriteRawImages = 0;
// Starts on and stays on when the j5_trigger column is NULL; any text other than exactly "Y" turns
// it off.
lum_boolean_t mJ5Trigger = 1;
double mBeamCenterX = 0.0, mBeamCenterY = 0.0;
char mCalibrationDirectory[kQ4PathBytes] = "";
// Indexed [mode][path], with mode in the readout order Slow, Fast, SlowBin, FastBin; each entry is
// "CalibrationDirectory/file" as joined in quantum4ApplyConfiguration.
char mNonUniformityFile[kQ4ReadoutModes][kQ4PathBytes] = {};
char mDistortionFile[kQ4ReadoutModes][kQ4PathBytes] = {};
char mPostNonUniformityFile[kQ4ReadoutModes][kQ4PathBytes] = {};
// Every run's record is reset by quantum4Configuration through detector_reset_run before the
// control thread is started.
q4_dark_record_t mDark[kQ4RunCount];
lum_semaphore_t mOkToStartExposure;
// Zero until the control thread's listener is up; connect_command_queue reads it afresh on every
// reconnect.
std::atomic<std::uint16_t> mCommandQueueListeningPort{0};
std::atomic<std::uint16_t> mXformQueueListeningPort{0};
lum_boolean_t mDetectorExposing = 0;
int mDarkCache = 0;

// Registers Quantum4Thread under the driver name "CCD".
ZEL_REGISTER_DRIVER("CCD", Quantum4Thread);

namespace {

// The operations, registered in this order.
constexpr const char* kOperations[] = {"detector_collect_image", "detector_transfer_image",
                                       "detector_oscillation_ready", "detector_stop", "detector_reset_run"};

// Posted to the own mailbox to find the end of what queued up while the
// detector was away.
constexpr const char* kFlushMarker = "stoh_start_operation flush_the_queue! dummyHandle";
// Posted by the control thread when it lost its connections.
constexpr const char* kControlErrorOperation = "Quantum4Controlthread_error";

// The %d takes the controller id. Columns are later fetched by name, not by position, so the
// select list only has to contain every column read in quantum4Configuration.
constexpr const char* kQuery =
    "SELECT Hostname,CommandPort,DataPort,Chips,serialNumber,DarkImageDirectory,DarkRefreshTime,"
    "darkExposureTolerance,writeRawImages,j5_trigger,BeamCenterX,BeamCenterY,CalibrationDirectory, "
    "NonUniformitySlowFile,NonUniformityFastFile,NonUniformitySlowBinFile,NonUniformityFastBinFile,"
    "DistortionSlowFile,DistortionFastFile,DistortionSlowBinFile,DistortionFastBinFile,PostNonUniformitySlowFile, "
    "PostNonUniformityFastFile, PostNonUniformitySlowBinFile, PostNonUniformityFastBinFile FROM CCD WHERE "
    "CCD.ControllerID = %d";

// Grouped four per table in readout-mode order, so column i lands in table i / 4 at mode i % 4:
// "DistortionSlowBinFile" is i = 6, hence mDistortionFile[2].
constexpr const char* kCalibrationColumns[kQ4CalibrationColumns] = {
    "NonUniformitySlowFile",     "NonUniformityFastFile",     "NonUniformitySlowBinFile",
    "NonUniformityFastBinFile",  "DistortionSlowFile",        "DistortionFastFile",
    "DistortionSlowBinFile",     "DistortionFastBinFile",     "PostNonUniformitySlowFile",
    "PostNonUniformityFastFile", "PostNonUniformitySlowBinFile", "PostNonUniformityFastBinFile"};

// Accepts only a whole decimal text in 1 .. 65535: "8041" gives 8041, while "", "80x", "0" and
// "70000" are refused and *port is left untouched. errno is cleared first so that a strtol
// overflow (ERANGE) is caught.
bool parse_port(const char* text, std::uint16_t* port) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value <= 0 || value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// True only when the whole text was consumed: "94.5" passes, "94.5mm" and "" fail. *value is
// written even on failure, so a caller must ignore it then.
bool parse_double(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

// ------------------------------------------------------------ configuration

lum_result_t quantum4ApplyConfiguration(const q4_configuration_row_t& row) {
    // The required columns; a NULL in any of them, or in any of the twelve calibration files,
    // refuses the row before anything is stored. Chips, the dark settings, writeRawImages and
    // j5_trigger are optional and fall back to defaults below.
    bool complete = row.hostname && row.commandPort && row.dataPort && row.serialNumber &&
                    row.calibrationDirectory && row.beamCenterX && row.beamCenterY;
    for (const char* file : row.calibrationFiles) complete = complete && file != nullptr;
    if (!complete) {
        lum_error("quantum4Configuration: CCD hostname, filenames, and/or ports not defined in configuration database.");
        return 1;
    }
    // Values that would not fit are refused here rather than cut: a cut
    // serial number or dark directory would silently label or file images
    // wrongly.
    if (std::strlen(row.serialNumber) >= kQ4SerialNumberBytes) {
        lum_error("quantum4Configuration: serialNumber '%s' is longer than %zu characters.", row.serialNumber,
                  kQ4SerialNumberBytes - 1);
        return 1;
    }
    if (row.darkImageDirectory && std::strlen(row.darkImageDirectory) >= kQ4DarkDirectoryBytes) {
        lum_error("quantum4Configuration: DarkImageDirectory is longer than %zu characters.", kQ4DarkDirectoryBytes - 1);
        return 1;
    }
    // Both ports are parsed before either is stored, so a bad DataPort leaves the previous
    // location intact.
    std::uint16_t command_port = 0, data_port = 0;
    if (!parse_port(row.commandPort, &command_port) || !parse_port(row.dataPort, &data_port)) {
        lum_error("quantum4Configuration: CommandPort '%s' or DataPort '%s' is not a port number.", row.commandPort,
                  row.dataPort);
        return 1;
    }
    double beam_x = 0, beam_y = 0;
    if (!parse_double(row.beamCenterX, &beam_x) || !parse_double(row.beamCenterY, &beam_y)) {
        lum_error("quantum4Configuration: BeamCenterX '%s' or BeamCenterY '%s' is not a number.", row.beamCenterX,
                  row.beamCenterY);
        return 1;
    }
    // The checks above store nothing; from here on a failure can leave mCalibrationDirectory and
    // the first calibration tables already written.
    if (!lum_copy_string(mCalibrationDirectory, row.calibrationDirectory)) {
        lum_error("quantum4Configuration: CalibrationDirectory is too long.");
        return 1;
    }
    // Each element points to one of the three [mode][path] tables, so tables[t][m] is one path
    // buffer.
    char (*tables[3])[kQ4PathBytes] = {mNonUniformityFile, mDistortionFile, mPostNonUniformityFile};
    for (std::size_t i = 0; i < kQ4CalibrationColumns; ++i) {
        // Each joined path, slash and terminator included, must fit kQ4PathBytes; a row with a
        // longer one is refused, and the log names the column.
        if (!lum_format_string(tables[i / 4][i % 4], kQ4PathBytes, "%s/%s", row.calibrationDirectory,
                               row.calibrationFiles[i])) {
            lum_error("quantum4Configuration: calibration path of %s is too long.", kCalibrationColumns[i]);
            return 1;
        }
    }

    lum_copy_string(mDetectorLocation.host, row.hostname);  // the first 49 characters
    mDetectorLocation.commandPort = command_port;
    mDetectorLocation.dataPort = data_port;
    lum_copy_string(mSerialNumber, row.serialNumber);
    mBeamCenterX = beam_x;
    mBeamCenterY = beam_y;
    std::printf("CCD hostname: %s, CommandPort: %d, DataPort: %d\n", mDetectorLocation.host, command_port, data_port);

    mNumChips = row.chips ? std::atoi(row.chips) : 4;
    std::printf("quantum4Configuration: number of chips: %d", mNumChips);
    // A NULL DarkImageDirectory means the current directory; its length was checked above, so this
    // copy is never cut.
    lum_copy_string(mDarkDirectory, row.darkImageDirectory ? row.darkImageDirectory : ".");
    std::printf("quantum4Configuration: using %s as dark directory\n", mDarkDirectory);
    mDarkRefreshTime = row.darkRefreshTime ? std::atol(row.darkRefreshTime) : 7200;
    std::printf("quantum4Configuration: dark image refresh time %ld\n", mDarkRefreshTime);
    // atof of a non-numeric text gives 0.0, so such a column sets a zero tolerance.
    mDarkExposureTolerance = row.darkExposureTolerance ? std::atof(row.darkExposureTolerance) : 0.1;
    std::printf("quantum4Configuration: dark image exposure tolerance: %f\n", mDarkExposureTolerance);
    // A missing writeRawImages is logged as an error but does not refuse the row; raw images then
    // stay off.
    if (row.writeRawImages == nullptr) {
        lum_error("quantum4Configuration: writeRawImages not defined in CCD table.");
        mWriteRawImages = 0;
    } else {
        mWriteRawImages = std::strcmp(row.writeRawImages, "Y") == 0;
    }
    std::fputs(mWriteRawImages ? "initialize_detector: WARNING: Writing raw images to directory.\n"
                               : "initialize_detector: Do not write raw images to directory.\n",
               stdout);
    // Likewise a missing j5_trigger only logs and leaves the trigger on.
    if (row.j5Trigger == nullptr) {
        lum_error("quantum4Configuration: j5_trigger not defined in CCD table.");
        mJ5Trigger = 1;
    } else {
        mJ5Trigger = std::strcmp(row.j5Trigger, "Y") == 0;
    }
    std::fputs(mJ5Trigger ? "quantum4Configuration: Using J5_trigger.\n"
                          : "quantum4Configuration: WARNING: J5_trigger is off and may cause streaks in image.\n",
               stdout);
    return 0;
}

// Reads exactly one CCD row for the controller, stores it, then registers the operations, resets
// every run's dark and creates mOkToStartExposure; the first step that fails returns 1 and the
// rest are skipped.
lum_result_t quantum4Configuration(int controller_id) {
    lum_db db;
    if (zel_configuration_db_connect(db) != 0) {
        lum_error("quantum4Configuration: error connecting to configuration database.\n");
        return 1;
    }
    char query[1024];
    lum_format_string(query, sizeof query, kQuery, controller_id);
    lum_database_result result;
    if (db.query(query, result) != 0) {
        lum_error("quantum4Configuration: Could not query configuration database.");
        return 1;
    }
    if (result.num_rows() == 0) {
        lum_error("quantum4Configuration: Could not find configuration data in database");
        return 1;
    }
    // More than one row for the controller is refused rather than picking one of them.
    if (result.num_rows() > 1) {
        lum_error("quantum4Configuration: Found multiple configurations for CCD in database");
        return 1;
    }
    if (result.get_next_row() != 0) {
        lum_error("quantum4Configuration: could not get row of data");
        return 1;
    }
    // Value-initialized, so every field starts null; each is then set to the column's text, or to
    // null for NULL.
    q4_configuration_row_t row{};
    row.hostname = result["Hostname"];
    row.commandPort = result["CommandPort"];
    row.dataPort = result["DataPort"];
    row.chips = result["Chips"];
    row.serialNumber = result["serialNumber"];
    row.darkImageDirectory = result["DarkImageDirectory"];
    row.darkRefreshTime = result["DarkRefreshTime"];
    row.darkExposureTolerance = result["darkExposureTolerance"];
    row.writeRawImages = result["writeRawImages"];
    row.j5Trigger = result["j5_trigger"];
    row.beamCenterX = result["BeamCenterX"];
    row.beamCenterY = result["BeamCenterY"];
    row.calibrationDirectory = result["CalibrationDirectory"];
    for (std::size_t i = 0; i < kQ4CalibrationColumns; ++i) row.calibrationFiles[i] = result[kCalibrationColumns[i]];
    if (quantum4ApplyConfiguration(row) != 0) return 1;
    db.disconnect();

    // Registers the five operations in kOperations order with this driver thread as their handler;
    // the returned index and type are not used here.
    for (const char* operation : kOperations) {
        unsigned index = 0;
        kor_device_type_t type = 0;
        if (zel_database_add_device(operation, "operation", mThreadHandle, &index, &type) != 0) {
            lum_error("initialize_detector --could not add device initialize, type operation");
            return 1;
        }
    }
    // Runs 0 .. 19 all start with no valid dark and the 3600 placeholder exposure.
    for (int run = 0; run < kQ4RunCount; ++run) detector_reset_run(run);
    // Created with kQ4OkToStartInitial (2), so two sub-frames may be started before the transform
    // thread has posted for either.
    if (lum_semaphore_create(&mOkToStartExposure, kQ4OkToStartInitial) != 0) {
        lum_error("quantum4Configuration: semaphore initialization failed");
        return 1;
    }
    return 0;
}

// Out-of-range runs are ignored and still return 0, so a caller cannot tell them from a reset.
lum_result_t detector_reset_run(int run) {
    if (run < 0 || run >= kQ4RunCount) return 0;
    // Time 0 and exposure 3600 are the values a record starts with, so a reset run looks like one
    // never used.
    mDark[run].darkTime = 0;
    mDark[run].darkExposureTime = 3600.0;
    mDark[run].darkValid = 0;
    return 0;
}

// ------------------------------------------------------------ driver thread

void Quantum4Thread(void* start_record) {
    // The start record belongs to the discovery thread and is valid only until init->semaphore is
    // posted, so its fields are read before then.
    auto* init = static_cast<zel_thread_init_t*>(start_record);
    mThreadHandle = init->thread;
    // On failure the semaphore is still posted, so the starter is released before the process
    // exits.
    if (quantum4Configuration(init->controllerId) != 0) {
        lum_semaphore_post(init->semaphore);
        lum_error_exit("Quantum4Thread: initialization failed");
    }
    quantum4RunDriver(init->semaphore);  // `init` is gone once it is posted
}

void quantum4RunDriver(lum_semaphore_t* started) {
    // Lives as long as the threads: this function never returns.
    static lum_semaphore_t control_started;
    if (lum_semaphore_create(&control_started, 0) != 0) lum_error_exit("Quantum4Thread: cannot create semaphore.");
    static lum_thread_t control_thread;
    if (lum_thread_create(&control_thread, Quantum4ControlThread, &control_started) != 0)
        lum_error_exit("Quantum4Thread: error creating internal message thread");
    // The control thread posts control_started only after its transform thread is up and its
    // command-queue port is published, so once `started` is posted below the whole driver is
    // ready.
    lum_semaphore_wait(&control_started, 0);
    lum_semaphore_post(started);
    handleMessagesQ4();
}

namespace {

// The driver thread's end of the control thread's command queue. down starts true, so the first
// pass of handleMessagesQ4 connects before serving anything; recover sets it again.
struct command_queue_t {
    lum_socket_t socket;
    bool down = true;
};

lum_result_t send_on_queue(command_queue_t& queue, const std::string& text) {
    return lum_send_kor_text_message(&queue.socket, text.c_str());
}

// Takes the server off KORS, drops the command queue and answers every
// request that queued up meanwhile.
void recover(command_queue_t& queue) {
    // Leaves KORS first; gRestrictKorConnection stays set until connect_command_queue has the
    // queue back, and only then is the mailbox drained.
    std::puts("handleMessagesQ4: disconnecting from KORS");
    gRestrictKorConnection = 1;
    zel_disconnect_from_server();
    lum_thread_sleep(1000);
    queue.down = true;
    std::puts("handleMessageQ4: destroying Quantum4Control socket");
    if (queue.socket.created && lum_socket_destroy(&queue.socket) != 0)
        lum_error("handleMessageQ4: error disconnecting from detector");

    // The marker's record and semaphore are static: nobody waits for them,
    // and every posting carries the same text.
    static zel_operation_message_t marker{0, KOR_DEV_TYPE_OPERATION, {}};
    static lum_semaphore_t marker_semaphore;
    // valid is false only before the first recovery, so the text is copied and the semaphore
    // created once.
    if (!marker_semaphore.valid) {
        lum_copy_string(marker.text, kFlushMarker);
        lum_semaphore_create(&marker_semaphore, 1);
    }
    // The marker goes to the end of the own mailbox, so the loop below drains everything that
    // arrived before it, and anything posted after it waits for the reconnected queue.
    if (lum_thread_message_send(mThreadHandle, ZEL_MSG_OPERATION_START, &marker_semaphore, &marker) != 0)
        lum_error_exit("stoh_detector_send_stop -- error sending message to thread.");
    for (;;) {
        lum_message_id_t id = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        // Each drained message is answered only by posting its semaphore, which releases its
        // sender without running the request; a receive error ends the drain early.
        if (lum_thread_message_receive(mThreadHandle, &id, &semaphore, &record) != 0) break;
        // Recognized by record address, not by text, so a real operation with the same words
        // cannot end the drain.
        const bool is_marker = id == ZEL_MSG_OPERATION_START && record == &marker;
        if (semaphore) lum_semaphore_post(semaphore);
        if (is_marker) break;
    }
    std::puts("Flushed the queue!");
}

void connect_command_queue(command_queue_t& queue, lum_kor_message_t& message) {
    while (queue.down) {
        std::puts("handleMessagesQ4: connecting to Quantum4Control thread.");
        // Connects over loopback to the port the control thread published; a failed connect is
        // tried again at once.
        if (lum_socket_create_and_connect(&queue.socket, "localhost", mCommandQueueListeningPort.load()) != 0) {
            lum_error("handleMessagesQ4: error connecting to Quantum4ControlThread.");
            continue;
        }
        std::puts("handleMessagesQ4: connected to commandQueue. Waiting for 'ready'");
        // The first message on a new queue is the control thread's "ready!", sent only after it
        // has connected to the transform thread and the CCD; a lost connection here goes through
        // recover before the next try.
        if (lum_receive_kor_message(&queue.socket, &message) != 0) {
            lum_error("Quantum4ControlThread: lost connection from message handler.");
            recover(queue);
            continue;
        }
        std::puts("handleMessagesQ4: got ready from Quantum4Control thread");
        queue.down = false;
        // Only now may the server rejoin KORS; recover had set the restriction.
        gRestrictKorConnection = 0;
    }
}

// recover asks handleMessagesQ4 to run recover after it has answered the current message.
enum class outcome { done, recover };

// Forwards one stoh_start_operation line to the control thread.
outcome forward_operation(command_queue_t& queue, const char* text) {
    // The text field need not be terminated: strnlen stops at kZelOperationTextBytes.
    const std::string_view line(text, strnlen(text, kZelOperationTextBytes));
    const auto words = adsc_words(line);
    // Needs words 0 .. 2, the verb, the operation name and its handle; "stoh_start_operation
    // detector_stop" alone is dropped without any reply.
    if (words.size() < 3) {
        std::puts("handleMessagesQ4: received incomplete operation message.");
        return outcome::done;
    }
    const std::string name(words[1]);
    // The forwarded text runs from the name to the end of the line: "stoh_start_operation
    // detector_stop h42" becomes "detector_stop h42", whose words 0 and 1 are what the control
    // thread dispatches on.
    const std::string operation(line.substr(static_cast<std::size_t>(words[1].data() - line.data())));

    if (name == "detector_collect_image") {
        // Refused here, so that no thread indexes a table with the run or
        // mode and no file name leads out of the checked directory.
        if (const char* reason = adsc_check_collect_image(operation, kAdscQuantumHandleLimit, kQ4RunCount)) {
            lum_error("handleMessagesQ4: refused detector_collect_image %.*s: %s", static_cast<int>(words[2].size()),
                      words[2].data(), reason);
            // The refusal goes straight to KORS with the handle; nothing reaches the control
            // thread.
            zel_send_to_kor_server(adsc_format_refusal(words[2], reason).c_str());
            return outcome::done;
        }
    }
    // These four are forwarded unchanged; a failed write means the queue is gone, and the caller
    // recovers.
    if (name == "detector_collect_image" || name == "detector_transfer_image" ||
        name == "detector_oscillation_ready" || name == "detector_stop") {
        if (send_on_queue(queue, operation) != 0) {
            lum_error("handleMessagesQ4: error writing to command queue");
            return outcome::recover;
        }
        return outcome::done;
    }
    // Handled partly on this thread (see handleResetRunCCD); only a failed forward leads to
    // recovery, a refused run does not.
    if (name == "detector_reset_run")
        return handleResetRunCCD(&queue.socket, operation.c_str()) == 0 ? outcome::done : outcome::recover;
    // Posted by the control thread as "stoh_start_operation Quantum4Controlthread_error
    // dummyHandle"; the dummy third word gets it past the three-word check above.
    if (name == kControlErrorOperation) {
        lum_error("handleMessagesQ4: Quantum4Controlthread reported error.");
        return outcome::recover;
    }
    // Unknown names are logged and dropped without a reply.
    lum_error("handleMessagesQ4: unhandled operation %s", name.c_str());
    return outcome::done;
}

}  // namespace

lum_result_t handleResetRunCCD(lum_socket_t* command_queue, const char* operation_text) {
    std::printf("handleResetRunCCD: entered\n");
    // operation_text starts at the name, so word 1 is the handle and word 2 the run:
    // "detector_reset_run h7 3" resets run 3, while "detector_reset_run h7 25" or a missing or
    // non-numeric run is answered invalid_run at once and returns 0, so no recovery follows.
    const auto words = adsc_words(operation_text);
    char* end = nullptr;
    const std::string run_text = words.size() > 2 ? std::string(words[2]) : std::string();
    const long run = std::strtol(run_text.c_str(), &end, 10);
    if (run_text.empty() || *end != '\0' || run < 0 || run >= kQ4RunCount) {
        const std::string handle = words.size() > 1 ? std::string(words[1]) : std::string();
        lum_error("handleResetRunCCD: refused run '%s'", run_text.c_str());
        char line[256];
        lum_format_string(line, sizeof line, "htos_operation_completed detector_reset_run %s invalid_run",
                          handle.c_str());
        zel_send_to_kor_server(line);
        return 0;
    }
    // Cleared here, before forwarding, so the dark counts as invalid even if the forward fails;
    // the control thread then resets the rest of the record and replies.
    mDark[run].darkValid = 0;
    if (lum_send_kor_text_message(command_queue, operation_text) != 0) {
        lum_error("handleResetRunCCD: error writing to command queue");
        return 1;
    }
    return 0;
}

void handleMessagesQ4() {
    // Static because the loop never returns and recover works on it between messages.
    static command_queue_t queue;
    lum_kor_message_t message;
    lum_initialize_kor_message(&message, 10, 10);
    for (;;) {
        // Blocks until the command queue is up; returns at once while it is.
        connect_command_queue(queue, message);
        lum_message_id_t id = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        if (lum_thread_message_receive(mThreadHandle, &id, &semaphore, &record) != 0)
            lum_error_exit("handleMessagesQ4: got error on message queue.");

        outcome result = outcome::done;
        switch (id) {
            case ZEL_MSG_CONTROLLER: {
                // The record's layout follows from the message id: ZEL_MSG_CONTROLLER carries a
                // watchdog kick record, of which only subIdentifier is read.
                const auto* kick = static_cast<const zel_watchdog_kick_message_t*>(record);
                if (kick->subIdentifier == ZEL_MSG_WATCHDOG_KICK) {
                    std::fputs(".", stdout);
                    std::fflush(stdout);
                } else {
                    lum_error("handleMessagesQ4:  unhandled controller message %d", kick->subIdentifier);
                }
                break;
            }
            case ZEL_MSG_OPERATION_REGISTER: {
                std::printf("handleMessagesQ4: registered operation\n");
                const auto* device = static_cast<const zel_generic_message_t*>(record);
                const unsigned index = device->deviceIndex;
                // The registered flag is set only while the device's mutex is held; if the mutex
                // cannot be taken, the registration stays unmarked.
                if (zel_database_get_device_mutex(index) == 0) {
                    zel_database_device_set_registered(index, 1);
                    zel_database_release_device_mutex(index);
                }
                break;
            }
            case ZEL_MSG_OPERATION_START:
                result = forward_operation(queue, static_cast<const zel_operation_message_t*>(record)->text);
                break;
            case ZEL_MSG_OPERATION_ABORT:
                std::printf("handleMessagesQ4: got abort\n");
                // An abort is forwarded as a bare "detector_abort" with no handle; the control
                // thread ignores that command.
                if (send_on_queue(queue, "detector_abort") != 0) {
                    lum_error("handleMessagesQ4: error writing to command queue");
                    result = outcome::recover;
                }
                break;
            default: lum_error("handleMessagesQ4: error handling messages"); break;
        }
        if (semaphore) lum_semaphore_post(semaphore);  // the record is the sender's again after this
        // Recovery runs after the sender has been released, so the current sender is not held
        // through the one-second pause and the drain.
        if (result == outcome::recover) recover(queue);
    }
}
