// xform_caltables: generator of synthetic Quantum 4 calibration tables.
#include "xform_caltables.h"

#include <algorithm>
#include <cmath>

#include "libimage.h"
#include "xform.h"
#include "xform_tables.h"

namespace {

using u32 = std::uint32_t;

// Longest run a record can describe: the count n of its first word is 8 bits.
constexpr u32 kMaxRun = 256;
// A fraction of a pixel this close to 0 or 1 puts the whole pixel on one
// output column (or row): the cheaper 1-wide records of a real table.
constexpr double kWholePixel = 1.0 / 64.0;
// Unexposed gain (at most 4: the pedestal mask).
constexpr u32 kBorderGain = 2;
// Part of the frame, towards each edge, where footprints widen.
constexpr double kSpreadStart = 0.8;
// A footprint that covers more than this many output pixels becomes 3 wide.
constexpr double kThreeWide = 1.25;
// Smallest side of a 3-wide footprint, relative to its centre pixel's part.
constexpr double kSmallestSide = 1.0 / 16.0;

[[nodiscard]] u32 weight(double fraction) {
    return static_cast<u32>(std::lround(std::clamp(fraction, 0.0, 1.0) * kXformWeightOne));
}

// Where one input pixel lands along one axis: the left/top output pixel and
// how its counts spread.
struct axis_t {
    long first = 0;    // first output pixel of the footprint
    u32 extent = 1;    // 1, 2 or 3 output pixels
    u32 w_first = 0;   // 2 wide: weight of the first pixel
    u32 w_side_a = 0;  // 3 wide: weight of the first and last pixel relative to the centre
    u32 w_side_b = 0;
};

// Footprint of a pixel of width `length` centred at output coordinate `c`
// (output pixel k covers [k - 0.5, k + 0.5)).
[[nodiscard]] axis_t place(double c, double length) {
    axis_t a;
    if (length > kThreeWide) {
        const long centre = std::lround(c);
        const double lo = c - length / 2;
        const double hi = c + length / 2;
        const double left = std::max(0.0, (centre - 0.5) - lo);
        const double right = std::max(0.0, hi - (centre + 0.5));
        const double middle = length - left - right;
        // A side that would get only a sliver joins the centre: the record
        // narrows rather than give a pixel a share that rounds below zero.
        const bool has_left = left >= kSmallestSide * middle;
        const bool has_right = right >= kSmallestSide * middle;
        if (has_left && has_right) {
            a.first = centre - 1;
            a.extent = 3;
            a.w_side_a = static_cast<u32>(std::lround(kXformWeightOne * left / middle));
            a.w_side_b = static_cast<u32>(std::lround(kXformWeightOne * right / middle));
        } else if (has_left) {
            a.first = centre - 1;
            a.extent = 2;
            a.w_first = weight(left / (left + middle));
        } else if (has_right) {
            a.first = centre;
            a.extent = 2;
            a.w_first = weight(middle / (middle + right));
        } else {
            a.first = centre;
        }
        return a;
    }
    const double base = std::floor(c);
    const double fraction = c - base;
    a.first = static_cast<long>(base);
    if (fraction < kWholePixel) return a;
    if (fraction > 1.0 - kWholePixel) {
        ++a.first;
        return a;
    }
    a.extent = 2;
    a.w_first = weight(1.0 - fraction);
    return a;
}

class table_writer_t {
public:
    explicit table_writer_t(std::vector<u32>& words) : words_(words) {}

    void skip() {
        if (open_ != XFORM_SKIP || run_ == kMaxRun) close();
        if (run_ == 0) {
            open_ = XFORM_SKIP;
            head_ = words_.size();
            words_.push_back(XFORM_SKIP);
        }
        ++run_;
    }

