// zel_Quantum4: the transform thread -- owns the detector's data
// connection, reads each frame's quadrants into an image, releases the next
// exposure, then combines darks, subtracts them, removes zingers, corrects
// distortion and non-uniformity and writes the image files.
#include <poll.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth.h"
#include "libimage.h"
#include "lum_socket.h"
#include "safeFile.h"
#include "xform.h"
#include "xform_tables.h"
#include "zel_Quantum4.h"
#include "zel_network.h"

namespace {

using image_ptr = std::unique_ptr<img_object, img_object_deleter>;

// Arguments of the corrections, as every caller passes them.
constexpr std::int32_t kTransformSampleDepth = 16;
// Together with kTransformSampleDepth, these four fill the offset, threshold, saturation and gap
// arguments of do_transform in correct, in that order; no other code here reads them.
constexpr std::uint32_t kTransformOffset = 20;
constexpr std::uint32_t kTransformThreshold = 55000;
constexpr std::uint32_t kTransformSaturation = 65535;
constexpr std::uint32_t kTransformGap = 5;
// The bits-per-pixel argument that write_ccd_image passes to both writers, img_write_smv and
// safeFileWriteImage.
constexpr int kSmvBits = 16;

// The transform thread's images and tables; only this thread touches them.
struct xform_state_t {
    // dk0 and dk1 hold a run's two raw darks. dkc holds their combination, or the dark loaded from
    // disk. im0 and im1 hold the raw frames, and an IMX frame also lands in im0. imx holds the
    // dark-subtracted, dezingered frame, and img holds the transformed image that gets written.
    image_ptr dk0, dk1, dkc, im0, im1, imx, img;
    // Each table array is indexed by the readout mode index that handle_adsc_image receives.
    xform_calibration_t tables;  // gain (nonunf), distortion (calfil), post-non-uniformity (postnuf)
    // read_frame resizes this to 2n bytes, which is n two-byte pixels for q4_place_line, and
    // reuses it for every line of every frame.
    std::vector<std::uint8_t> line;  // one line of a quadrant as it arrives
};

// Stays null until q4_xform_prepare has built every image and table. q4_xform_images and
// handle_adsc_image dereference it unchecked, so they may only run after preparation.
xform_state_t* gXform = nullptr;  // set once by the thread, for handle_adsc_image

// Never returns null: a failed allocation ends the process.
image_ptr new_image() {
    image_ptr image(img_open());
    if (!image) lum_error_exit("xform_thread_routine: cannot allocate image");
    return image;
}

// Views the image's pixel storage as unsigned 32-bit words with the same element count, which is
// the form the dezinger and transform routines take.
std::span<std::uint32_t> words(img_object* image) {
    auto pixels = img_pixels(image);
    return {reinterpret_cast<std::uint32_t*>(pixels.data()), pixels.size()};
}

// Maps an announced frame kind to the image it is read into. IMX shares im0 because it is
// corrected without a second frame. Unknown kinds give null, which serve treats as fatal.
img_object* target_of(xform_state_t& xform, int kind) {
    switch (kind) {
        case ADSC_DK0: return xform.dk0.get();
        case ADSC_DK1: return xform.dk1.get();
        case ADSC_IM0:
        case ADSC_IMX: return xform.im0.get();
        case ADSC_IM1: return xform.im1.get();
        default: return nullptr;
    }
}

// Waits until the data connection has bytes.  Also watches the xform
// queue: when the control thread closes it (the detector was lost), the
// frame being waited for belongs to a collection that is over, and the next
// bytes on the data connection would be another frame; 1 then.
lum_result_t wait_for_data(lum_socket_t& data, lum_socket_t& queue) {
    // Slot 0 is the data connection and slot 1 the queue; a timeout of -1 waits indefinitely.
    pollfd fds[2] = {{data.client_socket.load(), POLLIN, 0}, {queue.client_socket.load(), POLLIN, 0}};
    for (;;) {
        // A poll error other than an interrupted call ends the wait with 1, the same result as a
        // closed queue.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // Data is checked first, so when both are ready the frame is read and the queue is left
        // alone.
        if (fds[0].revents != 0) return 0;
        if (fds[1].revents != 0) {
            char byte = 0;
            // MSG_PEEK leaves the byte in place for serve to read later. A result of 0 means the
            // peer closed the queue.
            const ssize_t peeked = ::recv(fds[1].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) return 1;
            // After this, poll ignores the queue for the rest of this wait, so a queue closed
            // later is not seen until data arrives.
            fds[1].fd = -1;  // the next announcement: it waits for its turn
        }
    }
}

// Reads the quadrants of one frame, one line per read.  0 when all arrived.
lum_result_t read_frame(xform_state_t& xform, lum_socket_t& data, lum_socket_t& queue, img_object* target,
                        int binning) {
    // Binning divides the quadrant side, so binning 2 halves n, and the frame is always 2n by 2n
    // with four n-by-n quadrants.
    const int n = kQ4QuadrantSide / binning;
    // The dimensions must be set before img_pixels, so the span covers the whole 2n by 2n frame
    // that q4_place_line checks for.
    img_set_dimensions(target, 2 * n, 2 * n);
    std::printf("XFORM:  starting to read out image...\n");
    auto pixels = img_pixels(target);
    xform.line.resize(static_cast<std::size_t>(2 * n));
    // With a single chip only quadrant 0 is read, and the other three quadrants keep whatever the
    // image held before.
    const int quadrants = mNumChips == 1 ? 1 : 4;
    for (int quadrant = 0; quadrant < quadrants; ++quadrant) {
        for (int j = 0; j < n; ++j) {
            // Each line waits separately, so a closed queue is noticed between any two lines of
            // the readout.
            if (wait_for_data(data, queue) != 0) {
                lum_error("XFORM: the control thread closed the xform queue during the readout.");
                return 1;
            }
            if (lum_socket_read(&data, xform.line.data(), xform.line.size()) != 0) {
                lum_error("Error reading image from detector.");
                return 1;
            }
            // q4_place_line turns the line's big-endian byte pairs into pixels and writes them
            // into the quadrant's row or column.
            q4_place_line(pixels, n, quadrant, j, xform.line);
        }
        // Quadrants 0 to 3 are logged as letters A to D.
        std::printf("xform_thread: acquired quadrant %c\n", 'A' + quadrant);
    }
    return 0;
}

// The run's combined dark into dkc: from memory when it is the cached run,
// else from the dark directory.
void fetch_dark(xform_state_t& xform, int run, const char* kind_name) {
    std::printf("cachedRun %d,  runIndex %d\n", mDarkCache, run);
    // A hit means dkc already holds this run's dark, either from the DK1 combination in
    // handle_adsc_image or from an earlier load.
    if (mDarkCache == run) {
        std::printf("%s: dark image found in cache\n", kind_name);
        return;
    }
    char path[kQ4PathBytes];
    // The file name is dark_<run>.imc in mDarkDirectory.
    lum_format_string(path, sizeof path, "%s/dark_%d.imc", mDarkDirectory, run);
    std::printf("%s: Loading dark image from disk. %s\n", kind_name, path);
    // The cache is marked before the read, but a failed read marks the run's dark invalid and ends
    // the process.
    mDarkCache = run;
    if (img_read(xform.dkc.get(), path) != 0) {
        mDark[run].darkValid = 0;
        lum_error_exit("Cannot open saved dark file.\n");
    }
}

// Compares both dimensions, 1 and 2.
bool same_size(const img_object* a, const img_object* b) {
    return img_get_dimension(a, 1) == img_get_dimension(b, 1) && img_get_dimension(a, 2) == img_get_dimension(b, 2);
}

// Dark subtraction, dezingering (with a second frame) and the transform of
// the image frames into img.  0 on success.
lum_result_t correct(xform_state_t& xform, img_object* second, int run, int mode_index) {
    // The first frame is always im0. IM1 passes im1 as the second frame, and IMX passes null.
    img_object* first = xform.im0.get();
    // Sizes are checked first because the correction routines take bare spans plus rows and
    // columns from the first frame.
    if (!same_size(xform.dkc.get(), first) || (second != nullptr && !same_size(first, second))) {
        lum_error("handle_adsc_image: the dark of run %d does not match the frame", run);
        return 1;
    }
    const auto rows = static_cast<std::uint32_t>(img_get_dimension(first, 1));
    const auto columns = static_cast<std::uint32_t>(img_get_dimension(first, 2));
    // imx is sized before words() takes its span, so the span covers rows times columns.
    img_set_dimensions(xform.imx.get(), static_cast<int>(rows), static_cast<int>(columns));
    // Without a second frame an empty span is passed, and the gain table of the frame's readout
    // mode goes in alongside the dark.
    if (dezinger_simple(words(first), second ? words(second) : std::span<std::uint32_t>(), words(xform.dkc.get()),
                        words(xform.imx.get()), rows, columns, words(xform.tables.nonunf[mode_index]),
                        kAdscSaturation) != 0) {
        lum_error("handle_adsc_image: dark subtraction failed for run %d", run);
        return 1;
    }
    // img is sized the same way. do_transform's result is discarded, so correct returns 0 whenever
    // the size checks and the dark subtraction pass.
    img_set_dimensions(xform.img.get(), static_cast<int>(rows), static_cast<int>(columns));
    (void)do_transform(words(xform.imx.get()), words(xform.img.get()), kTransformSampleDepth, columns, rows,
                       kTransformOffset, kTransformThreshold, kTransformSaturation, kTransformGap,
                       words(xform.tables.nonunf[mode_index]), words(xform.tables.calfil[mode_index]),
                       words(xform.tables.postnuf[mode_index]));
    return 0;
}

// Overwrites the final character of a NUL-terminated name in place and leaves an empty name
// unchanged. handle_adsc_image uses it to derive 'c', 'g' and '0' names from the announced file
// name.
void set_last_character(char* name, char c) {
    const std::size_t length = std::strlen(name);
    if (length > 0) name[length - 1] = c;
}

// Handles announcements and their frames one at a time. It returns on any connection, parse or
// processing failure, and the caller then tears both connections down.
void serve(xform_state_t& xform, lum_socket_t& queue, lum_socket_t& data, char* last_name, std::size_t capacity) {
    lum_kor_message_t message;
    lum_initialize_kor_message(&message, 10, 10);
    for (;;) {
        std::puts("XFORM:  reading next message from xform queue...");
        pollfd fds[2] = {{queue.client_socket.load(), POLLIN, 0}, {data.client_socket.load(), POLLIN, 0}};
        // Waits on the queue and the data connection together; -1 means no timeout.
        const int ready = ::poll(fds, 2, -1);
        std::printf("XFORM: selectResult: %d\n", ready);
        std::printf("xformQueue: %d\n", fds[0].revents != 0 ? 1 : 0);
        std::printf("dataSocket: %d\n", fds[1].revents != 0 ? 1 : 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::puts("error on socket...");
            return;
        }
        // An announcement waiting beside data means the frame it announces
        // has begun to arrive (the overlap of readout and exposure): read the
        // announcement first, or the frame would lose its first byte.
        if (fds[0].revents == 0 && fds[1].revents != 0) {
            std::puts("XFORM: Unexpected event on CCD data socket.");
            // Only one stray byte is consumed per pass, so a longer run of data without an
            // announcement takes one loop pass per byte.
            char byte = 0;
            if (lum_socket_read(&data, &byte, 1) != 0) {
                std::puts("XFORM: Got error on CCD data socket.");
                return;
            }
            std::printf("XFORM: found extra character from CCD: '%c'\n", byte);
            continue;
        }
        std::puts("returned from select");
        // A receive failure means the control thread's end of the queue is gone.
        if (lum_receive_kor_message(&queue, &message) != 0) {
            lum_error("XFORM: lost connection from message handler.");
            return;
        }
        const char* text = message.text.data();
        std::puts("XFORM: Got command:");
        std::printf("XFORM: <- {%s} \n", text);
        const auto announced = adsc_parse_xform_message(text);
        // The run index and mode are checked here because they later index mDark and the
        // calibration tables. A malformed announcement ends serve rather than being skipped.
        if (!announced || announced->runIndex < 0 || announced->runIndex >= kQ4RunCount ||
            !adsc_mode_valid(announced->detectorMode)) {
            lum_error("XFORM: malformed announcement {%s}", text);
            return;
        }
        // The name is copied into the caller's buffer so it survives serve returning, where the
        // thread routine logs it after teardown.
        lum_copy_string(last_name, capacity, announced->filename);
        std::printf("XFORM: Received: %s %s %d %d %d\n", last_name, announced->directory.c_str(), announced->runIndex,
                    announced->binning, announced->kind);
        img_object* target = target_of(xform, announced->kind);
        if (target == nullptr) lum_error_exit("xform_thread_routine: Unhandled image type\n");
        // A failed or interrupted readout returns without posting the semaphore, and the thread
        // routine posts it after teardown.
        if (read_frame(xform, data, queue, target, announced->binning) != 0) return;
        std::printf("XFORM THREAD: *** Posting semaphore (%s transferred) ***\n", last_name);
        // The semaphore is posted as soon as the frame is in memory and before any correction or
        // writing, so the next exposure overlaps the processing below.
        if (lum_semaphore_post(&mOkToStartExposure) != 0)
            lum_error_exit("xform_thread_routine -- error posting mOkToStartExposure semaphore");
        // The raw announcement text is passed on because write_ccd_image parses it again for
        // header fields and the user name.
        if (handle_adsc_image(last_name, announced->directory.c_str(), announced->runIndex, announced->kind, text,
                              adsc_readout_mode_index(announced->detectorMode)) != 0)
            return;
    }
}

// Only a queue that was actually created is destroyed, and a failure is logged, not fatal.
void destroy_queue(lum_socket_t& socket, const char* line) {
    if (socket.created && lum_socket_destroy(&socket) != 0) lum_error("%s", line);
}

}  // namespace

