// Image corrections on full 2304 x 2304 Quantum 4 frames with generated
// calibration tables: do_transform, dezinger_simple with two frames,
// dezinger_dark and the pedestal measurement.  Each kernel is timed against
// its bandwidth floor, measured in the same iteration: streaming the same
// arrays once (reading every input array, writing the output as a copy).
// Counters: kernel_ms and floor_ms are the fastest iteration of each in
// thread CPU time (the machine is shared: time spent preempted would weigh
// on the longer kernel more than on its short floor), x_floor their ratio,
// MPixel/s the kernel's rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <random>
#include <vector>

#include "xform.h"
#include "xform_caltables.h"

namespace {

using words = std::vector<std::uint32_t>;
constexpr std::uint32_t kSide = 2304;
constexpr std::size_t kPixels = std::size_t{kSide} * kSide;
constexpr std::uint32_t kSat = 55000;

const xform_caltables_t& tables() {
    static const xform_caltables_t t = xform_generate_caltables(xform_caltables_defaults(kSide, kSide));
    return t;
}

// A raw frame: dark level with a pedestal, noise, diffraction-like signal,
// a few zingers and saturated spots.
words raw_frame(std::uint32_t seed, std::uint32_t pedestal, bool with_signal) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::uint32_t> noise(0, 12);
    words f(kPixels);
    for (std::size_t i = 0; i < kPixels; ++i) {
        const std::uint32_t x = i % kSide, y = static_cast<std::uint32_t>(i / kSide);
        std::uint32_t v = 100 + pedestal + noise(random);
        if (with_signal) v += ((x * 7 + y * 13) % 97 == 0) ? 3000 : (x ^ y) % 200;
        f[i] = v;
    }
    std::uniform_int_distribution<std::size_t> where(0, kPixels - 1);
    for (int k = 0; k < 200; ++k) f[where(random)] += 8000;  // zingers
    for (int k = 0; k < 50; ++k) f[where(random)] = 60000;   // saturated
    return f;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Kernel, class Floor, class Reset>
void against_floor(benchmark::State& state, Kernel kernel, Floor floor, Reset reset) {
    double best_kernel = 1e9, best_floor = 1e9;
    for (auto _ : state) {
        reset();
        const double t0 = cpu_seconds();
        floor();
        const double t1 = cpu_seconds();
        kernel();
        const double t2 = cpu_seconds();
        const double f = t1 - t0;
        const double k = t2 - t1;
        best_floor = std::min(best_floor, f);
        best_kernel = std::min(best_kernel, k);
        state.SetIterationTime(k);
    }
    state.counters["kernel_ms"] = best_kernel * 1e3;
    state.counters["floor_ms"] = best_floor * 1e3;
    state.counters["x_floor"] = best_kernel / best_floor;
    state.counters["MPixel/s"] = static_cast<double>(kPixels) / best_kernel / 1e6;
}

void BM_do_transform(benchmark::State& state) {
    const xform_caltables_t& t = tables();
    words input = raw_frame(1, 0, true);
    words output(kPixels);
    auto kernel = [&] {
        benchmark::DoNotOptimize(do_transform(input, output, 16, kSide, kSide, 20, kSat, 65535, 5, t.gain,
                                              t.distortion, t.postnuf));
    };
    auto floor = [&] {
        const std::uint32_t* in = input.data();
        const std::uint32_t* g = t.gain.data();
        std::uint32_t* out = output.data();
        for (std::size_t i = 0; i < kPixels; ++i) out[i] = in[i] ^ g[i];
        std::uint32_t sum = 0;
        for (std::uint32_t w : t.distortion) sum += w;
        for (std::uint32_t w : t.postnuf) sum += w;
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    };
    against_floor(state, kernel, floor, [] {});
}
BENCHMARK(BM_do_transform)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_dezinger_simple_two_frames(benchmark::State& state) {
    const words& mask = tables().gain;
    const words dark = raw_frame(2, 0, false);
    const words first0 = raw_frame(3, 4, true), second0 = raw_frame(4, 7, true);
    words first = first0, second = second0, output(kPixels);
    auto kernel = [&] { benchmark::DoNotOptimize(dezinger_simple(first, second, dark, output, kSide, kSide, mask, kSat)); };
    auto floor = [&] {
        const std::uint32_t *a = first.data(), *b = second.data(), *d = dark.data();
        std::uint32_t* o = output.data();
        for (std::size_t i = 0; i < kPixels; ++i) o[i] = a[i] + b[i] - d[i];
        benchmark::ClobberMemory();
    };
    // The frames are corrected in place: each iteration starts from raw frames.
    auto reset = [&] {
        std::copy(first0.begin(), first0.end(), first.begin());
        std::copy(second0.begin(), second0.end(), second.begin());
    };
    against_floor(state, kernel, floor, reset);
}
BENCHMARK(BM_dezinger_simple_two_frames)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_dezinger_dark(benchmark::State& state) {
    const words first = raw_frame(5, 0, false), second = raw_frame(6, 0, false);
    words output(kPixels);
    auto kernel = [&] { benchmark::DoNotOptimize(dezinger_dark(first, second, output, kSide, kSide, kSat)); };
    auto floor = [&] {
        const std::uint32_t *a = first.data(), *b = second.data();
        std::uint32_t* o = output.data();
        for (std::size_t i = 0; i < kPixels; ++i) o[i] = a[i] + b[i];
        benchmark::ClobberMemory();
    };
    against_floor(state, kernel, floor, [] {});
}
BENCHMARK(BM_dezinger_dark)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pedestal measurement of one frame: the mask walk of four quadrants.
void BM_get_pedestals(benchmark::State& state) {
    const words& mask = tables().gain;
    const words frame = raw_frame(7, 3, true);
    for (auto _ : state) {
        double q[4];
        benchmark::DoNotOptimize(get_pedestals(frame, kSide, kSide, mask, q[0], q[1], q[2], q[3], 1));
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_get_pedestals)->Unit(benchmark::kMillisecond);

}  // namespace