    void pixel(const axis_t& ax, const axis_t& ay) {
        const u32 kind = (ax.extent << 4) | ay.extent;
        if (kind == XFORM_2x2_RUN) {
            const bool continues = open_ == XFORM_2x2_RUN && run_ < kMaxRun &&
                                   ax.first == run_x_ + static_cast<long>(run_) && ay.first == run_y_;
            if (!continues) {
                close();
                open_ = XFORM_2x2_RUN;
                head_ = words_.size();
                run_x_ = ax.first;
                run_y_ = ay.first;
                words_.insert(words_.end(), {XFORM_2x2_RUN, static_cast<u32>(ax.first), static_cast<u32>(ay.first)});
            }
            words_.insert(words_.end(), {ax.w_first, ay.w_first});
            ++run_;
            return;
        }
        close();
        words_.insert(words_.end(), {kind, static_cast<u32>(ax.first), static_cast<u32>(ay.first)});
        switch (kind) {
            case XFORM_1x1: break;
            case XFORM_2x1: words_.push_back(ax.w_first); break;
            case XFORM_1x2: words_.push_back(ay.w_first); break;
            case XFORM_3x1: words_.insert(words_.end(), {ax.w_side_a, ax.w_side_b}); break;
            case XFORM_1x3: words_.insert(words_.end(), {ay.w_side_a, ay.w_side_b}); break;
            case XFORM_2x3: words_.insert(words_.end(), {ax.w_first, ay.w_side_a, ay.w_side_b}); break;
            case XFORM_3x2: words_.insert(words_.end(), {ax.w_side_a, ax.w_side_b, ay.w_first}); break;
            case XFORM_3x3:
                words_.insert(words_.end(), {ax.w_side_a, ax.w_side_b, ay.w_side_a, ay.w_side_b});
                break;
            default: break;
        }
    }

    // Ends the open run, writing its count into its first word.
    void close() {
        if (run_ > 0) words_[head_] = open_ | ((run_ - 1) << 8);
        run_ = 0;
        open_ = XFORM_SKIP;
    }

private:
    std::vector<u32>& words_;
    u32 open_ = XFORM_SKIP;  // kind of the open run (skip or 2 x 2)
    u32 run_ = 0;            // pixels in the open run; 0 when none is open
    std::size_t head_ = 0;   // word index of the open run's first word
    long run_x_ = 0, run_y_ = 0;
};

// A smooth sensitivity pattern around 1 with a radial fall-off and one
// slow ripple per axis, varied by the seed.
[[nodiscard]] u32 exposed_gain(const xform_caltables_options_t& o, double nx, double ny) {
    if (o.unit_gain) return kXformGainOne;
    const double phase = 0.7 * o.seed;
    const double g = 1.0 + 0.06 * (nx * nx + ny * ny) + 0.03 * std::sin(3.1 * nx + phase) * std::cos(2.3 * ny - phase);
    return static_cast<u32>(std::lround(g * kXformGainOne));
}

}  // namespace

xform_caltables_options_t xform_caltables_defaults(std::uint32_t width, std::uint32_t height) {
    xform_caltables_options_t o;
    o.width = width;
    o.height = height;
    o.border = std::max<u32>(24, std::min(width, height) / 72);
    return o;
}

xform_caltables_options_t xform_caltables_shifted(std::uint32_t width, std::uint32_t height, double shift_x,
                                                  double shift_y) {
    xform_caltables_options_t o = xform_caltables_defaults(width, height);
    o.unit_gain = true;
    o.scale = 1.0;
    o.barrel = 0.0;
    o.spread = 0.0;
    o.shift_x = shift_x;
    o.shift_y = shift_y;
    return o;
}

