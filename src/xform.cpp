// xform: dark statistics, pedestal alignment, dezingering and the
// distortion and non-uniformity transform of Quantum 4 frames.
#include "xform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using u32 = std::uint32_t;
using i64 = std::int64_t;

// A threshold no absolute difference is below: used when no pixel pair
// qualified for measuring one, so every pixel follows the differing rules.
constexpr i64 kNoThreshold = std::numeric_limits<std::int32_t>::min();

[[nodiscard]] bool holds(std::size_t span_size, std::size_t count) { return span_size >= count; }

[[nodiscard]] std::size_t pixel_count(u32 a, u32 b) { return static_cast<std::size_t>(a) * b; }

[[nodiscard]] i64 absolute_difference(u32 a, u32 b) { return std::llabs(static_cast<i64>(a) - static_cast<i64>(b)); }

// ((sum / (2 x count)) + 1) x 8 in double precision, truncated toward zero.
[[nodiscard]] i64 zinger_threshold(i64 sum, std::uint64_t count) {
    if (count == 0) return kNoThreshold;
    return static_cast<i64>((static_cast<double>(sum) / (2.0 * static_cast<double>(count)) + 1.0) * 8.0);
}

// floor(p + 0.5) as a 32-bit offset, held inside the type's range.
[[nodiscard]] std::int32_t pedestal_offset(double frame_pedestal, double dark_pedestal) {
    const double offset = std::floor(frame_pedestal - dark_pedestal + 0.5);
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(offset, lowest, highest));
}

// One quadrant of a width x height image: columns [x0, x1), rows [y0, y1).
struct quadrant_t {
    u32 x0, x1, y0, y1;
};

// Quadrants in the order q00, q10, q01, q11.
[[nodiscard]] std::array<quadrant_t, 4> quadrants(u32 width, u32 height) {
    const u32 hw = width / 2;
    const u32 hh = height / 2;
    return {{{0, hw, 0, hh}, {hw, width, 0, hh}, {0, hw, hh, height}, {hw, width, hh, height}}};
}

// Pedestal of one quadrant: the first 1024 unexposed pixels in column-major
// walking order, averaged.  The samples live on the stack: no allocation.
[[nodiscard]] double quadrant_pedestal(std::span<const u32> pixels, u32 width, u32 height,
                                       std::span<const u32> mask, const quadrant_t& q, lum_boolean_t clip) {
    std::array<u32, kXformPedestalSamples> samples;
    std::size_t taken = 0;
    for (u32 x = q.x0; x < q.x1 && taken < samples.size(); ++x) {
        for (u32 y = q.y0; y < q.y1; ++y) {
            if (!is_dark(mask, width, height, x, y)) continue;
            samples[taken++] = pixels[static_cast<std::size_t>(y) * width + x];
            if (taken == samples.size()) break;
        }
    }
    return average_dark(std::span<u32>(samples.data(), taken), clip);
}

// ------------------------------------------------ transform arithmetic

// v' = v x g / 4096, rounded; every step in unsigned 32-bit arithmetic.
[[nodiscard]] inline u32 apply_gain(u32 v, u32 g) { return (v * g + 2048u) >> 12; }
// p x w / 32768, rounded.
[[nodiscard]] inline u32 share(u32 p, u32 w) { return (p * w + 16384u) >> 15; }
// p x w / d, rounded (d / 2 rounded down).
[[nodiscard]] inline u32 ratio(u32 p, u32 w, u32 d) { return (p * w + d / 2) / d; }

struct footprint_t {
    u32 columns, rows;
};

// Footprint of one pixel of a record of `kind`; {0, 0} for skips and for
// kinds that do not exist.
[[nodiscard]] footprint_t pixel_footprint(u32 kind) {
    switch (kind) {
        case XFORM_1x1: return {1, 1};
        case XFORM_2x1: return {2, 1};
        case XFORM_1x2: return {1, 2};
        case XFORM_3x1: return {3, 1};
        case XFORM_1x3: return {1, 3};
        case XFORM_2x2_RUN: return {2, 2};
        case XFORM_2x3: return {2, 3};
        case XFORM_3x2: return {3, 2};
        case XFORM_3x3: return {3, 3};
        default: return {0, 0};
    }
}

