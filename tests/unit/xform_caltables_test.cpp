// Synthetic calibration tables: consistent with the transform and with the
// pedestal mask, and a transform through them conserves counts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "xform.h"
#include "xform_caltables.h"

namespace {

using words = std::vector<std::uint32_t>;
constexpr std::uint32_t kThreshold = 55000;
constexpr std::uint32_t kSaturation = 65535;

// Walks a distortion table: records per kind, and the input pixels that
// records other than skips consume.
struct table_walk {
    bool complete = false;  // every record decodes and the input is consumed exactly
    std::map<std::uint32_t, std::size_t> records;
    std::vector<bool> used;
};

table_walk walk(const xform_caltables_t& t) {
    table_walk w;
    const std::size_t total = std::size_t{t.width} * t.height;
    w.used.assign(total, false);
    std::size_t at = 0, consumed = 0;
    xform_record_t r;
    while (consumed < total) {
        if (xform_decode_record(t.distortion, at, total - consumed, t.width, t.height, r) != XFORM_RECORD_OK) return w;
        ++w.records[r.kind];
        for (std::size_t k = 0; k < r.pixels; ++k) w.used[consumed + k] = r.kind != XFORM_SKIP;
        consumed += r.pixels;
        at += r.words;
    }
    w.complete = true;
    return w;
}

TEST(Caltables, DefaultTablesMixEveryKindAndKeepTheirInvariants) {
    for (std::uint32_t size : {1152u, 2304u}) {
        SCOPED_TRACE(size);
        const xform_caltables_t t = xform_generate_caltables(xform_caltables_defaults(size, size));
        ASSERT_EQ(t.gain.size(), std::size_t{size} * size);
        const table_walk w = walk(t);
        ASSERT_TRUE(w.complete);
        for (std::uint32_t kind : {XFORM_SKIP, XFORM_1x1, XFORM_2x1, XFORM_1x2, XFORM_3x1, XFORM_1x3, XFORM_2x2_RUN,
                                   XFORM_2x3, XFORM_3x2, XFORM_3x3})
            EXPECT_GT(w.records.count(kind), 0u) << std::hex << kind;
        // Most pixels travel in 2 x 2 runs: far fewer run records than pixels.
        EXPECT_LT(w.records.at(XFORM_2x2_RUN), std::size_t{size} * size / 8);

        // Border unexposed (gain at most 4), smooth gains around 1 inside.
        const std::uint32_t border = xform_caltables_defaults(size, size).border;
        for (std::uint32_t y = 0; y < size; ++y)
            for (std::uint32_t x = 0; x < size; ++x) {
                const std::uint32_t g = t.gain[std::size_t{y} * size + x];
                const bool edge = x < border || y < border || x + border >= size || y + border >= size;
                if (edge) {
                    ASSERT_LE(g, kXformUnexposedGain);
                } else {
                    ASSERT_GT(g, 3500u);
                    ASSERT_LT(g, 5000u);
                }
            }
        // Post list ends with its end triple.
        ASSERT_GE(t.postnuf.size(), 3u);
        EXPECT_EQ(t.postnuf[t.postnuf.size() - 3], kXformPostNufEnd);

        // Every quadrant finds pedestal pixels in the border.
        const words frame(t.gain.size(), 123);
        double q[4];
        ASSERT_EQ(get_pedestals(frame, size, size, t.gain, q[0], q[1], q[2], q[3], 1), 0);
        for (double p : q) EXPECT_DOUBLE_EQ(p, 123.0);
    }
}

// With unit gains and no saturation the transform only moves counts: the
// final image holds what the consumed input held, up to the rounding of the
// 3 x 3 records' row shares (at most 1 count each).
TEST(Caltables, TransformConservesCounts) {
    const std::uint32_t size = 1152;
    xform_caltables_options_t options = xform_caltables_defaults(size, size);
    options.unit_gain = true;
    const xform_caltables_t t = xform_generate_caltables(options);
    const table_walk w = walk(t);
    ASSERT_TRUE(w.complete);

    std::mt19937 random(42);
    std::uniform_int_distribution<std::uint32_t> counts(0, 5000);
    words input(t.gain.size()), output(t.gain.size());
    std::int64_t in_total = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = counts(random);
        if (w.used[i]) in_total += input[i];
    }
    ASSERT_EQ(do_transform(input, output, 16, size, size, 0, kThreshold, kSaturation, 0, t.gain, t.distortion,
                           t.postnuf),
              0);
    std::int64_t out_total = 0;
    for (std::uint32_t p : output) {
        ASSERT_LT(p, kSaturation);
        out_total += p;
    }
    const auto rounding = static_cast<std::int64_t>(w.records.at(XFORM_3x3));
    EXPECT_LE(std::llabs(out_total - in_total), rounding) << in_total;
}

// A geometry without distortion, shifted: a spot moves by the shift, whole
// pixels onto one pixel, half pixels split evenly.
TEST(Caltables, ShiftMovesASpot) {
    struct example {
        double dx, dy;
        std::vector<std::array<std::uint32_t, 3>> expected;  // x, y, counts
    };
    const example examples[] = {
        {0, 0, {{100, 120, 1000}}},
        {3, 2, {{103, 122, 1000}}},
        {-5, 7, {{95, 127, 1000}}},
        {0.5, 0, {{100, 120, 500}, {101, 120, 500}}},
        {0, 2.5, {{100, 122, 500}, {100, 123, 500}}},
        {0.5, 0.5, {{100, 120, 250}, {101, 120, 250}, {100, 121, 250}, {101, 121, 250}}},
    };
    const std::uint32_t w = 256, h = 256;
    for (const auto& e : examples) {
        SCOPED_TRACE(testing::Message() << e.dx << "," << e.dy);
        const xform_caltables_t t = xform_generate_caltables(xform_caltables_shifted(w, h, e.dx, e.dy));
        words input(w * h, 0), output(w * h);
        input[120 * w + 100] = 1000;
        ASSERT_EQ(do_transform(input, output, 16, w, h, 0, kThreshold, kSaturation, 0, t.gain, t.distortion,
                               t.postnuf),
                  0);
        words expected(w * h, 0);
        for (const auto& [x, y, v] : e.expected) expected[y * w + x] = v;
        EXPECT_EQ(output, expected);
    }
}

}  // namespace
