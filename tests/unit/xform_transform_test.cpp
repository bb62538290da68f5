// The distortion and non-uniformity transform on small hand-made tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "xform.h"

namespace {

using words = std::vector<std::uint32_t>;
constexpr std::uint32_t kThreshold = 55000;
constexpr std::uint32_t kSaturation = 65535;

// A frame with a distortion table built record by record; the pixels no
// record consumed are skipped at the end.
struct scene {
    std::uint32_t w, h;
    words input, gain, table, post{kXformPostNufEnd, 0, 0}, out;
    std::size_t consumed = 0;

    scene(std::uint32_t width, std::uint32_t height)
        : w(width), h(height), input(w * h, 0), gain(w * h, kXformGainOne), out(w * h, 0xDEADBEEF) {}

    // One record of `kind` for the next pixel(s), with values `v` (one per
    // pixel of a run) and the weights that follow x and y.
    scene& record(std::uint32_t kind, std::uint32_t x, std::uint32_t y, const words& v, const words& weights = {}) {
        table.push_back(kind | static_cast<std::uint32_t>((v.size() - 1) << 8));
        table.push_back(x);
        table.push_back(y);
        table.insert(table.end(), weights.begin(), weights.end());
        for (std::uint32_t value : v) input[consumed++] = value;
        return *this;
    }
    scene& skip(std::uint32_t pixels) {
        while (pixels > 0) {
            const std::uint32_t n = std::min<std::uint32_t>(pixels, 256);
            table.push_back((n - 1) << 8);
            consumed += n;
            pixels -= n;
        }
        return *this;
    }
    scene& finish() { return skip(static_cast<std::uint32_t>(w * h - consumed)); }

    lum_result_t run(std::uint32_t offset = 0, std::uint32_t gap = 0, std::int32_t depth = 16) {
        return do_transform(input, out, depth, w, h, offset, kThreshold, kSaturation, gap, gain, table, post);
    }
    [[nodiscard]] std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return out[y * w + x]; }
    [[nodiscard]] std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (std::uint32_t p : out) sum += p;
        return sum;
    }
};

struct pixel {
    std::uint32_t x, y, value;
};

// Each record kind once, on an 8 x 8 frame, without offset or seam: the
// footprint pixels get exactly these values and every other pixel 0.
TEST(DoTransform, EachRecordKindSpreadsItsShares) {
    struct example {
        const char* name;
        std::uint32_t kind;
        std::uint32_t gain;
        words values;
        words weights;
        std::vector<pixel> expected;  // relative to the record's (2, 3)
    };
    const std::vector<example> examples = {
        {"1x1", XFORM_1x1, 4096, {1000}, {}, {{0, 0, 1000}}},
        {"1x1 gain 1.5", XFORM_1x1, 6144, {1000}, {}, {{0, 0, 1500}}},
        {"1x1 gain rounds half up", XFORM_1x1, 2048, {3}, {}, {{0, 0, 2}}},
        {"2x1 halves", XFORM_2x1, 4096, {1000}, {16384}, {{0, 0, 500}, {1, 0, 500}}},
        {"2x1 rounds the first share", XFORM_2x1, 4096, {1000}, {10000}, {{0, 0, 305}, {1, 0, 695}}},
        {"1x2", XFORM_1x2, 4096, {1000}, {10000}, {{0, 0, 305}, {0, 1, 695}}},
        {"3x1", XFORM_3x1, 4096, {1000}, {8192, 24576}, {{0, 0, 125}, {1, 0, 500}, {2, 0, 375}}},
        {"1x3", XFORM_1x3, 4096, {1000}, {8192, 24576}, {{0, 0, 125}, {0, 1, 500}, {0, 2, 375}}},
        {"2x2 single", XFORM_2x2_RUN, 4096, {1000}, {16384, 16384}, {{0, 0, 250}, {1, 0, 250}, {0, 1, 250}, {1, 1, 250}}},
        {"2x2 run of two, the second block one column right",
         XFORM_2x2_RUN,
         4096,
         {1000, 2000},
         {16384, 16384, 32768, 0},
         {{0, 0, 250}, {1, 0, 250}, {0, 1, 250}, {1, 1, 2250}, {2, 0, 0}, {2, 1, 0}}},
        {"2x2 uneven", XFORM_2x2_RUN, 4096, {1000}, {24576, 8192}, {{0, 0, 188}, {1, 0, 62}, {0, 1, 562}, {1, 1, 188}}},
        {"2x3",
         XFORM_2x3,
         4096,
         {1000},
         {16384, 16384, 16384},
         {{0, 0, 125}, {0, 1, 250}, {0, 2, 125}, {1, 0, 125}, {1, 1, 250}, {1, 2, 125}}},
        {"3x2",
         XFORM_3x2,
         4096,
         {1000},
         {16384, 16384, 24576},
         // top row 750: centre 375, left 188, right 187; bottom row 250: 125, 63, 62
         {{0, 0, 188}, {1, 0, 375}, {2, 0, 187}, {0, 1, 63}, {1, 1, 125}, {2, 1, 62}}},
        {"3x3",
         XFORM_3x3,
         4096,
         {900},
         {16384, 16384, 16384, 16384},
         {{0, 0, 56}, {1, 0, 113}, {2, 0, 56}, {0, 1, 113}, {1, 1, 225}, {2, 1, 112}, {0, 2, 56}, {1, 2, 113}, {2, 2, 56}}},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        scene s(8, 8);
        std::fill(s.gain.begin(), s.gain.end(), e.gain);
        s.record(e.kind, 2, 3, e.values, e.weights).finish();
        ASSERT_EQ(s.run(), 0);
        words expected(64, 0);
        for (const pixel& p : e.expected) expected[(3 + p.y) * 8 + 2 + p.x] = p.value;
        EXPECT_EQ(s.out, expected);
    }
}

