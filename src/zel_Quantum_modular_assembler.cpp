// zel_Quantum_modular (assembler): the image assembler of the modular CCD
// drivers.  Connects every module's data server, takes the control thread's
// announcements one at a time, reads all modules of an image at once (one
// chip reader per module, each straight into its place in the image) and
// hands the image to a writer thread while the next one is read into the
// other buffer.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "auth.h"
#include "libimage.h"
#include "lum_semaphore_set.h"
#include "lum_socket.h"
#include "safeFile.h"
#include "zel_Quantum_modular.h"
#include "zel_network.h"
#include "zel_settings.h"

namespace {

// The announcement currently served.
struct Announcement {
    std::string text;
    adsc_xform_message_t message;
};

// One image buffer and what its writer needs.  The assembler fills the
// record only after `released` was posted for the buffer's last image;
// `free` is the writer's note that it has finished with the image.
struct Buffer {
    // The image is opened with the buffer. The assembler thread exits before serving if either
    // buffer's image could not be opened.
    img_object_ptr image{img_open()};
    // The assembler sets this to 0 just before it starts a writer, and the writer sets it back to
    // 1 once the file is written. The assembler reads it only to log that it must wait.
    std::atomic<int> free{1};
    lum_semaphore_t released;  // count 1 while no writer holds the buffer
    // Writer record
    qmod_detector_t* detector = nullptr;
    int number = 0;
    std::string directory;
    std::string filename;
    // This is the announcement's full text, which the writer parses again for the header fields
    // and the user name.
    std::string announcement;
};

// This is one detector's assembler state. It is kept for the life of the process because chip
// readers and writers hold pointers into it.
struct Assembler {
    qmod_detector_t& detector;
    const qmod_model_t& model;
    int modules;
    lum_socket_t server;   // listening socket of the assembler queue
    lum_socket_t control;  // connection accepted from the control thread
    std::array<lum_socket_t, kQmodMaxModules> data{};
    std::array<Buffer, kQmodImageBuffers> buffers;
    int current = 0;
    // The set holds one semaphore per module reader of the current image. It is created once with
    // size kQmodSemaphoreSetSize and reinitialised per image.
    lum_semaphore_set_t semaphores;
    lum_kor_message_t message;
    // Each reader thread gets a pointer to its record here. A record is overwritten only for the
    // next image, after that reader was joined.
    std::array<qmod_chip_record_t, kQmodMaxModules> chips{};
    std::array<std::vector<std::uint8_t>, kQmodMaxModules> scratch;  // one read buffer per module

    explicit Assembler(qmod_detector_t& d) : detector(d), model(*d.model), modules(qmod_module_count(*d.model)) {}
};

int socket_fd(lum_socket_t* socket) { return socket->client_socket.load(); }

// This runs detached, one per handed-over buffer. It writes the image, marks the buffer free,
// tells the server about final images, then posts `released` as its last use of the buffer.
void image_writer(Buffer* buffer) {
    qmod_detector_t& detector = *buffer->detector;
    std::printf("TIME: %f imageWriterThread(%d): starting_to_write_%s/%s\n", qmod_time(detector), buffer->number,
                buffer->directory.c_str(), buffer->filename.c_str());
    if (detector.writerDelayMs > 0) lum_thread_sleep(detector.writerDelayMs);
    const lum_result_t written = qmod_write_image(detector, buffer->image.get(), buffer->directory.c_str(),
                                                  buffer->filename.c_str(), buffer->announcement.c_str());
    buffer->free.store(1);
    // Only names ending in g, such as x.img, produce a note. Raw frames named .im0 or .im1 are
    // written without one.
    if (buffer->filename.ends_with("g")) {
        char note[kSafeFilePathBytes + 64];
        std::snprintf(note, sizeof note, written == 0 ? "htos_note image_ready %s/%s" : "htos_note failed_to_store_image %s/%s",
                      buffer->directory.c_str(), buffer->filename.c_str());
        zel_send_to_kor_server(note);
    }
    // Read the names before the post: afterwards the assembler may refill the record.
    const std::string finished = buffer->directory + "/" + buffer->filename;
    const int number = buffer->number;
    const double time = qmod_time(detector);
    lum_semaphore_post(&buffer->released);
    std::printf("TIME: %f imageWriterThread(%d) finished_writing_image_%s.\n", time, number, finished.c_str());
}

// Waits until the assembler queue or a module connection is readable.
// Returns false when the cycle ends.
bool serve_one_event(Assembler& a);

bool assemble_image(Assembler& a);

// Each socket is destroyed only if it was created. A failure is logged and the remaining sockets
// are still destroyed, so the next cycle starts with closed connections.
void destroy_connections(Assembler& a) {
    if (a.control.created.load() && lum_socket_destroy(&a.control) != 0)
        lum_error("%s: error disconnecting from the Quantum%sControl thread", a.model.assembler, a.model.tag);
    for (int m = 0; m < a.modules; ++m) {
        if (a.data[m].created.load() && lum_socket_destroy(&a.data[m]) != 0) lum_error("%s: error disconnecting from detector", a.model.assembler);
    }
}

}  // namespace

