// zel_Quantum_modular (control): the driver thread (configuration, mailbox,
// forwarding over the command queue, recovery) and the control thread
// (the detector's command server, the exposure sequence, the announcements
// to the assembler) of the modular CCD drivers.
#include <poll.h>

#include <array>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lum_database.h"
#include "lum_socket.h"
#include "safeFile.h"
#include "zel_Quantum4.h"
#include "zel_Quantum_modular.h"
#include "zel_config.h"
#include "zel_database.h"
#include "zel_main.h"
#include "zel_motor_messages.h"
#include "zel_network.h"

namespace {

constexpr const char* kOperations[] = {"detector_collect_image", "detector_transfer_image",
                                       "detector_oscillation_ready", "detector_stop", "detector_reset_run"};

// What a thread started by another needs; lives in the starter's frame until
// the new thread posts `started`.
struct StartRecord {
    // Dereferenced by the thread-entry function when it starts. The pointed-to detector outlives
    // the thread because the driver thread that owns it never returns.
    qmod_detector_t* detector;
    // Lives in the starter's frame. The starter waits on it and then closes it, so the new thread
    // must not touch it after posting it.
    lum_semaphore_t* started;
};

// Passes the detector and the semaphore on before the starter can leave its frame.
// qmod_control_thread posts the semaphore only after publishing its command-queue port.
void control_thread_entry(void* argument) {
    auto* start = static_cast<StartRecord*>(argument);
    qmod_control_thread(*start->detector, start->started);
}

void assembler_thread_entry(void* argument) {
    auto* start = static_cast<StartRecord*>(argument);
    qmod_assembler_thread(*start->detector, start->started);
}

// Thread objects and the records of the pseudo-operations posted to the
// driver's own mailbox: one per model, alive for the process (a record is
// read by the driver after the poster has moved on).
struct ModelStatics {
    // Filled by lum_thread_create in the driver thread. The control thread is started once per
    // model, from qmod_driver_thread.
    lum_thread_t control_thread;
    lum_thread_t assembler_thread;
    // Posted by close_connections on the control thread and read later by the driver thread. It
    // must therefore outlive the call that posts it, which is why it is not a local.
    zel_operation_message_t error_record{};
    // Marker used by recover to find the end of the driver's mailbox. Its address, not its text,
    // identifies it when it comes back.
    zel_operation_message_t flush_record{};
    lum_semaphore_t unwaited;  // posted by whoever takes those records; nobody waits on it
    // Guards the one-time creation of unwaited, since qmod_driver_thread may run more than once
    // for the same slot.
    bool unwaited_created = false;
};
// Indexed by statics(): model number 315 uses slot 1, and every other number uses slot 0.
ModelStatics gStatics[2];

ModelStatics& statics(const qmod_detector_t& detector) { return gStatics[detector.model->number == 315 ? 1 : 0]; }

// Reads the socket's descriptor from its atomic client_socket, so serve_one can hand it to poll.
int socket_fd(lum_socket_t* socket) { return socket->client_socket.load(); }

// Returns the word at index as adsc_words splits the text, or an empty string when there are too
// few words. For example, index 1 of "detector_stop h7" gives "h7", and index 2 gives "".
std::string word(std::string_view text, std::size_t index) {
    const auto words = adsc_words(text);
    return index < words.size() ? std::string(words[index]) : std::string();
}

// Posts the operation record to the driver's own mailbox with the unwaited
// semaphore; a refusal ends the process.
void post_pseudo_operation(qmod_detector_t& detector, zel_operation_message_t& record, const char* text) {
    // The record belongs to this model's statics, so the driver thread can read it after the
    // poster has returned.
    ModelStatics& s = statics(detector);
    // Marks the record as an operation, so the driver's loop handles it like any other start
    // request coming from its mailbox.
    record.deviceIndex = 0;
    record.deviceType = KOR_DEV_TYPE_OPERATION;
    lum_copy_string(record.text, text);
    // The unwaited semaphore is handed over as the reply semaphore. Whoever receives the record
    // posts it, and nothing blocks on that post.
    if (lum_thread_message_send(detector.mThreadHandle, ZEL_MSG_OPERATION_START, &s.unwaited, &record) != 0)
        lum_error_exit("stoh_detector_send_stop -- error sending message to thread.");
}

}  // namespace

// ------------------------------------------------------------ driver thread

void qmod_driver_thread(qmod_detector_t& detector, zel_thread_init_t* init) {
    const char* tag = detector.model->tag;
    // The mailbox handle is stored before anything else, because post_pseudo_operation and recover
    // read mThreadHandle.
    detector.mThreadHandle = init->thread;
    detector.mStartTime = std::time(nullptr);
    ModelStatics& s = statics(detector);
    // Created with a count of 1, once per model slot, before any pseudo-operation can be posted to
    // it.
    if (!s.unwaited_created) {
        lum_semaphore_create(&s.unwaited, 1);
        s.unwaited_created = true;
    }
    // The starter's semaphore is posted before exiting, so the thread waiting on init->semaphore
    // is released even when configuration fails.
    if (qmod_configuration(detector, init) != 0) {
        lum_semaphore_post(init->semaphore);
        lum_error_exit("Quantum%sThread: initialization failed", tag);
    }
    // Starts at 0, so the wait below blocks until the control thread has posted it.
    lum_semaphore_t started;
    if (lum_semaphore_create(&started, 0) != 0) lum_error_exit("Quantum%sThread: cannot create semaphore.", tag);
    // Lives on this frame. That is only safe because this thread waits for the control thread's
    // post before going on.
    StartRecord start{&detector, &started};
    if (lum_thread_create(&s.control_thread, control_thread_entry, &start) != 0)
        lum_error_exit("Quantum%sThread: error creating internal message thread", tag);
    // Once this returns, the control thread has stored mCommandQueueListeningPort, which
    // connect_command_queue reads to reach it.
    lum_semaphore_wait(&started, 0);
    lum_semaphore_close(&started);
    // The starter is released only after the control thread is listening, so the driver is fully
    // up when initialization reports success.
    lum_semaphore_post(init->semaphore);
    // Does not return: qmod_handle_messages loops forever.
    qmod_handle_messages(detector);
}

