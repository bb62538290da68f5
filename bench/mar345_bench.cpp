// Image-plate benchmarks: the server's own time per collection (the driver
// and its command-file channel against zel-sim-mar345 running its tasks
// almost instantly), and decoding of the simulator's 3450 x 3450 images.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libimage.h"
#include "zelMar345.h"
#include "zel_config.h"
#include "zel_database.h"
#include "zel_motor_messages.h"

namespace {

namespace fs = std::filesystem;

// Task durations of the simulator are divided by this: the scan of a mode-3
// plate takes 34 ms, an erase 20 ms.
constexpr double kSimulatorSpeed = 1000.0;

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path make_scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

std::mutex gLock;
std::condition_variable gChanged;
std::vector<std::string> gReports;

lum_result_t record(const char* text) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        gReports.emplace_back(text);
    }
    gChanged.notify_all();
    return 0;
}

bool wait_for(const std::string& text, std::size_t from) {
    std::unique_lock<std::mutex> lock(gLock);
    return gChanged.wait_for(lock, std::chrono::seconds(120), [&] {
        for (std::size_t i = from; i < gReports.size(); ++i)
            if (gReports[i].find(text) != std::string::npos) return true;
        return false;
    });
}

std::size_t report_count() {
    std::lock_guard<std::mutex> guard(gLock);
    return gReports.size();
}

struct Start {
    mar345_config_t config;
    zel_thread_init_t init{};
};

void driver_routine(void* argument) {
    auto* start = static_cast<Start*>(argument);
    mar345_driver_run(&start->config, &start->init);
}

// The driver thread of this process with its simulator; made once.
struct Plate {
    fs::path root = make_scratch();
    pid_t simulator = -1;
    lum_thread_t thread;
    Start start;

    Plate() {
        fs::create_directory(root / "commands");
        fs::create_directory(root / "data");
        if (zel_database_initialize((root / "devices.db").c_str()) != 0) std::abort();
        mar345_set_report_function(record);
        simulator = fork();
        if (simulator == 0) {
            const std::string sim = (bin_dir() / "zel-sim-mar345").string();
            const std::string dir = (root / "commands").string();
            const std::string speed = std::to_string(kSimulatorSpeed);
            if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
            execl(sim.c_str(), sim.c_str(), "--dir", dir.c_str(), "--speed", speed.c_str(), nullptr);
            _exit(127);
        }
        lum_semaphore_t started;
        lum_semaphore_create(&started, 0);
        start.config.commandDirectory = (root / "commands").string();
        start.config.hasBase = true;
        start.init = zel_thread_init_t{&thread, &started, 1};
        lum_thread_create(&thread, driver_routine, &start);
        lum_semaphore_wait(&started, 0);
        lum_semaphore_close(&started);
    }
    ~Plate() {
        kill(simulator, SIGTERM);
        waitpid(simulator, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void collect(const std::string& handle, int mode) {
        zel_operation_message_t message{};
        unsigned index = 0;
        zel_database_get_device_index("detector_collect_image", &index);
        message.deviceIndex = index;
        message.deviceType = KOR_DEV_TYPE_OPERATION;
        const char* user = getenv("USER") != nullptr ? getenv("USER") : "root";
        lum_format_string(message.text, sizeof message.text,
                          "stoh_start_operation detector_collect_image %s 1 %s %s %s gonio_phi 0.001 0.0 1.0 "
                          "200.0 1.0 0.0 0.0 %d 0",
                          handle.c_str(), handle.c_str(), (root / "data").c_str(), user, mode);
        lum_semaphore_t posted;
        lum_semaphore_create(&posted, 0);
        lum_thread_message_send(&thread, ZEL_MSG_OPERATION_START, &posted, &message);
        lum_semaphore_wait(&posted, 0);
        lum_semaphore_close(&posted);
    }
};

pid_t gSimulator = -1;
fs::path gScratch;

// The plate object lives until the process ends (its driver threads use
// it); the simulator and the scratch folder go at exit.
void stop_simulator() {
    if (gSimulator > 0) {
        kill(gSimulator, SIGTERM);
        waitpid(gSimulator, nullptr, 0);
    }
    std::error_code ignored;
    if (!gScratch.empty()) fs::remove_all(gScratch, ignored);
}

Plate& plate() {
    static Plate* instance = [] {
        auto* made = new Plate();
        gSimulator = made->simulator;
        gScratch = made->root;
        std::atexit(stop_simulator);
        return made;
    }();
    return *instance;
}

// Time the simulator spends in one collection's tasks: the scaled task
// times and writing the image file (measured once per mode through
// --write-image, which generates and packs the same plate).
double simulator_seconds(int mode, bool change_and_erase) {
    static double write_seconds[8] = {};
    if (write_seconds[mode] == 0.0) {
        const fs::path image = plate().root / "timing.mar";
        const std::string command = (bin_dir() / "zel-sim-mar345").string() + " --write-image " + image.string() +
                                    " --mode " + std::to_string(mode) + " --time 0.001";
        const auto begin = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) std::abort();
        write_seconds[mode] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    const double scan_seconds = mode == 3 ? 34.0 : 45.0;  // modes 3 and 2
    const double exposure_seconds = 0.001 + 0.4;
    const double change_erase_seconds = change_and_erase ? 30.0 + 20.0 : 0.0;
    return write_seconds[mode] + (scan_seconds + exposure_seconds + change_erase_seconds) / kSimulatorSpeed;
}

// One collection with the base: exposure, scan and hand-over (argument 0),
// or with a mode change and an erase before it (argument 1, the modes
// alternate between 3 and 2).  The server's time is the collection's time
// less the simulator's.
void BM_CollectionServerTime(benchmark::State& state) {
    const bool change = state.range(0) != 0;
    static int count = 0;
    // The first collection after start erases: keep it out of the figures.
    if (count == 0) {
        const std::size_t from = report_count();
        plate().collect("warmup", 3);
        wait_for("image_ready", from);
        ++count;
    }
    int mode = 3;
    double total = 0.0, simulator = 0.0;
    int collections = 0;
    for (auto _ : state) {
        if (change) mode = mode == 3 ? 2 : 3;
        const std::size_t from = report_count();
        const auto begin = std::chrono::steady_clock::now();
        plate().collect("bench" + std::to_string(count++), mode);
        if (!wait_for("image_ready", from)) state.SkipWithError("no image_ready");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        total += seconds;
        simulator += simulator_seconds(mode, change);
        ++collections;
    }
    if (change && mode != 3) {  // leave the scanner in mode 3 for the next run
        const std::size_t from = report_count();
        plate().collect("back" + std::to_string(count++), 3);
        wait_for("image_ready", from);
    }
    state.counters["collection_s"] = total / collections;
    state.counters["simulator_s"] = simulator / collections;
    state.counters["server_s"] = (total - simulator) / collections;
}
BENCHMARK(BM_CollectionServerTime)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Decoding of a 3450 x 3450 image written by the simulator, from the file,
// as a reader of the handed-over image does.
void BM_ReadSimulatorImage3450(benchmark::State& state) {
    const fs::path image = plate().root / "plate.mar3450";
    const std::string command = (bin_dir() / "zel-sim-mar345").string() + " --write-image " + image.string() +
                                " --mode 4 --time 2";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("simulator could not write the image");
        return;
    }
    for (auto _ : state) {
        img_object_ptr decoded(img_open());
        if (img_read(decoded.get(), image.c_str()) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(decoded->image.get());
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(image)) / 1e6;
}
BENCHMARK(BM_ReadSimulatorImage3450)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
