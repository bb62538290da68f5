// xform_tables: loading and checking the Quantum 4 calibration tables.
#include "xform_tables.h"

#include <cstring>

#include "xform.h"

namespace {

using u32 = std::uint32_t;

// Turns a decode status into the phrase used in a distortion-table refusal; it is only asked about
// statuses other than XFORM_RECORD_OK.
[[nodiscard]] const char* record_problem(xform_record_status_t status) {
    switch (status) {
        case XFORM_RECORD_UNKNOWN_KIND: return "unknown record kind";
        case XFORM_RECORD_TRUNCATED: return "record cut off by the end of the table";
        case XFORM_RECORD_PAST_INPUT: return "record consumes more pixels than the frame has left";
        case XFORM_RECORD_OUTSIDE_OUTPUT: return "footprint outside the frame";
        case XFORM_RECORD_ZERO_DIVISOR: return "weights sum to a divisor of 0";
        case XFORM_RECORD_OK: break;
    }
    return "record accepted";
}

enum class table_kind { nonunf, calfil, postnuf };

// Gain and distortion tables are checked against a square frame of `side` x `side`; the
// post-non-uniformity table does not depend on the frame size.
[[nodiscard]] lum_result_t check_table(table_kind kind, const img_object* image, u32 side, xform_refusal_t& why) {
    const std::span<const u32> words = xform_words(image);
    switch (kind) {
        case table_kind::nonunf: return xform_check_gain_table(words, side, side, why);
        case table_kind::calfil: return xform_check_distortion_table(words, side, side, why);
        case table_kind::postnuf: return xform_check_postnuf_table(words, why);
    }
    // Reached only for a kind value outside the three enumerators.
    return 1;
}

// Loads one kind's four tables into `slots`, sharing equal paths.
[[nodiscard]] lum_result_t load_kind(xform_calibration_t& tables, std::array<img_object*, kXformReadoutModes>& slots,
                                     table_kind kind, const xform_table_paths_t& paths, const char** failed_path,
                                     u32 unbinned_side) {
    // `failed_path` is set before each mode's attempt, so after any early return it names the path
    // that was refused or could not be read.
    for (int mode = 0; mode < kXformReadoutModes; ++mode) {
        const char* path = paths[mode];
        *failed_path = path;
        if (path == nullptr) return 1;
        // Earlier paths already passed the null check, so strcmp is never given a null pointer; an
        // equal earlier path reuses that mode's image object instead of reading the file again.
        img_object* shared = nullptr;
        for (int lower = 0; lower < mode; ++lower)
            if (std::strcmp(paths[lower], path) == 0) shared = slots[lower];
        if (shared == nullptr) {
            // The pointer is taken before the move into `tables.owned`, and moving the owning
            // pointer keeps the object where it is, so `slots` hold non-owning pointers into that
            // list.
            img_object_ptr image(img_open());
            if (!image || img_read(image.get(), path) != 0) return 1;
            shared = image.get();
            tables.owned.push_back(std::move(image));
        }
        xform_refusal_t why;
        // A shared image is checked again for each mode because binned modes expect a smaller
        // side: with unbinned_side 4096, modes 2 and 3 check it against 2048.
        if (check_table(kind, shared, xform_mode_frame_side(mode, unbinned_side), why) != 0) {
            lum_error("xform_load_calibration -- refusing %s: %s", path, why.text);
            return 1;
        }
        slots[mode] = shared;
    }
    return 0;
}

}  // namespace

// Binned modes use half the side, rounded down: 3001 gives 1500.
std::uint32_t xform_mode_frame_side(int mode_index, std::uint32_t unbinned_side) {
    // Bit 1 of the readout mode is the 2x2 binning.
    return (mode_index & 2) != 0 ? unbinned_side / 2 : unbinned_side;
}

