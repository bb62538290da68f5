// xform: dark statistics, pedestal alignment, dezingering and the
// distortion and non-uniformity transform of Quantum 4 frames.
#include "xform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// The streaming passes are also built for AVX2 and the better build is
// chosen when the program loads: twice the pixels per instruction, and
// native unsigned minimum, maximum and comparison.  Not under the thread
// sanitizer: the choosing functions run while the program is being loaded,
// before that sanitizer's runtime is ready for the calls it adds to them.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define XFORM_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define XFORM_THREAD_SANITIZER 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(XFORM_THREAD_SANITIZER)
#define XFORM_STREAMING __attribute__((target_clones("avx2", "default")))
#else
#define XFORM_STREAMING
#endif

using u32 = std::uint32_t;
using i64 = std::int64_t;

// A threshold no absolute difference is below: used when no pixel pair
// qualified for measuring one, so every pixel follows the differing rules.
constexpr i64 kNoThreshold = std::numeric_limits<std::int32_t>::min();

[[nodiscard]] bool holds(std::size_t span_size, std::size_t count) { return span_size >= count; }

[[nodiscard]] std::size_t pixel_count(u32 a, u32 b) { return static_cast<std::size_t>(a) * b; }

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
[[nodiscard]] inline footprint_t pixel_footprint(u32 kind) {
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

// A run of 2 x 2 spreads, each block one column right of the previous.
// Neighbouring blocks share a column: what a pixel gives its right column
// is carried in registers and added together with the next pixel's left
// shares, so each output pixel is read and written once per run instead of
// twice (the second time waiting on the store just made).  Additions wrap
// modulo 2^32, so the order of adding does not change any sum.  A
// saturated pixel sets its block, dropping what the previous pixel had
// given to the block's left column, as setting after adding would.
inline void spread_run(const u32* in, const u32* gain, const u32* w, std::size_t pixels, u32* top,
                       std::size_t stride, u32 threshold, u32 saturation) {
    u32* bottom = top + stride;
    u32 carry_top = 0, carry_bottom = 0;
    for (std::size_t k = 0; k < pixels; ++k, w += 2) {
        const u32 v = in[k];
        if (v >= threshold) {
            top[k] = saturation;
            bottom[k] = saturation;
            top[k + 1] = saturation;
            bottom[k + 1] = saturation;
            carry_top = carry_bottom = 0;
            continue;
        }
        const u32 p = apply_gain(v, gain[k]);
        const u32 a = share(p, w[0]);
        const u32 b = share(p, w[1]);
        const u32 c = share(a, w[1]);
        top[k] += c + carry_top;
        bottom[k] += (a - c) + carry_bottom;
        carry_top = b - c;
        carry_bottom = p - a - b + c;
    }
    top[pixels] += carry_top;
    bottom[pixels] += carry_bottom;
}

// Shares of one 2 x 2 run, per pixel k of the run: what its block gives
// the top-left, top-right, bottom-left and bottom-right pixels.
struct run_shares_t {
    std::array<u32, kXformLongestRun> top_left, top_right, bottom_left, bottom_right;
};

// Computes the shares of a run of `n` pixels (weights interleaved wx, wy);
// true when some pixel of the run is saturated, and the shares then do
// not apply.  A loop over independent pixels: vectorized.
XFORM_STREAMING bool run_shares(const u32* __restrict in, const u32* __restrict gain, const u32* __restrict w,
                                std::size_t n, u32 threshold, run_shares_t& r) {
    u32 saturated = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const u32 v = in[k];
        saturated |= v >= threshold ? 1u : 0u;
        const u32 p = apply_gain(v, gain[k]);
        const u32 a = share(p, w[2 * k]);
        const u32 b = share(p, w[2 * k + 1]);
        const u32 c = share(a, w[2 * k + 1]);
        r.top_left[k] = c;
        r.top_right[k] = b - c;
        r.bottom_left[k] = a - c;
        r.bottom_right[k] = p - a - b + c;
    }
    return saturated != 0;
}