TEST(DoTransform, OffsetIsAddedToTheFinalImage) {
    scene s(8, 8);
    s.record(XFORM_1x1, 2, 3, {1000}).finish();
    ASSERT_EQ(s.run(20), 0);
    EXPECT_EQ(s.at(2, 3), 1020u);
    EXPECT_EQ(s.at(0, 0), 20u);
}

TEST(DoTransform, SkipRecordsConsumeInputAndGain) {
    // n = 0 skips exactly one pixel: the 0x11 record then takes the second.
    scene a(8, 8);
    a.skip(1);
    a.input[1] = 0;
    a.record(XFORM_1x1, 0, 0, {77}).finish();
    a.input[0] = 9999;
    a.gain[1] = 8192;  // the gain skipped with its pixel would have been 4096
    ASSERT_EQ(a.run(), 0);
    EXPECT_EQ(a.at(0, 0), 154u);

    // n = 255 skips 256 pixels.
    scene b(17, 16);
    b.skip(256).record(XFORM_1x1, 5, 5, {321}).finish();
    ASSERT_EQ(b.table[0], 0xFF00u);
    ASSERT_EQ(b.run(), 0);
    EXPECT_EQ(b.at(5, 5), 321u);
    EXPECT_EQ(b.total(), 321u);
}

TEST(DoTransform, SaturatedInputSetsItsWholeFootprint) {
    scene s(8, 8);
    // Two records overlapping at (3, 3): the saturated one sets its block,
    // the later one adds on top, the final limit brings it back.
    s.record(XFORM_1x1, 3, 3, {500})
        .record(XFORM_2x2_RUN, 2, 2, {1000, 55000}, {16384, 16384, 16384, 16384})
        .record(XFORM_2x1, 3, 3, {800}, {16384})
        .record(XFORM_1x1, 6, 6, {60000})
        .finish();
    ASSERT_EQ(s.run(20), 0);
    EXPECT_EQ(s.at(2, 2), 250u + 20);
    EXPECT_EQ(s.at(2, 3), 250u + 20);
    for (auto [x, y] : {std::pair{3u, 2u}, {4u, 2u}, {3u, 3u}, {4u, 3u}, {6u, 6u}})
        EXPECT_EQ(s.at(x, y), kSaturation) << x << "," << y;
    EXPECT_EQ(s.at(5, 3), 20u);
    EXPECT_EQ(*std::max_element(s.out.begin(), s.out.end()), kSaturation);
}

TEST(DoTransform, PostNonUniformityTriples) {
    scene s(8, 8);
    s.record(XFORM_1x1, 1, 1, {1000})
        .record(XFORM_1x1, 2, 1, {1000})
        .record(XFORM_1x1, 3, 1, {1000})
        .record(XFORM_1x1, 4, 1, {1000})
        .finish();
    s.post = {1, 1, 8192,                     // doubled
              3000, 1, 8192,                  // outside the frame: skipped
              2, 9, 8192,                     // likewise
              3, 1, 2048,                     // halved
              kXformPostNufEnd, 0, 0, 4, 1, 8192};  // after the end: not applied
    ASSERT_EQ(s.run(20), 0);
    EXPECT_EQ(s.at(1, 1), 2020u);
    EXPECT_EQ(s.at(2, 1), 1020u);
    EXPECT_EQ(s.at(3, 1), 520u);
    EXPECT_EQ(s.at(4, 1), 1020u);

    // A gain below 1 lowers a saturated pixel below the saturation value.
    scene t(8, 8);
    t.record(XFORM_1x1, 1, 1, {55000}).finish();
    t.post = {1, 1, 2048, kXformPostNufEnd, 0, 0};
    ASSERT_EQ(t.run(20), 0);
    EXPECT_EQ(t.at(1, 1), 32768u + 20);

    // A list without its end triple stops at the end of the table.
    scene u(8, 8);
    u.record(XFORM_1x1, 1, 1, {1000}).finish();
    u.post = {1, 1, 8192, 2, 2};
    ASSERT_EQ(u.run(), 0);
    EXPECT_EQ(u.at(1, 1), 2000u);
}

