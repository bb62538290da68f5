// xform: image corrections of the Quantum 4 frames.  Dark statistics,
// pedestal alignment, dark subtraction and dezingering of the raw frames,
// then the distortion and non-uniformity transform that turns the
// dark-subtracted frame into the final image.
//
// Every function here is a plain kernel over pixel arrays (32-bit words,
// row-major, raw counts held as unsigned), keeps no state, allocates nothing
// and prints nothing.  The arithmetic is integer and unsigned 32-bit where
// the detector's calibration expects it to be, so results are bit-exact.
//
// Arrays are passed as spans; a span shorter than the dimensions given
// with it is refused with result 1 before any pixel is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lum.h"

// ------------------------------------------------------------- limits

// Largest number of unexposed pixels sampled per quadrant for its pedestal.
inline constexpr std::size_t kXformPedestalSamples = 1024;
// Distance in pixels of the mask probes around a pedestal candidate.
inline constexpr std::uint32_t kXformDarkProbeStep = 20;
// Gain-table value at or below which a pixel receives no X-rays.
inline constexpr std::uint32_t kXformUnexposedGain = 4;
// Value subtract_dark gives a saturated pixel: above any 16-bit count.
inline constexpr std::uint32_t kXformSaturatedMarker = 131071;
// Gain, weight and post-non-uniformity scales: 4096 and 32768 are 1.
inline constexpr std::uint32_t kXformGainOne = 4096;
inline constexpr std::uint32_t kXformWeightOne = 32768;
// Longest 2 x 2 run a distortion record describes (its count is 8 bits).
inline constexpr std::size_t kXformLongestRun = 256;
// x of the triple that ends a post-non-uniformity table.
inline constexpr std::uint32_t kXformPostNufEnd = 65535;
// Sample depths in this range select integer post-non-uniformity arithmetic.
inline constexpr std::int32_t kXformIntegerDepthLimit = 16;

// Distortion-table record kinds: the tens digit (hex) is the footprint's
// width in columns, the units digit its height in rows; 0 skips pixels.
enum xform_record_kind_t : std::uint32_t {
    XFORM_SKIP = 0x00,
    XFORM_1x1 = 0x11,
    XFORM_2x1 = 0x21,
    XFORM_1x2 = 0x12,
    XFORM_3x1 = 0x31,
    XFORM_1x3 = 0x13,
    XFORM_2x2_RUN = 0x22,
    XFORM_2x3 = 0x23,
    XFORM_3x2 = 0x32,
    XFORM_3x3 = 0x33,
};

// Words of a distortion-table record of `kind` with count `n` (first word
// included); 0 for a kind that does not exist.
[[nodiscard]] std::size_t xform_record_words(std::uint32_t kind, std::uint32_t n);

// One distortion-table record as the transform walks it.
struct xform_record_t {
    std::uint32_t kind = 0;    // bits 0-7 of the first word
    std::uint32_t count = 0;   // bits 8-15: n
    std::size_t words = 0;     // words of the record, first word included
    std::size_t pixels = 0;    // input pixels it consumes
    std::size_t x = 0, y = 0;  // top-left output pixel of its (first) footprint
    std::uint32_t columns = 0; // width of the whole footprint (a run's included)
    std::uint32_t rows = 0;    // height of the footprint
};

// What decoding a record found; anything but XFORM_RECORD_OK means the
// transform must not apply it.
enum xform_record_status_t {
    XFORM_RECORD_OK = 0,
    XFORM_RECORD_UNKNOWN_KIND,    // kind not in the table of kinds
    XFORM_RECORD_TRUNCATED,       // the table ends inside the record
    XFORM_RECORD_PAST_INPUT,      // consumes more input pixels than remain
    XFORM_RECORD_OUTSIDE_OUTPUT,  // footprint leaves the width x height output
    XFORM_RECORD_ZERO_DIVISOR,    // a sum of weights wraps to 0
};

// Decodes the record at word `at` of `table`, for a frame of width x height
// of which `pixels_left` input pixels remain to be consumed.
[[nodiscard]] xform_record_status_t xform_decode_record(std::span<const std::uint32_t> table, std::size_t at,
                                                        std::size_t pixels_left, std::uint32_t width,
                                                        std::uint32_t height, xform_record_t& record);

