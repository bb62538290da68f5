// Quantum 4 driver speed: (1) the work between the last byte of a full
// 2304 x 2304 frame and "htos_note image_ready" (dark subtraction,
// dezingering, transform, writing the file), and (2) a whole mode-0
// collection with darks through the real driver threads, the KORS link, the
// detector simulator and a KORS stand-in that answers every oscillation at
// once, so that what remains is the server's own overhead plus the
// simulator's frame making.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libimage.h"
#include "lum_socket.h"
#include "xform_caltables.h"
#include "zel_Quantum4.h"
#include "zel_database.h"
#include "zel_network.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSide = 2304;

fs::path scratch() {
    static const fs::path path = [] {
        char pattern[] = "/tmp/zel-q4bench-XXXXXX";
        return fs::path(mkdtemp(pattern));
    }();
    return path;
}

std::string user_name() {
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

// Realistic (distorted, non-uniform) tables for the four readout modes, and
// the driver configured to use them, its darks in the scratch folder.
void configure(int command_port, int data_port) {
    static bool tables_written = false;
    const fs::path cal = scratch() / "cal";
    if (!tables_written) {
        fs::create_directories(cal);
        for (int mode = 0; mode < kQ4ReadoutModes; ++mode) {
            const std::uint32_t side = (mode & 2) ? kSide / 2 : kSide;
            const auto tables = xform_generate_caltables(xform_caltables_defaults(side, side));
            if (xform_caltables_write(cal.string(), mode, tables) != 0) std::abort();
        }
        tables_written = true;
    }
    static std::string names[kQ4CalibrationColumns];
    static std::string command, data, darks, cal_text;
    command = std::to_string(command_port);
    data = std::to_string(data_port);
    darks = (scratch() / "darks").string();
    cal_text = cal.string();
    q4_configuration_row_t row{};
    row.hostname = "127.0.0.1";
    row.commandPort = command.c_str();
    row.dataPort = data.c_str();
    row.serialNumber = "BENCH";
    row.darkImageDirectory = darks.c_str();
    row.calibrationDirectory = cal_text.c_str();
    row.beamCenterX = "94";
    row.beamCenterY = "94";
    row.writeRawImages = "N";
    row.j5Trigger = "Y";
    for (int mode = 0; mode < kQ4ReadoutModes; ++mode) {
        const auto file = xform_caltables_file_names(mode);
        names[mode] = file.nonunf;
        names[4 + mode] = file.calfil;
        names[8 + mode] = file.postnuf;
    }
    for (std::size_t i = 0; i < kQ4CalibrationColumns; ++i) row.calibrationFiles[i] = names[i].c_str();
    if (quantum4ApplyConfiguration(row) != 0) std::abort();
}

// A raw frame as the detector reads it: pedestal, read noise, and for an
// image a smooth signal with a few bright spots.
void fill_frame(img_object* image, bool dark, unsigned seed) {
    img_set_dimensions(image, kSide, kSide);
    auto pixels = img_pixels(image);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    for (int row = 0; row < kSide; ++row)
        for (int column = 0; column < kSide; ++column) {
            float value = 1000.0f + noise(random);
            if (!dark && row > 48 && column > 48 && row < kSide - 48 && column < kSide - 48)
                value += 200.0f + ((row * 7 + column * 3) % 97 == 0 ? 20000.0f : 0.0f);
            pixels[static_cast<std::size_t>(row) * kSide + column] = static_cast<std::int32_t>(value);
        }
}

std::string announcement(const std::string& name, int kind) {
    frameData_t frame;
    lum_copy_string(frame.directory, (scratch() / "images").string());
    lum_copy_string(frame.userName, user_name());
    frame.exposureTime = 1.0;
    frame.distance = 150;
    frame.wavelength = 1.0;
    return adsc_format_xform_message(name, frame, 1, kind, 94, 94, 1.0);
}

// Silences the driver's log lines while a benchmark loop runs.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

void prepare_transform() {
    static bool prepared = false;
    if (prepared) return;
    QuietStdout quiet;
    configure(1, 1);
    q4_xform_prepare();
    fs::create_directories(scratch() / "images");
    const auto images = q4_xform_images();
    fill_frame(images.dk0, true, 1);
    fill_frame(images.dk1, true, 2);
    char name[64] = "dark_0.im1";
    if (handle_adsc_image(name, "", 0, ADSC_DK1, announcement(name, ADSC_DK1).c_str(), 0) != 0) std::abort();
    prepared = true;
}

// Single image: dark subtraction, transform, SMV file for the user.
void BM_LastByteToImageReady_Single(benchmark::State& state) {
    prepare_transform();
    const auto images = q4_xform_images();
    const std::string directory = (scratch() / "images").string();
    const std::string message = announcement("bench.img", ADSC_IMX);
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        fill_frame(images.im0, false, 3);
        state.ResumeTiming();
        char name[64] = "bench.img";
        if (lum_semaphore_post(&mOkToStartExposure) != 0 ||
            handle_adsc_image(name, directory.c_str(), 0, ADSC_IMX, message.c_str(), 0) != 0)
            state.SkipWithError("image not written");
    }
}
BENCHMARK(BM_LastByteToImageReady_Single)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Second of two half-time frames: both aligned, dezingered, subtracted,
// transformed and written.
void BM_LastByteToImageReady_Dezingered(benchmark::State& state) {
    prepare_transform();
    const auto images = q4_xform_images();
    const std::string directory = (scratch() / "images").string();
    const std::string message = announcement("pair.im1", ADSC_IM1);
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        fill_frame(images.im0, false, 4);
        fill_frame(images.im1, false, 5);
        state.ResumeTiming();
        char name[64] = "pair.im1";
        if (lum_semaphore_post(&mOkToStartExposure) != 0 ||
            handle_adsc_image(name, directory.c_str(), 0, ADSC_IM1, message.c_str(), 0) != 0)
            state.SkipWithError("image not written");
    }
}
BENCHMARK(BM_LastByteToImageReady_Dezingered)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Placing a whole frame's lines as they arrive (big-endian to 32-bit pixels).
void BM_QuadrantLinesIntoFrame(benchmark::State& state) {
    std::vector<std::int32_t> frame(static_cast<std::size_t>(kSide) * kSide);
    std::vector<std::uint8_t> line(kSide);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<std::uint8_t>(i * 7);
    for (auto _ : state) {
        for (int quadrant = 0; quadrant < 4; ++quadrant)
            for (int j = 0; j < kSide / 2; ++j) q4_place_line(frame, kSide / 2, quadrant, j, line);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * 2);
}
BENCHMARK(BM_QuadrantLinesIntoFrame)->Unit(benchmark::kMillisecond);