// Builds the transform state once; a second call returns at once. The state has static storage, so
// gXform stays valid for the life of the process.
void q4_xform_prepare() {
    static xform_state_t xform;  // lives as long as the process
    if (gXform != nullptr) return;
    xform.dk0 = new_image();
    xform.dk1 = new_image();
    xform.dkc = new_image();
    xform.im0 = new_image();
    xform.im1 = new_image();
    xform.imx = new_image();
    xform.img = new_image();
    // Read once, post-non-uniformity first, equal paths sharing one image,
    // and every table checked against its readout mode's frame: the
    // transform trusts them from here on.
    xform_table_paths_t nonunf, calfil, postnuf;
    // Collects each readout mode's three table paths for xform_load_calibration.
    for (int mode = 0; mode < kQ4ReadoutModes; ++mode) {
        nonunf[mode] = mNonUniformityFile[mode];
        calfil[mode] = mDistortionFile[mode];
        postnuf[mode] = mPostNonUniformityFile[mode];
    }
    const char* failed = nullptr;
    // When the loader names the failing path, the exit message shows it; otherwise it shows a
    // generic label.
    if (xform_load_calibration(xform.tables, nonunf, calfil, postnuf, &failed) != 0)
        lum_error_exit("xform_thread_routine: Cannot open %s.", failed ? failed : "calibration tables");
    // Logs each table's address, so shared images show up as repeated pointers.
    for (int mode = 0; mode < kQ4ReadoutModes; ++mode)
        std::printf("xform_thread_routined: %d:postnuf %s at %p. Calfil %s at %p. nonunf %s at %p\n", mode,
                    mPostNonUniformityFile[mode], static_cast<void*>(xform.tables.postnuf[mode]),
                    mDistortionFile[mode], static_cast<void*>(xform.tables.calfil[mode]), mNonUniformityFile[mode],
                    static_cast<void*>(xform.tables.nonunf[mode]));
    // Published last, so a non-null gXform always means a complete state.
    gXform = &xform;
}

