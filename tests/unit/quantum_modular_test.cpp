// The modular detectors' pure helpers: module geometry and pixel placement,
// start commands with their header block, sub-frame announcements, pixel size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "zel_Quantum_modular.h"

namespace {

// Types 3, 4 and 5 give 2048-pixel modules and types 0 and 1 give 2160; binning 2 halves the side,
// so type 0 at binning 2 gives 1080.
TEST(QuantumModular, ModuleSideByTypeAndBinning) {
    struct Case {
        int type, binning, side;
    } cases[] = {{5, 1, 2048}, {4, 1, 2048}, {3, 2, 1024}, {5, 2, 1024}, {0, 1, 2160}, {0, 2, 1080}, {1, 1, 2160}};
    for (const auto& c : cases) EXPECT_EQ(qmod_module_side(c.type, c.binning), c.side) << c.type << " " << c.binning;
    // Whole images: 4096 and 4320 for the 210, 6144 and 6480 for the 315.
    EXPECT_EQ(qmod_module_side(5, 1) * kQuantum210Model.modules_per_side, 4096);
    // 2160 x 2 = 4320 and 2048 x 3 = 6144, so the 210 has 2 modules per side and the 315 has 3.
    EXPECT_EQ(qmod_module_side(0, 1) * kQuantum210Model.modules_per_side, 4320);
    EXPECT_EQ(qmod_module_side(5, 1) * kQuantum315Model.modules_per_side, 6144);
    EXPECT_EQ(qmod_module_side(0, 1) * kQuantum315Model.modules_per_side, 6480);
}

// The first argument is the number of modules per side, n. Modules run row by row, so module m
// starts at row (m / n) x side and column (m % n) x side.
TEST(QuantumModular, ModuleOrigins) {
    const qmod_origin_t q210[] = {{0, 0}, {0, 2048}, {2048, 0}, {2048, 2048}};
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(qmod_module_origin(2, m, 2048).row, q210[m].row) << m;
        EXPECT_EQ(qmod_module_origin(2, m, 2048).column, q210[m].column) << m;
    }
    // Quantum 315, binning 2: module 5 fills rows 1024..2047, columns 2048..3071.
    EXPECT_EQ(qmod_module_origin(3, 5, 1024).row, 1024);
    EXPECT_EQ(qmod_module_origin(3, 5, 1024).column, 2048);
    // Module 8 is the last of nine: 8 / 3 = 2 and 8 % 3 = 2 give row and column 2 x 1024 = 2048.
    EXPECT_EQ(qmod_module_origin(3, 8, 1024).row, 2048);
    EXPECT_EQ(qmod_module_origin(3, 8, 1024).column, 2048);
}

TEST(QuantumModular, LinesLandInPlaceLittleEndian) {
    // A 2 x 2 detector of 2 x 2-pixel modules: module 3 is the lower right.
    std::vector<std::int32_t> image(16, -1);
    const std::vector<std::uint8_t> line0{0x34, 0x12, 0xFF, 0xFF};
    const std::vector<std::uint8_t> line1{0x01, 0x00, 0x00, 0x80};
    // After the image width 4 and the module origin come the module side 2 and the index of the
    // first line within the module. Each pixel is two bytes, low byte first.
    qmod_place_lines(image, 4, qmod_module_origin(2, 3, 2), 2, 0, line0);
    qmod_place_lines(image, 4, qmod_module_origin(2, 3, 2), 2, 1, line1);
    // 0x34 0x12 reads as 0x1234 = 4660 and lands at index 2 x 4 + 2 = 10. 0xFF 0xFF gives 65535
    // and 0x00 0x80 gives 32768, so pixels are read unsigned and never become -1.
    const std::vector<std::int32_t> expected{-1, -1, -1,    -1,    -1, -1, -1, -1,
                                             -1, -1, 4660, 65535, -1, -1, 1,  32768};
    EXPECT_EQ(image, expected);
    // Several lines in one call, for module 0.
    const std::vector<std::uint8_t> both{1, 0, 2, 0, 3, 0, 4, 0};
    qmod_place_lines(image, 4, qmod_module_origin(2, 0, 2), 2, 0, both);
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[1], 2);
    EXPECT_EQ(image[4], 3);
    EXPECT_EQ(image[5], 4);
}

