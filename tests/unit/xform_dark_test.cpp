// Dark statistics, pedestals and dezingering of raw Quantum 4 frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "xform.h"

namespace {

using words = std::vector<std::uint32_t>;
constexpr std::uint32_t kSat = 55000;

TEST(AverageDark, MeansAndClipping) {
    struct example {
        const char* name;
        words samples;
        bool clip;
        double mean;
        words after;  // the samples once clipping has zeroed the outliers
    };
    const words nine_and_one = {10, 10, 10, 10, 10, 10, 10, 10, 10, 1000};
    const words four_and_one = {10, 10, 10, 10, 1000};
    const std::vector<example> examples = {
        {"one sample, clipped", {1234}, true, 1234.0, {1234}},
        {"nine 10 and a 1000", nine_and_one, false, 109.0, nine_and_one},
        // limits 0 and 735: the 1000 is dropped and zeroed
        {"nine 10 and a 1000, clipped", nine_and_one, true, 10.0, {10, 10, 10, 10, 10, 10, 10, 10, 10, 0}},
        // upper limit 1093: nothing is dropped
        {"four 10 and a 1000", four_and_one, false, 208.0, four_and_one},
        {"four 10 and a 1000, clipped", four_and_one, true, 208.0, four_and_one},
        {"all equal, clipped", {7, 7, 7}, true, 7.0, {7, 7, 7}},
        {"no samples", {}, true, 0.0, {}},
    };
    for (auto e : examples) {
        SCOPED_TRACE(e.name);
        EXPECT_DOUBLE_EQ(average_dark(e.samples, e.clip), e.mean);
        EXPECT_EQ(e.samples, e.after);
    }
}

TEST(IsDark, ProbesTwentyPixelsAroundInUnsignedArithmetic) {
    constexpr std::uint32_t w = 130, h = 130;
    words mask(w * h, 4);
    // Below 20 on either axis nothing is probed, whatever the mask holds.
    words bright(w * h, 5000);
    EXPECT_EQ(is_dark(bright, w, h, 5, 100), 1);
    EXPECT_EQ(is_dark(bright, w, h, 100, 19), 1);
    EXPECT_EQ(is_dark(bright, w, h, 20, 20), 0);

    EXPECT_EQ(is_dark(mask, w, h, 100, 100), 1);
    mask[80 * w + 121] = 5;  // not a probe position of (100, 100)
    EXPECT_EQ(is_dark(mask, w, h, 100, 100), 1);
    mask[80 * w + 120] = 5;  // (120, 80) is
    EXPECT_EQ(is_dark(mask, w, h, 100, 100), 0);

    // Probes at or past the edge are skipped; the last column is probed
    // only by pixels 20 columns in.
    words edge(w * h, 4);
    for (std::uint32_t y = 0; y < h; ++y) edge[y * w + w - 1] = 100;
    EXPECT_EQ(is_dark(edge, w, h, 120, 100), 1);
    EXPECT_EQ(is_dark(edge, w, h, w - 1 - 20, 100), 0);
    EXPECT_EQ(is_dark(edge, w, h, w - 1, 100), 0);
}

// Walking order: in a fully unexposed 8 x 600 frame each quadrant holds 1200
// candidates; a pixel's value is its place in the column-major walk of its
// quadrant (plus a quadrant base), so only the first 1024 in that order
// average to base + 511.5.
TEST(GetPedestals, FirstSamplesInColumnMajorWalkOfEachQuadrant) {
    constexpr std::uint32_t w = 8, h = 600;
    words pixels(w * h);
    const words mask(w * h, 0);
    const std::uint32_t bases[2][2] = {{10000, 30000}, {20000, 40000}};  // [column half][row half]
    for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t y = 0; y < h; ++y)
            pixels[y * w + x] = bases[x / 4][y / 300] + (x % 4) * 300 + (y % 300);
    double q00, q10, q01, q11;
    ASSERT_EQ(get_pedestals(pixels, w, h, mask, q00, q10, q01, q11, 0), 0);
    EXPECT_DOUBLE_EQ(q00, 10511.5);
    EXPECT_DOUBLE_EQ(q10, 20511.5);
    EXPECT_DOUBLE_EQ(q01, 30511.5);
    EXPECT_DOUBLE_EQ(q11, 40511.5);
}