// Sets every pixel of a saturated input's footprint (top-left at `o`).
inline void saturate(u32* o, std::size_t stride, footprint_t f, u32 saturation) {
    for (u32 r = 0; r < f.rows; ++r)
        for (u32 c = 0; c < f.columns; ++c) o[r * stride + c] = saturation;
}

// Spreads v' over one 2 x 2 block: wx is the left column's weight, wy the
// top row's.
inline void spread_2x2(u32* o, std::size_t stride, u32 v, u32 wx, u32 wy) {
    const u32 a = share(v, wx);
    const u32 b = share(v, wy);
    const u32 c = share(a, wy);
    o[0] += c;
    o[1] += b - c;
    o[stride] += a - c;
    o[stride + 1] += v - a - b + c;
}

// Spreads v' over three pixels `step` apart: outer weights wa and wb around
// a centre of weight 1.
inline void spread_3(u32* o, std::size_t step, u32 v, u32 wa, u32 d) {
    const u32 l = ratio(v, wa, d);
    const u32 m = ratio(v, kXformWeightOne, d);
    o[0] += l;
    o[step] += m;
    o[2 * step] += v - l - m;
}

// The same for the 2 x 3 and 3 x 2 kinds, where the first share is taken
// from the centre's: centre = ratio(v, 1, d), first = share(centre, wa).
inline void spread_3_from_centre(u32* o, std::size_t step, u32 v, u32 wa, u32 d) {
    const u32 m = ratio(v, kXformWeightOne, d);
    const u32 l = share(m, wa);
    o[0] += l;
    o[step] += m;
    o[2 * step] += v - l - m;
}

// Applies one non-run record to its footprint at `o` for input value v and
// gain g; `r` points at the record's first weight.
inline void apply_record(u32 kind, const u32* r, u32* o, std::size_t stride, u32 v, u32 g) {
    const u32 p = apply_gain(v, g);
    switch (kind) {
        case XFORM_1x1: o[0] += p; break;
        case XFORM_2x1: {
            const u32 a = share(p, r[0]);
            o[0] += a;
            o[1] += p - a;
            break;
        }
        case XFORM_1x2: {
            const u32 a = share(p, r[0]);
            o[0] += a;
            o[stride] += p - a;
            break;
        }
        case XFORM_3x1: spread_3(o, 1, p, r[0], r[0] + r[1] + kXformWeightOne); break;
        case XFORM_1x3: spread_3(o, stride, p, r[0], r[0] + r[1] + kXformWeightOne); break;
        case XFORM_2x3: {
            const u32 a = share(p, r[0]);
            const u32 d = r[1] + r[2] + kXformWeightOne;
            spread_3_from_centre(o, stride, a, r[1], d);
            spread_3_from_centre(o + 1, stride, p - a, r[1], d);
            break;
        }
        case XFORM_3x2: {
            const u32 t = share(p, r[2]);
            const u32 d = r[0] + r[1] + kXformWeightOne;
            spread_3_from_centre(o, 1, t, r[0], d);
            spread_3_from_centre(o + stride, 1, p - t, r[0], d);
            break;
        }
        case XFORM_3x3: {
            const u32 dx = r[0] + r[1] + kXformWeightOne;
            const u32 dy = r[2] + r[3] + kXformWeightOne;
            const u32 s0 = ratio(p, r[2], dy);
            const u32 s1 = ratio(p, kXformWeightOne, dy);
            const u32 s2 = ratio(p, r[3], dy);
            spread_3(o, 1, s0, r[0], dx);
            spread_3(o + stride, 1, s1, r[0], dx);
            spread_3(o + 2 * stride, 1, s2, r[0], dx);
            break;
        }
        default: break;
    }
}