std::span<const std::uint32_t> xform_words(const img_object* image) {
    // Gives an unsigned view of the same words, of the same size; nothing is copied.
    const std::span<const std::int32_t> pixels = img_pixels(image);
    // Signed and unsigned forms of one integer type may alias each other.
    return {reinterpret_cast<const std::uint32_t*>(pixels.data()), pixels.size()};
}

std::span<std::uint32_t> xform_pixels(img_object* image) {
    const std::span<std::int32_t> pixels = img_pixels(image);
    return {reinterpret_cast<std::uint32_t*>(pixels.data()), pixels.size()};
}

lum_result_t xform_check_gain_table(std::span<const std::uint32_t> table, std::uint32_t width, std::uint32_t height,
                                    xform_refusal_t& why) {
    // Multiplied as size_t so that large sides do not wrap in 32-bit arithmetic.
    const std::size_t expected = std::size_t{width} * height;
    if (table.size() != expected) {
        lum_format_string(why.text, sizeof why.text, "gain table has %zu words, the %ux%u frame needs %zu",
                          table.size(), width, height, expected);
        return 1;
    }
    why.text[0] = '\0';
    return 0;
}

lum_result_t xform_check_distortion_table(std::span<const std::uint32_t> table, std::uint32_t width,
                                          std::uint32_t height, xform_refusal_t& why) {
    const std::size_t total = std::size_t{width} * height;
    std::size_t consumed = 0;
    std::size_t at = 0;
    xform_record_t record;
    // Walks the records as the transform does until every pixel of the frame is covered; passing
    // `total - consumed` lets the decoder refuse a record that consumes more pixels than remain.
    // Words after the record that completes the frame are not examined.
    while (consumed < total) {
        if (at >= table.size()) {
            lum_format_string(why.text, sizeof why.text,
                              "distortion table ends after %zu of the %zu pixels of the %ux%u frame", consumed, total,
                              width, height);
            return 1;
        }
        const xform_record_status_t status = xform_decode_record(table, at, total - consumed, width, height, record);
        if (status != XFORM_RECORD_OK) {
            lum_format_string(why.text, sizeof why.text, "distortion table word %zu (kind 0x%02x, pixel %zu): %s", at,
                              record.kind, consumed, record_problem(status));
            return 1;
        }
        consumed += record.pixels;
        at += record.words;
    }
    why.text[0] = '\0';
    return 0;
}

lum_result_t xform_check_postnuf_table(std::span<const std::uint32_t> table, xform_refusal_t& why) {
    // Only whole triples are scanned and only their x word is compared, so an empty table or one
    // without an end triple is refused.
    for (std::size_t i = 0; i + 3 <= table.size(); i += 3) {
        if (table[i] == kXformPostNufEnd) {
            why.text[0] = '\0';
            return 0;
        }
    }
    lum_format_string(why.text, sizeof why.text, "post-non-uniformity table of %zu words has no end triple",
                      table.size());
    return 1;
}

lum_result_t xform_load_calibration(xform_calibration_t& tables, const xform_table_paths_t& nonunf,
                                    const xform_table_paths_t& calfil, const xform_table_paths_t& postnuf,
                                    const char** failed_path, std::uint32_t unbinned_side) {
    const char* unused = nullptr;
    // A caller that passes null still gets the same loading, with the failing path written to a
    // local variable.
    if (failed_path == nullptr) failed_path = &unused;
    // Loads in the order post-non-uniformity, distortion, gain; the first failure stops the rest,
    // and the calibration is reset both before and after so that no partly filled slots remain.
    tables = xform_calibration_t{};
    if (load_kind(tables, tables.postnuf, table_kind::postnuf, postnuf, failed_path, unbinned_side) != 0 ||
        load_kind(tables, tables.calfil, table_kind::calfil, calfil, failed_path, unbinned_side) != 0 ||
        load_kind(tables, tables.nonunf, table_kind::nonunf, nonunf, failed_path, unbinned_side) != 0) {
        tables = xform_calibration_t{};
        return 1;
    }
    *failed_path = nullptr;
    return 0;
}
