// Image files of the scanner simulator: the server's reader and an
// independent reader (Debian's python3-fabio) must both give back exactly
// the pixels the simulator generated.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libimage.h"
#include "test_support.h"

namespace {

// The raw file is read as native-order 32-bit pixels; the count is the file size divided by 4.
std::vector<std::uint32_t> read_raw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint32_t> pixels(std::filesystem::file_size(path) / sizeof(std::uint32_t));
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size() * sizeof(std::uint32_t)));
    return pixels;
}

// The simulator writes the packed image and the raw pixels it generated. The result is
// std::system's status, 0 on success.
int write_image(const std::filesystem::path& image, const std::filesystem::path& raw, const std::string& settings) {
    const std::string command = (zeltest::bin_dir() / "zel-sim-mar345").string() + " --write-image " +
                                image.string() + " --raw " + raw.string() + " " + settings;
    return std::system(command.c_str());
}

struct ImageCase {
    const char* settings;
    int size;
    bool high_intensity;  // some pixels above 65535
};

class SimImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(SimImage, ServerReaderGivesBackTheGeneratedPixels) {
    const ImageCase& c = GetParam();
    zeltest::TempDir temp;
    ASSERT_EQ(write_image(temp / "plate.mar", temp / "plate.raw", c.settings), 0);
    const std::vector<std::uint32_t> expected = read_raw(temp / "plate.raw");
    // The raw file must hold exactly size × size pixels, for example 1200 × 1200 for mode 3.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.size) * c.size);

    img_object_ptr image(img_open());
    ASSERT_EQ(img_read_mar345(image.get(), (temp / "plate.mar").c_str()), 0);
    ASSERT_EQ(image->size[0], c.size);
    ASSERT_EQ(image->size[1], c.size);
    std::size_t differences = 0, high = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Any pixel that differs, including a value above 65535, counts against the packer.
        if (static_cast<std::uint32_t>(image->image[i]) != expected[i]) ++differences;
        if (expected[i] > 65535) ++high;
    }
    EXPECT_EQ(differences, 0u);
    // The case says whether the generated pixels include values above 65535, and the count must
    // agree.
    EXPECT_EQ(high > 0, c.high_intensity);
    EXPECT_STREQ(img_get_field(image.get(), "DETECTOR"), "MAR 345");
}

// Modes 3, 2 and 7 produce sides of 1200, 1600 and 1800, and two of the three carry high-intensity
// pixels.
INSTANTIATE_TEST_SUITE_P(Modes, SimImage,
                         ::testing::Values(ImageCase{"--mode 3 --phi 10 --range 1 --time 2", 1200, true},
                                           ImageCase{"--mode 2 --phi -20 --range 0.5 --time 0.1", 1600, false},
                                           ImageCase{"--mode 7 --phi 90 --range 2 --time 3 --distance 300", 1800, true}));

// The packer is checked against an independent reader.  python3-fabio
// counts the addresses of high-intensity records from 1 where this system
// counts them from 0, so it puts those values one pixel earlier; the
// comparison allows for exactly that and nothing else.
TEST(SimImageIndependentReader, FabioReadsTheSamePixels) {
    // The check runs only when the system Python can import fabio.
    if (std::system("/usr/bin/python3 -c 'import fabio' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-fabio is not installed (scripts/setup installs it)";
    zeltest::TempDir temp;
    ASSERT_EQ(write_image(temp / "plate.mar1200", temp / "plate.raw", "--mode 3 --phi 10 --range 1 --time 2"), 0);
    // Any failed assert makes Python exit nonzero, which fails the test. The message shows up to
    // five differing indices with both values.
    const std::string script =
        "import sys, warnings, logging\n"
        "logging.disable(logging.CRITICAL)\n"
        "import numpy as np, fabio\n"
        "image = fabio.open(sys.argv[1]).data.astype(np.int64).ravel()\n"
        "raw = np.fromfile(sys.argv[2], dtype=np.uint32).astype(np.int64)\n"
        "expected = np.minimum(raw, 65535)\n"
        "high = np.nonzero(raw > 65535)[0]\n"
        "expected[high - 1] = raw[high]\n"
        "assert len(high) > 0, 'no high-intensity pixels'\n"
        "assert image.shape == raw.shape, (image.shape, raw.shape)\n"
        "bad = np.nonzero(image != expected)[0]\n"
        "assert len(bad) == 0, (len(bad), bad[:5], image[bad[:5]], expected[bad[:5]])\n";
    {
        // The inner scope closes the file, so the script is complete on disk before Python reads
        // it.
        std::ofstream out(temp / "check.py");
        out << script;
    }
    const std::string command = "/usr/bin/python3 " + (temp / "check.py").string() + " " +
                                (temp / "plate.mar1200").string() + " " + (temp / "plate.raw").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