lum_result_t qmod_configuration_from_row(qmod_detector_t& detector, lum_database_result& result) {
    // Reads the model through the pointer's first element; the module count fixes how many
    // dataHostN/dataPortN columns must be present.
    const qmod_model_t& model = detector.model[0];
    const char* tag = model.tag;
    const int modules = qmod_module_count(model);
    // A column whose value is null counts as missing. Every mandatory column is checked before any
    // field is written, so a partial row changes nothing.
    bool complete = result["serialNumber"] && result["commandHost"] && result["commandPort"] &&
                    result["BeamCenterX"] && result["BeamCenterY"];
    // For 2 modules, this also requires dataHost0, dataPort0, dataHost1 and dataPort1.
    for (int m = 0; m < modules; ++m) {
        complete = complete && result[("dataHost" + std::to_string(m)).c_str()] &&
                   result[("dataPort" + std::to_string(m)).c_str()];
    }
    if (!complete) {
        lum_error("quantum%sConfiguration -- CCD hostname(s) and/or port(s) not defined in configuration database.",
                  tag);
        // Nonzero tells qmod_configuration to fail, which makes the driver thread exit.
        return 1;
    }
    // Texts longer than their fields are cut, as the fields have always been
    // read (the first 49 characters of a host, 29 of the serial number).
    lum_copy_string(detector.mSerialNumber, result["serialNumber"]);
    lum_copy_string(detector.mCommandHost, result["commandHost"]);
    detector.mCommandPort = static_cast<std::uint16_t>(zel_text_to_long(result["commandPort"]));
    for (int m = 0; m < modules; ++m) {
        lum_copy_string(detector.mDataHostname[m], result[("dataHost" + std::to_string(m)).c_str()]);
        detector.mDataPort[m] =
            static_cast<std::uint16_t>(zel_text_to_long(result[("dataPort" + std::to_string(m)).c_str()]));
    }
    // atof gives 0.0 for text that is not a number. These centers are offset by each frame's
    // detector position in qmod_request_subframe.
    detector.mBeamCenterX = std::atof(result["BeamCenterX"]);
    detector.mBeamCenterY = std::atof(result["BeamCenterY"]);
    std::printf("CCD hostname: %s, CommandPort: %d \n", detector.mCommandHost, detector.mCommandPort);

    // darkRefreshTime and darkExposureTime are optional. A null value falls back to the model-wide
    // defaults.
    const char* refresh = result["darkRefreshTime"];
    detector.mDarkRefreshTime = refresh ? zel_text_to_long(refresh) : kQmodDefaultDarkRefreshTime;
    std::printf("quantum%sConfiguration: dark image refresh time %ld\n", tag, detector.mDarkRefreshTime);
    const char* tolerance = result["darkExposureTolerance"];
    detector.mDarkExposureTolerance = tolerance ? std::atof(tolerance) : kQmodDefaultDarkExposureTolerance;
    std::printf("quantum%sConfiguration: dark image exposure tolerance: %f\n", tag, detector.mDarkExposureTolerance);
    // A missing writeRawImages value is logged but not fatal. Raw images are written only when the
    // value is exactly "Y"; "y" or "Yes" turn them off.
    const char* raw = result["writeRawImages"];
    if (raw == nullptr) lum_error("quantum%sConfiguration: writeRawImages not defined in CCD table.", tag);
    detector.mWriteRawImages = raw != nullptr && std::strcmp(raw, "Y") == 0;
    std::printf(detector.mWriteRawImages ? "initialize_detector: WARNING: Writing raw images to directory.\n"
                                         : "initialize_detector: Do not write raw images to directory.\n");
    return 0;
}

