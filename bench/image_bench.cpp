// Benchmarks of libimage: SMV writing and reading of detector-size 16-bit
// images through real files, and decoding of MAR345 packed images.
//
// ZEL_BENCH_MAR345=<file> makes the MAR345 benchmark decode that file and
// ZEL_BENCH_SMV=<file> adds one reading that SMV file (the comparison script
// bench/image_vs_fabio.py passes files written by fabio); otherwise a
// 3450 x 3450 plate is packed here.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libimage.h"

namespace {

// A scratch folder for the benchmark's files, removed at exit.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern string becomes the created
        // folder's name.
        std::string pattern = (std::filesystem::temp_directory_path() / "zel-image-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~ScratchDir() {
        // The error_code overload keeps removal failures from throwing out of a destructor that
        // runs at process exit.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::string& scratch_dir() {
    // A function-local static is made on the first call and destroyed after the benchmarks finish
    // at exit, taking every file in it along.
    static ScratchDir dir;
    return dir.path;
}

// A diffraction-like 16-bit image: smooth background, noise and spots.
void fill(img_object* img) {
    const int rows = img->size[0], columns = img->size[1];
    // The fixed seed gives every benchmark and every run the same pixels.
    std::uint32_t state = 12345;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            state = state * 1664525u + 1013904223u;
            // The background swings about ±100 around 200, and the top five bits of the generator
            // state add noise of 0 to 31.
            int value = 200 + static_cast<int>(100 * std::sin(r / 40.0) * std::cos(c / 55.0)) + static_cast<int>(state >> 27);
            // Roughly one pixel in 997 gets a spot of up to 29999 added, so values stay below
            // 32768.
            if ((state >> 8) % 997 == 0) value += static_cast<int>((state >> 12) % 30000);
            // Row-major index computed in size_t so large images cannot overflow int.
            img->image[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c)] = value;
        }
    }
}

void BM_SmvWrite(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    img_object_ptr img(img_open());
    img_set_dimensions(img.get(), size, size);
    fill(img.get());
    const std::string path = scratch_dir() + "/write.img";
    for (auto _ : state) {
        if (img_write_smv(img.get(), path.c_str(), 16) != IMG_OK) state.SkipWithError("write failed");
    }
    // Counts a 512-byte header plus two bytes a pixel; for 2048 that is 512 + 8388608 bytes an
    // iteration.
    state.SetBytesProcessed(state.iterations() * (512 + std::int64_t{size} * size * 2));
}
BENCHMARK(BM_SmvWrite)->Arg(2048)->Arg(2304)->Unit(benchmark::kMillisecond);

void BM_SmvRead(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const std::string path = scratch_dir() + "/read" + std::to_string(size) + ".img";
    {
        img_object_ptr img(img_open());
        img_set_dimensions(img.get(), size, size);
        fill(img.get());
        if (img_write_smv(img.get(), path.c_str(), 16) != IMG_OK) state.SkipWithError("write failed");
    }
    img_object_ptr img(img_open());
    for (auto _ : state) {
        if (img_read_smv(img.get(), path.c_str()) != IMG_OK) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * (512 + std::int64_t{size} * size * 2));
}
BENCHMARK(BM_SmvRead)->Arg(2048)->Arg(2304)->Unit(benchmark::kMillisecond);

