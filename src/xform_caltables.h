// xform_caltables: synthetic but self-consistent Quantum 4 calibration
// tables (gain, distortion, post-non-uniformity) for a given frame size.
// Used by zel-caltables, the tests, the benchmarks and the demo in place of
// a detector's measured tables, so that a transform can be checked end to
// end: a table without distortion conserves counts pixel for pixel, a
// known shift moves a spot by that shift.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How the synthetic detector looks.  Positions map from input pixel (i, j)
// to output (u, v) = centre + (p - centre) x scale x (1 + barrel x r^2) +
// shift, r the distance from the centre relative to half the frame.
struct xform_caltables_options_t {
    std::uint32_t width = 0;   // columns of the frame
    std::uint32_t height = 0;  // rows of the frame
    // Unexposed frame border in pixels: gains of at most 4 there (the
    // pedestal mask) and its pixels skipped by the distortion table.  At
    // least 21 leaves pedestal pixels in every quadrant.
    std::uint32_t border = 32;
    bool unit_gain = false;  // every exposed gain and post gain exactly 1
    double scale = 0.985;    // overall magnification
    double barrel = 0.006;   // radial distortion: 0 maps straight lines to straight lines
    double shift_x = 0.0;    // added to every output position, in pixels
    double shift_y = 0.0;
    // Widening of a pixel's footprint towards the frame edges (3-wide and
    // 3-high records): in the outer fifth of the frame a pixel covers up to
    // 1 + spread output pixels.  0 keeps every footprint at most 2 x 2.
    double spread = 1.0;
    std::uint32_t seed = 1;  // varies the gain pattern (one per readout mode)
};

// Defaults for a frame of `width` x `height`: distorted, realistic gains.
[[nodiscard]] xform_caltables_options_t xform_caltables_defaults(std::uint32_t width, std::uint32_t height);

// Identity geometry: every exposed pixel lands on one output pixel, shifted
// by whole or fractional pixels, with unit gains.
[[nodiscard]] xform_caltables_options_t xform_caltables_shifted(std::uint32_t width, std::uint32_t height,
                                                                double shift_x, double shift_y);

// The three tables of one readout mode, as words.
struct xform_caltables_t {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> gain;        // width x height words
    std::vector<std::uint32_t> distortion;  // the record stream
    std::vector<std::uint32_t> postnuf;     // triples, ended by x = 65535
};

[[nodiscard]] xform_caltables_t xform_generate_caltables(const xform_caltables_options_t& options);

// Table files of the four readout modes (slow, fast, slow binned, fast
// binned), as the demo's and the tests' CCD rows name them.
struct xform_caltables_names_t {
    std::string_view nonunf, calfil, postnuf;
};
[[nodiscard]] xform_caltables_names_t xform_caltables_file_names(int mode_index);

// Writes `words` as an SMV image of `columns` columns, padded with zeros to
// whole rows: 16-bit pixels when every word fits, else 32-bit (*bits says
// which).  The image writer's result: 0 when written.
int xform_caltables_write_table(const std::string& path, std::span<const std::uint32_t> words, std::uint32_t columns,
                                int* bits = nullptr);
// Writes the three tables of one readout mode into `directory` under their
// file names; 0 when all three were written.
int xform_caltables_write(const std::string& directory, int mode_index, const xform_caltables_t& tables);