TEST(QuantumModular, StartCommandCarriesA512ByteHeaderBlock) {
    const std::string header = qmod_create_header();
    // The 511 characters are the header text, a closing brace at offset 358, and then spaces to
    // the end.
    ASSERT_EQ(header.size(), 511u);
    EXPECT_EQ(header.rfind("{\nHEADER_BYTES=  512;\nDIM=2;\n", 0), 0u);
    EXPECT_EQ(header.substr(358, 2), "}\n");
    EXPECT_EQ(header.find_first_not_of(' ', 360), std::string::npos);

    frameData_t frame;
    lum_copy_string(frame.filename, "lyso_1_001");
    frame.exposureTime = 2.5;
    // Binning 2 shows as row_bin and col_bin 2, true as save_raw 1, and 5 as image_kind;
    // exposureTime 2.5 is printed with six decimals.
    const std::string command = qmod_format_start_command(frame, 2, true, 5, header);
    const std::string block =
        "start\nheader_size 512\nrow_xfer 2048\ncol_xfer 2048\ninfo lyso_1_001\nadc 0\nrow_bin 2\ncol_bin 2\n"
        "time 2.500000\nsave_raw 1\ntransform_image 1\nimage_kind 5\nend_of_det\n";
    ASSERT_EQ(command.substr(0, block.size()), block);
    // After the detector block come 512 bytes ending in a newline, one more than the 511-character
    // header, matching header_size 512.
    EXPECT_EQ(command.size() - block.size(), 512u);
    EXPECT_EQ(command.back(), '\n');
    EXPECT_NE(qmod_format_start_command(frame, 1, false, 0, header).find("save_raw 0\n"), std::string::npos);
}

TEST(QuantumModular, ImageKindsOfACollection) {
    // Mode 0 without darks: dark, dark, single image -> 0, 1, 5; mode 6: 0, 1, 4, 5.
    auto kinds = [](int mode) {
        std::vector<int> out;
        subframe_states_t state = SF_DARK_0;
        while (state != SF_DONE) {
            out.push_back(qmod_image_kind(state));
            // The loop ends only once getNextState reaches SF_DONE for the mode; each state before
            // that adds one kind.
            getNextState(&state, mode);
        }
        return out;
    };
    EXPECT_EQ(kinds(0), (std::vector<int>{0, 1, 5}));
    EXPECT_EQ(kinds(6), (std::vector<int>{0, 1, 4, 5}));
    EXPECT_EQ(adsc_mode_binning(6), 2);
}

// Without raw output, only the sub-frame that completes an image announces <filename>.img with its
// kind. With raw output, each sub-frame also announces its own file with type 0, before the .img;
// darks are named from runIndex.
TEST(QuantumModular, Announcements) {
    frameData_t frame;
    lum_copy_string(frame.filename, "x_001");
    frame.runIndex = 3;
    struct Case {
        subframe_states_t state;
        bool raw;
        std::vector<std::pair<std::string, int>> expected;
    } cases[] = {
        {SF_DARK_0, false, {}},
        {SF_DARK_1, false, {}},
        {SF_SINGLE_IMAGE, false, {{"x_001.img", 5}}},
        {SF_IMAGE_0, false, {}},
        {SF_IMAGE_1, false, {{"x_001.img", 4}}},
        {SF_DARK_0, true, {{"dark_3.im0", 0}}},
        {SF_DARK_1, true, {{"dark_3.im1", 0}}},
        {SF_SINGLE_IMAGE, true, {{"x_001.im0", 0}, {"x_001.img", 5}}},
        {SF_IMAGE_0, true, {{"x_001.im0", 0}}},
        {SF_IMAGE_1, true, {{"x_001.im1", 0}, {"x_001.img", 4}}},
        {SF_DONE, true, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, int>> got;
        // Comparing pairs keeps their order, so the raw file must come before the final image.
        for (const auto& a : qmod_announcements(c.state, frame, c.raw)) got.emplace_back(a.filename, a.type);
        EXPECT_EQ(got, c.expected) << c.state << " raw " << c.raw;
    }
}

// The 210 defaults to 0.0512 and the 315 to 0.051294; binning 2 doubles each, for example 0.0512 x
// 2 = 0.1024.
TEST(QuantumModular, PixelSize) {
    // Cleared first so a value in the runner's environment cannot change the defaults checked
    // here.
    unsetenv("ZEL_Q210_PIXEL_SIZE");
    EXPECT_EQ(qmod_pixel_size(kQuantum210Model, 1), "0.0512");
    EXPECT_EQ(qmod_pixel_size(kQuantum210Model, 2), "0.1024");
    EXPECT_EQ(qmod_pixel_size(kQuantum315Model, 1), "0.051294");
    EXPECT_EQ(qmod_pixel_size(kQuantum315Model, 2), "0.102588");
    // The variable replaces only the 210's value and is still scaled by binning, 0.051294 x 2 =
    // 0.102588; the 315 keeps its own value.
    setenv("ZEL_Q210_PIXEL_SIZE", "0.051294", 1);
    EXPECT_EQ(qmod_pixel_size(kQuantum210Model, 1), "0.051294");
    EXPECT_EQ(qmod_pixel_size(kQuantum210Model, 2), "0.102588");
    EXPECT_EQ(qmod_pixel_size(kQuantum315Model, 1), "0.051294");
    // Removed again so later tests in the same process see the default.
    unsetenv("ZEL_Q210_PIXEL_SIZE");
}

}  // namespace