TEST(DoTransform, PostNonUniformityIntegerOrFloatingByDepth) {
    // 32768 x gain 2^16 gives 2^19; times 8192 is 2^32, which wraps to 0 in
    // the unsigned 32-bit integer arithmetic and not in double precision.
    for (auto [depth, expected] : {std::pair{16, 20u}, {-16, 20u}, {17, kSaturation}, {32, kSaturation}}) {
        scene s(8, 8);
        s.gain[0] = 65536;
        s.record(XFORM_1x1, 1, 1, {32768}).finish();
        s.post = {1, 1, 8192, kXformPostNufEnd, 0, 0};
        ASSERT_EQ(s.run(20, 0, depth), 0);
        EXPECT_EQ(s.at(1, 1), expected) << depth;
    }
    // Both round to nearest: 1001 x 1.5 = 1501.5 gives 1502.
    for (std::int32_t depth : {16, 32}) {
        scene s(8, 8);
        s.record(XFORM_1x1, 1, 1, {1001}).finish();
        s.post = {1, 1, 6144, kXformPostNufEnd, 0, 0};
        ASSERT_EQ(s.run(0, 0, depth), 0);
        EXPECT_EQ(s.at(1, 1), 1502u) << depth;
    }
}

TEST(DoTransform, UnknownKindEndsTheCallWithPartialSums) {
    scene s(8, 8);
    s.record(XFORM_1x1, 1, 1, {1000}).record(0x14, 2, 2, {1000}).finish();
    EXPECT_EQ(s.run(20), 1);
    EXPECT_EQ(s.at(1, 1), 1000u);  // no offset: the call ended before it
}

// Identity geometry over the whole frame: 1000 everywhere becomes 1020
// except the seam of `gap` columns and rows through the centre.
TEST(DoTransform, SeamIsBlankedAcrossTheCentreLines) {
    struct example {
        std::uint32_t w, h, gap;
        std::uint32_t first_column, first_row;  // of the blanked bands
        std::uint32_t band;                     // their width
    };
    const example examples[] = {
        {2304, 8, 5, 1150, 2, 5},
        {1152, 8, 5, 574, 2, 5},
        {16, 16, 4, 6, 6, 5},  // gap/2 either side of the centre, inclusive
        {16, 16, 1, 8, 8, 1},
        {16, 16, 0, 0, 0, 0},
        {16, 16, 1000, 0, 0, 16},  // wider than the frame: all of it
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(testing::Message() << e.w << "x" << e.h << " gap " << e.gap);
        scene s(e.w, e.h);
        for (std::uint32_t y = 0; y < e.h; ++y)
            for (std::uint32_t x = 0; x < e.w; ++x) s.record(XFORM_1x1, x, y, {1000});
        ASSERT_EQ(s.run(20, e.gap), 0);
        for (std::uint32_t y = 0; y < e.h; ++y)
            for (std::uint32_t x = 0; x < e.w; ++x) {
                const bool in_band = e.band > 0 && ((x >= e.first_column && x < e.first_column + e.band) ||
                                                    (y >= e.first_row && y < e.first_row + e.band));
                ASSERT_EQ(s.at(x, y), in_band ? 0u : 1020u) << x << "," << y;
            }
    }
}

// Tables that break their invariants end the call with 1 and never touch
// memory past the arrays (the sanitizer build checks the latter).
TEST(DoTransform, BrokenTablesEndTheCallSafely) {
    struct example {
        const char* name;
        words table;
    };
    // 4 x 4 frame: 16 input pixels
    const std::vector<example> examples = {
        {"footprint past the right edge", {XFORM_2x1, 3, 0, 100, 0x0E00}},
        {"footprint past the bottom", {XFORM_1x3, 0, 2, 100, 100, 0x0E00}},
        {"run past the right edge", {XFORM_2x2_RUN | 0x200, 1, 0, 1, 1, 1, 1, 1, 1, 0x0C00}},
        {"huge coordinates", {XFORM_1x1, 0xFFFFFFFF, 0xFFFFFFFF, 0x0E00}},
        {"record cut short by the table's end", {0x0E00, XFORM_3x3, 0, 0, 1, 1}},
        {"table ends before the input", {0x0400}},
        {"empty table", {}},
        {"skip past the input", {0x1000}},
        {"run past the input", {0x0D00, XFORM_2x2_RUN | 0x300, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"weights that wrap a divisor to 0", {XFORM_3x1, 0, 0, 0xFFFF8000u, 0, 0x0E00}},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        scene s(4, 4);
        std::fill(s.input.begin(), s.input.end(), 100);
        s.table = e.table;
        EXPECT_EQ(s.run(), 1);
    }
    // Arrays shorter than the frame.
    scene s(4, 4);
    s.finish();
    words short_gain(15, kXformGainOne), short_out(15);
    EXPECT_EQ(do_transform(s.input, short_out, 16, 4, 4, 0, kThreshold, kSaturation, 0, s.gain, s.table, s.post), 1);
    EXPECT_EQ(do_transform(s.input, s.out, 16, 4, 4, 0, kThreshold, kSaturation, 0, short_gain, s.table, s.post), 1);
    EXPECT_EQ(s.run(), 0);
}

}  // namespace
