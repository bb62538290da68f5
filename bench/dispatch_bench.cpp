// Dispatcher throughput (device commands handed to a driver thread that
// posts at once) and the cost of one poll pass over a full device database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lum.h"
#include "zel_database.h"
#include "zel_kor_messages.h"
#include "zel_monitor.h"
#include "zel_motor_messages.h"

namespace {

// A driver that posts every message as soon as it has taken it.
void posting_driver(void* argument) {
    auto* thread = static_cast<lum_thread_t*>(argument);
    for (;;) {
        zel_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        if (lum_thread_message_receive(thread, &identifier, &semaphore, &record) != 0) std::abort();
        lum_semaphore_post(semaphore);
    }
}

// One scratch database and one driver thread for the whole run.
struct bench_world {
    std::filesystem::path dir;
    lum_thread_t driver;

    explicit bench_world(unsigned devices, unsigned moving) {
        char pattern[] = "/tmp/zel-dispatch-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        if (zel_database_initialize((dir / "devices.db").c_str()) != 0) std::abort();
        if (zel_kor_messages_initialize() != 0) std::abort();
        if (lum_thread_create(&driver, posting_driver, &driver) != 0) std::abort();
        for (unsigned i = 0; i < devices; ++i) {
            unsigned index = 0;
            kor_device_type_t type = 0;
            const std::string name = "motor_" + std::to_string(i);
            if (zel_database_add_device(name.c_str(), "motor", &driver, &index, &type) != 0) std::abort();
            zel_database_device_set_registered(index, 1);
            // Spread the moving motors over the database.
            if (moving > 0 && i % (devices / moving) == 0 && i / (devices / moving) < moving) {
                zel_database_set_status(index, KOR_DEV_STATUS_MOVING);
            }
        }
    }
    ~bench_world() {
        zel_database_close();
        std::filesystem::remove_all(dir);
    }
};

bench_world& world() {
    // 1000 motors, 16 of them moving; the driver thread lives for the process.
    static bench_world instance(1000, 16);
    return instance;
}

void BM_DispatchDeviceCommand(benchmark::State& state) {
    world();
    const char* line = "stoh_start_motor_move motor_1 12.5";  // an inactive motor
    for (auto _ : state) {
        if (zel_kor_message_dispatch(line) != 0) state.SkipWithError("dispatch failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchDeviceCommand)->UseRealTime();

void BM_PollPass1000Devices16Moving(benchmark::State& state) {
    world();
    lum_semaphore_t semaphore;
    lum_semaphore_create(&semaphore, 0);
    for (auto _ : state) zel_device_poll_pass(zel_database_get_device_count(), &semaphore);
    state.counters["devices"] = zel_database_get_device_count();
    lum_semaphore_close(&semaphore);
}
BENCHMARK(BM_PollPass1000Devices16Moving)->UseRealTime();

}  // namespace