// ----------------------------------------------------------- data ports

void qmod_connect_data_ports(qmod_detector_t& detector, lum_socket_t* modules) {
    const qmod_model_t& model = *detector.model;
    const int count = qmod_module_count(model);
    std::array<bool, kQmodMaxModules> connected{};
    int connected_count = 0;
    // The loop ends only when a pass finishes with every module connected and none of them
    // readable. A pass can undo progress by dropping modules that sent data early.
    while (connected_count < count) {
        std::printf("connected %d modules\n", connected_count);
        for (int m = 0; m < count; ++m) {
            if (connected[m]) continue;
            if (lum_socket_create_and_connect(&modules[m], detector.mDataHostname[m], detector.mDataPort[m]) != 0) {
                std::printf("connectDataPortsQ%s: error connecting to module %d .\n", model.tag, m);
                lum_thread_sleep(1000);
            } else {
                connected[m] = true;
                std::printf("connectDataPortsQ%s: Connect to det_api_module:%d on port %d...\n", model.tag, m,
                            detector.mDataPort[m]);
            }
        }
        // A module that speaks before any image was asked for is out of step:
        // drop it and connect it again.
        std::array<pollfd, kQmodMaxModules> watched{};
        std::array<int, kQmodMaxModules> which{};
        nfds_t n = 0;
        for (int m = 0; m < count; ++m) {
            if (!connected[m]) continue;
            watched[n] = {socket_fd(&modules[m]), POLLIN, 0};
            which[n++] = m;
        }
        // With no connected module there is nothing to poll, and ready stays 0; otherwise poll
        // waits at most 1000 ms. A poll error is only logged and leads to no drops.
        const int ready = n > 0 ? poll(watched.data(), n, 1000) : 0;
        if (ready < 0) std::printf("connectDataPortsQ%s: error checking socket status\n", model.tag);
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            // Hang-ups and errors count as readable, so a module that closed its end is also
            // dropped and connected again.
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int m = which[i];
            char byte = 0;
            if (lum_socket_read(&modules[m], &byte, 1) != 0) {
                std::printf("connectDataPortQ%s: Got error on CCD data socket, module %d\n", model.tag, m);
            } else {
                std::printf("connectDataPortQ%s: data socket already readable on module: '%c'!\n", model.tag, byte);
            }
            if (lum_socket_destroy(&modules[m]) != 0)
                lum_error("connectDataPortQ%s: error disconnecting from detector", model.tag);
            connected[m] = false;
        }
        // The recount sees the drops above, so one dropped module sends the loop round again,
        // retrying only the unconnected modules.
        lum_thread_sleep(1000);
        connected_count = 0;
        for (int m = 0; m < count; ++m) connected_count += connected[m] ? 1 : 0;
    }
}

// ----------------------------------------------------------- chip reader

bool qmod_read_module_header(lum_socket_t* socket, int module, const char* reader_name) {
    std::array<std::uint8_t, kQmodModuleHeaderBytes> header{};
    if (lum_socket_read(socket, header.data(), header.size()) != 0) {
        std::printf("%s[%d]: Socket error while reading header.\n", reader_name, module);
        return false;
    }
    return true;
}

bool qmod_read_module_data(lum_socket_t* socket, std::span<std::int32_t> image, int image_columns,
                           qmod_origin_t origin, int side, std::vector<std::uint8_t>& scratch, int module,
                           const char* reader_name) {
    const std::size_t line_bytes = static_cast<std::size_t>(side) * 2;
    // Reads cover whole lines. Side 2048 has 4096-byte lines, so 262144 / 4096 = 64 lines per read
    // and 32 reads. Side 2160 has 4320-byte lines, so 60 lines per read and 36 reads.
    const int lines_per_read = static_cast<int>(std::max<std::size_t>(1, kQmodReadChunkBytes / line_bytes));
    // Resizing to the same or a smaller size keeps the allocation, so only a larger side allocates
    // again.
    scratch.resize(static_cast<std::size_t>(lines_per_read) * line_bytes);
    for (int line = 0; line < side; line += lines_per_read) {
        // The last read may be short. Side 1080 has 2160-byte lines and 121 lines per read, so
        // there are eight reads of 121 lines and a ninth of 112.
        const int lines = std::min(lines_per_read, side - line);
        const std::size_t bytes = static_cast<std::size_t>(lines) * line_bytes;
        if (lum_socket_read(socket, scratch.data(), bytes) != 0) {
            std::printf("%s[%d]: Socket error while reading data.\n", reader_name, module);
            return false;
        }
        qmod_place_lines(image, image_columns, origin, side, line, std::span(scratch.data(), bytes));
    }
    return true;
}