// Requires that q4_xform_prepare has already run.
q4_xform_images_t q4_xform_images() {
    xform_state_t& x = *gXform;
    return {x.dk0.get(), x.dk1.get(), x.dkc.get(), x.im0.get(), x.im1.get(), x.imx.get(), x.img.get()};
}

// The semaphore argument is posted once the queue listener is up and its port is stored in
// mXformQueueListeningPort, so the creator can wait on it before connecting.
void xform_thread_routine(void* semaphore) {
    auto* started = static_cast<lum_semaphore_t*>(semaphore);
    q4_xform_prepare();
    xform_state_t& xform = *gXform;

    static lum_socket_t listener;
    // Creation is retried every 5 seconds without limit. The port actually bound is read back just
    // below.
    while (lum_socket_create_server(&listener, 0) != 0) {
        lum_error("XFORM: error creating socket for xform queue.");
        lum_thread_sleep(5000);
    }
    mXformQueueListeningPort = lum_socket_get_local_port(&listener);
    if (lum_socket_start_listening(&listener) != 0) lum_error_exit("XFORM: error listening for incoming connection.");
    lum_semaphore_post(started);

    // Static, so the name survives reconnections and the teardown message names the last frame
    // announced.
    static char last_name[kAdscFilenameBytes + 8] = "";
    for (;;) {
        lum_socket_t data, queue;
        // Retries the detector's data port once a second until it connects.
        while (lum_socket_create_and_connect(&data, mDetectorLocation.host, mDetectorLocation.dataPort) != 0) {
            lum_error("XFORM: error connecting to data socket.");
            lum_thread_sleep(1000);
        }
        std::puts("XFORM: connected to data socket.");
        for (;;) {
            // Accept failures are retried, and connections from other hosts are closed until a
            // local peer connects.
            if (lum_socket_accept_connection(&listener, &queue) != 0) {
                lum_error("XFORM: waiting for connection from Quantum4Control thread.");
                continue;
            }
            if (q4_peer_is_local(queue)) break;
            lum_error("XFORM: refused an xform-queue connection from another host");
            lum_socket_destroy(&queue);
        }
        std::puts("Quantum4Thread: got connection from Quantum4Control thread.");
        // The control thread starts no exposure before this word: a frame
        // read out while no data connection is open would be lost.
        if (lum_send_kor_text_message(&queue, "ready!") == 0)
            serve(xform, queue, data, last_name, sizeof last_name);
        // Both connections are dropped after any exit from serve, and the outer loop then
        // reconnects to the detector first.
        destroy_queue(queue, "detector_thread_routine: error disconnecting from the Quantum4Control thread");
        destroy_queue(data, "detector_thread_routine -- error disconnecting from detector");
        std::printf("XFORM THREAD: *** Posting semaphore (failed to acquire and write %s) ***\n", last_name);
        // Posting here releases a control thread waiting on mOkToStartExposure for a frame that
        // was never completed.
        lum_semaphore_post(&mOkToStartExposure);
    }
}