// Exposed pixels (and those within 20 of them) never become samples.
TEST(GetPedestals, SkipsPixelsNearExposedMask) {
    constexpr std::uint32_t n = 96;
    words mask(n * n, 0), pixels(n * n, 100);
    for (std::uint32_t y = 24; y < 72; ++y)
        for (std::uint32_t x = 24; x < 72; ++x) mask[y * n + x] = 4096;
    for (std::uint32_t y = 20; y < 92; ++y)
        for (std::uint32_t x = 20; x < 92; ++x) pixels[y * n + x] = 50000;
    double q[4];
    ASSERT_EQ(get_pedestals(pixels, n, n, mask, q[0], q[1], q[2], q[3], 1), 0);
    for (double p : q) EXPECT_DOUBLE_EQ(p, 100.0);
}

// A quadrant without any unexposed pixel gets a pedestal of 0.
TEST(GetPedestals, QuadrantWithoutUnexposedPixels) {
    constexpr std::uint32_t n = 200;
    words mask(n * n, 4096), pixels(n * n, 300);
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) mask[y * n + x] = 0;
    double q00, q10, q01, q11;
    ASSERT_EQ(get_pedestals(pixels, n, n, mask, q00, q10, q01, q11, 1), 0);
    EXPECT_DOUBLE_EQ(q00, 300.0);
    // the x < 20 and y < 20 strips still count as unexposed in q10 and q01
    EXPECT_DOUBLE_EQ(q10, 300.0);
    EXPECT_DOUBLE_EQ(q01, 300.0);
    EXPECT_DOUBLE_EQ(q11, 0.0);
}

TEST(FixPedestals, SubtractsPerQuadrantClampedAndLeavesSaturated) {
    struct example {
        std::int32_t offset;
        std::uint32_t before, after;
    };
    const example examples[] = {
        {3, 2, 0}, {3, 100, 97}, {3, 55000, 55000}, {3, 60000, 60000}, {-3, 54999, 55000}, {-3, 10, 13}, {0, 7, 7},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.before);
        words pixels(4, e.before);  // 2 x 2: one pixel per quadrant
        ASSERT_EQ(fix_pedestals(pixels, 2, 2, e.offset, 0, 0, 0, kSat), 0);
        EXPECT_EQ(pixels, (words{e.after, e.before, e.before, e.before}));
    }
    // Each quadrant its own offset: q00, q10, q01, q11.
    words pixels = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};
    ASSERT_EQ(fix_pedestals(pixels, 4, 4, 1, 2, 3, 4, kSat), 0);
    EXPECT_EQ(pixels, (words{99, 99, 98, 98, 99, 99, 98, 98, 97, 97, 96, 96, 97, 97, 96, 96}));
}

TEST(SubtractDark, PerPixelRules) {
    const words frame = {55000, 60000, 500, 500, 400, 54999};
    const words dark = {100, 100, 500, 100, 450, 0};
    words out(6);
    ASSERT_EQ(subtract_dark(frame, dark, out, 2, 3, kSat), 0);
    EXPECT_EQ(out, (words{131071, 131071, 0, 400, 0, 54999}));
}

TEST(KernelArguments, ShortArraysAreRefused) {
    words small(3), out(4), four(4);
    EXPECT_EQ(subtract_dark(small, four, out, 2, 2, kSat), 1);
    EXPECT_EQ(dezinger_dark(four, four, small, 2, 2, kSat), 1);
    EXPECT_EQ(fix_pedestals(small, 2, 2, 1, 1, 1, 1, kSat), 1);
    EXPECT_EQ(dezinger_simple({}, {}, four, out, 2, 2, four, kSat), 1);
    EXPECT_EQ(dezinger_simple(four, {}, four, out, 2, 2, small, kSat), 1);
    EXPECT_EQ(is_dark(small, 2, 2, 30, 30), 0);
}