// Adds a run's shares to its two output rows: column k gets pixel k's left
// shares and pixel k-1's right shares.
XFORM_STREAMING void add_run_shares(u32* __restrict top, u32* __restrict bottom, std::size_t n,
                                    const run_shares_t& r) {
    top[0] += r.top_left[0];
    bottom[0] += r.bottom_left[0];
    for (std::size_t k = 1; k < n; ++k) {
        top[k] += r.top_left[k] + r.top_right[k - 1];
        bottom[k] += r.bottom_left[k] + r.bottom_right[k - 1];
    }
    top[n] += r.top_right[n - 1];
    bottom[n] += r.bottom_right[n - 1];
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
[[nodiscard]] inline bool divisors_nonzero(u32 kind, const u32* r) {
    switch (kind) {
        case XFORM_3x1:
        case XFORM_1x3: return r[0] + r[1] + kXformWeightOne != 0;
        case XFORM_2x3: return r[1] + r[2] + kXformWeightOne != 0;
        case XFORM_3x2: return r[0] + r[1] + kXformWeightOne != 0;
        case XFORM_3x3: return r[0] + r[1] + kXformWeightOne != 0 && r[2] + r[3] + kXformWeightOne != 0;
        default: return true;
    }
}

// Decodes one record (see xform_decode_record); inline in the transform's
// record loop.
[[nodiscard]] inline xform_record_status_t decode_record(std::span<const u32> table, std::size_t at,
                                                        std::size_t pixels_left, u32 width, u32 height,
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

// Step 2 of the transform: walks the distortion table over the input.
[[nodiscard]] lum_result_t distort(const u32* in, const u32* gain, u32* out, std::size_t width, std::size_t height,
                                   u32 threshold, u32 saturation, std::span<const u32> table) {
    const std::size_t total = width * height;
    std::size_t consumed = 0;
    std::size_t at = 0;
    xform_record_t r;
    run_shares_t shares;
    while (consumed < total) {
        if (decode_record(table, at, total - consumed, static_cast<u32>(width), static_cast<u32>(height), r) !=
            XFORM_RECORD_OK)
            return 1;
        const u32* weights = table.data() + at + 3;
        u32* o = out + r.y * width + r.x;
        if (r.kind == XFORM_2x2_RUN) {
            if (!run_shares(in + consumed, gain + consumed, weights, r.pixels, threshold, shares)) {
                add_run_shares(o, o + width, r.pixels, shares);
            } else {
                spread_run(in + consumed, gain + consumed, weights, r.pixels, o, width, threshold, saturation);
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

// ------------------------------------------------ streaming passes
//
// The dezinger passes stream whole frames and are written for the loop
// vectorizer: 32-bit unsigned lanes only, selects instead of branches, and
// sums kept in 32-bit lanes over blocks short enough never to wrap, then
// added into 64-bit totals.

// Pixels per block of a 32-bit partial sum of 16-bit halves.
constexpr std::size_t kSumBlock = 65536;

[[nodiscard]] inline u32 abs_diff(u32 a, u32 b) { return (a > b ? a : b) - (a < b ? a : b); }

// Which absolute differences count as matching: those at or below
// `at_most`, none at all when `none` is set (the threshold was never
// measured, or is not positive).
struct match_t {
    u32 at_most = 0;
    bool none = true;
};

[[nodiscard]] match_t matching_below(i64 threshold) {
    match_t m;
    if (threshold <= 0) return m;
    m.none = false;
    m.at_most = static_cast<u32>(std::min<i64>(threshold - 1, std::numeric_limits<u32>::max()));
    return m;
}

// Running sum of absolute differences and their count.
struct diff_sum_t {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
};

// Adds |a - b| over the pixels where a and b are both below s and, unless
// `all`, the difference matches; with `all` every pixel is counted
// regardless of s.  Each block keeps the low and high 16 bits of the
// differences apart in 32-bit lanes so that nothing wraps.
XFORM_STREAMING void add_diffs(const u32* __restrict a, const u32* __restrict b, std::size_t n, u32 s, bool all, match_t m,
               diff_sum_t& total) {
    for (std::size_t start = 0; start < n; start += kSumBlock) {
        const std::size_t end = std::min(n, start + kSumBlock);
        u32 low = 0, high = 0, count = 0;
        for (std::size_t i = start; i < end; ++i) {
            const u32 x = a[i], y = b[i];
            const u32 d = abs_diff(x, y);
            const bool counted = all || ((x < s) & (y < s) & (m.none ? false : d <= m.at_most));
            low += counted ? (d & 0xFFFFu) : 0u;
            high += counted ? (d >> 16) : 0u;
            count += counted ? 1u : 0u;
        }
        total.sum += (std::uint64_t{high} << 16) + low;
        total.count += count;
    }
}

// v - g held to [0, s] for v below s, v itself otherwise; g is split into
// what to subtract and what to add so that every step stays unsigned.
struct pedestal_shift_t {
    u32 sub, cap, add;
};

[[nodiscard]] pedestal_shift_t pedestal_shift(std::int32_t g, u32 s) {
    const u32 sub = g > 0 ? static_cast<u32>(g) : 0u;
    const u32 add = g < 0 ? static_cast<u32>(-static_cast<i64>(g)) : 0u;
    return {sub, s > add ? s - add : 0u, add < s ? add : s};
}

[[nodiscard]] inline u32 shift_pixel(u32 v, u32 s, pedestal_shift_t p) {
    const u32 lowered = (v > p.sub ? v : p.sub) - p.sub;
    const u32 shifted = (lowered < p.cap ? lowered : p.cap) + p.add;
    return v < s ? shifted : v;
}

XFORM_STREAMING void shift_span(u32* __restrict v, std::size_t n, u32 s, pedestal_shift_t p) {
    for (std::size_t i = 0; i < n; ++i) v[i] = shift_pixel(v[i], s, p);
}

// One row's half (one quadrant's part of a row) of both frames: shifted in
// place, and their differences added to the first threshold's sum.
XFORM_STREAMING void shift_pair_and_add(u32* __restrict a, u32* __restrict b, std::size_t n, u32 s, pedestal_shift_t pa,
                        pedestal_shift_t pb, diff_sum_t& total) {
    for (std::size_t start = 0; start < n; start += kSumBlock) {
        const std::size_t end = std::min(n, start + kSumBlock);
        u32 low = 0, high = 0, count = 0;
        for (std::size_t i = start; i < end; ++i) {
            const u32 x = shift_pixel(a[i], s, pa);
            const u32 y = shift_pixel(b[i], s, pb);
            a[i] = x;
            b[i] = y;
            const u32 d = abs_diff(x, y);
            const bool counted = (x < s) & (y < s);
            low += counted ? (d & 0xFFFFu) : 0u;
            high += counted ? (d >> 16) : 0u;
            count += counted ? 1u : 0u;
        }
        total.sum += (std::uint64_t{high} << 16) + low;
        total.count += count;
    }
}

// Output of two image frames: the sum minus twice the dark where they
// match, else twice the unsaturated smaller (or only unsaturated) frame's
// excess over the dark, else the saturation level.
XFORM_STREAMING void combine_frames(const u32* __restrict a, const u32* __restrict b, const u32* __restrict d,
                                    u32* __restrict o, std::size_t n, u32 s, match_t m) {
    for (std::size_t i = 0; i < n; ++i) {
        const u32 x = a[i], y = b[i], dk = d[i];
        const bool same = (x < s) & (m.none ? false : abs_diff(x, y) <= m.at_most);
        const u32 both = x + y, twice_dark = 2 * dk;
        const u32 smaller = x < y ? x : y;
        const u32 summed = both > twice_dark ? both - twice_dark : 0u;
        const u32 from_smaller = smaller > dk ? 2 * (smaller - dk) : 0u;
        const u32 from_first = x > dk ? 2 * (x - dk) : 0u;
        o[i] = same ? summed : (y < s ? from_smaller : (x < s ? from_first : s));
    }
}

// Output of two dark frames: their average where they match, else the
// unsaturated smaller (or only unsaturated) one, else the saturation level.
XFORM_STREAMING void combine_darks(const u32* __restrict a, const u32* __restrict b, u32* __restrict o, std::size_t n,
                                   u32 s, match_t m) {
    for (std::size_t i = 0; i < n; ++i) {
        const u32 x = a[i], y = b[i];
        const bool same = (x < s) & (m.none ? false : abs_diff(x, y) <= m.at_most);
        const u32 average = (x >> 1) + (y >> 1) + (x & y & 1u);  // (x + y) / 2 without a carry out
        const u32 smaller = x < y ? x : y;
        o[i] = same ? average : (y < s ? smaller : (x < s ? x : s));
    }
}

// The four pedestal shifts of a frame, in quadrant order q00, q10, q01, q11.
using quadrant_shifts_t = std::array<pedestal_shift_t, 4>;

quadrant_shifts_t frame_shifts(std::span<const u32> frame, u32 width, u32 height, std::span<const u32> mask,
                               const std::array<double, 4>& dark_pedestals, u32 s) {
    std::array<double, 4> p{};
    (void)get_pedestals(frame, width, height, mask, p[0], p[1], p[2], p[3], 1);
    quadrant_shifts_t shifts;
    for (std::size_t k = 0; k < 4; ++k) shifts[k] = pedestal_shift(pedestal_offset(p[k], dark_pedestals[k]), s);
    return shifts;
}

}  // namespace

xform_record_status_t xform_decode_record(std::span<const std::uint32_t> table, std::size_t at,
                                          std::size_t pixels_left, std::uint32_t width, std::uint32_t height,
                                          xform_record_t& record) {
    return decode_record(table, at, pixels_left, width, height, record);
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
    for (std::size_t k = 0; k < q.size(); ++k) {
        if (offsets[k] == 0) continue;
        const pedestal_shift_t shift = pedestal_shift(offsets[k], saturation);
        for (u32 y = q[k].y0; y < q[k].y1; ++y)
            shift_span(pixels.data() + std::size_t{y} * width + q[k].x0, q[k].x1 - q[k].x0, saturation, shift);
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
    const u32 s = saturation;

    std::array<double, 4> pd{};
    (void)get_pedestals(dark, columns, rows, mask, pd[0], pd[1], pd[2], pd[3], 0);

    if (first.empty() || second.empty()) {
        const std::span<u32> frame = first.empty() ? second : first;
        double p[4];
        (void)get_pedestals(frame, columns, rows, mask, p[0], p[1], p[2], p[3], 1);
        (void)fix_pedestals(frame, columns, rows, pedestal_offset(p[0], pd[0]), pedestal_offset(p[1], pd[1]),
                            pedestal_offset(p[2], pd[2]), pedestal_offset(p[3], pd[3]), s);
        return subtract_dark(frame, dark, output, rows, columns, s);
    }

    // Both frames' pedestals are measured on the raw frames, then each
    // quadrant is shifted in place while the first threshold's sum is
    // taken over the shifted values: one pass for three of the steps.
    const quadrant_shifts_t sa = frame_shifts(first, columns, rows, mask, pd, s);
    const quadrant_shifts_t sb = frame_shifts(second, columns, rows, mask, pd, s);
    const auto q = quadrants(columns, rows);
    diff_sum_t first_pass;
    for (u32 y = 0; y < rows; ++y) {
        for (std::size_t k = 0; k < q.size(); ++k) {
            if (y < q[k].y0 || y >= q[k].y1 || q[k].x0 == q[k].x1) continue;
            const std::size_t at = std::size_t{y} * columns + q[k].x0;
            shift_pair_and_add(first.data() + at, second.data() + at, q[k].x1 - q[k].x0, s, sa[k], sb[k], first_pass);
        }
    }
    const u32* a = first.data();
    const u32* b = second.data();
    const u32* d = dark.data();
    u32* o = output.data();

    // The noise level of the frames' differences, measured again without
    // the pairs the first measurement already sees as zingers.
    diff_sum_t second_pass;
    const match_t first_match = matching_below(zinger_threshold(first_pass.sum, first_pass.count));
    if (!first_match.none) add_diffs(a, b, count, s, false, first_match, second_pass);
    const match_t m = matching_below(zinger_threshold(second_pass.sum, second_pass.count));

    combine_frames(a, b, d, o, count, s, m);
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
    diff_sum_t first_pass, second_pass;
    add_diffs(a, b, count, s, true, {}, first_pass);
    const match_t first_match = matching_below(zinger_threshold(first_pass.sum, count));
    if (!first_match.none) add_diffs(a, b, count, s, false, first_match, second_pass);
    const match_t m = matching_below(zinger_threshold(second_pass.sum, second_pass.count));

    combine_darks(a, b, o, count, s, m);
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