// ------------------------------------------------ a whole collection

// The simulator as a child process on free ports.
struct Simulator {
    pid_t pid = -1;
    int command_port = 0, data_port = 0;
    Simulator() {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);  // keep no pipe of the benchmark's open
            const std::string program = (fs::path(ZEL_BENCH_BIN_DIR) / "zel-sim-quantum4").string();
            execl(program.c_str(), program.c_str(), "--command-port", "0", "--data-port", "0", "--pattern", "test",
                  "--quiet", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(pipe_fds[1]);
        static pid_t child = pid;  // the rig outlives main: end the simulator with the process
        std::atexit([] { kill(child, SIGTERM); });
        std::string first;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') first.push_back(c);
        ::close(pipe_fds[0]);
        if (std::sscanf(first.c_str(), "zel-sim-quantum4: command port %d data port %d", &command_port, &data_port) != 2)
            std::abort();
    }
    ~Simulator() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// The server side (driver, control and transform threads, KORS link) and a
// KORS stand-in connected to it, set up once for the process.
struct Rig {
    Simulator simulator;
    lum_socket_t listener, kors;
    lum_kor_message_t message;

    Rig() {
        configure(simulator.command_port, simulator.data_port);
        fs::create_directories(scratch() / "images");
        if (zel_database_initialize((scratch() / "devices.db").c_str()) != 0) std::abort();
        static lum_thread_t driver;
        mThreadHandle = &driver;
        for (const char* name : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                 "detector_stop", "detector_reset_run"}) {
            unsigned index = 0;
            kor_device_type_t type = 0;
            if (zel_database_add_device(name, "operation", &driver, &index, &type) != 0) std::abort();
        }
        for (int run = 0; run < kQ4RunCount; ++run) detector_reset_run(run);
        if (!mOkToStartExposure.valid) lum_semaphore_create(&mOkToStartExposure, kQ4OkToStartInitial);