// A 96 x 96 detector: exposed centre [24, 72), unexposed border; the dark
// is flat at 100 on the border (so both pedestal means are exact) and
// varies in the centre.
struct dezinger_scene {
    static constexpr std::uint32_t n = 96;
    words mask = words(n * n, 0);
    words dark = words(n * n, 100);
    words signal = words(n * n, 0);

    dezinger_scene() {
        for (std::uint32_t y = 24; y < 72; ++y)
            for (std::uint32_t x = 24; x < 72; ++x) {
                mask[y * n + x] = 4096;
                dark[y * n + x] = 100 + (x * 7 + y * 3) % 11;
                signal[y * n + x] = (x * 13 + y * 29) % 400;
            }
    }
    [[nodiscard]] static std::size_t at(std::uint32_t x, std::uint32_t y) { return y * n + x; }
    // dark + signal + pedestal shift + a small noise of its own per frame
    [[nodiscard]] words frame(std::int32_t pedestal, std::uint32_t noise_seed) const {
        words f(n * n);
        for (std::size_t i = 0; i < f.size(); ++i) {
            const bool centre = mask[i] > 4;
            const std::uint32_t noise = centre ? (i * 31 + noise_seed * 17) % 5 : 0;
            f[i] = dark[i] + signal[i] + noise + pedestal;
        }
        return f;
    }
};

TEST(DezingerSimple, OneFrameAlignsPedestalsThenSubtractsDark) {
    dezinger_scene s;
    words a = s.frame(7, 0);
    a[s.at(40, 40)] = 60000;
    words out(a.size());
    ASSERT_EQ(dezinger_simple(a, {}, s.dark, out, s.n, s.n, s.mask, kSat), 0);
    const words expect_frame = s.frame(0, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i == s.at(40, 40)) continue;
        ASSERT_EQ(out[i], expect_frame[i] - s.dark[i]) << i;
        ASSERT_EQ(a[i], expect_frame[i]) << "frame keeps its corrected values";
    }
    EXPECT_EQ(out[s.at(40, 40)], kXformSaturatedMarker);

    // Given as the second frame only, the same.
    words b = s.frame(7, 0);
    b[s.at(40, 40)] = 60000;
    words out2(b.size());
    ASSERT_EQ(dezinger_simple({}, b, s.dark, out2, s.n, s.n, s.mask, kSat), 0);
    EXPECT_EQ(out2, out);
}

TEST(DezingerSimple, IdenticalFramesGiveTheSumMinusTwiceTheDark) {
    dezinger_scene s;
    words a = s.frame(0, 1), b = a;
    words out(a.size());
    ASSERT_EQ(dezinger_simple(a, b, s.dark, out, s.n, s.n, s.mask, kSat), 0);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], a[i] + b[i] - 2 * s.dark[i]) << i;
}