lum_result_t qmod_configuration(qmod_detector_t& detector, zel_thread_init_t* init) {
    const qmod_model_t& model = detector.model[0];
    const char* tag = model.tag;
    // Used to list one data-host and one data-port column per module, in the same order
    // qmod_configuration_from_row reads them.
    const int modules = qmod_module_count(model);
    lum_db db;
    if (zel_configuration_db_connect(db) != 0) {
        lum_error("quantum%sConfiguration -- error connecting to configuration database.\n", tag);
        return 1;
    }
    std::string columns = "serialNumber,commandHost,commandPort";
    // All dataHost columns come first, then all dataPort columns. With 2 modules the list becomes
    // "serialNumber,commandHost,commandPort,dataHost0,dataHost1,dataPort0,dataPort1,...".
    for (int m = 0; m < modules; ++m) columns += ",dataHost" + std::to_string(m);
    for (int m = 0; m < modules; ++m) columns += ",dataPort" + std::to_string(m);
    columns += ",BeamCenterX,BeamCenterY,darkRefreshTime,darkExposureTolerance,writeRawImages";
    // The row is chosen by the controller identifier from the thread's init record, in the model's
    // own table.
    const std::string query = "SELECT " + columns + " FROM " + model.table + " WHERE " + model.table +
                              ".ControllerID = " + std::to_string(static_cast<long>(init->controllerId));
    lum_database_result result;
    if (db.query(query.c_str(), result) != 0) {
        lum_error("quantum%sConfiguration -- Could not query configuration database.", tag);
        return 1;
    }
    // Exactly one row is accepted. None, or more than one, fails configuration.
    if (result.num_rows() == 0) {
        lum_error("quantum%sConfiguration -- Could not find configuration data in database", tag);
        return 1;
    }
    if (result.num_rows() > 1) {
        lum_error("quantum%sConfiguration -- Found multiple configurations for CCD in database", tag);
        return 1;
    }
    if (result.get_next_row() != 0) {
        lum_error("quantum%sConfiguration -- could not get row of data", tag);
        return 1;
    }
    // Fails when any mandatory column of the row is missing.
    if (qmod_configuration_from_row(detector, result) != 0) return 1;

    // Registers each operation name from kOperations as an "operation" device bound to this
    // thread. Any failure aborts configuration.
    for (const char* operation : kOperations) {
        unsigned index = 0;
        kor_device_type_t type = 0;
        if (zel_database_add_device(operation, "operation", init->thread, &index, &type) != 0) {
            lum_error("initialize_detector --could not add device initialize, type operation");
            return 1;
        }
    }
    // Dark state starts invalid with a one-hour exposure time, so the first detector_collect_image
    // always takes darks first.
    detector.mDark.darkTime.store(0);
    detector.mDark.darkExposureTime.store(3600.0);
    detector.mDark.darkValid.store(0);
    return 0;
}

lum_result_t qmod_handle_reset_run(qmod_detector_t& detector, lum_socket_t* command_queue, const char* text) {
    // Darks are invalidated before the forward and stay invalid even if the write fails. The
    // control thread then completes the reset_run operation itself.
    detector.mDark.darkValid.store(0);
    if (lum_send_kor_text_message(command_queue, text) != 0) {
        lum_error("handleResetRunQ%s: error writing to command queue", detector.model->tag);
        return 1;
    }
    return 0;
}

namespace {

// recover makes qmod_handle_messages run recover() and reconnect to the control thread. done
// leaves the connection as it is.
enum class Outcome { done, recover };

// Forwards one stoh_start_operation to the control thread.
Outcome forward_operation(qmod_detector_t& detector, lum_socket_t* queue, const char* record_text) {
    const char* tag = detector.model->tag;
    // The record text is expected as "stoh_start_operation <name> <handle> ...". Fewer than three
    // words are dropped without any reply.
    const auto words = adsc_words(record_text);
    if (words.size() < 3) {
        std::printf("handleMessagesQ4: received incomplete operation message.\n");
        return Outcome::done;
    }
    const std::string name(words[1]);
    const std::string_view whole(record_text);
    // Forwards the text from the first occurrence of the name onward. For example,
    // "stoh_start_operation detector_stop h7" becomes "detector_stop h7".
    const std::string operation(whole.substr(whole.find(name)));
    if (name == "detector_collect_image" || name == "detector_transfer_image" || name == "detector_oscillation_ready" ||
        name == "detector_stop") {
        if (name == "detector_collect_image") {
            // A request the control thread could not carry out safely is
            // refused here, before it reaches the detector.
            if (const char* reason = adsc_check_collect_image(operation, kAdscQuantumHandleLimit, 0)) {
                lum_error("handleMessagesQ%s: refused detector_collect_image: %s", tag, reason);
                zel_send_to_kor_server(adsc_format_refusal(adsc_operation_handle(operation), reason).c_str());
                return Outcome::done;
            }
        }
        // A failed write means the command-queue connection is gone, so recovery is requested.
        if (lum_send_kor_text_message(queue, operation.c_str()) != 0) {
            lum_error("handleMessagesQ4: error writing to command queue");
            return Outcome::recover;
        }
        return Outcome::done;
    }
    if (name == "detector_reset_run") {
        if (qmod_handle_reset_run(detector, queue, operation.c_str()) != 0) {
            lum_error("handleMessagesQ%s: error writing to command queue", tag);
            return Outcome::recover;
        }
        return Outcome::done;
    }
    // Matches the pseudo-operation posted by close_connections, "stoh_start_operation
    // Quantum<tag>Controlthread_error dummyHandle". Its second word is this name, so a
    // control-thread failure always ends in recovery.
    if (name == std::string("Quantum") + tag + "Controlthread_error") {
        lum_error("handleMessagesQ4: Quantum%sControlthread reported error.", tag);
        return Outcome::recover;
    }
    // Unknown names are logged and dropped; the caller still posts the sender's semaphore.
    lum_error("handleMessagesQ%s: unhandled operation %s", tag, name.c_str());
    return Outcome::done;
}

void recover(qmod_detector_t& detector, lum_socket_t* queue) {
    const char* tag = detector.model->tag;
    std::printf("handleMessagesQ%s: disconnecting from KORS\n", tag);
    // The restriction is lifted again in connect_command_queue once the control thread has sent
    // its "ready!".
    gRestrictKorConnection.store(1);
    zel_disconnect_from_server();
    lum_thread_sleep(1000);
    std::printf("handleMessageQ%s: destroying Quantum%sControl socket\n", tag, tag);
    // Only a socket that was actually created is destroyed, so recovering twice in a row does not
    // destroy it twice.
    if (queue->created.load() && lum_socket_destroy(queue) != 0)
        lum_error("handleMessageQ%s: error disconnecting from detector", tag);

    // Answer and drop every request queued while the detector was failing.
    ModelStatics& s = statics(detector);
    // The marker is posted to the back of this thread's own mailbox. Every request received before
    // it is released without being carried out.
    post_pseudo_operation(detector, s.flush_record, kQmodFlushMarker);
    for (;;) {
        lum_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        // A mailbox error ends the flush early instead of waiting for a marker that may never
        // come.
        if (lum_thread_message_receive(detector.mThreadHandle, &identifier, &semaphore, &record) != 0) break;
        // The marker is recognized by its record's address, so a real operation with the same text
        // cannot end the flush.
        const bool marker = identifier == ZEL_MSG_OPERATION_START && record == &s.flush_record;
        // The sender of every drained message is released, including the marker, whose semaphore
        // is the unwaited one.
        lum_semaphore_post(semaphore);
        if (marker) {
            std::printf("handleMessageQ%s: Flushed the queue!\n", tag);
            break;
        }
    }
}

void connect_command_queue(qmod_detector_t& detector, lum_socket_t* queue, lum_kor_message_t* message) {
    const char* tag = detector.model->tag;
    for (;;) {
        // The port is reread on each attempt. The control thread published it before the driver
        // thread was let go.
        const std::uint16_t port = detector.mCommandQueueListeningPort.load();
        std::printf("handleMessagesQ%s: connecting to Quantum%sControl thread on port %d.\n", tag, tag, port);
        // Retries once a second until the control thread accepts. It accepts only after it has
        // connected to the assembler and to the detector.
        if (lum_socket_create_and_connect(queue, "localhost", port) != 0) {
            lum_error("handleMessagesQ%s: error connecting to Quantum%sControlThread.", tag, tag);
            lum_thread_sleep(1000);
            continue;
        }
        std::printf("handleMessagesQ%s: connected to commandQueue. Waiting for 'ready'\n", tag);
        // The first message is the "ready!" that connect_all sends after accepting. If it never
        // arrives, everything is recovered and the connection starts over.
        if (lum_receive_kor_message(queue, message) != 0) {
            lum_error("Quantum%sControlThread: lost connection from message handler.", tag);
            recover(detector, queue);
            continue;
        }
        std::printf("handleMessagesQ%s: got 'ready' from Quantum%sControl thread\n", tag, tag);
        gRestrictKorConnection.store(0);
        return;
    }
}

}  // namespace

