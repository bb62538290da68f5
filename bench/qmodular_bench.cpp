// Quantum 315 corrected images (6144 x 6144, nine modules of 2048 x 2048,
// about 75 MB on the wire) through the modular detectors' assembler:
//   TransportFloor  nine module streams over loopback into plain sinks
//   Assembly        the same streams read by nine chip readers straight into
//                   their places in one image (first module byte to image)
//   WriteOnly       one assembled image written as an SMV file (fast disk)
//   Sequence        images through the real assembler thread, reading and
//                   writing overlapped with two buffers (images per second)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "libimage.h"
#include "lum_socket.h"
#include "safeFile.h"
#include "zel_Quantum_modular.h"

namespace {

constexpr int kSide = 3;
constexpr int kModules = kSide * kSide;
constexpr int kModuleSide = 2048;
constexpr int kColumns = kSide * kModuleSide;
// Each module stream is its header plus 2048 * 2048 pixels of two bytes each, 8,388,608 bytes
// after the header. Nine of them make the roughly 75 MB per image.
constexpr std::size_t kStreamBytes = kQmodModuleHeaderBytes + std::size_t{kModuleSide} * kModuleSide * 2;

// Falls back to "root" when the password database has no entry for the real user id.
std::string user_name() {
    const passwd* entry = getpwuid(getuid());
    return entry ? entry->pw_name : "root";
}

// Prefers /dev/shm so writes land in memory. The directory name carries the process id so runs at
// the same time do not share files, and it is created if missing.
std::filesystem::path fast_directory() {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto dir = base / ("zel-qmod-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Nine module data servers: each accepts one connection and sends its
// stream once per request, like a detector module.
class ModuleServers {
public:
    // For each module this fills the payload after the zeroed header with a byte pattern, binds a
    // loopback listener and reads back the port it got. It then starts that module's serving
    // thread, which is only done once the port is known.
    ModuleServers() {
        for (int m = 0; m < kModules; ++m) {
            stream_[m].assign(kStreamBytes, 0);
            for (std::size_t i = kQmodModuleHeaderBytes; i < kStreamBytes; ++i) stream_[m][i] = static_cast<std::uint8_t>(i * 7 + m);
            listener_[m] = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The value-initialised sin_port is zero, so the kernel picks a free port; getsockname
            // below reads it back.
            bind(listener_[m], reinterpret_cast<sockaddr*>(&local), sizeof local);
            listen(listener_[m], 4);
            socklen_t size = sizeof local;
            getsockname(listener_[m], reinterpret_cast<sockaddr*>(&local), &size);
            port_[m] = ntohs(local.sin_port);
            threads_.emplace_back([this, m] { serve(m); });
        }
    }
    // stop_ is set under the lock so waiting threads see it once woken. Shutting down the
    // listeners is meant to end an accept that never got a client, so every thread can be joined
    // before the listeners are closed.
    ~ModuleServers() {
        {
            std::scoped_lock lock(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        for (int m = 0; m < kModules; ++m) shutdown(listener_[m], SHUT_RDWR);
        for (auto& t : threads_) t.join();
        for (int m = 0; m < kModules; ++m) close(listener_[m]);
    }
    int port(int m) const { return port_[m]; }
    // Every module sends `count` more streams.
    void send(int count) {
        {
            std::scoped_lock lock(lock_);
            for (int m = 0; m < kModules; ++m) pending_[m] += count;
        }
        wake_.notify_all();
    }

private:
    // Accepts exactly one client, then sends one full stream per pending request. stop_ is checked
    // before pending_, so requests still outstanding at shutdown are dropped.
    void serve(int m) {
        int fd = accept(listener_[m], nullptr, nullptr);
        if (fd < 0) return;
        for (;;) {
            {
                std::unique_lock lock(lock_);
                wake_.wait(lock, [&] { return stop_ || pending_[m] > 0; });
                if (stop_) break;
                --pending_[m];
            }
            const std::uint8_t* data = stream_[m].data();
            std::size_t left = kStreamBytes;
            while (left > 0) {
                // send may write only part of the buffer, so the pointer advances by n.
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A failed send abandons
                // the rest of this stream but not the loop.
                ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
                if (n <= 0) break;
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        close(fd);
    }
    std::vector<std::uint8_t> stream_[kModules];
    int listener_[kModules] = {};
    int port_[kModules] = {};
    // Outstanding stream requests per module, guarded by lock_ and waited on through wake_.
    int pending_[kModules] = {};
    bool stop_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;
};

// Module servers with one client connection each (the reading side).
struct Connected {
    ModuleServers servers;
    lum_socket_t sockets[kModules];
    // servers is declared first, so it is constructed before this body runs. Its listeners and
    // ports already exist when the nine clients connect.
    Connected() {
        for (int m = 0; m < kModules; ++m) lum_socket_create_and_connect(&sockets[m], "127.0.0.1", servers.port(m));
    }
    ~Connected() {
        for (auto& s : sockets) lum_socket_destroy(&s);
    }
};

// Baseline for assembly: the same request and nine reader threads, but each reader only drains its
// stream into a reused chunk-sized buffer. Thread creation falls inside the timed span.
void BM_TransportFloor(benchmark::State& state) {
    Connected link;
    std::vector<std::vector<std::uint8_t>> sinks(kModules, std::vector<std::uint8_t>(kQmodReadChunkBytes));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        link.servers.send(1);
        std::vector<std::thread> readers;
        for (int m = 0; m < kModules; ++m) {
            readers.emplace_back([&, m] {
                std::size_t left = kStreamBytes;
                while (left > 0) {
                    // The final read is shorter when the stream size is not a multiple of the
                    // chunk size.
                    const std::size_t n = std::min(left, sinks[m].size());
                    // A read error ends that reader early, and the iteration is still timed.
                    if (lum_socket_read(&link.sockets[m], sinks[m].data(), n) != 0) return;
                    left -= n;
                }
            });
        }
        for (auto& t : readers) t.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Bytes count all nine module streams per iteration.
    state.SetBytesProcessed(state.iterations() * kStreamBytes * kModules);
}
BENCHMARK(BM_TransportFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Assembly(benchmark::State& state) {
    Connected link;
    img_object_ptr image(img_open());
    img_set_dimensions(image.get(), kColumns, kColumns);
    const auto pixels = img_pixels(image.get());
    // The assembler reuses its buffers: touch this one once, as the first
    // image of a run would, outside the timing.
    std::fill(pixels.begin(), pixels.end(), 0);
    // One scratch buffer per module keeps each reader thread on its own vector. The buffers
    // persist across iterations.
    std::vector<std::vector<std::uint8_t>> scratch(kModules);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        link.servers.send(1);
        std::vector<std::thread> readers;
        for (int m = 0; m < kModules; ++m) {
            readers.emplace_back([&, m] {
                // Each reader places its module into the shared image at the origin that
                // qmod_module_origin gives for module m, with kColumns as the row length.
                qmod_read_module(&link.sockets[m], pixels, kColumns, qmod_module_origin(kSide, m, kModuleSide),
                                 kModuleSide, scratch[m], m, "bench");
            });
        }
        for (auto& t : readers) t.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes * kModules);
}
BENCHMARK(BM_Assembly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pixel pattern i % 65536 keeps every value within 16 bits. A failed write stops the loop with
// an error. Removing the file is paused outside the timing, so every timed write creates a fresh
// file.
void BM_WriteOnly(benchmark::State& state) {
    const auto dir = fast_directory();
    img_object_ptr image(img_open());
    img_set_dimensions(image.get(), kColumns, kColumns);
    auto pixels = img_pixels(image.get());
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::int32_t>(i % 65536);
    const std::string user = user_name();
    for (auto _ : state) {
        if (safeFileWriteImage(user.c_str(), dir.c_str(), "write.img", image.get(), 16) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        state.PauseTiming();
        std::filesystem::remove(dir / "write.img");
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ------------------------------------------------ the real assembler thread

struct StartRecord {
    qmod_detector_t* detector;
    lum_semaphore_t* started;
};

void assembler_entry(void* argument) {
    auto* start = static_cast<StartRecord*>(argument);
    qmod_assembler_thread(*start->detector, start->started);
}

void BM_Sequence(benchmark::State& state) {
    // These statics persist across calls so the assembler thread, its servers and its control link
    // are set up only once, guarded by started.
    static ModuleServers servers;  // the assembler lives for the process
    static lum_thread_t thread;
    static lum_socket_t control;
    static bool started = false;
    // On first use the detector's data hosts and ports are pointed at the local servers before the
    // assembler thread starts reading them.
    qmod_detector_t& d = qmod_detector(kQuantum315Model);
    if (!started) {
        for (int m = 0; m < kModules; ++m) {
            lum_copy_string(d.mDataHostname[m], "127.0.0.1");
            d.mDataPort[m] = static_cast<std::uint16_t>(servers.port(m));
        }
        lum_semaphore_t ready;
        lum_semaphore_create(&ready, 0);
        StartRecord start{&d, &ready};
        lum_thread_create(&thread, assembler_entry, &start);
        // The queue listening port is read only after the assembler posts ready.
        lum_semaphore_wait(&ready, 0);
        lum_socket_create_and_connect(&control, "localhost", d.mAssemblerQueueListeningPort.load());
        lum_kor_message_t message;
        lum_initialize_kor_message(&message, 64, 0);
        // One message is taken from the control link before any announcement is sent; its content
        // is not checked.
        lum_receive_kor_message(&control, &message);
        started = true;
    }
    const auto dir = fast_directory();
    // The number of images per iteration, 6 as registered below.
    const int images = static_cast<int>(state.range(0));
    frameData_t frame;
    lum_copy_string(frame.directory, dir.string());
    lum_copy_string(frame.userName, user_name());
    std::uintmax_t complete_size = 0;
    int round = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::filesystem::path> files;
        for (int i = 0; i < images; ++i) {
            // The round number keeps file names from different iterations apart.
            const std::string name = "seq_" + std::to_string(round) + "_" + std::to_string(i) + ".img";
            files.push_back(dir / name);
            // All announcements are queued first. servers.send(images) then releases images
            // streams from every module.
            const std::string text = adsc_format_xform_message(name, frame, 1, ADSC_IMX, 100, 100, 1);
            lum_send_kor_text_message(&control, text.c_str());
        }
        servers.send(images);
        // Done when the last file is complete (its size no longer grows and
        // matches the first complete file).
        for (const auto& file : files) {
            for (;;) {
                std::error_code error;
                const auto size = std::filesystem::file_size(file, error);
                // The first file ever seen counts as complete once it reaches 2 * 6144 * 6144 =
                // 75,497,472 bytes. Its size is re-read 500 ms later as complete_size, and every
                // later file must match that exactly. complete_size carries over between
                // iterations.
                if (!error && size > 0 && (complete_size == 0 ? size >= std::uintmax_t{2} * kColumns * kColumns : size == complete_size)) {
                    if (complete_size == 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        complete_size = std::filesystem::file_size(file);
                    }
                    break;
                }
                // The wait polls every 1 ms, so the measured time can run up to about a
                // millisecond past completion.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // writers finish their notes
        for (const auto& file : files) std::filesystem::remove(file);
        ++round;
        state.ResumeTiming();
    }
    // Items are images, so the report gives images per second.
    state.SetItemsProcessed(state.iterations() * images);
    std::filesystem::remove_all(dir);
}
// A fixed three iterations, each of six images.
BENCHMARK(BM_Sequence)->Arg(6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