// The kinds that divide by a sum of weights: such a sum must not wrap to 0.
[[nodiscard]] bool divisors_nonzero(u32 kind, const u32* r) {
    switch (kind) {
        case XFORM_3x1:
        case XFORM_1x3: return r[0] + r[1] + kXformWeightOne != 0;
        case XFORM_2x3: return r[1] + r[2] + kXformWeightOne != 0;
        case XFORM_3x2: return r[0] + r[1] + kXformWeightOne != 0;
        case XFORM_3x3: return r[0] + r[1] + kXformWeightOne != 0 && r[2] + r[3] + kXformWeightOne != 0;
        default: return true;
    }
}

// Step 2 of the transform: walks the distortion table over the input.
[[nodiscard]] lum_result_t distort(const u32* in, const u32* gain, u32* out, std::size_t width, std::size_t height,
                                   u32 threshold, u32 saturation, std::span<const u32> table) {
    const std::size_t total = width * height;
    std::size_t consumed = 0;
    std::size_t at = 0;
    xform_record_t r;
    while (consumed < total) {
        if (xform_decode_record(table, at, total - consumed, static_cast<u32>(width), static_cast<u32>(height), r) !=
            XFORM_RECORD_OK)
            return 1;
        const u32* weights = table.data() + at + 3;
        u32* o = out + r.y * width + r.x;
        if (r.kind == XFORM_2x2_RUN) {
            for (std::size_t k = 0; k < r.pixels; ++k, weights += 2) {
                const u32 v = in[consumed + k];
                if (v >= threshold) {
                    saturate(o + k, width, {2, 2}, saturation);
                } else {
                    spread_2x2(o + k, width, apply_gain(v, gain[consumed + k]), weights[0], weights[1]);
                }
            }
        } else if (r.kind != XFORM_SKIP) {
            const u32 v = in[consumed];
            if (v >= threshold) {
                saturate(o, width, {r.columns, r.rows}, saturation);
            } else {
                apply_record(r.kind, weights, o, width, v, gain[consumed]);
            }
        }
        consumed += r.pixels;
        at += r.words;
    }
    return 0;
}

// Step 3: the post-non-uniformity gains of single output pixels.
void apply_postnuf(u32* out, std::size_t width, std::size_t height, std::int32_t sample_depth,
                   std::span<const u32> table) {
    const bool integer = sample_depth >= -kXformIntegerDepthLimit && sample_depth <= kXformIntegerDepthLimit;
    for (std::size_t i = 0; i + 3 <= table.size(); i += 3) {
        const u32 x = table[i];
        const u32 y = table[i + 1];
        const u32 f = table[i + 2];
        if (x == kXformPostNufEnd) break;
        if (x >= width || y >= height) continue;
        u32& p = out[y * width + x];
        if (integer) {
            p = (p * f + 2048u) >> 12;
        } else {
            // Truncation of a value past the word's range is not defined:
            // hold it at the largest word, which then saturates.
            const double scaled = static_cast<double>(p) * (static_cast<double>(f) / kXformGainOne) + 0.5;
            p = scaled >= 4294967295.0 ? std::numeric_limits<u32>::max() : static_cast<u32>(scaled);
        }
    }
}

// Step 5: blanks the columns and rows of the seam, held inside the image.
void blank_seam(u32* out, std::size_t width, std::size_t height, u32 gap) {
    if (gap == 0 || width == 0 || height == 0) return;
    const auto band = [gap](std::size_t size) {
        const i64 centre = static_cast<i64>(size / 2);
        const i64 first = std::max<i64>(0, centre - gap / 2);
        const i64 last = std::min<i64>(static_cast<i64>(size) - 1, centre + gap / 2);
        return std::pair<std::size_t, std::size_t>(first, last);
    };
    const auto [c0, c1] = band(width);
    const auto [r0, r1] = band(height);
    for (std::size_t y = 0; y < height; ++y) std::fill(out + y * width + c0, out + y * width + c1 + 1, 0u);
    for (std::size_t y = r0; y <= r1; ++y) std::fill(out + y * width, out + (y + 1) * width, 0u);
}

}  // namespace