void qmod_handle_messages(qmod_detector_t& detector) {
    const char* tag = detector.model->tag;
    lum_socket_t queue;
    lum_kor_message_t message;
    // A small buffer is enough, because this message only ever receives the control thread's
    // "ready!".
    lum_initialize_kor_message(&message, 64, 0);
    // Starts true, so the first pass connects to the control thread before any request is taken
    // from the mailbox.
    bool queue_down = true;
    for (;;) {
        if (queue_down) {
            connect_command_queue(detector, &queue, &message);
            queue_down = false;
        }
        lum_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        // A mailbox error is fatal: the thread cannot go on without its mailbox.
        if (lum_thread_message_receive(detector.mThreadHandle, &identifier, &semaphore, &record) != 0)
            lum_error_exit("handleMessagesQ%s: got error on message queue.", tag);

        Outcome outcome = Outcome::done;
        if (identifier == ZEL_MSG_CONTROLLER) {
            // Controller messages are read as watchdog kicks; each kick only prints a dot.
            const auto* kick = static_cast<const zel_watchdog_kick_message_t*>(record);
            if (kick->subIdentifier == ZEL_MSG_WATCHDOG_KICK) {
                std::printf(".");
                std::fflush(stdout);
            } else {
                lum_error("handleMessagesQ%s:  unhandled controller message %d", tag, kick->subIdentifier);
            }
        } else if (identifier == ZEL_MSG_OPERATION_REGISTER) {
            std::printf("handleMessagesQ%s: registered operation\n", tag);
            // Registration marks the device as registered while holding its database mutex.
            const unsigned index = static_cast<const zel_generic_message_t*>(record)->deviceIndex;
            zel_database_get_device_mutex(index);
            zel_database_device_set_registered(index, 1);
            zel_database_release_device_mutex(index);
        } else if (identifier == ZEL_MSG_OPERATION_START) {
            // Forwarding only writes to the command queue. The result comes back to the server
            // from the control thread, not from here.
            outcome = forward_operation(detector, &queue, static_cast<const zel_operation_message_t*>(record)->text);
        } else if (identifier == ZEL_MSG_OPERATION_ABORT) {
            std::printf("handleMessagesQ%s: got abort\n", tag);
            // Abort is forwarded as plain text. serve_one does not act on "detector_abort".
            if (lum_send_kor_text_message(&queue, "detector_abort") != 0) {
                lum_error("handleMessagesQ4: error writing to command queue");
                outcome = Outcome::recover;
            }
        } else {
            lum_error("handleMessagesQ%s: error handling messages", tag);
        }
        // The sender is released before any recovery, so it is not held up while recover sleeps
        // and flushes.
        lum_semaphore_post(semaphore);
        if (outcome == Outcome::recover) {
            recover(detector, &queue);
            // Makes the next pass reconnect to the control thread before taking another message.
            queue_down = true;
        }
    }
}

