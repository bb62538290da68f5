// Calibration tables from files: loading, sharing, and refusing tables the
// transform could not use safely.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libimage.h"
#include "test_support.h"
#include "xform.h"
#include "xform_caltables.h"
#include "xform_tables.h"

namespace {

using words = std::vector<std::uint32_t>;

// Writes the words as a 16-bit (by default) SMV image `columns` wide. The row count rounds up, so
// 7 words in 3 columns give 3 rows and the last row is padded.
void write_words(const std::string& path, const words& w, std::uint32_t columns, int bits = 16) {
    img_object_ptr image(img_open());
    const auto rows = static_cast<int>((w.size() + columns - 1) / columns);
    ASSERT_EQ(img_set_dimensions(image.get(), rows, static_cast<int>(columns)), 0);
    auto pixels = xform_pixels(image.get());
    // Zeroing first makes the padding past the end of `w` read as 0. The copy stays in bounds
    // because rows times columns is at least `w.size()`.
    std::fill(pixels.begin(), pixels.end(), 0u);
    std::copy(w.begin(), w.end(), pixels.begin());
    ASSERT_EQ(img_write_smv(image.get(), path.c_str(), bits), 0);
}

// Each check returns 0 to accept a table or 1 to refuse it. On refusal it fills `why.text` with a
// reason, and the test matches only part of that text.
TEST(XformTableChecks, RefuseTablesTheTransformCannotUse) {
    struct example {
        const char* name;
        words table;
        const char* reason;  // part of the refusal text; null when accepted
    };
    // 4 x 4 frame
    const std::vector<example> distortion = {
        {"exact", {XFORM_1x1, 3, 3, 0x0E00}, nullptr},
        {"padding after the last record", {0x0F00, 0, 0, 0, 0x14}, nullptr},
        {"unknown kind", {0x14, 0, 0, 0x0E00}, "unknown record kind"},
        {"footprint outside", {XFORM_2x1, 3, 0, 100, 0x0E00}, "footprint outside"},
        {"run outside", {XFORM_2x2_RUN | 0x100, 2, 0, 1, 1, 1, 1, 0x0D00}, "footprint outside"},
        {"cut off", {0x0E00, XFORM_3x3, 0, 0, 1}, "cut off"},
        {"too few pixels", {0x0E00}, "ends after 15 of the 16 pixels"},
        {"too many pixels", {0x0E00, 0x0100}, "more pixels than the frame has left"},
        {"divisor wraps to 0", {XFORM_3x3, 0, 0, 1, 1, 0xFFFF8000u, 0, 0x0E00}, "divisor of 0"},
        {"empty", {}, "ends after 0 of the 16"},
    };
    // The checks run on a 4 x 4 frame. A bare word (n - 1) << 8 skips n pixels, so 0x0E00 covers
    // 15 pixels and 0x0F00 covers all 16. Once all 16 pixels are covered, the words after that are
    // not examined, which is why the trailing 0x14 is accepted.
    for (const auto& e : distortion) {
        SCOPED_TRACE(e.name);
        xform_refusal_t why;
        // The expected return follows from whether the example carries a reason.
        EXPECT_EQ(xform_check_distortion_table(e.table, 4, 4, why), e.reason ? 1 : 0);
        if (e.reason) {
            EXPECT_NE(std::string(why.text).find(e.reason), std::string::npos) << why.text;
        }
    }

    xform_refusal_t why;
    // The gain table must hold exactly width times height words. 15 is too few, and 64 is refused
    // as well even though it holds more than enough.
    EXPECT_EQ(xform_check_gain_table(words(16, 4096), 4, 4, why), 0);
    EXPECT_EQ(xform_check_gain_table(words(15, 4096), 4, 4, why), 1);
    EXPECT_STREQ(why.text, "gain table has 15 words, the 4x4 frame needs 16");
    EXPECT_EQ(xform_check_gain_table(words(64, 4096), 4, 4, why), 1);  // a larger mode's table

    // The post table is read as triples and must contain a triple starting 65535. Words after that
    // triple are allowed, but a list without it, including an empty one, is refused.
    EXPECT_EQ(xform_check_postnuf_table(words{1, 1, 8192, 65535, 0, 0}, why), 0);
    EXPECT_EQ(xform_check_postnuf_table(words{65535, 0, 0}, why), 0);
    EXPECT_EQ(xform_check_postnuf_table(words{1, 1, 8192, 65535}, why), 1);  // end triple cut off
    EXPECT_EQ(xform_check_postnuf_table(words{}, why), 1);
}

// Small detector: 128 pixels a side unbinned, 64 binned.
struct calibration_files {
    // The path arrays hold `c_str` pointers into `names`. That is why `names` is reserved up
    // front: a reallocation would leave those pointers dangling.
    zeltest::TempDir dir;
    xform_table_paths_t nonunf{}, calfil{}, postnuf{};
    std::vector<std::string> names;

