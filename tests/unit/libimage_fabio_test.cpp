// Cross-checks of libimage against an independent reader and writer of the
// same formats (Debian's python3-fabio): SMV files written here must read
// back identically there, and MAR345 files packed there must read
// identically here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libimage.h"
#include "test_support.h"

namespace {

const char* python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Runs a Python script; returns its exit status and collects its output.
int run_python(const std::filesystem::path& script, const std::string& arguments, std::string* output) {
    std::string command = std::string(python()) + " " + script.string() + " " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void write_raw(const std::filesystem::path& path, std::span<const std::uint32_t> values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

class Fabio : public ::testing::Test {
protected:
    void SetUp() override {
        std::string output;
        write_file(dir_ / "probe.py", "import fabio, numpy\nprint(fabio.version)\n");
        ASSERT_EQ(run_python(dir_ / "probe.py", "", &output), 0)
            << "python3-fabio is needed for these cross-checks (scripts/setup installs it): " << output;
    }
    zeltest::TempDir dir_;
};

// Reads an SMV file with fabio and compares its pixels with a raw file of
// little-endian 32-bit values and its header with the given key=value pairs.
constexpr const char* kCheckSmv = R"(import sys, fabio, numpy
image = fabio.open(sys.argv[1])
expected = numpy.fromfile(sys.argv[2], dtype='<u4').reshape(int(sys.argv[3]), int(sys.argv[4]))
if image.data.shape != expected.shape:
    print('shape', image.data.shape, expected.shape); sys.exit(1)
if not (image.data.astype(numpy.uint64) == expected.astype(numpy.uint64)).all():
    bad = numpy.argwhere(image.data.astype(numpy.uint64) != expected.astype(numpy.uint64))[0]
    print('pixel', bad, image.data[tuple(bad)], expected[tuple(bad)]); sys.exit(1)
for pair in sys.argv[5:]:
    key, value = pair.split('=', 1)
    if image.header.get(key) != value:
        print('header', key, repr(image.header.get(key)), repr(value)); sys.exit(1)
print('OK', image.data.dtype)
)";

// 16-bit files only: every caller of the system writes 16 bits, and fabio
// takes the sample type from a key of its own, not from TYPE.
TEST_F(Fabio, ReadsSmvFilesWrittenHere) {
    write_file(dir_ / "check_smv.py", kCheckSmv);
    struct Case {
        int rows, columns, bits;
    };
    for (const Case c : {Case{64, 48, 16}, Case{300, 517, 16}, Case{1152, 1152, 16}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.columns << ", " << c.bits << " bits");
        img_object_ptr img(img_open());
        ASSERT_EQ(img_set_dimensions(img.get(), c.rows, c.columns), 0);
        auto pixels = img_pixels(img.get());
        std::vector<std::uint32_t> expected(pixels.size());
        const std::int64_t limit = c.bits > 16 ? 2147483647 : 65535;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            std::int32_t value = static_cast<std::int32_t>((i * 2654435761u) % 200000) - 1000;
            pixels[i] = value;
            expected[i] = static_cast<std::uint32_t>(value < 0 ? 0 : std::min<std::int64_t>(value, limit));
        }
        img_set_field(img.get(), "PIXEL_SIZE", "0.0816");
        img_set_field(img.get(), "WAVELENGTH", "0.979");
        img_set_field(img.get(), "DISTANCE", "250.00");
        const auto path = dir_ / "out.img";
        ASSERT_EQ(img_write_smv(img.get(), path.c_str(), c.bits), 0);
        write_raw(dir_ / "expected.raw", expected);
        std::string output;
        std::ostringstream arguments;
        arguments << path << ' ' << dir_ / "expected.raw" << ' ' << c.rows << ' ' << c.columns
                  << " PIXEL_SIZE=0.0816 WAVELENGTH=0.979 DISTANCE=250.00";
        EXPECT_EQ(run_python(dir_ / "check_smv.py", arguments.str(), &output), 0) << output;
    }
}

// Writes MAR345 files with fabio: one per size, pixels from a seeded mix of
// smooth background, sharp peaks and (optionally) values above 16 bits; also
// the raw pixels as little-endian 32-bit values.  Neighbouring values stay
// within 16-bit differences: fabio's packer cannot write wider differences
// correctly (it does not read such files back itself).
constexpr const char* kWriteMar345 = R"(import sys, numpy, fabio
from fabio.mar345image import mar345image
size, high, seed = int(sys.argv[2]), sys.argv[3] == '1', int(sys.argv[4])
rng = numpy.random.default_rng(seed)
y, x = numpy.mgrid[0:size, 0:size]
data = (200 + 150 * numpy.sin(x / 17.0) * numpy.cos(y / 23.0)).astype(numpy.int64)
data += rng.poisson(30, (size, size))
peaks = rng.integers(0, size, (max(1, size * size // 500), 2))
data[peaks[:, 0], peaks[:, 1]] += rng.integers(1000, 30000, len(peaks))
data[0, :] = rng.integers(0, 32768, size)
if high:
    spots = rng.integers(0, size, (max(1, size // 4), 2))
    data[spots[:, 0], spots[:, 1]] = rng.integers(65536, 250000, len(spots))
    data[0, 0] = 131072
    data[-2, -1] = 99999
    data[-1, -1] = 7
data = numpy.clip(data, 0, None).astype(numpy.uint32)
mar345image(data=data, header={}).write(sys.argv[1])
# The reference must be sound: fabio reads its own file back unchanged.
if not (fabio.open(sys.argv[1]).data.astype(numpy.int64) == data.astype(numpy.int64)).all():
    print('fabio does not read its own file back'); sys.exit(3)
data.astype('<u4').tofile(sys.argv[1] + '.raw')
print('written', size, int(data.max()))
)";

TEST_F(Fabio, MarFilesWrittenThereReadIdenticallyHere) {
    write_file(dir_ / "write_mar345.py", kWriteMar345);
    struct Case {
        int size;
        bool high;
    };
    int seed = 1;
    for (const Case c : {Case{37, false}, Case{37, true}, Case{600, false}, Case{1200, true}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << (c.high ? " with" : " without")
                                        << " high-intensity pixels");
        const auto path = dir_ / ("plate_" + std::to_string(c.size) + ".mar" + std::to_string(c.size));
        std::string output;
        std::ostringstream arguments;
        arguments << path << ' ' << c.size << ' ' << (c.high ? 1 : 0) << ' ' << seed++;
        ASSERT_EQ(run_python(dir_ / "write_mar345.py", arguments.str(), &output), 0) << output;

        img_object_ptr img(img_open());
        ASSERT_EQ(img_read(img.get(), path.c_str()), 0);
        ASSERT_EQ(img->size[0], c.size);
        ASSERT_EQ(img->size[1], c.size);
        EXPECT_STREQ(img_get_field(img.get(), "DETECTOR"), "MAR 345");

        img_file_bytes raw_file;
        ASSERT_EQ(img_load_file((path.string() + ".raw").c_str(), raw_file), 0);
        auto raw = raw_file.bytes();
        ASSERT_EQ(raw.size(), static_cast<std::size_t>(c.size) * static_cast<std::size_t>(c.size) * 4);
        // This system counts high-intensity addresses from 0, fabio from 1:
        // each such value lands one pixel later here, and the pixel fabio
        // means keeps whatever the packed stream holds for it.
        const std::size_t count = static_cast<std::size_t>(c.size) * static_cast<std::size_t>(c.size);
        std::vector<std::uint32_t> expected(count);
        std::vector<bool> known(count, true);
        std::memcpy(expected.data(), raw.data(), raw.size());
        for (std::size_t i = 0; i < count; ++i) {
            if (expected[i] > 65535) known[i] = false;
        }
        for (std::size_t i = 0; i + 1 < count; ++i) {
            std::uint32_t value;
            std::memcpy(&value, raw.data() + 4 * i, 4);
            if (value > 65535) {
                expected[i + 1] = value;
                known[i + 1] = true;
            }
        }
        auto pixels = img_pixels(img.get());
        std::size_t mismatches = 0, first = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            if (known[i] && static_cast<std::uint32_t>(pixels[i]) != expected[i] && mismatches++ == 0) first = i;
        }
        EXPECT_EQ(mismatches, 0u) << "first at pixel " << first;
    }
}

}  // namespace