TEST(DezingerSimple, ZingersAndSaturationInTwoFrames) {
    dezinger_scene s;
    words a = s.frame(5, 1), b = s.frame(-4, 2);  // pedestals differ: both are aligned
    const words clean_a = s.frame(0, 1), clean_b = s.frame(0, 2);
    struct special {
        const char* name;
        std::uint32_t x, y, a, b;
        std::uint32_t out;  // expected output, computed from the aligned values
    };
    const auto d = [&](std::uint32_t x, std::uint32_t y) { return s.dark[s.at(x, y)]; };
    const auto ca = [&](std::uint32_t x, std::uint32_t y) { return clean_a[s.at(x, y)]; };
    const auto cb = [&](std::uint32_t x, std::uint32_t y) { return clean_b[s.at(x, y)]; };
    const special specials[] = {
        {"zinger in the first", 30, 30, ca(30, 30) + 5 + 5000, cb(30, 30) - 4, 2 * (cb(30, 30) - d(30, 30))},
        {"zinger in the second", 31, 30, ca(31, 30) + 5, cb(31, 30) - 4 + 5000, 2 * (ca(31, 30) - d(31, 30))},
        {"second saturated", 32, 30, ca(32, 30) + 5, 60000, 2 * (ca(32, 30) - d(32, 30))},
        {"first saturated", 33, 30, 60000, cb(33, 30) - 4, 2 * (cb(33, 30) - d(33, 30))},
        {"both saturated", 34, 30, 60000, 56000, kSat},
        {"both below the dark", 35, 30, 5 + 50, 50 - 4, 0},
    };
    for (const auto& sp : specials) {
        a[s.at(sp.x, sp.y)] = sp.a;
        b[s.at(sp.x, sp.y)] = sp.b;
    }
    words out(a.size());
    ASSERT_EQ(dezinger_simple(a, b, s.dark, out, s.n, s.n, s.mask, kSat), 0);
    for (const auto& sp : specials) EXPECT_EQ(out[s.at(sp.x, sp.y)], sp.out) << sp.name;
    // Ordinary pixels: the noise (0..4) is below the threshold.
    EXPECT_EQ(out[s.at(50, 50)], ca(50, 50) + cb(50, 50) - 2 * d(50, 50));
    EXPECT_EQ(out[s.at(2, 2)], 0u);
}

TEST(DezingerSimple, NoQualifyingPairTreatsEveryPixelAsDiffering) {
    // Every pixel of the second frame saturated: no threshold can be
    // measured, so a first-frame pixel 3 below the saturation level is not
    // taken as matching its saturated partner (which would give A + B - 2D).
    dezinger_scene s;
    words a = s.frame(0, 1), b(a.size(), kSat);
    a[s.at(40, 40)] = kSat - 3;
    words out(a.size());
    ASSERT_EQ(dezinger_simple(a, b, s.dark, out, s.n, s.n, s.mask, kSat), 0);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 2 * (a[i] - s.dark[i])) << i;
}

TEST(DezingerDark, AveragesAndRemovesZingers) {
    constexpr std::uint32_t n = 64;
    words a(n * n), b(n * n);
    for (std::uint32_t i = 0; i < n * n; ++i) {
        a[i] = 200 + i % 7;
        b[i] = 200 + (i * 3) % 5;
    }
    a[10] = 60000;
    a[11] = 900;  // zinger in the first
    b[12] = 950;  // zinger in the second
    b[13] = 55000;
    a[14] = 55000;
    b[14] = 55001;
    words out(n * n);
    ASSERT_EQ(dezinger_dark(a, b, out, n, n, kSat), 0);
    EXPECT_EQ(out[10], b[10]);
    EXPECT_EQ(out[11], b[11]);
    EXPECT_EQ(out[12], a[12]);
    EXPECT_EQ(out[13], a[13]);
    EXPECT_EQ(out[14], kSat);
    EXPECT_EQ(out[20], (a[20] + b[20]) / 2);
    EXPECT_EQ(out[21], (a[21] + b[21]) / 2);
}

TEST(DezingerDark, IdenticalDarksGiveTheSameFrameSaturationLimited) {
    words a = {100, 200, 54999, 55000, 65535, 0};
    words out(a.size());
    ASSERT_EQ(dezinger_dark(a, a, out, 3, 2, kSat), 0);
    EXPECT_EQ(out, (words{100, 200, 54999, kSat, kSat, 0}));
}

TEST(DezingerDark, NoQualifyingPairTakesTheUnsaturatedFrame) {
    // A just below and B just above the saturation level everywhere: the
    // second pass finds no pair, so the average is never taken.
    words a(16, kSat - 3), b(16, kSat + 3), out(16);
    ASSERT_EQ(dezinger_dark(a, b, out, 4, 4, kSat), 0);
    EXPECT_EQ(out, words(16, kSat - 3));
}

}  // namespace