xform_record_status_t xform_decode_record(std::span<const std::uint32_t> table, std::size_t at,
                                          std::size_t pixels_left, std::uint32_t width, std::uint32_t height,
                                          xform_record_t& record) {
    if (at >= table.size()) return XFORM_RECORD_TRUNCATED;
    record.kind = table[at] & 0xFFu;
    record.count = (table[at] >> 8) & 0xFFu;
    record.words = xform_record_words(record.kind, record.count);
    if (record.words == 0) return XFORM_RECORD_UNKNOWN_KIND;
    if (table.size() - at < record.words) return XFORM_RECORD_TRUNCATED;
    const bool run = record.kind == XFORM_SKIP || record.kind == XFORM_2x2_RUN;
    record.pixels = run ? std::size_t{record.count} + 1 : 1;
    if (record.pixels > pixels_left) return XFORM_RECORD_PAST_INPUT;
    if (record.kind == XFORM_SKIP) {
        record.x = record.y = 0;
        record.columns = record.rows = 0;
        return XFORM_RECORD_OK;
    }
    const footprint_t f = pixel_footprint(record.kind);
    record.x = table[at + 1];
    record.y = table[at + 2];
    record.columns = f.columns + static_cast<u32>(record.pixels - 1);
    record.rows = f.rows;
    if (record.x + record.columns > width || record.y + record.rows > height) return XFORM_RECORD_OUTSIDE_OUTPUT;
    if (!divisors_nonzero(record.kind, table.data() + at + 3)) return XFORM_RECORD_ZERO_DIVISOR;
    return XFORM_RECORD_OK;
}

std::size_t xform_record_words(std::uint32_t kind, std::uint32_t n) {
    switch (kind) {
        case XFORM_SKIP: return 1;
        case XFORM_1x1: return 3;
        case XFORM_2x1:
        case XFORM_1x2: return 4;
        case XFORM_3x1:
        case XFORM_1x3: return 5;
        case XFORM_2x2_RUN: return 3 + 2 * (std::size_t{n & 0xFFu} + 1);
        case XFORM_2x3:
        case XFORM_3x2: return 6;
        case XFORM_3x3: return 7;
        default: return 0;
    }
}

double average_dark(std::span<std::uint32_t> samples, lum_boolean_t clip) {
    const std::size_t n = samples.size();
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (const u32 s : samples) sum += s;
    const double mean = sum / static_cast<double>(n);
    if (!clip || n == 1) return mean;

    double squares = 0.0;
    for (const u32 s : samples) squares += (s - mean) * (s - mean);
    const double two_sigma = 2.0 * std::sqrt(squares / static_cast<double>(n - 1));
    const i64 lower = mean > two_sigma ? static_cast<i64>(mean - two_sigma + 0.5) : 0;
    const i64 upper = static_cast<i64>(mean + two_sigma + 0.5);

    double kept_sum = 0.0;
    std::size_t kept = 0;
    for (u32& s : samples) {
        if (static_cast<i64>(s) < lower || static_cast<i64>(s) > upper) {
            s = 0;
        } else {
            kept_sum += s;
            ++kept;
        }
    }
    // The sample nearest the mean always lies within one sigma of it, so
    // something is kept; the guard only keeps a division by zero away.
    return kept == 0 ? mean : kept_sum / static_cast<double>(kept);
}

lum_boolean_t is_dark(std::span<const std::uint32_t> mask, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                      std::uint32_t y) {
    if (!holds(mask.size(), pixel_count(width, height))) return 0;
    // The probes of the detector's own code run from x - 20 to x + 20 in
    // unsigned arithmetic: for x or y below 20 the start wraps past the end
    // and nothing is probed, so such a pixel always counts as unexposed.
    if (x < kXformDarkProbeStep || y < kXformDarkProbeStep) return 1;
    for (i64 dx = -i64{kXformDarkProbeStep}; dx <= i64{kXformDarkProbeStep}; dx += kXformDarkProbeStep) {
        const i64 px = x + dx;
        if (px >= i64{width}) continue;
        for (i64 dy = -i64{kXformDarkProbeStep}; dy <= i64{kXformDarkProbeStep}; dy += kXformDarkProbeStep) {
            const i64 py = y + dy;
            if (py >= i64{height}) continue;
            if (mask[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)] > kXformUnexposedGain)
                return 0;
        }
    }
    return 1;
}