bool qmod_read_module(lum_socket_t* socket, std::span<std::int32_t> image, int image_columns, qmod_origin_t origin,
                      int side, std::vector<std::uint8_t>& scratch, int module, const char* reader_name) {
    return qmod_read_module_header(socket, module, reader_name) &&
           qmod_read_module_data(socket, image, image_columns, origin, side, scratch, module, reader_name);
}

void qmod_chip_reader(qmod_chip_record_t* record) {
    qmod_detector_t& detector = *record->detector;
    const char* name = detector.model->chip_reader;
    std::printf("TIME: %f %s(%d) started_reading_header %s\n", qmod_time(detector), name, record->module,
                record->filename.c_str());
    bool ok = qmod_read_module_header(record->socket, record->module, name);
    if (ok) {
        std::printf("TIME: %f %s(%d) finished_reading_header %s\n", qmod_time(detector), name, record->module,
                    record->filename.c_str());
        std::printf("%s[%d]: reading data...\n", name, record->module);
        // The image is columns x columns pixels, k modules of side S across each way. For a 210 at
        // side 2048 that is 4096 x 4096.
        const std::size_t pixels = static_cast<std::size_t>(record->image_columns) * record->image_columns;
        ok = qmod_read_module_data(record->socket, std::span(record->image, pixels), record->image_columns,
                                   record->origin, record->side, *record->scratch, record->module, name);
    }
    // A failure only clears the detector-wide flag. The assembler checks the flag after all
    // readers of the image have posted.
    if (!ok) detector.mAllDataSocketsGood.store(0);
    const int module = record->module;
    // Module and filename are copied before the post because the assembler may reuse the record
    // once every semaphore is posted.
    const std::string filename = record->filename;
    // The post happens on success and failure alike, so the assembler's wait on the set never
    // misses a reader. A failed post ends the process.
    if (lum_semaphore_post(record->semaphore) != 0) lum_error_exit("%s: could not post semaphore.", name);
    if (ok) std::printf("TIME: %f %s(%d) finished_reading_data %s\n", qmod_time(detector), name, module, filename.c_str());
}

// ----------------------------------------------------------- the writer

lum_result_t qmod_write_image(qmod_detector_t& detector, img_object* image, const char* directory,
                              const char* filename, const char* announcement) {
    // The writer parses the announcement it was handed again. An announcement it cannot parse
    // writes nothing and returns 1.
    const auto message = adsc_parse_xform_message(announcement);
    if (!message) {
        lum_error("%s: announcement not understood {%s}", detector.model->assembler, announcement);
        return 1;
    }
    // Binning 2 picks the binned size, and any other binning the unbinned one. The assembler
    // thread set both strings before any writer ran.
    const std::string& pixel_size = detector.pixelSize[message->binning == 2 ? 1 : 0];
    adsc_set_header_fields(image, *message, pixel_size.c_str(), detector.mSerialNumber);

    auth_user_t user;
    // An unknown user gets an unknown_user note to the server, and the image is not written. For
    // final images the writer then also sends failed_to_store_image.
    if (auth_get_key(message->userName.c_str(), &user) != 0) {
        char note[kAdscUserNameBytes + 32];
        std::snprintf(note, sizeof note, "htos_note unknown_user %s", message->userName.c_str());
        zel_send_to_kor_server(note);
        return 1;
    }
    // Created new for the user (never through a link), handed over with
    // mode 0600 before anything else can open it.
    return safeFileWriteImage(message->userName.c_str(), directory, filename, image, 16);
}

// ------------------------------------------------------------ assembler

