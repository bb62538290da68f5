// Quantum 4 driver pieces that need no detector: where quadrant lines land,
// and how a CCD row becomes the driver's configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zel_Quantum4.h"

namespace {

// One line of n pixels, all `value`, big-endian.
std::vector<std::uint8_t> line_of(int n, std::uint16_t value) {
    // Each pixel becomes two bytes, high byte first.
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < n; ++k) {
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    }
    return bytes;
}

// Line k-th pixel = k + 1, so the direction of a line shows.
std::vector<std::uint8_t> ramp_line(int n) {
    // Once decoded, pixel k of this line reads 0x100 + k + 1, so both the byte order and the
    // direction show in the frame.
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < n; ++k) {
        bytes.push_back(0x01);  // high byte: proves the byte order
        bytes.push_back(static_cast<std::uint8_t>(k + 1));
    }
    return bytes;
}

TEST(Quantum4Geometry, LinesLandWhereTheQuadrantsLie) {
    const int n = 3, side = 6;
    struct Case {
        int quadrant, line;
        // (row, column) of pixels k = 0, 1, 2
        int cells[3][2];
    };
    const Case cases[] = {
        {0, 0, {{2, 2}, {2, 1}, {2, 0}}},  // A: row n-1-j, columns reversed
        {0, 2, {{0, 2}, {0, 1}, {0, 0}}},
        {1, 0, {{2, 3}, {1, 3}, {0, 3}}},  // B: column n+j, bottom up
        {1, 2, {{2, 5}, {1, 5}, {0, 5}}},
        {2, 0, {{3, 2}, {4, 2}, {5, 2}}},  // C: column n-1-j, top down
        {2, 2, {{3, 0}, {4, 0}, {5, 0}}},
        {3, 0, {{3, 3}, {3, 4}, {3, 5}}},  // D: natural order
        {3, 2, {{5, 3}, {5, 4}, {5, 5}}},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> frame(side * side, 0);
        q4_place_line(frame, n, c.quadrant, c.line, ramp_line(n));
        int written = 0;
        // Counting the nonzero cells proves that exactly n cells were written and nothing else.
        for (auto value : frame) written += value != 0;
        EXPECT_EQ(written, n) << "quadrant " << c.quadrant;
        for (int k = 0; k < n; ++k)
            EXPECT_EQ(frame[c.cells[k][0] * side + c.cells[k][1]], 0x100 + k + 1)
                << "quadrant " << c.quadrant << " line " << c.line << " pixel " << k;
    }
}

TEST(Quantum4Geometry, FullQuadrantsFillTheirRegionOnly) {
    const int n = 4, side = 8;
    // Starting every cell at -1 exposes any cell that is not written.
    std::vector<std::int32_t> frame(side * side, -1);
    for (int quadrant = 0; quadrant < 4; ++quadrant)
        for (int j = 0; j < n; ++j) q4_place_line(frame, n, quadrant, j, line_of(n, static_cast<std::uint16_t>(60000 + quadrant)));
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column)
            EXPECT_EQ(frame[row * side + column], 60000 + (row < n ? 0 : 2) + (column < n ? 0 : 1));
    // Out-of-range lines and short buffers are ignored, never written past.
    std::vector<std::int32_t> small(side * side, 0);
    // Line index n is one past the last line of a quadrant.
    q4_place_line(small, n, 0, n, line_of(n, 7));
    // This line is one pixel short.
    q4_place_line(small, n, 0, 0, line_of(n - 1, 7));
    // A ten-cell frame is far too small for any line of quadrant 3.
    q4_place_line(std::span<std::int32_t>(small).first(10), n, 3, 0, line_of(n, 7));
    for (auto value : small) EXPECT_EQ(value, 0);
}

q4_configuration_row_t full_row() {
    // Value-initialisation leaves the optional fields null, so the defaults are what the first
    // checks see.
    q4_configuration_row_t row{};
    row.hostname = "ccdhost";
    row.commandPort = "8041";
    row.dataPort = "8042";
    row.serialNumber = "Q4-442";
    row.calibrationDirectory = "/cal";
    row.beamCenterX = "94.2";
    row.beamCenterY = "93.8";
    // The twelve calibration names go in four groups: non-uniformity, distortion and
    // post-non-uniformity. Each one is joined to the directory, giving paths such as "/cal/nu2".
    static const char* files[kQ4CalibrationColumns] = {"nu0", "nu1", "nu2", "nu3", "d0", "d1",
                                                        "d2",  "d3",  "p0",  "p1",  "p2", "p3"};
    for (std::size_t i = 0; i < kQ4CalibrationColumns; ++i) row.calibrationFiles[i] = files[i];
    return row;
}