// ZEL_BENCH_SMV=<file>: reading a given SMV file (the comparison script's).
void BM_SmvReadGiven(benchmark::State& state, std::string path) {
    img_object_ptr img(img_open());
    for (auto _ : state) {
        if (img_read_smv(img.get(), path.c_str()) != IMG_OK) state.SkipWithError("read failed");
    }
    // Uses the real file size, since a given file may have any dimensions or header.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
// A namespace-scope initializer runs before main, so the benchmark is registered only when
// ZEL_BENCH_SMV is set at start.
const int kSmvGivenRegistered = [] {
    if (const char* path = std::getenv("ZEL_BENCH_SMV")) {
        benchmark::RegisterBenchmark("BM_SmvReadGiven", BM_SmvReadGiven, std::string(path))->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

// ------------------------------------------------------------ MAR345

class BitWriter {
public:
    // Bits go least significant first; used_ counts the bits filled in the last byte, and a new
    // byte is appended when it wraps to 0. For example, put(5, 3) on an empty writer gives the
    // byte 0b101 with used_ = 3.
    void put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            if (used_ == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() = static_cast<unsigned char>(bytes_.back() | (1u << used_));
            used_ = (used_ + 1) % 8;
        }
    }
    std::vector<unsigned char> bytes_;

private:
    int used_ = 0;
};

// Packs an image in blocks of 8 with the narrowest width per block.
std::vector<unsigned char> pack(const std::vector<std::int32_t>& v, std::size_t size) {
    static const int widths[8] = {0, 4, 5, 6, 7, 8, 16, 32};
    auto s16 = [](std::int32_t x) { return static_cast<std::int32_t>(static_cast<std::int16_t>(x)); };
    BitWriter out;
    for (std::size_t start = 0; start < v.size();) {
        // Full blocks of 8 while at least 8 values remain, then single values; 10 values give one
        // block of 8 and two blocks of 1.
        std::size_t n = v.size() - start >= 8 ? 8 : 1;
        std::int32_t d[8];
        int need = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t j = start + k;
            // The first pixel is predicted as 0, the first row (up to index size) by its left
            // neighbour, and later pixels by the rounded mean of the left, upper-left, upper and
            // upper-right values taken as signed 16-bit.
            std::int32_t p = j == 0 ? 0
                             : j <= size ? v[j - 1]
                                         : (s16(v[j - 1]) + s16(v[j - size - 1]) + s16(v[j - size]) + s16(v[j - size + 1]) + 2) / 4;
            d[k] = static_cast<std::int16_t>(v[j] - p);
            int bits = 0;
            while (bits < 32 && (d[k] < -(1 << (bits > 0 ? bits - 1 : 0)) || d[k] >= (bits > 0 ? (1 << (bits - 1)) : 1))) ++bits;
            // So -1 is given one bit, and width 0 is left only for a zero difference.
            if (d[k] != 0 && bits == 0) bits = 1;
            need = std::max(need, bits);
        }
        int code = 0;
        while (widths[code] < need) ++code;
        // Six-bit block header: the low three bits are 3 for a block of 8 or 0 for a single value,
        // and the code sits above them.
        out.put(static_cast<std::uint32_t>((n == 8 ? 3 : 0) | (code << 3)), 6);
        for (std::size_t k = 0; k < n; ++k) out.put(static_cast<std::uint32_t>(d[k]), widths[code]);
        start += n;
    }
    return out.bytes_;
}

std::string mar345_file() {
    if (const char* given = std::getenv("ZEL_BENCH_MAR345")) return given;
    const std::string path = scratch_dir() + "/plate.mar3450";
    // The scratch folder belongs to this process, so an existing plate was packed earlier in the
    // same run.
    if (std::filesystem::exists(path)) return path;
    constexpr int kSize = 3450;
    img_object_ptr img(img_open());
    img_set_dimensions(img.get(), kSize, kSize);
    fill(img.get());
    std::vector<std::int32_t> pixels(img_pixels(img.get()).begin(), img_pixels(img.get()).end());
    // A 4096-byte header padded with spaces; the sixteen int32 words go at its start in native
    // byte order.
    std::vector<unsigned char> file(4096, ' ');
    const std::int32_t words[16] = {1234, kSize, 0, 1, 0, kSize * kSize, 150, 150, 1000000, 100000, 0, 1000, 0, 0, 0, 0};
    std::memcpy(file.data(), words, sizeof words);
    std::string line = "\nCCP4 packed image, X: 3450, Y: 3450\n";
    file.insert(file.end(), line.begin(), line.end());
    auto stream = pack(pixels, kSize);
    file.insert(file.end(), stream.begin(), stream.end());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size()) std::abort();
    std::fclose(out);
    return path;
}

void BM_Mar345Decode(benchmark::State& state) {
    const std::string path = mar345_file();
    img_object_ptr img(img_open());
    for (auto _ : state) {
        if (img_read(img.get(), path.c_str()) != IMG_OK) state.SkipWithError("read failed");
    }
    // Uses the dimensions of the last decoded image, so items are the pixels decoded per pass.
    state.SetItemsProcessed(state.iterations() * std::int64_t{img->size[0]} * img->size[1]);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Mar345Decode)->Unit(benchmark::kMillisecond);

}  // namespace