// Processes a frame already read into its image. name is modified in place, so the caller's buffer
// ends up with the last name written.
lum_result_t handle_adsc_image(char* name, const char* directory, int run, int kind, const char* message,
                               int mode_index) {
    xform_state_t& xform = *gXform;
    // A run whose dark is marked invalid only gets a warning, and the frame is still processed
    // with it.
    auto warn_dark = [run] {
        if (!mDark[run].darkValid)
            std::puts("DETECTOR_THREAD********WARNING:DARK IMAGE IN CACHE IS INVALID...USING ANYWAY");
    };
    switch (kind) {
        case ADSC_DK0:
            std::printf("ADSC_DK0 for file: %s\n", name);
            // The first dark is only written raw, if raw writing is on, and stays in dk0 until DK1
            // combines it.
            if (mWriteRawImages && write_ccd_image(1, xform.dk0.get(), mDarkDirectory, name, message) != 0) {
                lum_error("handle_adsc_image: could not write out raw image.");
                return 1;
            }
            return 0;
        case ADSC_DK1: {
            std::printf("ADSC_DK1 for file: %s\n", name);
            if (mWriteRawImages && write_ccd_image(1, xform.dk1.get(), mDarkDirectory, name, message) != 0) {
                lum_error("handle_adsc_image: could not write out raw image.");
                return 1;
            }
            img_object* dkc = xform.dkc.get();
            // dkc is sized from dk0 before the size check. A mismatch with dk1 or a failed
            // dezinger_dark is reported as the two darks not matching.
            img_set_dimensions(dkc, img_get_dimension(xform.dk0.get(), 1), img_get_dimension(xform.dk0.get(), 2));
            if (!same_size(xform.dk0.get(), xform.dk1.get()) ||
                dezinger_dark(words(xform.dk0.get()), words(xform.dk1.get()), words(dkc),
                              static_cast<std::uint32_t>(img_get_dimension(dkc, 1)),
                              static_cast<std::uint32_t>(img_get_dimension(dkc, 2)), kAdscSaturation) != 0) {
                lum_error("handle_adsc_image: the two darks of run %d do not match", run);
                return 1;
            }
            // The combined dark is written under the same name ending in 'c', and it is always
            // written, unlike the raw darks.
            set_last_character(name, 'c');
            if (write_ccd_image(1, dkc, mDarkDirectory, name, message) != 0) {
                lum_error("handle_adsc_image: could not write out dark image.");
                return 1;
            }
            // dkc now holds this run's dark, so a later fetch_dark for this run skips the disk.
            mDarkCache = run;
            return 0;
        }
        case ADSC_IM0:
            warn_dark();
            if (mWriteRawImages && write_ccd_image(0, xform.im0.get(), directory, name, message) != 0) {
                lum_error("handle_adsc_image: could not write out im0 image.");
                return 1;
            }
            std::printf("ADSC_IM0 for file: %s\n", name);
            return 0;
        case ADSC_IM1:
            std::printf("ADSC_IM1 for file: %s\n", name);
            warn_dark();
            if (mWriteRawImages && write_ccd_image(0, xform.im1.get(), directory, name, message) != 0) {
                lum_error("handle_adsc_image: could not write out im1 image.");
                return 1;
            }
            // The dark is fetched after the raw write and before correction, which needs it in
            // dkc.
            fetch_dark(xform, run, "ADSC_IM1");
            set_last_character(name, 'g');
            // Either failure, correction or write, is reported to the server under the 'g' name.
            if (correct(xform, xform.im1.get(), run, mode_index) != 0 ||
                write_ccd_image(0, xform.img.get(), directory, name, message) != 0) {
                zel_send_to_kor_serverf("htos_note failed_to_store_image %s/%s", directory, name);
                return 1;
            }
            zel_send_to_kor_serverf("htos_note image_ready %s/%s", directory, name);
            return 0;
        case ADSC_IMX:
            std::printf("ADSC_IMX for file: %s\n", name);
            warn_dark();
            if (mWriteRawImages) {
                // The raw frame is written under a name ending in '0', and only when raw writing
                // is on. The name is then changed to 'g' either way.
                set_last_character(name, '0');
                if (write_ccd_image(0, xform.im0.get(), directory, name, message) != 0) {
                    lum_error("handle_adsc_image: could not write out im0 image.");
                    return 1;
                }
            }
            fetch_dark(xform, run, "ADSC_IMX");
            set_last_character(name, 'g');
            if (correct(xform, nullptr, run, mode_index) != 0 ||
                write_ccd_image(0, xform.img.get(), directory, name, message) != 0) {
                zel_send_to_kor_serverf("htos_failed_to_store_image %s/%s", directory, name);
                return 1;
            }
            zel_send_to_kor_serverf("htos_note image_ready %s/%s", directory, name);
            return 0;
        // Unknown kinds end the process.
        default: lum_error_exit("xform_thread_routine: Unhandled image type");
    }
}