lum_result_t get_pedestals(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint32_t> mask, double& q00, double& q10, double& q01, double& q11,
                           lum_boolean_t clip) {
    const std::size_t count = pixel_count(width, height);
    if (!holds(pixels.size(), count) || !holds(mask.size(), count)) return 1;
    const auto q = quadrants(width, height);
    // Column half outer, row half inner: q00, q01, q10, q11.
    q00 = quadrant_pedestal(pixels, width, height, mask, q[0], clip);
    q01 = quadrant_pedestal(pixels, width, height, mask, q[2], clip);
    q10 = quadrant_pedestal(pixels, width, height, mask, q[1], clip);
    q11 = quadrant_pedestal(pixels, width, height, mask, q[3], clip);
    return 0;
}

lum_result_t fix_pedestals(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                           std::int32_t g00, std::int32_t g10, std::int32_t g01, std::int32_t g11,
                           std::uint32_t saturation) {
    if (!holds(pixels.size(), pixel_count(width, height))) return 1;
    const auto q = quadrants(width, height);
    const std::array<std::int32_t, 4> offsets{g00, g10, g01, g11};
    const i64 top = saturation;
    for (std::size_t k = 0; k < q.size(); ++k) {
        const i64 g = offsets[k];
        if (g == 0) continue;
        for (u32 y = q[k].y0; y < q[k].y1; ++y) {
            u32* row = pixels.data() + static_cast<std::size_t>(y) * width;
            for (u32 x = q[k].x0; x < q[k].x1; ++x) {
                if (row[x] >= saturation) continue;
                row[x] = static_cast<u32>(std::clamp<i64>(static_cast<i64>(row[x]) - g, 0, top));
            }
        }
    }
    return 0;
}

lum_result_t subtract_dark(std::span<const std::uint32_t> frame, std::span<const std::uint32_t> dark,
                           std::span<std::uint32_t> output, std::uint32_t dim1, std::uint32_t dim2,
                           std::uint32_t saturation) {
    const std::size_t count = pixel_count(dim1, dim2);
    if (!holds(frame.size(), count) || !holds(dark.size(), count) || !holds(output.size(), count)) return 1;
    const u32* f = frame.data();
    const u32* d = dark.data();
    u32* o = output.data();
    for (std::size_t i = 0; i < count; ++i) {
        o[i] = f[i] >= saturation ? kXformSaturatedMarker : (f[i] > d[i] ? f[i] - d[i] : 0u);
    }
    return 0;
}

