// zel_Quantum4: the control thread -- owns the detector's command connection
// and turns each detector_collect_image into its dark and image sub-frames,
// in step with the oscillations KORS runs.
#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lum_socket.h"
#include "safeFile.h"
#include "zel_Quantum4.h"
#include "zel_database.h"
#include "zel_motor_messages.h"
#include "zel_network.h"

namespace {

// The control thread's own state; only this thread touches it.
struct control_state_t {
    // SF_DONE means no collection is in progress; collect_image sets the first step,
    // transfer_image advances it through getNextState, and close_connections sets it back.
    subframe_states_t state = SF_DONE;
    // The collection in progress; oscillation_ready and transfer_image work from it, and
    // collect_image parses each new request into it.
    frameData_t frame;
    // Set by adsc_parse_collect_image; non-zero forces a fresh dark for the run.
    int recollectDark = 0;
    // The mode the detector was last flushed into; it starts as kAdscNoMode, so a first collection
    // in any other mode flushes.
    detector_mode_t currentMode = kAdscNoMode;
    // The mode in which each run's dark was taken; a different mode for the same run invalidates
    // its dark.
    detector_mode_t runMode[kQ4RunCount];
    lum_socket_t commandQueue;  // accepted from the driver thread
    lum_socket_t xformQueue;    // to the transform thread
    lum_socket_t ccd;           // the detector's command server
    lum_kor_message_t message;
};

// Whether serving goes on or the connections are to be closed.
enum class served { go_on, close };

// The pseudo-operation that tells the driver thread to recover.  Record and
// semaphore are static: nobody waits for them and the text never changes.
void post_control_error() {
    static zel_operation_message_t record{0, KOR_DEV_TYPE_OPERATION, {}};
    static lum_semaphore_t semaphore;
    if (!semaphore.valid) {
        // Three words are needed: forward_operation drops shorter lines and matches word 1 against
        // kControlErrorOperation.
        lum_copy_string(record.text, "stoh_start_operation Quantum4Controlthread_error dummyHandle");
        lum_semaphore_create(&semaphore, 1);
    }
    std::puts("sending message back to message queue.");
    if (lum_thread_message_send(mThreadHandle, ZEL_MSG_OPERATION_START, &semaphore, &record) != 0)
        lum_error_exit("stoh_detector_send_stop -- error sending message to thread.");
}

// The loopback queues carry requests that make files for users: only a
// peer on this machine may speak on them.
bool peer_is_local(const lum_socket_t& socket) {
    const auto address = ntohl(socket.client_address.sin_addr.s_addr);
    return (address >> 24) == 127;
}

bool run_in_range(int run) { return run >= 0 && run < kQ4RunCount; }

// Sends one command block and waits for the detector's OK; returns 1 on a failed send or a failed
// reply, after which the callers close the connections.
lum_result_t ccd_command(control_state_t& control, std::string_view block) {
    if (sendToCCD(&control.ccd, block) != 0) return 1;
    if (waitForOk(&control.ccd) != 0) {
        lum_error("Quantum4ControlThread: error reading response from CCD");
        return 1;
    }
    return 0;
}

served collect_image(control_state_t& control, const char* text) {
    frameData_t& frame = control.frame;
    // Read before parsing overwrites the frame, so the replaced collection's run can still lose
    // its half-taken dark below.
    const int previous_run = frame.runIndex;
    adsc_parse_collect_image(text, &frame, &control.recollectDark);
    // The driver thread refuses these; a request that slipped through with
    // words missing must still never index the run tables.
    if (!run_in_range(frame.runIndex) || !adsc_mode_valid(frame.detectorMode)) {
        lum_error("Quantum4ControlThread: refused run %d mode %d", frame.runIndex, frame.detectorMode);
        // The reason tests the run first: an out-of-range run is reported invalid_run even when
        // the mode is bad too.
        zel_send_to_kor_serverf("%s", adsc_format_refusal(frame.operationHandle,
                                            run_in_range(frame.runIndex) ? "invalid_mode" : "invalid_run")
                            .c_str());
        return served::go_on;
    }
    std::printf("Quantum4ControlThread: checking file permissions.\n");
    // Refusals here and below answer KORS and keep serving; only detector failures close the
    // connections.
    if (createWritableDirectory(frame.userName, frame.directory) != 0) {
        lum_error("Quantum4ControlThread: not authorized to write to that directory.");
        zel_send_to_kor_serverf("htos_operation_completed detector_collect_image %s insufficient_file_privilege %s %s",
                  frame.operationHandle, frame.userName, frame.directory);
        return served::go_on;
    }
    std::printf("Quantum4ControlThread: checking for endangered files.\n");
    char image_name[kAdscFilenameBytes + 8];
    lum_format_string(image_name, sizeof image_name, "%s.img", frame.filename);
    char backup[kSafeFilePathBytes] = "";
    // A failed backup is reported but does not stop the collection; a successful one reports where
    // the old file went, and an empty backup means nothing was moved.
    if (prepareSafeFileWrite(frame.userName, frame.directory, image_name, backup) != 0) {
        zel_send_to_kor_serverf("htos_note failedToBackupExistingFile %s %s", frame.filename, backup);
        lum_error("Quantum4ControlThread: could not backup file");
    } else if (backup[0] != '\0') {
        zel_send_to_kor_serverf("htos_note movedExistingFile %s %s", frame.filename, backup);
    }

    // The collection replaces one whose exposure is still open (KORS went
    // away before it asked for the transfer).  That exposure is ended first:
    // the detector reads it out for the frame announced to the transform
    // thread, so the announcements stay in step with the frames.  Without
    // the stop, every later image would be written and reported under the
    // name of the collection before it.
    if (mDetectorExposing) {
        std::printf("Quantum4ControlThread: ending the open exposure of the replaced collection\n");
        if (sendToCCD(&control.ccd, kAdscStopBlock) != 0) {
            lum_error("Quantum4ControlThread: could not send stop to detector");
            return served::close;
        }
        if (waitForOk(&control.ccd) != 0) {
            lum_error("Quantum4ControlThread: error reading response from CCD");
            return served::close;
        }
        mDetectorExposing = 0;
        // Only a collection stopped during its dark phase loses the dark; one stopped on an image
        // frame keeps it.
        if ((control.state == SF_DARK_0 || control.state == SF_DARK_1) && run_in_range(previous_run))
            mDark[previous_run].darkValid = 0;
    }

    const int run = frame.runIndex;
    q4_dark_record_t& dark = mDark[run];
    std::printf("Quantum4ControlThread: frame.exposureTime %f, darkExposureTime %f\n", frame.exposureTime,
                dark.darkExposureTime.load());
    // Logged only: for 1 s against 3600 s it prints |1/3600 - 1|, about 0.9997; the dark decision
    // below does not use it.
    std::printf("Quantum4ControlThread: exposure diff %f\n",
                std::fabs(frame.exposureTime / dark.darkExposureTime.load() - 1.0));
    // A run keeps its dark only if it was valid, no recollection was asked and the mode is
    // unchanged; the new mode is recorded whatever the outcome.
    if (control.recollectDark != 0) dark.darkValid = 0;
    if (control.runMode[run] != frame.detectorMode) dark.darkValid = 0;
    control.runMode[run] = frame.detectorMode;

    // A mode change flushes the detector first; if the flush fails, currentMode keeps the old
    // mode, so the next collection flushes again.
    if (control.currentMode != frame.detectorMode) {
        zel_send_to_kor_serverf("htos_note changing_detector_mode");
        if (ccd_command(control, kAdscFlushBlock) != 0) return served::close;
        control.currentMode = frame.detectorMode;
    }
    // Without a valid dark the sequence starts at SF_DARK_0 and records when and with which
    // exposure the darks began; with one it starts at the image step adsc_first_state picks.
    if (!dark.darkValid) {
        control.state = SF_DARK_0;
        dark.darkTime = std::time(nullptr);
        dark.darkExposureTime = frame.exposureTime;
    } else {
        control.state = adsc_first_state(true, frame.detectorMode);
    }
    // Both the detector start and the start_oscillation update to KORS must succeed; either
    // failure closes every connection.
    if (requestSubFrame(&control.ccd, &control.xformQueue, control.state, &frame) != 0 ||
        requestOscillation(control.state, &frame) != 0)
        return served::close;
    return served::go_on;
}

served transfer_image(control_state_t& control, const std::string& handle) {
    frameData_t& frame = control.frame;
    // The stop is sent now, but its OK is awaited only after KORS has been told the next step, so
    // that reply does not wait for the detector.
    if (mDetectorExposing) {
        if (sendToCCD(&control.ccd, kAdscStopBlock) != 0) {
            lum_error("Quantum4ControlThread: could not send stop to detector");
            return served::close;
        }
    } else {
        lum_error("Quantum4ControlThread: WARNING!! mDetectorExposing is FALSE during exposure!");
    }
    // A transfer with no collection in progress proves no dark: only a real
    // step of the sequence may mark the run's dark valid.
    const bool advanced = getNextState(&control.state, frame.detectorMode) == 0;
    // Marked valid once the step just finished is past the dark phase; advancing from SF_DARK_0 to
    // SF_DARK_1 is not yet enough.
    if (advanced && control.state != SF_DARK_1 && run_in_range(frame.runIndex)) mDark[frame.runIndex].darkValid = 1;
    // SF_DONE completes the collection; any other state asks KORS to prepare the next oscillation
    // from frame.oscillationStart.
    if (control.state == SF_DONE)
        zel_send_to_kor_serverf("htos_operation_completed detector_collect_image %s normal", frame.operationHandle);
    else
        zel_send_to_kor_serverf("htos_operation_update detector_collect_image %s prepare_for_oscillation %12.4f",
                  frame.operationHandle, frame.oscillationStart);
    if (mDetectorExposing) {
        if (waitForOk(&control.ccd) != 0) {
            lum_error("Quantum4ControlThread: error reading response from CCD");
            return served::close;
        }
        mDetectorExposing = 0;
    }
    // The transfer is reported normal once the stop's OK has arrived or when no exposure was open.
    zel_send_to_kor_serverf("htos_operation_completed detector_transfer_image %s normal", handle.c_str());
    return served::go_on;
}

served oscillation_ready(control_state_t& control, const std::string& handle) {
    std::printf("Quantum4ControlThread: received oscillation_ready\n");
    if (control.state == SF_DONE) {
        // Nothing to expose: answer instead of starting an exposure nobody asked for.
        lum_error("Quantum4ControlThread: oscillation_ready %s with no collection in progress", handle.c_str());
        zel_send_to_kor_serverf("htos_operation_completed detector_oscillation_ready %s no_collection_in_progress", handle.c_str());
        return served::go_on;
    }
    // Starts the sub-frame of the current state; transfer_image has already advanced the state, so
    // each ready starts the next frame of the sequence.
    if (requestSubFrame(&control.ccd, &control.xformQueue, control.state, &control.frame) != 0 ||
        requestOscillation(control.state, &control.frame) != 0)
        return served::close;
    return served::go_on;
}

served stop_detector(control_state_t& control, const std::string& handle) {
    // Ends an open exposure first, then flushes in every case; either command failing closes the
    // connections without a reply to KORS.
    if (mDetectorExposing) {
        if (ccd_command(control, kAdscStopBlock) != 0) return served::close;
        mDetectorExposing = 0;
    }
    if (ccd_command(control, kAdscFlushBlock) != 0) return served::close;
    zel_send_to_kor_serverf("htos_operation_completed detector_stop %s normal", handle.c_str());
    // A stop during the dark phase invalidates the run's dark, as in collect_image; control.state
    // itself is left as it was.
    if ((control.state == SF_DARK_0 || control.state == SF_DARK_1) && run_in_range(control.frame.runIndex))
        mDark[control.frame.runIndex].darkValid = 0;
    return served::go_on;
}

served reset_run(const std::vector<std::string_view>& words, const std::string& handle) {
    // The words start at the command, so word 2 is the run; a missing run becomes -1 and is
    // refused.
    const int run = words.size() > 2 ? std::atoi(std::string(words[2]).c_str()) : -1;
    if (!run_in_range(run)) {
        zel_send_to_kor_serverf("htos_operation_completed detector_reset_run %s invalid_run", handle.c_str());
        return served::go_on;
    }
    // Resets darkTime, exposure and validity together; the driver thread has already cleared
    // darkValid before forwarding.
    detector_reset_run(run);
    zel_send_to_kor_serverf("htos_operation_completed detector_reset_run %s normal %d", handle.c_str(), run);
    return served::go_on;
}

served handle_command(control_state_t& control) {
    // One message per call: serve calls this only when no stray event on the other sockets came
    // first.
    if (lum_receive_kor_message(&control.commandQueue, &control.message) != 0) {
        lum_error("Quantum4ControlThread: lost connection from message handler.");
        return served::close;
    }
    const char* text = control.message.text.data();
    std::printf("Quantum4ControlThread <- {%s}\n", text);
    const auto words = adsc_words(text);
    if (words.empty()) return served::go_on;
    const std::string command(words[0]);
    std::string handle = words.size() > 1 ? std::string(words[1]) : std::string();
    // The handle is cut to kAdscHandleBytes - 1 characters for the replies; collect_image parses
    // the full text itself.
    if (handle.size() >= kAdscHandleBytes) handle.resize(kAdscHandleBytes - 1);
    if (command == "detector_collect_image") return collect_image(control, text);
    if (command == "detector_transfer_image") return transfer_image(control, handle);
    if (command == "detector_oscillation_ready") return oscillation_ready(control, handle);
    if (command == "detector_reset_run") return reset_run(words, handle);
    if (command == "detector_stop") return stop_detector(control, handle);
    return served::go_on;  // detector_abort and anything else: ignored
}

// One event at a time until a connection fails.
void serve(control_state_t& control) {
    for (;;) {
        std::puts("Quantum4ControlThread: Reading next command from queue...");
        // Polls all three sockets with no timeout; any revents bit, a hang-up or error included,
        // counts as ready.
        pollfd fds[3] = {{control.commandQueue.client_socket.load(), POLLIN, 0},
                         {control.ccd.client_socket.load(), POLLIN, 0},
                         {control.xformQueue.client_socket.load(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        const int queue_ready = (fds[0].revents != 0) ? 1 : 0;
        const int ccd_ready = (fds[1].revents != 0) ? 1 : 0;
        std::printf("selectResult: %d\n", ready);
        std::printf("commandQueue: %d\n", queue_ready);
        std::printf("commandSocket: %d\n", ccd_ready);
        if (ready < 0) {
            // A poll interrupted by a signal is retried; any other poll error ends serving, and
            // the connections are closed.
            if (errno == EINTR) continue;
            std::puts("error on socket...");
            return;
        }
        char byte = 0;
        // One byte is read only to log it; whether that read succeeds or fails, any event on the
        // detector's command socket ends serving.
        if (ccd_ready) {
            std::puts("Quantum4ControlThread: Unexpected event on CCD command socket.");
            if (lum_socket_read(&control.ccd, &byte, 1) != 0)
                std::puts("Quantum4ControlThread: Got error on CCD command socket.");
            else
                std::printf("Quantum4ControlThread: found extra character from CCD: '%c'\n", byte);
            return;
        }
        // The xform queue is looked at only when no command waits; one byte read is logged and
        // polling resumes, while a read error ends serving.
        if (!queue_ready && fds[2].revents != 0) {
            std::puts("Quantum4ControlThread: Unexpected event on xform queue socket.");
            if (lum_socket_read(&control.xformQueue, &byte, 1) != 0) {
                std::puts("Quantum4ControlThread: Got error on xform queue socket.");
                return;
            }
            std::printf("Quantum4ControlThread: found extra character from xform queue: '%c'\n", byte);
            continue;
        }
        std::puts("returned from select");
        // A failure in any command handler returns served::close and ends serving.
        if (handle_command(control) == served::close) return;
    }
}

void destroy(lum_socket_t& socket) {
    // Sockets that were never created are skipped, so all three can be destroyed whatever stage
    // connection_cycle reached.
    if (socket.created && lum_socket_destroy(&socket) != 0)
        lum_error("Quantum4ControlThread: error disconnecting from detector");
}

void close_connections(control_state_t& control) {
    std::puts("Quantum4ControlThread: closing connection to CCD command socket\n.");
    // A collection still in progress is reported ccd_offline and forgotten, so the next collection
    // starts fresh.
    if (control.state != SF_DONE) {
        zel_send_to_kor_serverf("htos_operation_completed detector_collect_image %s ccd_offline", control.frame.operationHandle);
        control.state = SF_DONE;
    }
    destroy(control.xformQueue);
    destroy(control.ccd);
    destroy(control.commandQueue);
    // The start that was outstanding went with the connection.
    mDetectorExposing = 0;
    // The driver thread learns of the loss through its own mailbox; its recovery drops its end of
    // the queue and reconnects, which the next cycle's accept meets.
    post_control_error();
    // Pauses before connection_cycle starts the next cycle.
    lum_thread_sleep(1000);
}

void connection_cycle(control_state_t& control, lum_socket_t& listener) {
    // The transform thread answers once its data connection to the detector
    // is open; until then no exposure may start.
    for (;;) {
        // Retries the transform thread's loopback queue once a second; a queue closed before its
        // ready message is torn down and tried again, so no exposure starts until the transform
        // thread is ready.
        while (lum_socket_create_and_connect(&control.xformQueue, "localhost", mXformQueueListeningPort.load()) != 0) {
            lum_error("Quantum4Thread: error connecting to xform thread.");
            lum_thread_sleep(1000);
        }
        if (lum_receive_kor_message(&control.xformQueue, &control.message) == 0) break;
        lum_error("Quantum4Thread: the xform thread closed the xform queue before it was ready.");
        destroy(control.xformQueue);
        lum_thread_sleep(1000);
    }
    std::puts("Quantum4Thread: connected to xform queue.");
    // The detector's command port is retried once a second with no limit.
    while (lum_socket_create_and_connect(&control.ccd, mDetectorLocation.host, mDetectorLocation.commandPort) != 0) {
        lum_error("Quantum4ControlThread: could not connect to CCD's command port.");
        lum_thread_sleep(1000);
    }
    std::puts("Quantum4Thread: connected to CCD's command port.");
    for (;;) {
        // The command queue is accepted only after both other connections are up, so the driver
        // thread's wait for "ready!" spans them.
        if (lum_socket_accept_connection(&listener, &control.commandQueue) != 0) {
            lum_error("Quantum4ControlThread: waiting for connection from message handler");
            continue;
        }
        // A non-local peer is dropped and the accept repeats.
        if (peer_is_local(control.commandQueue)) break;
        lum_error("Quantum4ControlThread: refused a command-queue connection from another host");
        lum_socket_destroy(&control.commandQueue);
    }
    // "ready!" ends the driver thread's wait in connect_command_queue; if it cannot be sent, the
    // cycle closes at once.
    if (lum_send_kor_text_message(&control.commandQueue, "ready!") != 0) {
        lum_error("handleMessagesQ4: error writing to command queue");
    } else {
        std::puts("Quantum4Thread: got connection from Message Handler.");
        serve(control);
    }
    // Reached whenever serving ends, so every cycle ends by closing all three sockets and telling
    // the driver thread.
    close_connections(control);
}

}  // namespace

bool q4_peer_is_local(const lum_socket_t& socket) { return peer_is_local(socket); }

void Quantum4ControlThread(void* semaphore) {
    auto* driver_started = static_cast<lum_semaphore_t*>(semaphore);
    std::printf("Quantum4ControlThread: entered\n");
    static control_state_t control;  // this function never returns
    // Marks each run's dark as taken in no mode until collect_image records one.
    for (auto& mode : control.runMode) mode = kAdscNoMode;
    lum_initialize_kor_message(&control.message, 10, 10);

    std::printf("Quantum4ControlThread: intialize transform thread\n");
    static lum_semaphore_t xform_started;
    // The transform thread is started and waited for before the command listener exists, so its
    // queue port is published before connection_cycle connects to it.
    if (lum_semaphore_create(&xform_started, 0) != 0) lum_error_exit("Quantum4ControlThread: cannot create semaphore.");
    static lum_thread_t xform_thread;
    if (lum_thread_create(&xform_thread, xform_thread_routine, &xform_started) != 0)
        lum_error_exit("Quantum4ControlThread: error creating transform thread");
    lum_semaphore_wait(&xform_started, 0);

    static lum_socket_t listener;
    // Retried every five seconds until the listener exists; the port it was given is read back and
    // published below.
    while (lum_socket_create_server(&listener, 0) != 0) {
        lum_error("Quantum4ControlThread: error creating socket for command queue.");
        lum_thread_sleep(5000);
    }
    // Published before driver_started is posted, so the driver thread never connects while this is
    // still 0.
    mCommandQueueListeningPort = lum_socket_get_local_port(&listener);
    if (lum_socket_start_listening(&listener) != 0)
        lum_error_exit("Quantum4ControlThread: error listening for incoming connection.");
    lum_semaphore_post(driver_started);
    // The listener persists across cycles; only the three connections are remade.
    for (;;) connection_cycle(control, listener);
}

lum_result_t requestSubFrame(lum_socket_t* ccd, lum_socket_t* xform_queue, subframe_states_t state,
                             const frameData_t* frame) {
    double oscillation_time = 0;
    // Oscillation time and file name come from the state and frame; SF_DONE has no file name and
    // is refused.
    if (getOscillationTime(state, frame, &oscillation_time) != 0) {
        lum_error("requestOscillation: could not get oscillationTime");
        return 1;
    }
    const int adc = adsc_mode_adc(frame->detectorMode);
    const int binning = adsc_mode_binning(frame->detectorMode);
    char name[kAdscFilenameBytes + 8] = "";
    adsc_image_type_t kind = ADSC_IMX;
    if (state == SF_DONE || getFilenameAndType(state, frame, name, sizeof name, &kind) != 0) {
        lum_error("requestSubFrame: error getting file name");
        return 1;
    }
    // Beam centre for the announcement: configured centre plus detectorX, minus detectorY; with
    // 94.0 and 94.0, detectorX 1.5 and detectorY 2.0 this gives 95.5 and 92.0.
    const double beam_x = mBeamCenterX + frame->detectorX;
    const double beam_y = mBeamCenterY - frame->detectorY;
    const std::string start = adsc_format_start_block(name, adc, binning, mJ5Trigger != 0, frame->exposureTime);
    const std::string announcement =
        adsc_format_xform_message(name, *frame, binning, kind, beam_x, beam_y, oscillation_time);

    std::puts("handleCCD: *** Waiting for semaphore before exposing***");
    // Blocks while two frames are outstanding: the count starts at 2 and the transform thread
    // posts once per frame received, so a third start waits for the first frame. A failed wait
    // ends the process.
    if (lum_semaphore_wait(&mOkToStartExposure, 0) != 0) lum_error_exit("detector_send_start -- error waiting on semaphore");
    std::puts("handleCCD: xform posted semaphore ");
    // The transform thread gets the frame's name and details before the detector is started, so
    // each announcement precedes the frame it describes.
    if (lum_send_kor_text_message(xform_queue, announcement.c_str()) != 0) {
        lum_error("requestSubFrame: error writing to xform message queue");
        return 1;
    }
    if (sendToCCD(ccd, start) != 0) {
        lum_error("requestSubFrame: could not write to CCD detector.");
        return 1;
    }
    // Set once the start is sent, whatever the detector answers; collect_image, transfer_image and
    // stop_detector read it to decide whether a stop is owed.
    mDetectorExposing = 1;
    (void)waitForOk(ccd);  // an error reply does not stop the collection
    return 0;
}

lum_result_t requestOscillation(subframe_states_t state, const frameData_t* frame) {
    char name[kAdscFilenameBytes + 8] = "";
    adsc_image_type_t kind = ADSC_IMX;
    // Refuses SF_DONE in the same way as requestSubFrame.
    if (state == SF_DONE || getFilenameAndType(state, frame, name, sizeof name, &kind) != 0) {
        lum_error("requestOscillation: error getting file name");
        return 1;
    }
    double oscillation_time = 0;
    if (getOscillationTime(state, frame, &oscillation_time) != 0) {
        lum_error("requestOscillation: could not get oscillationTime");
        return 1;
    }
    // Dark sub-frames put NULL where image sub-frames put shutter in the start_oscillation update,
    // which also carries the oscillation time and file name.
    const bool dark = state == SF_DARK_0 || state == SF_DARK_1;
    char line[512];
    lum_format_string(line, sizeof line, "htos_operation_update detector_collect_image %s start_oscillation %s %lf %s",
                      frame->operationHandle, dark ? "NULL" : "shutter", oscillation_time, name);
    // A non-zero result from this send makes collect_image and oscillation_ready close the
    // connections.
    return zel_send_to_kor_server(line);
}