        if (lum_socket_create_server(&listener, 0) != 0 || lum_socket_start_listening(&listener) != 0) std::abort();
        const std::uint16_t port = lum_socket_get_local_port(&listener);
        std::thread([port] { zel_handle_kor_connection("127.0.0.1", port); }).detach();
        static lum_semaphore_t started;
        lum_semaphore_create(&started, 0);
        auto run_driver = [](void* semaphore) { quantum4RunDriver(static_cast<lum_semaphore_t*>(semaphore)); };
        lum_thread_create(&driver, run_driver, &started);
        lum_semaphore_wait(&started, 0);

        if (lum_socket_accept_connection(&listener, &kors) != 0) std::abort();
        char block[200] = "stoc_send_client_type";
        if (lum_socket_write(&kors, block, sizeof block) != 0 || lum_socket_read(&kors, block, sizeof block) != 0)
            std::abort();
        lum_initialize_kor_message(&message, 10, 10);
        for (const char* name : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                 "detector_stop", "detector_reset_run"})
            send(std::string("stoh_register_operation ") + name);
    }
    void send(const std::string& text) { lum_send_kor_text_message(&kors, text.c_str()); }
    std::string receive() {
        if (lum_receive_kor_message(&kors, &message) != 0) return "";
        return message.text.data();
    }
};

// Mode 0 with new darks: three sub-frames, every oscillation answered at
// once (no exposure time), the simulator reading out without delay.  Ends
// with the image written.
void BM_Mode0CollectionWithDarks(benchmark::State& state) {
    static Rig* rig = nullptr;
    {
        QuietStdout quiet;
        if (rig == nullptr) rig = new Rig();  // lives with the threads it serves
    }
    const std::string directory = (scratch() / "images").string();
    QuietStdout quiet;
    int collection = 0;
    for (auto _ : state) {
        const std::string handle = "9." + std::to_string(++collection);
        rig->send("stoh_start_operation detector_collect_image " + handle + " 0 overhead " + directory + " " +
                  user_name() + " phi 0.000001 0 1 100 1 0 0 0 1");
        int transfers = 0;
        bool completed = false, ready = false;
        while (!(completed && ready)) {
            const std::string line = rig->receive();
            if (line.empty()) {
                state.SkipWithError("KORS link lost");
                return;
            }
            if (line.find(" start_oscillation ") != std::string::npos)
                rig->send("stoh_start_operation detector_transfer_image " + handle + ".t" + std::to_string(transfers++));
            else if (line.find(" prepare_for_oscillation ") != std::string::npos)
                rig->send("stoh_start_operation detector_oscillation_ready " + handle + ".r");
            else if (line == "htos_operation_completed detector_collect_image " + handle + " normal")
                completed = true;
            else if (line.rfind("htos_note image_ready", 0) == 0)
                ready = true;
            else if (line.find("ccd_offline") != std::string::npos || line.find("failed") != std::string::npos) {
                state.SkipWithError(line.c_str());
                return;
            }
        }
    }
}
BENCHMARK(BM_Mode0CollectionWithDarks)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