// A server_file of 1, used here for darks, writes directly into the directory, creating it if
// needed. A server_file of 0 writes as the announcement's user through safeFileWriteImage.
lum_result_t write_ccd_image(lum_boolean_t server_file, img_object* image, const char* directory, const char* name,
                             const char* message) {
    const auto announced = adsc_parse_xform_message(message);
    if (!announced) {
        lum_error("write_ccd_image: malformed announcement {%s}", message);
        return 1;
    }
    // The header text is chosen by whether binning is 1, and the header is stamped with the serial
    // number.
    adsc_set_header_fields(image, *announced, announced->binning != 1 ? "0.1632" : "0.0816", mSerialNumber);

    lum_result_t result = 0;
    if (server_file) {
        std::error_code ignored;  // the write below reports what matters
        // A failed directory creation shows up as a failed write below.
        std::filesystem::create_directories(directory, ignored);
        char path[kQ4PathBytes + kAdscFilenameBytes + 8];
        lum_format_string(path, sizeof path, "%s/%s", directory, name);
        // Any nonzero result from img_write_smv becomes 1.
        result = img_write_smv(image, path, kSmvBits) == 0 ? 0 : 1;
    } else {
        auth_user_t user;
        // An unknown user is reported to the server, and the image is not written.
        if (auth_get_key(announced->userName.c_str(), &user) != 0) {
            zel_send_to_kor_serverf("htos_note unknown_user %s", announced->userName.c_str());
            result = 1;
        } else {
            result = safeFileWriteImage(announced->userName.c_str(), directory, name, image, kSmvBits);
        }
    }
    if (result != 0) lum_error("write_ccd_image: error writing image to disk: %s/%s", directory, name);
    return result;
}