    explicit calibration_files(bool share_slow_and_fast) {
        names.reserve(12);
        for (int mode = 0; mode < kXformReadoutModes; ++mode) {
            const std::uint32_t side = xform_mode_frame_side(mode, 128);
            // `mode & 2` maps modes 0 and 1 to 0, and modes 2 and 3 to 2. Paired modes then get
            // identical paths, and their file is written twice with the same table.
            const int source = share_slow_and_fast ? (mode & 2) : mode;
            const auto n = xform_caltables_file_names(source);
            const std::string base = dir.path().string() + "/";
            names.push_back(base + std::string(n.nonunf));
            names.push_back(base + std::string(n.calfil));
            names.push_back(base + std::string(n.postnuf));
            nonunf[mode] = names[names.size() - 3].c_str();
            calfil[mode] = names[names.size() - 2].c_str();
            postnuf[mode] = names[names.size() - 1].c_str();
            xform_caltables_options_t o = xform_caltables_defaults(side, side);
            o.border = 22;
            const xform_caltables_t t = xform_generate_caltables(o);
            write_words(nonunf[mode], t.gain, side);
            write_words(calfil[mode], t.distortion, side);
            // The post table is written three columns wide, one triple per row.
            write_words(postnuf[mode], t.postnuf, 3);
        }
    }
    [[nodiscard]] lum_result_t load(xform_calibration_t& tables, const char** failed) const {
        // 128 is the unbinned side. The binned modes use 64, as `xform_mode_frame_side` gives.
        return xform_load_calibration(tables, nonunf, calfil, postnuf, failed, 128);
    }
};

TEST(XformLoadCalibration, ReadsTwelveTablesAndSharesEqualPaths) {
    calibration_files files(true);
    xform_calibration_t tables;
    // Starting from a non-null value shows that a successful load resets `failed` to null.
    const char* failed = "not set";
    ASSERT_EQ(files.load(tables, &failed), 0);
    EXPECT_EQ(failed, nullptr);
    // The 12 paths name only 6 distinct files, and each distinct path is loaded once and shared.
    EXPECT_EQ(tables.owned.size(), 6u);  // slow and fast share their files
    for (int mode = 0; mode < kXformReadoutModes; ++mode) {
        SCOPED_TRACE(mode);
        ASSERT_NE(tables.calfil[mode], nullptr);
        const std::uint32_t side = xform_mode_frame_side(mode, 128);
        EXPECT_EQ(xform_words(tables.nonunf[mode]).size(), std::size_t{side} * side);
    }
    EXPECT_EQ(tables.calfil[0], tables.calfil[1]);
    EXPECT_EQ(tables.nonunf[2], tables.nonunf[3]);
    EXPECT_NE(tables.postnuf[0], tables.postnuf[2]);

    // The loaded tables drive the transform as the generated ones do.
    const std::uint32_t side = 128;
    // A flat input of 100 through mode 0's loaded tables must finish with 0.
    words input(side * side, 100), output(side * side);
    EXPECT_EQ(do_transform(input, output, 16, side, side, 20, 55000, 65535, 5, xform_words(tables.nonunf[0]),
                           xform_words(tables.calfil[0]), xform_words(tables.postnuf[0])),
              0);
}

TEST(XformLoadCalibration, RefusesAndNamesTheBadFile) {
    struct example {
        const char* name;
        int mode;
        char kind;  // n, c or p
        words table;
        std::uint32_t columns;
    };
    // `mode` and `kind` pick the one file to corrupt. The other eleven files stay valid.
    const std::vector<example> examples = {
        {"unbinned distortion table for a binned mode", 2, 'c', {}, 0},
        {"distortion with an unknown kind", 1, 'c', {0x45, 0, 0}, 3},
        {"short gain table", 3, 'n', words(64 * 63, 4096), 64},
        {"post list without its end", 0, 'p', {1, 1, 8192, 2, 2, 8192}, 3},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        calibration_files files(false);
        const char* path = e.kind == 'c' ? files.calfil[e.mode] : e.kind == 'n' ? files.nonunf[e.mode]
                                                                                : files.postnuf[e.mode];
        // An empty table stands for writing the full unbinned 128-side distortion table into
        // binned mode 2's file.
        if (e.table.empty()) {
            const xform_caltables_t big = xform_generate_caltables(xform_caltables_defaults(128, 128));
            write_words(path, big.distortion, 128);
        } else {
            write_words(path, e.table, e.columns);
        }
        xform_calibration_t tables;
        const char* failed = nullptr;
        // The refusal line goes to stderr and must name the corrupted path.
        testing::internal::CaptureStderr();
        EXPECT_EQ(files.load(tables, &failed), 1);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(failed, path);
        EXPECT_NE(line.find(std::string("xform_load_calibration -- refusing ") + path), std::string::npos) << line;
        // After a refusal nothing is kept. Even mode 0's tables, whose files were valid, stay
        // unset.
        EXPECT_TRUE(tables.owned.empty());
        EXPECT_EQ(tables.calfil[0], nullptr);
    }

    // A file that cannot be read is named without a refusal line of ours:
    // the caller reports it.
    calibration_files files(false);
    const std::string missing = files.dir.path().string() + "/missing.smv";
    // Mode 3's distortion path now points to a file that was never written.
    files.calfil[3] = missing.c_str();
    xform_calibration_t tables;
    const char* failed = nullptr;
    // Load still fails with 1 and reports that path. No stderr text is checked here.
    EXPECT_EQ(files.load(tables, &failed), 1);
    EXPECT_STREQ(failed, missing.c_str());
}

// The generator program's files, read back and used: without distortion a
// shift moves a spot by exactly that shift.
TEST(XformLoadCalibration, GeneratorProgramWritesLoadableTables) {
    zeltest::TempDir dir;
    // Runs the generator for a 256-pixel side with no distortion and a shift of 3, 2, writing into
    // the temporary directory. Its standard output is discarded.
    const std::string command = (zeltest::bin_dir() / "zel-caltables").string() +
                                " --side 256 --no-distortion --shift 3,2 " + dir.path().string() + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    xform_table_paths_t nonunf{}, calfil{}, postnuf{};
    std::vector<std::string> names;
    names.reserve(12);
    for (int mode = 0; mode < kXformReadoutModes; ++mode) {
        const auto n = xform_caltables_file_names(mode);
        // Each mode's three file names go into the matching path arrays. The pointers stay valid
        // because `names` was reserved for all twelve.
        for (auto [slot, name] : {std::pair{&nonunf, n.nonunf}, {&calfil, n.calfil}, {&postnuf, n.postnuf}}) {
            names.push_back((dir.path() / std::string(name)).string());
            (*slot)[mode] = names.back().c_str();
        }
    }
    xform_calibration_t tables;
    const char* failed = nullptr;
    ASSERT_EQ(xform_load_calibration(tables, nonunf, calfil, postnuf, &failed, 256), 0) << failed;
    // Here every mode has its own file names, so all 12 tables are owned.
    EXPECT_EQ(tables.owned.size(), 12u);

    // Modes 0 and 2 cover an unbinned and a binned frame side.
    for (int mode : {0, 2}) {
        const std::uint32_t side = xform_mode_frame_side(mode, 256);
        words input(side * side, 0), output(side * side);
        // With offset 0 and gap 0, the spot at column 50, row 40 must land unchanged in value at
        // column 53, row 42. That is, x moves by 3 and y by 2.
        input[40 * side + 50] = 1000;
        ASSERT_EQ(do_transform(input, output, 16, side, side, 0, 55000, 65535, 0, xform_words(tables.nonunf[mode]),
                               xform_words(tables.calfil[mode]), xform_words(tables.postnuf[mode])),
                  0);
        words expected(side * side, 0);
        expected[42 * side + 53] = 1000;
        EXPECT_EQ(output, expected) << mode;
    }
}

}  // namespace