lum_result_t dezinger_simple(std::span<std::uint32_t> first, std::span<std::uint32_t> second,
                             std::span<const std::uint32_t> dark, std::span<std::uint32_t> output, std::uint32_t rows,
                             std::uint32_t columns, std::span<const std::uint32_t> mask, std::uint32_t saturation) {
    const std::size_t count = pixel_count(rows, columns);
    if (first.empty() && second.empty()) return 1;
    if ((!first.empty() && !holds(first.size(), count)) || (!second.empty() && !holds(second.size(), count)) ||
        !holds(dark.size(), count) || !holds(output.size(), count) || !holds(mask.size(), count))
        return 1;

    double pd00, pd10, pd01, pd11;
    (void)get_pedestals(dark, columns, rows, mask, pd00, pd10, pd01, pd11, 0);
    const auto align = [&](std::span<u32> frame) {
        double p00, p10, p01, p11;
        (void)get_pedestals(frame, columns, rows, mask, p00, p10, p01, p11, 1);
        (void)fix_pedestals(frame, columns, rows, pedestal_offset(p00, pd00), pedestal_offset(p10, pd10),
                            pedestal_offset(p01, pd01), pedestal_offset(p11, pd11), saturation);
    };

    if (first.empty() || second.empty()) {
        const std::span<u32> frame = first.empty() ? second : first;
        align(frame);
        return subtract_dark(frame, dark, output, rows, columns, saturation);
    }

    align(first);
    align(second);
    const u32* a = first.data();
    const u32* b = second.data();
    const u32* d = dark.data();
    u32* o = output.data();
    const u32 s = saturation;

    // The noise level of the frames' differences, measured twice: the second
    // pass leaves out the pairs the first already sees as zingers.  Sums
    // are kept in 64 bits so that they cannot overflow on any frame.
    i64 sum = 0;
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (a[i] < s && b[i] < s) {
            sum += absolute_difference(a[i], b[i]);
            ++m;
        }
    }
    const i64 t1 = zinger_threshold(sum, m);
    sum = 0;
    m = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const i64 diff = absolute_difference(a[i], b[i]);
        if (a[i] < s && b[i] < s && diff < t1) {
            sum += diff;
            ++m;
        }
    }
    const i64 t = zinger_threshold(sum, m);

    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t twice_dark = 2 * std::uint64_t{d[i]};
        if (a[i] < s && absolute_difference(a[i], b[i]) < t) {
            const std::uint64_t both = std::uint64_t{a[i]} + b[i];
            o[i] = both > twice_dark ? static_cast<u32>(both - twice_dark) : 0u;
        } else if (b[i] < s) {
            const u32 smaller = a[i] < b[i] ? a[i] : b[i];
            o[i] = smaller > d[i] ? static_cast<u32>(2 * std::uint64_t{smaller - d[i]}) : 0u;
        } else if (a[i] < s) {
            o[i] = a[i] > d[i] ? static_cast<u32>(2 * std::uint64_t{a[i] - d[i]}) : 0u;
        } else {
            o[i] = s;
        }
    }
    return 0;
}

lum_result_t dezinger_dark(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second,
                           std::span<std::uint32_t> output, std::uint32_t dim1, std::uint32_t dim2,
                           std::uint32_t saturation) {
    const std::size_t count = pixel_count(dim1, dim2);
    if (!holds(first.size(), count) || !holds(second.size(), count) || !holds(output.size(), count)) return 1;
    if (count == 0) return 0;
    const u32* a = first.data();
    const u32* b = second.data();
    u32* o = output.data();
    const u32 s = saturation;

    // First threshold over every pixel, saturated ones included.
    i64 sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += absolute_difference(a[i], b[i]);
    const i64 t1 = zinger_threshold(sum, count);
    sum = 0;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const i64 diff = absolute_difference(a[i], b[i]);
        if (a[i] < s && b[i] < s && diff < t1) {
            sum += diff;
            ++n;
        }
    }
    const i64 t = zinger_threshold(sum, n);

    for (std::size_t i = 0; i < count; ++i) {
        if (a[i] < s && absolute_difference(a[i], b[i]) < t) {
            o[i] = static_cast<u32>((std::uint64_t{a[i]} + b[i]) / 2);
        } else if (b[i] < s) {
            o[i] = a[i] < b[i] ? a[i] : b[i];
        } else if (a[i] < s) {
            o[i] = a[i];
        } else {
            o[i] = s;
        }
    }
    return 0;
}

lum_result_t do_transform(std::span<const std::uint32_t> input, std::span<std::uint32_t> output,
                          std::int32_t sample_depth, std::uint32_t width, std::uint32_t height, std::uint32_t offset,
                          std::uint32_t threshold, std::uint32_t saturation, std::uint32_t gap,
                          std::span<const std::uint32_t> gain_table, std::span<const std::uint32_t> distortion_table,
                          std::span<const std::uint32_t> postnuf_table) {
    const std::size_t count = pixel_count(width, height);
    if (!holds(input.size(), count) || !holds(output.size(), count) || !holds(gain_table.size(), count)) return 1;
    u32* out = output.data();
    std::fill(out, out + count, 0u);

    if (distort(input.data(), gain_table.data(), out, width, height, threshold, saturation, distortion_table) != 0)
        return 1;
    apply_postnuf(out, width, height, sample_depth, postnuf_table);
    for (std::size_t i = 0; i < count; ++i) {
        const u32 p = out[i] + offset;
        out[i] = p >= saturation ? saturation : p;
    }
    blank_seam(out, width, height, gap);
    return 0;
}