xform_caltables_t xform_generate_caltables(const xform_caltables_options_t& o) {
    xform_caltables_t t;
    t.width = o.width;
    t.height = o.height;
    const std::size_t total = static_cast<std::size_t>(o.width) * o.height;
    t.gain.assign(total, kBorderGain);
    t.distortion.reserve(total * 2 + total / 8);
    table_writer_t writer(t.distortion);

    const double cx = (o.width - 1) / 2.0;
    const double cy = (o.height - 1) / 2.0;
    for (u32 j = 0; j < o.height; ++j) {
        const double ny = (j - cy) / cy;
        for (u32 i = 0; i < o.width; ++i) {
            const bool exposed = i >= o.border && j >= o.border && i + o.border < o.width && j + o.border < o.height;
            if (!exposed) {
                writer.skip();
                continue;
            }
            const double nx = (i - cx) / cx;
            const double factor = o.scale * (1.0 + o.barrel * (nx * nx + ny * ny));
            const double u = cx + (i - cx) * factor + o.shift_x;
            const double v = cy + (j - cy) * factor + o.shift_y;
            const double lx = factor * (1.0 + o.spread * std::max(0.0, std::abs(nx) - kSpreadStart) / (1 - kSpreadStart));
            const double ly = factor * (1.0 + o.spread * std::max(0.0, std::abs(ny) - kSpreadStart) / (1 - kSpreadStart));
            const axis_t ax = place(u, lx);
            const axis_t ay = place(v, ly);
            t.gain[static_cast<std::size_t>(j) * o.width + i] = exposed_gain(o, nx, ny);
            if (ax.first < 0 || ay.first < 0 || ax.first + ax.extent > o.width || ay.first + ay.extent > o.height) {
                writer.skip();  // lands outside the image
                continue;
            }
            writer.pixel(ax, ay);
        }
    }
    writer.close();

    // A sparse second gain: every 97th pixel of every 13th row gets a small
    // correction of its own (exactly 1 with unit gains), and one triple
    // outside the frame, which the transform passes over.
    for (u32 y = o.border; y + o.border < o.height; y += 13) {
        for (u32 x = o.border + y % 97; x + o.border < o.width; x += 97) {
            const u32 f = o.unit_gain ? kXformGainOne : kXformGainOne - 150 + (x * 7 + y * 3 + o.seed) % 300;
            t.postnuf.insert(t.postnuf.end(), {x, y, f});
        }
    }
    t.postnuf.insert(t.postnuf.end(), {o.width + 100, 0, kXformGainOne / 2});
    t.postnuf.insert(t.postnuf.end(), {kXformPostNufEnd, 0, 0});
    return t;
}

xform_caltables_names_t xform_caltables_file_names(int mode_index) {
    static constexpr xform_caltables_names_t names[4] = {
        {"nonunf_slow.smv", "calfil_slow.smv", "postnuf_slow.smv"},
        {"nonunf_fast.smv", "calfil_fast.smv", "postnuf_fast.smv"},
        {"nonunf_slowbin.smv", "calfil_slowbin.smv", "postnuf_slowbin.smv"},
        {"nonunf_fastbin.smv", "calfil_fastbin.smv", "postnuf_fastbin.smv"},
    };
    return names[std::clamp(mode_index, 0, 3)];
}

int xform_caltables_write_table(const std::string& path, std::span<const std::uint32_t> words, std::uint32_t columns,
                                int* bits) {
    if (columns == 0) return 1;
    const std::size_t rows = (words.size() + columns - 1) / columns;
    img_object_ptr image(img_open());
    if (!image || img_set_dimensions(image.get(), static_cast<int>(rows), static_cast<int>(columns)) != 0) return 1;
    const std::span<std::uint32_t> pixels = xform_pixels(image.get());
    std::fill(pixels.begin(), pixels.end(), 0u);
    std::copy(words.begin(), words.end(), pixels.begin());
    const std::uint32_t largest = words.empty() ? 0 : *std::max_element(words.begin(), words.end());
    const int depth = largest > 65535 ? 32 : 16;
    if (bits != nullptr) *bits = depth;
    return img_write_smv(image.get(), path.c_str(), depth);
}

int xform_caltables_write(const std::string& directory, int mode_index, const xform_caltables_t& tables) {
    const xform_caltables_names_t names = xform_caltables_file_names(mode_index);
    const std::string base = directory + "/";
    const bool written =
        xform_caltables_write_table(base + std::string(names.nonunf), tables.gain, tables.width) == 0 &&
        xform_caltables_write_table(base + std::string(names.calfil), tables.distortion, tables.width) == 0 &&
        xform_caltables_write_table(base + std::string(names.postnuf), tables.postnuf, 3) == 0;
    return written ? 0 : 1;
}