TEST(Quantum4Configuration, RequiredValuesAndDefaults) {
    // With the optional fields left out, the configuration uses four chips, dark directory ".", a
    // 7200 refresh time, a 0.1 exposure tolerance, raw writing off and the trigger on.
    ASSERT_EQ(quantum4ApplyConfiguration(full_row()), 0);
    EXPECT_STREQ(mDetectorLocation.host, "ccdhost");
    EXPECT_EQ(mDetectorLocation.commandPort, 8041);
    EXPECT_EQ(mDetectorLocation.dataPort, 8042);
    EXPECT_EQ(mNumChips, 4);
    EXPECT_STREQ(mDarkDirectory, ".");
    EXPECT_EQ(mDarkRefreshTime, 7200);
    EXPECT_DOUBLE_EQ(mDarkExposureTolerance, 0.1);
    EXPECT_EQ(mWriteRawImages, 0);  // missing: raw writing off
    EXPECT_EQ(mJ5Trigger, 1);       // missing: trigger on
    EXPECT_DOUBLE_EQ(mBeamCenterX, 94.2);
    EXPECT_STREQ(mNonUniformityFile[2], "/cal/nu2");
    EXPECT_STREQ(mDistortionFile[3], "/cal/d3");
    EXPECT_STREQ(mPostNonUniformityFile[0], "/cal/p0");

    auto row = full_row();
    row.chips = "1";
    row.darkImageDirectory = "/data/darks";
    row.writeRawImages = "Y";
    row.j5Trigger = "N";
    // A host name longer than the location buffer is cut to 49 characters, not refused.
    row.hostname = "a-very-long-host-name-that-goes-on-and-on-and-on-beyond-49-characters";
    ASSERT_EQ(quantum4ApplyConfiguration(row), 0);
    EXPECT_EQ(mNumChips, 1);
    EXPECT_STREQ(mDarkDirectory, "/data/darks");
    EXPECT_EQ(mWriteRawImages, 1);
    EXPECT_EQ(mJ5Trigger, 0);
    EXPECT_EQ(std::string(mDetectorLocation.host).size(), 49u);
}

TEST(Quantum4Configuration, RefusesMissingAndUnfitValues) {
    const std::string long_serial(30, 's'), long_directory(100, 'd');
    struct Case {
        const char* what;
        void (*change)(q4_configuration_row_t&);
    };
    // These strings are static because captureless lambdas, which must convert to plain function
    // pointers, cannot capture locals.
    static std::string serial = long_serial, directory = "/" + long_directory;
    const Case cases[] = {
        {"no hostname", [](q4_configuration_row_t& r) { r.hostname = nullptr; }},
        {"no DistortionFastBinFile", [](q4_configuration_row_t& r) { r.calibrationFiles[7] = nullptr; }},
        {"no BeamCenterY", [](q4_configuration_row_t& r) { r.beamCenterY = nullptr; }},
        {"serial number of 30", [](q4_configuration_row_t& r) { r.serialNumber = serial.c_str(); }},
        {"dark directory of 101", [](q4_configuration_row_t& r) { r.darkImageDirectory = directory.c_str(); }},
        {"port not a number", [](q4_configuration_row_t& r) { r.commandPort = "eighty"; }},
        {"port beyond 16 bits", [](q4_configuration_row_t& r) { r.dataPort = "70000"; }},
    };
    // Each case starts from a valid row and changes a single field, so a result of 1 can come only
    // from that field.
    for (const auto& c : cases) {
        auto row = full_row();
        c.change(row);
        EXPECT_EQ(quantum4ApplyConfiguration(row), 1) << c.what;
    }
}

// These are process-wide tables, so this test sets the values it checks itself.
TEST(Quantum4Darks, ResetRunForgetsOneRun) {
    mDark[3].darkValid = 1;
    mDark[3].darkTime = 12345;
    mDark[3].darkExposureTime = 2.0;
    mDark[4].darkValid = 1;
    // Resetting run 3 clears its valid flag and time and sets its exposure time back to 3600.0.
    // Run 4 keeps its flag.
    EXPECT_EQ(detector_reset_run(3), 0);
    EXPECT_EQ(mDark[3].darkValid.load(), 0);
    EXPECT_EQ(mDark[3].darkTime.load(), 0);
    EXPECT_DOUBLE_EQ(mDark[3].darkExposureTime.load(), 3600.0);
    EXPECT_EQ(mDark[4].darkValid.load(), 1);
    EXPECT_EQ(detector_reset_run(20), 0);  // no such run: nothing touched
    EXPECT_EQ(detector_reset_run(-1), 0);
}

}  // namespace
