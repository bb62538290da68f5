// Runtime library costs: the request round trip between two threads and
// device-name lookups in the hash table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "lum.h"
#include "lum_hash.h"

namespace {

// Receiver of the round-trip benchmark: takes each message and posts.
struct Echo {
    lum_thread_t thread;
    static void run(void* argument) {
        auto* self = static_cast<Echo*>(argument);
        for (;;) {
            lum_message_id_t id = 0;
            lum_semaphore_t* reply = nullptr;
            if (lum_thread_message_receive(&self->thread, &id, &reply, nullptr) != 0) return;
            lum_semaphore_post(reply);
            if (id < 0) return;
        }
    }
};

// Send to a mailbox, the receiver takes it and posts, the sender's wait returns.
void BM_RequestRoundTrip(benchmark::State& state) {
    static Echo echo;
    static bool started = false;
    if (!started) {
        lum_thread_create(&echo.thread, Echo::run, &echo);
        started = true;
    }
    lum_semaphore_t reply;
    lum_semaphore_create(&reply, 0);
    int record = 0;
    for (auto _ : state) {
        lum_thread_message_send(&echo.thread, 1, &reply, &record);
        lum_semaphore_wait(&reply, 3000);
    }
    lum_semaphore_close(&reply);
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// 5000 slots holding 1000 device names, as the local device database does.
// Beamline-style names ("bl3_gonio_phi") spread well under the table's
// multiply-by-three hash; numbered names ("device_417") differ only in their
// last bytes and cluster, which is the worst case for a hit.
struct DeviceTable {
    lum_hash_t table;
    std::vector<std::string> names;
    explicit DeviceTable(bool numbered) {
        lum_hash_initialize(&table, 5000, nullptr);
        const char* parts[] = {"gonio", "table", "slit", "mono", "mirror", "detector",
                               "beamstop", "shutter", "encoder", "attenuator", "ion_chamber", "collimator"};
        const char* axes[] = {"x", "y", "z", "phi", "omega", "kappa", "upper", "lower",
                              "pitch", "roll", "yaw", "vert", "horiz", "gap", "offset"};
        for (int i = 0; names.size() < 1000; ++i) {
            if (numbered) {
                names.push_back("device_" + std::to_string(i));
            } else {
                names.push_back("bl" + std::to_string(i / 180 + 1) + "_" + parts[(i / 15) % 12] + "_" + axes[i % 15]);
            }
            lum_hash_add_entry(&table, names.back().c_str(), static_cast<lum_hash_value_t>(i));
        }
    }
};

DeviceTable& device_table(bool numbered) {
    static DeviceTable beamline(false);
    static DeviceTable sequential(true);
    return numbered ? sequential : beamline;
}

void BM_HashLookupHitNumberedNames(benchmark::State& state) {
    auto& t = device_table(true);
    std::size_t i = 0;
    for (auto _ : state) {
        lum_hash_value_t value = 0;
        benchmark::DoNotOptimize(lum_hash_lookup(&t.table, t.names[i].c_str(), &value));
        i = (i + 1) % t.names.size();
    }
}
BENCHMARK(BM_HashLookupHitNumberedNames);

void BM_HashLookupHit(benchmark::State& state) {
    auto& t = device_table(false);
    std::size_t i = 0;
    for (auto _ : state) {
        lum_hash_value_t value = 0;
        benchmark::DoNotOptimize(lum_hash_lookup(&t.table, t.names[i].c_str(), &value));
        i = (i + 1) % t.names.size();
    }
}
BENCHMARK(BM_HashLookupHit);

void BM_HashLookupMiss(benchmark::State& state) {
    auto& t = device_table(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(lum_hash_lookup(&t.table, "not_a_device", nullptr));
    }
}
BENCHMARK(BM_HashLookupMiss);

}  // namespace