// ----------------------------------------------------------- control thread

namespace {

// Holds all of a model's control-thread state across reconnections. Only the sockets are torn down
// and rebuilt between connection cycles.
struct Control {
    qmod_detector_t& detector;
    const char* tag;
    // Created once in qmod_control_thread and never destroyed, so its port stays valid for the
    // driver thread across reconnections.
    lum_socket_t server;          // command-queue listening socket
    lum_socket_t command_queue;   // accepted from the driver thread
    lum_socket_t assembler;       // connected to the assembler
    lum_socket_t ccd;             // the detector's command server
    lum_kor_message_t message;
    // SF_DONE means no collection is in progress. collect_image leaves it, transfer_image advances
    // it, and close_connections resets it.
    subframe_states_t state = SF_DONE;
    frameData_t frame;
    // Set by adsc_parse_collect_image. Nonzero forces new darks for that collection.
    int recollect_dark = 0;
    // Starts at kAdscNoMode, so the first collection always counts as a mode change and takes
    // darks.
    int current_mode = kAdscNoMode;
    std::string header = qmod_create_header();

    explicit Control(qmod_detector_t& d) : detector(d), tag(d.model->tag) {}
    [[nodiscard]] double now() const { return qmod_time(detector); }
};

// True only when the whole text was written to the detector's command socket.
bool write_ccd(Control& c, std::string_view text) {
    return lum_socket_write(&c.ccd, text.data(), text.size()) == 0;
}

// Returns false when the connections are to be closed.
bool collect_image(Control& c, const std::string& text) {
    qmod_detector_t& d = c.detector;
    // Parses into the persistent frame, which transfer_image, oscillation_ready and stop_detector
    // later read.
    adsc_parse_collect_image(text, &c.frame, &c.recollect_dark);
    const frameData_t& f = c.frame;
    std::printf("Quantum%sControlThread: checking file permissions.\n", c.tag);
    // A directory the user cannot write to completes the operation with
    // insufficient_file_privilege. It returns true because the connections are still fine.
    if (createWritableDirectory(f.userName, f.directory) != 0) {
        lum_error("Quantum%sControlThread: not authorized to write to that directory.", c.tag);
        lum_error("Quantum%sControlThread: not authorized to write to that directory.", c.tag);
        zel_send_to_kor_serverf("htos_operation_completed detector_collect_image %s insufficient_file_privilege %s %s",
                  f.operationHandle, f.userName, f.directory);
        return true;
    }
    std::printf("Quantum%sControlThread: checking for endangered files.\n", c.tag);
    char backup[kSafeFilePathBytes] = "";
    const std::string image_name = std::string(f.filename) + ".img";
    // A failed backup is reported but does not stop the collection. A non-empty backup path means
    // an existing image was moved aside.
    if (prepareSafeFileWrite(f.userName, f.directory, image_name.c_str(), backup) != 0) {
        zel_send_to_kor_serverf("htos_note failedToBackupExistingFile %s %s", f.filename, backup);
        lum_error("handleCCDThread: could not backup file");
    } else if (backup[0] != '\0') {
        zel_send_to_kor_serverf("htos_note movedExistingFile %s %s", f.filename, backup);
    }
    const double dark_exposure = d.mDark.darkExposureTime.load();
    std::printf("Quantum%sControlThread: frame.exposureTime %f, darkExposureTime %f\n", c.tag, f.exposureTime,
                dark_exposure);
    // Printed only. For an exposure of 2.0 s against a 1.0 s dark, it prints 1.000000.
    std::printf("Quantum%sControlThread: exposure diff %f\n", c.tag, std::fabs(f.exposureTime / dark_exposure - 1.0));

    // The collection replaces one whose exposure is still open (KORS went
    // away before it asked for the transfer).  That exposure is ended first:
    // the detector reads it out under the name it was announced with, so the
    // assembler's announcements stay in step with the detector's images.
    // Without the stop, every later image would be written and reported
    // under the name of the collection before it.
    if (d.mDetectorExposing.load() != 0) {
        std::printf("Quantum%sControlThread: ending the open exposure of the replaced collection\n", c.tag);
        if (!write_ccd(c, kAdscStopBlock)) {
            lum_error("Quantum%sControlThread: could not send stop to detector", c.tag);
            return false;
        }
        (void)waitForOk(&c.ccd);
        d.mDetectorExposing.store(0);
        // An interrupted dark exposure leaves no usable dark, so darks are taken again.
        if (c.state == SF_DARK_0 || c.state == SF_DARK_1) d.mDark.darkValid.store(0);
    }
    if (c.recollect_dark != 0) d.mDark.darkValid.store(0);
    if (c.current_mode != f.detectorMode) {
        // The detector keeps its own darks per mode setting: new darks, but
        // no flush.
        d.mDark.darkValid.store(0);
        zel_send_to_kor_serverf("htos_note changing_detector_mode");
    }
    c.current_mode = f.detectorMode;
    // Taking darks starts at SF_DARK_0 and records when, and for how long, the darks are being
    // exposed.
    if (d.mDark.darkValid.load() == 0) {
        c.state = SF_DARK_0;
        d.mDark.darkTime.store(std::time(nullptr));
        d.mDark.darkExposureTime.store(f.exposureTime);
    } else {
        // With valid darks, the sequence skips the dark states and starts where adsc_first_state
        // puts it for this mode.
        c.state = adsc_first_state(true, f.detectorMode);
    }
    // A failed start does not close the connections here. The oscillation is only requested after
    // the detector has been started.
    if (qmod_request_subframe(d, &c.ccd, &c.assembler, c.state, &c.frame) == 0) requestOscillation(c.state, &c.frame);
    return true;
}

// Returns false when the connections are to be closed.
bool transfer_image(Control& c) {
    qmod_detector_t& d = c.detector;
    // Read once, so the later wait for the detector's OK happens only if a stop was actually sent.
    const bool exposing = d.mDetectorExposing.load() != 0;
    if (exposing) {
        if (!write_ccd(c, kAdscStopBlock)) {
            lum_error("Quantum%sControlThread: could not send stop to detector", c.tag);
            return false;
        }
    } else {
        lum_error("Quantum%sControlThread: WARNING!! mDetectorExposing is FALSE during exposure!", c.tag);
    }
    std::printf("TIME: %f Quantum%sControlThread sent_stop_to_ccd %s\n", c.now(), c.tag, c.frame.filename);
    // Advances the sequence before reporting. Darks become valid at every step except the move
    // into SF_DARK_1, where only the first of the darks has been read.
    getNextState(&c.state, c.frame.detectorMode);
    if (c.state != SF_DARK_1) d.mDark.darkValid.store(1);
    // Completion or the request to prepare the next oscillation goes to the server before waiting
    // for the detector's OK for the stop.
    if (c.state == SF_DONE) {
        zel_send_to_kor_serverf("htos_operation_completed detector_collect_image %s normal", c.frame.operationHandle);
    } else {
        zel_send_to_kor_serverf("htos_operation_update detector_collect_image %s prepare_for_oscillation %f", c.frame.operationHandle,
                  c.frame.oscillationStart);
    }
    if (exposing) {
        (void)waitForOk(&c.ccd);
        d.mDetectorExposing.store(0);
    }
    std::printf("TIME: %f Quantum%sControlThread stop_ok_from_ccd %s\n", c.now(), c.tag, c.frame.filename);
    return true;
}

bool oscillation_ready(Control& c) {
    std::printf("Quantum%sControlThread: received oscillation_ready\n", c.tag);
    std::printf("TIME: %f Quantum%sControlThread axis_motor_ready_for_oscillation %s\n", c.now(), c.tag,
                c.frame.filename);
    // Without a collection in progress there is no frame to expose, so the message is dropped and
    // the connections stay up.
    if (c.state == SF_DONE) {
        // No collection in progress: nothing to expose.
        lum_error("Quantum%sControlThread: oscillation_ready without a collection ignored", c.tag);
        return true;
    }
    // Unlike collect_image, a failure here closes all connections.
    if (qmod_request_subframe(c.detector, &c.ccd, &c.assembler, c.state, &c.frame) != 0) return false;
    std::printf("TIME: %f Quantum%sControlThread requesting_oscillation_from_kors %s\n", c.now(), c.tag,
                c.frame.filename);
    return requestOscillation(c.state, &c.frame) == 0;
}

void stop_detector(Control& c, const std::string& handle) {
    qmod_detector_t& d = c.detector;
    // Only an open exposure is stopped first. The flush is sent in every case.
    if (d.mDetectorExposing.load() != 0) {
        if (!write_ccd(c, kAdscStopBlock)) {
            lum_error("Quantum%sControlThread: error writing to CCD", c.tag);
            return;
        }
        (void)waitForOk(&c.ccd);
    }
    std::printf("TIME: %f Quantum%sControlThread sending_flush_to_ccd %s\n", c.now(), c.tag, c.frame.filename);
    // A failed flush write is logged but not fatal. The operation is still reported as completed
    // normally.
    if (!write_ccd(c, kAdscFlushBlock)) lum_error("Quantum%sControlThread: error writing to CCD", c.tag);
    (void)waitForOk(&c.ccd);
    std::printf("TIME: %f Quantum%sControlThread flush_ok_from_ccd %s\n", c.now(), c.tag, c.frame.filename);
    d.mDetectorExposing.store(0);
    zel_send_to_kor_serverf("htos_operation_completed detector_stop %s normal", handle.c_str());
    // Stopping during darks leaves them incomplete, so new darks are forced.
    if (c.state == SF_DARK_0 || c.state == SF_DARK_1) d.mDark.darkValid.store(0);
}

// One event; false when the connections are to be closed.
bool serve_one(Control& c) {
    std::printf("Quantum%sControlThread: Reading next command from queue...\n", c.tag);
    // Watches the command queue, the detector and the assembler together. Only the command queue
    // should ever become readable while idle, because detector replies are read synchronously by
    // waitForOk.
    std::array<pollfd, 3> watched{{{socket_fd(&c.command_queue), POLLIN, 0},
                                   {socket_fd(&c.ccd), POLLIN, 0},
                                   {socket_fd(&c.assembler), POLLIN, 0}}};
    int ready;
    do {
        // No timeout: blocks until one of the three sockets has an event, and retries when a
        // signal interrupts the wait.
        ready = poll(watched.data(), watched.size(), -1);
    } while (ready < 0 && errno == EINTR);
    const auto readable = [&](int i) { return (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
    std::printf("selectResult: %d\n", ready);
    std::printf("commandQueue: %d\n", ready > 0 && readable(0) ? 1 : 0);
    std::printf("commandSocket: %d\n", ready > 0 && readable(1) ? 1 : 0);
    if (ready < 0) {
        std::printf("error on socket...\n");
        return false;
    }
    // Data, hang-up or error on the detector socket while idle means the two sides are out of
    // step. It always ends the connection cycle.
    if (readable(1)) {
        std::printf("Quantum%sControlThread: Unexpected event on CCD command socket.\n", c.tag);
        char byte = 0;
        if (lum_socket_read(&c.ccd, &byte, 1) != 0) {
            std::printf("Quantum%sControlThread: Got error on CCD command socket.\n", c.tag);
        } else {
            std::printf("Quantum%sControlThread: found extra character from CCD: '%c'\n", c.tag, byte);
        }
        return false;
    }
    // Any event from the assembler also ends the cycle, since it sends nothing after its "ready".
    if (readable(2)) {
        std::printf("Quantum%sControlThread: Unexpected event on xform queue socket.\n", c.tag);
        return false;
    }
    // The command queue is read only when neither other socket has an event.
    if (lum_receive_kor_message(&c.command_queue, &c.message) != 0) {
        lum_error("Quantum%sControlThread: lost connection from message handler.", c.tag);
        return false;
    }
    const std::string text = c.message.text.data();
    std::printf("TIME: %f Quantum%sControlThread got_message_{%s}\n", c.now(), c.tag, text.c_str());
    const std::string command = word(text, 0);
    std::string handle = word(text, 1);
    // The handle is cut to fit kAdscHandleBytes, terminator included.
    if (handle.size() >= kAdscHandleBytes) handle.resize(kAdscHandleBytes - 1);
    if (command == "detector_collect_image") {
        return collect_image(c, text);
    } else if (command == "detector_transfer_image") {
        return transfer_image(c);
    } else if (command == "detector_oscillation_ready") {
        return oscillation_ready(c);
    } else if (command == "detector_reset_run") {
        // Completed here with the third word as a number. The driver thread has already
        // invalidated the darks before forwarding.
        zel_send_to_kor_serverf("htos_operation_completed detector_reset_run %s normal %d", handle.c_str(),
                  static_cast<int>(zel_text_to_long(word(text, 2).c_str())));
    } else if (command == "detector_stop") {
        stop_detector(c, handle);
    }
    return true;
}

void destroy(Control& c, lum_socket_t* socket) {
    // Skips sockets never created in this cycle, for example when connect_all stopped early.
    if (socket->created.load() && lum_socket_destroy(socket) != 0)
        lum_error("Quantum%sControlThread: error disconnecting from detector", c.tag);
}

// Runs after each connection cycle, including one that failed to connect. It leaves the listening
// server open for the next accept.
void close_connections(Control& c) {
    qmod_detector_t& d = c.detector;
    d.mDark.darkValid.store(0);
    std::printf("Quantum%sControlThread: closing connection to CCD command socket\n.", c.tag);
    // A collection still in progress is ended as ccd_offline, so it does not stay open at the
    // server.
    if (c.state != SF_DONE)
        zel_send_to_kor_serverf("htos_operation_completed detector_collect_image %s ccd_offline", c.frame.operationHandle);
    c.state = SF_DONE;
    d.mDetectorExposing.store(0);
    destroy(c, &c.assembler);
    destroy(c, &c.ccd);
    destroy(c, &c.command_queue);
    std::printf("Quantum%sControlThread: sending message back to message queue.\n", c.tag);
    // Posts an error pseudo-operation to the driver's mailbox. The driver's forward_operation
    // turns it into recover(), and then it reconnects to the listening server.
    char text[kZelOperationTextBytes];
    lum_format_string(text, sizeof text, "stoh_start_operation Quantum%sControlthread_error dummyHandle", c.tag);
    post_pseudo_operation(d, statics(d).error_record, text);
    // Waits a second before the next cycle starts reconnecting.
    lum_thread_sleep(1000);
}

// Steps 1 to 3 of the connection cycle; false when the cycle ends early.
bool connect_all(Control& c) {
    qmod_detector_t& d = c.detector;
    // The assembler comes first, and its "ready" is awaited before connecting to the detector.
    while (lum_socket_create_and_connect(&c.assembler, "localhost", d.mAssemblerQueueListeningPort.load()) != 0) {
        lum_error("Quantum%sControlThread: error connecting to assembler thread.", c.tag);
        lum_thread_sleep(1000);
    }
    std::printf("QuantumQ%sControlThread: Connected to assembler thread. Waiting for 'ready' from assembler thread.\n",
                c.tag);
    if (lum_receive_kor_message(&c.assembler, &c.message) != 0) {
        lum_error("Quantum%sControlThread: lost connection from assembler handler.", c.tag);
        return false;
    }
    std::printf("QuantumQ%sControlThread: got 'ready' from assembler thread\n", c.tag);
    // Retries the detector's command server once a second until it answers.
    while (lum_socket_create_and_connect(&c.ccd, d.mCommandHost, d.mCommandPort) != 0) {
        lum_error("Quantum%sControlThread: error connecting to Q%s command socket.", c.tag, c.tag);
        lum_thread_sleep(1000);
    }
    // Waits for the driver thread to connect to the listening server; retries without sleeping.
    while (lum_socket_accept_connection(&c.server, &c.command_queue) != 0) {
        lum_error("Quantum%sControlThread: waiting for connection from message handler", c.tag);
    }
    // Sent last, so the driver forwards commands only after both the assembler and the detector
    // are connected.
    if (lum_send_kor_text_message(&c.command_queue, "ready!") != 0) {
        lum_error("Quantum%sControlThread: error writing to command queue", c.tag);
        return false;
    }
    std::printf("Quantum%sControlThread: got connection from Message Handler.\n", c.tag);
    return true;
}

}  // namespace

lum_result_t qmod_request_subframe(qmod_detector_t& detector, lum_socket_t* ccd, lum_socket_t* assembler_queue,
                                   subframe_states_t state, const frameData_t* frame) {
    const char* tag = detector.model->tag;
    double oscillation_time = 0;
    // A state or frame without an oscillation time fails before anything is sent to the assembler
    // or the detector.
    if (getOscillationTime(state, frame, &oscillation_time) != 0) {
        lum_error("requestSubFrameQ%s: could not get oscillationTime", tag);
        return 1;
    }
    const int binning = adsc_mode_binning(frame->detectorMode);
    // X adds the frame's detector offset and Y subtracts it. With centers of 94.0 and offsets of
    // 1.5 and 2.0, the beam sits at 95.5 and 92.0.
    const double beam_x = detector.mBeamCenterX + frame->detectorX;
    const double beam_y = detector.mBeamCenterY - frame->detectorY;
    const bool raw = detector.mWriteRawImages != 0;
    const std::string command =
        qmod_format_start_command(*frame, binning, raw, qmod_image_kind(state), qmod_create_header());
    // Every image of this state is announced to the assembler before the detector is started, so
    // the assembler knows each name before any data arrives.
    for (const auto& announcement : qmod_announcements(state, *frame, raw)) {
        const std::string message = adsc_format_xform_message(announcement.filename, *frame, binning,
                                                              announcement.type, beam_x, beam_y, oscillation_time);
        if (lum_send_kor_text_message(assembler_queue, message.c_str()) != 0) {
            lum_error("requestSubFrame: error writing to xform message queue");
            return 1;
        }
    }
    std::printf("TIME: %f Quantum%sControlThread sending_start_to_ccd %s\n", qmod_time(detector), tag,
                frame->filename);
    std::printf("requestSubFrameQ%s: Writing start command to CCD detector...\n", tag);
    if (lum_socket_write(ccd, command.data(), command.size()) != 0) {
        lum_error("requestSubFrameQ%s: could not write to CCD detector.", tag);
        return 1;
    }
    // Set right after the start command is written, before the OK. A later stop is therefore sent
    // even if the OK never comes.
    detector.mDetectorExposing.store(1);
    (void)waitForOk(ccd);
    std::printf("TIME: %f Quantum%sControlThread start_ok_from_ccd %s\n", qmod_time(detector), tag, frame->filename);
    return 0;
}

void qmod_control_thread(qmod_detector_t& detector, lum_semaphore_t* started) {
    // Never destroyed, as the thread runs until the process ends.
    static Control* instances[2] = {};
    Control*& slot = instances[detector.model->number == 315 ? 1 : 0];
    slot = std::make_unique<Control>(detector).release();
    Control& c = *slot;
    lum_initialize_kor_message(&c.message, 1024, 0);

    lum_semaphore_t assembler_started;
    if (lum_semaphore_create(&assembler_started, 0) != 0)
        lum_error_exit("Quantum%sControlThread: cannot create semaphore.", c.tag);
    std::printf("Quantum%sControlThread: initialize imageAssembler thread\n", c.tag);
    StartRecord start{&detector, &assembler_started};
    // The assembler thread is started and waited for first, so its listening port exists before
    // connect_all connects to it.
    if (lum_thread_create(&statics(detector).assembler_thread, assembler_thread_entry, &start) != 0)
        lum_error_exit("Quantum%sControlThread: error creating imageAssembler thread", c.tag);
    lum_semaphore_wait(&assembler_started, 0);
    lum_semaphore_close(&assembler_started);

    // Retries every five seconds until a listening socket can be created.
    while (lum_socket_create_server(&c.server, 0) != 0) {
        lum_error("Quantum%sControlThread: error creating socket for command queue.", c.tag);
        lum_thread_sleep(5000);
    }
    // The port is published before the driver thread is released, because connect_command_queue
    // reads it.
    detector.mCommandQueueListeningPort.store(lum_socket_get_local_port(&c.server));
    if (lum_socket_start_listening(&c.server) != 0)
        lum_error_exit("Quantum%sControlThread: error listening for incoming connection.", c.tag);
    // After this post the StartRecord and the semaphore in the driver thread's frame may be gone,
    // so neither is used again.
    lum_semaphore_post(started);

    // One pass per connection cycle: connect, serve events until one fails, then close.
    // close_connections runs even when connecting fails.
    for (;;) {
        if (connect_all(c)) {
            while (serve_one(c)) {
            }
        }
        close_connections(c);
    }
}