// ------------------------------------------- dark statistics, dezingering

// Mean of the samples in double precision.  With `clip` set (and more than
// one sample) the 2-sigma clipped mean: samples outside the limits are
// overwritten with 0 and left out.  The mean of no samples is 0.
[[nodiscard]] double average_dark(std::span<std::uint32_t> samples, lum_boolean_t clip);

// 1 when pixel (x, y) lies in an unexposed region of `mask` (a gain table):
// no probe at (x + dx, y + dy), dx and dy in {-20, 0, +20}, inside the image
// has a mask value above 4.  Probes are formed in unsigned arithmetic, so a
// pixel with x or y below 20 probes nothing and counts as unexposed.
[[nodiscard]] lum_boolean_t is_dark(std::span<const std::uint32_t> mask, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t x, std::uint32_t y);

// Pedestal of each quadrant (q00 = left top, q10 = right top, q01 = left
// bottom, q11 = right bottom; rows count from the top of the array): the
// mean of the first 1024 unexposed pixels met walking the quadrant column
// by column, clipped or not.  A quadrant without unexposed pixels gets 0.
lum_result_t get_pedestals(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint32_t> mask, double& q00, double& q10, double& q01, double& q11,
                           lum_boolean_t clip);

// Subtracts each quadrant's offset from its pixels below `saturation`,
// clamping to [0, saturation]; saturated pixels and quadrants with offset 0
// are left as they are.
lum_result_t fix_pedestals(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                           std::int32_t g00, std::int32_t g10, std::int32_t g01, std::int32_t g11,
                           std::uint32_t saturation);

// output = frame - dark where the frame is above the dark, 0 where it is
// not, 131071 where the frame is at or above `saturation`.  Only the product
// of the two dimensions matters.
lum_result_t subtract_dark(std::span<const std::uint32_t> frame, std::span<const std::uint32_t> dark,
                           std::span<std::uint32_t> output, std::uint32_t dim1, std::uint32_t dim2,
                           std::uint32_t saturation);

// One frame (first or second, the other empty): pedestals aligned with the
// dark's, then the dark subtracted.  Two frames: both aligned, then the
// zinger-free sum minus twice the dark.  The given frames are left holding
// their pedestal-corrected values; dark and mask are not changed.
lum_result_t dezinger_simple(std::span<std::uint32_t> first, std::span<std::uint32_t> second,
                             std::span<const std::uint32_t> dark, std::span<std::uint32_t> output, std::uint32_t rows,
                             std::uint32_t columns, std::span<const std::uint32_t> mask, std::uint32_t saturation);

// The zinger-free average of two dark frames.  Only the product of the two
// dimensions matters.
lum_result_t dezinger_dark(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second,
                           std::span<std::uint32_t> output, std::uint32_t dim1, std::uint32_t dim2,
                           std::uint32_t saturation);

// ----------------------------------------------------------- transform

// Distortion and non-uniformity transform of a dark-subtracted frame into
// `output` (same width x height, overwritten): gain per input pixel, counts
// spread over each record's footprint with fixed-point weights, the
// post-non-uniformity gains (integer arithmetic when `sample_depth` lies in
// -16..16), `offset` added, values limited to `saturation`, and the seam of
// `gap` columns and rows along the centre lines blanked.  An input at or
// above `threshold` sets its whole footprint to `saturation`.
//
// Returns 0, or 1 for a record kind that does not exist.  The tables are
// meant to be checked once when loaded (xform_tables.h); a record that would
// still reach past the table, the input or the output ends the call with 1
// instead of touching memory it does not own, as does an array shorter than
// width x height.  After a 1 the output holds partial sums.
lum_result_t do_transform(std::span<const std::uint32_t> input, std::span<std::uint32_t> output,
                          std::int32_t sample_depth, std::uint32_t width, std::uint32_t height, std::uint32_t offset,
                          std::uint32_t threshold, std::uint32_t saturation, std::uint32_t gap,
                          std::span<const std::uint32_t> gain_table, std::span<const std::uint32_t> distortion_table,
                          std::span<const std::uint32_t> postnuf_table);