namespace {

// Serves one announcement: it reads it from the control connection, reads every module into the
// current buffer and starts that buffer's writer. It returns false when the receive fails, the
// announcement is unparsable or a module read failed, which ends the cycle.
bool assemble_image(Assembler& a) {
    qmod_detector_t& detector = a.detector;
    const char* name = a.model.assembler;
    if (lum_receive_kor_message(&a.control, &a.message) != 0) {
        lum_error("imageAssemblerQueue: lost connection from message handler.");
        return false;
    }
    const std::string text = a.message.text.data();
    std::printf("TIME: %f %s got_message:{%s}\n", qmod_time(detector), name, text.c_str());
    const auto message = adsc_parse_xform_message(text);
    if (!message) {
        lum_error("%s: announcement not understood {%s}", name, text.c_str());
        return false;
    }
    std::printf("%s:  EXPECTING IMAGE %s\n", name, message->filename.c_str());
    // The image size comes from the announcement. For a 210, kind 4 and binning 1 give side 2048
    // and a 4096 x 4096 image; a 315 with binning 2 gives 3 x 1024 = 3072 columns.
    const int side = qmod_module_side(message->kind, message->binning);
    const int columns = side * a.model.modules_per_side;

    Buffer& buffer = a.buffers[a.current];
    // `held` only decides the log lines; the wait below is made on `released` in either case.
    const bool held = buffer.free.load() == 0;
    if (held) {
        std::printf("TIME: %f %s wasting_time_waiting_for_image(%d)_to_be_written\n", qmod_time(detector), name,
                    a.current);
        std::printf("%s: ************** !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! ***\n", name);
        std::printf("%s: ************** LOSING TIME WAITING FOR IMAGE TO BE WRITTEN OUT !..\n", name);
        std::printf("%s: ************** !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! ***\n", name);
    }
    // Always taken: the writer posts only after its last use of the buffer.
    if (lum_semaphore_wait(&buffer.released, 0) != 0) lum_error_exit("%s: error waiting for semaphore", name);
    if (held) {
        std::printf("TIME: %f %s image(%d)_now_written\n", qmod_time(detector), name, a.current);
        std::printf("%s: semaphore posted, image written out...\n", name);
    }
    // Dimensions are set for every image because kind and binning can change the side from one
    // image to the next.
    if (img_set_dimensions(buffer.image.get(), columns, columns) != IMG_OK)
        lum_error_exit("%s: Could not allocate memory for mRawImage", name);
    if (lum_semaphore_set_initialize(&a.semaphores) != 0) lum_error_exit("%s:  error initializing semaphore set.", name);

    std::array<std::thread, kQmodMaxModules> readers;
    for (int m = 0; m < a.modules; ++m) {
        qmod_chip_record_t& chip = a.chips[m];
        // The semaphore is filled in just below. All readers share the buffer's pixel pointer and
        // write disjoint squares of it at their own origins.
        chip = {&detector, &a.data[m], message->filename, nullptr, img_pixels(buffer.image.get()).data(), columns,
                qmod_module_origin(a.model.modules_per_side, m, side), side, m, &a.scratch[m]};
        if (lum_semaphore_set_get_next(&a.semaphores, &chip.semaphore) != 0) {
            std::printf("%s: could not get semaphore for module %d\n", name, m);
            lum_error_exit("%s:  cannot get semaphore.", name);
        }
        try {
            readers[m] = std::thread(qmod_chip_reader, &chip);
        } catch (const std::system_error&) {
            lum_error_exit("%s: could not start new thread.", name);
        }
    }
    std::printf("TIME: %f %s waiting_for_assembler_threads %s\n", qmod_time(detector), name, message->filename.c_str());
    // All readers are waited for through their semaphores and then joined, so no reader touches
    // its record or the buffer after this point.
    if (lum_semaphore_set_wait(&a.semaphores, 0) != 0) lum_error_exit("%s:   timeout for threads to read the chip.", name);
    for (int m = 0; m < a.modules; ++m) readers[m].join();
    std::printf("TIME: %f imageAssemblerThread assembler_threads_completed %s\n", qmod_time(detector),
                message->filename.c_str());

    // One failed reader drops the whole image. Posting `released` restores the count the earlier
    // wait took, so the buffer is usable in the next cycle.
    if (detector.mAllDataSocketsGood.load() == 0) {
        // The image is dropped; the buffer was never handed to a writer.
        lum_semaphore_post(&buffer.released);
        return false;
    }
    buffer.detector = &detector;
    buffer.number = a.current;
    buffer.directory = message->directory;
    buffer.filename = message->filename;
    buffer.announcement = text;
    // `free` goes to 0 before the writer starts, so when this buffer comes round again the wait is
    // logged as held if the write is still running.
    buffer.free.store(0);
    try {
        std::thread(image_writer, &buffer).detach();
    } catch (const std::system_error&) {
        lum_error_exit("%s: could not start new thread.", name);
    }
    // Alternating lets the next image be read into one buffer while the other is still being
    // written.
    a.current = (a.current + 1) % kQmodImageBuffers;
    return true;
}

// Waits with no timeout on the control connection and every module connection, and retries when a
// signal interrupts poll.
bool serve_one_event(Assembler& a) {
    const char* name = a.model.assembler;
    std::printf("%s:  reading next message from xform queue...\n", name);
    std::array<pollfd, kQmodMaxModules + 1> watched{};
    watched[0] = {socket_fd(&a.control), POLLIN, 0};
    for (int m = 0; m < a.modules; ++m) watched[m + 1] = {socket_fd(&a.data[m]), POLLIN, 0};
    int ready;
    do {
        ready = poll(watched.data(), static_cast<nfds_t>(a.modules + 1), -1);
    } while (ready < 0 && errno == EINTR);
    std::printf("%s: selectResult: %d\n", name, ready);
    if (ready < 0) {
        std::printf("error on socket...\n");
        return false;
    }
    const bool queue_ready = (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    std::printf("assemblerQueueSocket: %d\n", queue_ready ? 1 : 0);
    // The queue takes precedence when both are ready. A hang-up on the control connection also
    // counts as ready and is met by the receive in assemble_image.
    if (queue_ready) return assemble_image(a);
    // No module should send anything between images. So any readable module, whether it has data,
    // a hang-up or an error, ends the cycle after one byte is logged.
    for (int m = 0; m < a.modules; ++m) {
        if ((watched[m + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            std::printf("dataSocket[%d]: ok\n", m);
            continue;
        }
        char byte = 0;
        if (lum_socket_read(&a.data[m], &byte, 1) != 0) {
            std::printf("imageAssemblerQueue: Got error on CCD data socket.\n");
        } else {
            std::printf("imageAssemblerQueue: found extra character from module %d: '%c'\n", m, byte);
        }
        return false;
    }
    return true;
}

}  // namespace

void qmod_assembler_thread(qmod_detector_t& detector, lum_semaphore_t* started) {
    // The assembler never returns; its state lives for the process, one per
    // model, and is never destroyed (not even at exit, while the thread may
    // still be using it).
    static Assembler* instances[2] = {};
    Assembler*& slot = instances[detector.model->number == 315 ? 1 : 0];
    slot = std::make_unique<Assembler>(detector).release();
    Assembler& a = *slot;
    const char* name = a.model.assembler;

    for (int b = 0; b < kQmodImageBuffers; ++b) {
        if (!a.buffers[b].image || lum_semaphore_create(&a.buffers[b].released, 1) != 0)
            lum_error_exit("%s: Could not allocate memory for mRawImage", name);
    }
    std::printf("%s: create semaphore set\n", name);
    if (lum_semaphore_set_create(&a.semaphores, kQmodSemaphoreSetSize) != 0)
        lum_error_exit("%s:  error creating semaphore set", name);
    lum_initialize_kor_message(&a.message, 1024, 0);
    detector.pixelSize[0] = qmod_pixel_size(a.model, 1);
    detector.pixelSize[1] = qmod_pixel_size(a.model, 2);
    // A diagnostic setting that stands in for a slow disk (0: none).
    detector.writerDelayMs = zel_setting_long("qmod_writer_delay_ms", 0);
    // Retries every 5 s until a server socket exists. Its local port is published before `started`
    // is posted, so the connecting thread can read the port once it wakes.
    while (lum_socket_create_server(&a.server, 0) != 0) {
        lum_error("imageAssembler: error creating socket for imageAssembler queue.");
        lum_thread_sleep(5000);
    }
    detector.mAssemblerQueueListeningPort.store(lum_socket_get_local_port(&a.server));
    if (lum_socket_start_listening(&a.server) != 0)
        lum_error_exit("imageAssembler: error listening for incoming connection.");
    lum_semaphore_post(started);

    // Each cycle connects all modules, marks the sockets good, accepts one control connection,
    // sends ready! and serves announcements until one fails. Then every connection is closed and
    // the cycle starts over.
    for (;;) {
        qmod_connect_data_ports(detector, a.data.data());
        detector.mAllDataSocketsGood.store(1);
        while (lum_socket_accept_connection(&a.server, &a.control) != 0) {
            lum_error("%s: waiting for connection from Quantum%sControl thread.", name, a.model.tag);
        }
        std::printf("%s: got connection from Quantum%sControl thread.\n", name, a.model.tag);
        if (lum_send_kor_text_message(&a.control, "ready!") != 0) {
            lum_error("imageAssemblerThread: error writing 'ready' to Quantum%sControl thread.", a.model.tag);
        } else {
            while (serve_one_event(a)) {
            }
        }
        destroy_connections(a);
    }
}
