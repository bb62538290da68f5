// xform_tables: loading and checking the Quantum 4 calibration tables.
// A table is the pixel array of an image file read with img_read, its
// values in file order being the table's words.  The transform trusts its
// tables, so every table is checked here once, against the frame size of
// its readout mode, before the transform thread may use it: a corrupt or
// hostile file is refused with a line naming it, never read or written
// past its end later.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libimage.h"
#include "lum.h"

// Readout modes: slow, fast, slow 2x2-binned, fast 2x2-binned.
inline constexpr int kXformReadoutModes = 4;
// Side of an unbinned frame; a binned frame is half of it.
inline constexpr std::uint32_t kXformFrameSide = 2304;
// Longest reason given for refusing a table.
inline constexpr std::size_t kXformRefusalBytes = 200;

// Why a table was refused (empty text when it was accepted).
struct xform_refusal_t {
    char text[kXformRefusalBytes] = "";
};

// Frame side (columns = rows) of readout mode 0..3 for a detector whose
// unbinned frames have `unbinned_side` pixels a side.
[[nodiscard]] std::uint32_t xform_mode_frame_side(int mode_index, std::uint32_t unbinned_side = kXformFrameSide);

// The pixel array of an image as table words or pixels (the same 32 bits,
// taken as unsigned); empty without pixels.
[[nodiscard]] std::span<const std::uint32_t> xform_words(const img_object* image);
[[nodiscard]] std::span<std::uint32_t> xform_pixels(img_object* image);

// Gain table: exactly one word per pixel of a width x height frame.
[[nodiscard]] lum_result_t xform_check_gain_table(std::span<const std::uint32_t> table, std::uint32_t width,
                                                  std::uint32_t height, xform_refusal_t& why);
// Distortion table: records of known kinds, whole inside the table, whose
// footprints lie inside the frame and whose divisors are not 0, consuming
// exactly width x height input pixels.  Words after the last record are
// padding of the file and not looked at.
[[nodiscard]] lum_result_t xform_check_distortion_table(std::span<const std::uint32_t> table, std::uint32_t width,
                                                        std::uint32_t height, xform_refusal_t& why);
// Post-non-uniformity table: whole triples up to and including an end
// triple (x = 65535).  Triples outside the frame are allowed: the
// transform passes over them.
[[nodiscard]] lum_result_t xform_check_postnuf_table(std::span<const std::uint32_t> table, xform_refusal_t& why);

// The tables of the four readout modes, as the transform thread keeps them
// for the life of the process.  Modes whose paths are equal share one image.
struct xform_calibration_t {
    std::array<img_object*, kXformReadoutModes> nonunf{};
    std::array<img_object*, kXformReadoutModes> calfil{};
    std::array<img_object*, kXformReadoutModes> postnuf{};
    std::vector<img_object_ptr> owned;  // each file's image, once
};

// Paths of one kind of table, by readout mode.
using xform_table_paths_t = std::array<const char*, kXformReadoutModes>;

// Reads the twelve tables, post-non-uniformity first, then distortion, then
// non-uniformity, each kind in mode order 0..3, reusing the image of a lower
// mode whose path is equal, and checks each table against its mode's frame
// size (`unbinned_side` pixels a side unbinned, half of it binned).  Returns 0, or 1 with `failed_path` set to the path that could not
// be read or was refused; a refusal is reported as
// "xform_load_calibration -- refusing <path>: <reason>".  On failure
// `tables` holds nothing.
[[nodiscard]] lum_result_t xform_load_calibration(xform_calibration_t& tables, const xform_table_paths_t& nonunf,
                                                  const xform_table_paths_t& calfil,
                                                  const xform_table_paths_t& postnuf, const char** failed_path,
                                                  std::uint32_t unbinned_side = kXformFrameSide);
