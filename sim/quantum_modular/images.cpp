// Image synthesis of the modular detector simulator.
#include "images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace qmodsim {

namespace {

// Number of Bragg spots drawn for each image across the whole detector area.
constexpr int kSpotCount = 600;
constexpr double kPi = 3.14159265358979323846;
// Added only when the base is built for raw frames, under the scaled profile.
constexpr std::uint16_t kPedestal = 1500;  // raw frames only

// Mixes each byte of the text into a 64-bit value, so the same name gives the same seed on every
// run and for every module.
std::uint64_t hash_text(const std::string& text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

// Image name without its extension: "x.im0", "x.im1" and "x.img" share spots.
std::string base_name(const std::string& name) {
    // Only the last dot counts: "a.b.img" gives "a.b", and a name without a dot is used whole.
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

int module_side(bool corrected, int binning) {
    const int side = corrected ? 2048 : 2160;
    // Any binning other than 2 gives the unbinned side.
    return binning == 2 ? side / 2 : side;
}

std::uint16_t test_pixel(int module, int line, int column) {
    return static_cast<std::uint16_t>((module << 12) | ((3 * line + column) & 0xFFF));
}

void ImageMaker::build_base(bool corrected, int n) {
    // The base is rebuilt only when the size or the corrected/raw choice changes, so alternating
    // raw and corrected readouts rebuild it each time.
    if (n == base_side_ && corrected == base_corrected_ && !base_.empty()) return;
    base_side_ = n;
    base_corrected_ = corrected;
    base_.assign(static_cast<std::size_t>(n) * n, 0);
    // Radial profile sampled every quarter pixel: background falling off from
    // the centre, five powder rings.
    const double centre = n / 2.0 + 13.5;
    // 3n quarter-pixel samples cover radii up to 0.75n; pixels farther out take the last sample
    // through the clamp below.
    const std::size_t steps = static_cast<std::size_t>(n * 3);
    std::vector<float> profile(steps);
    const double rings[] = {0.11, 0.19, 0.26, 0.34, 0.43};
    for (std::size_t s = 0; s < steps; ++s) {
        const double r = s / 4.0;
        double value = 35.0 + 60.0 * std::exp(-r / (0.3 * n));
        for (std::size_t i = 0; i < std::size(rings); ++i) {
            // Each ring is a Gaussian in radius whose width grows with n; ring i has height
            // 300/(i+1), so the inner rings are brightest.
            const double d = (r - rings[i] * n) / (0.002 * n + 1.0);
            value += (300.0 / (i + 1)) * std::exp(-d * d);
        }
        profile[s] = static_cast<float>(value);
    }
    for (int row = 0; row < n; ++row) {
        const double dy = row - centre;
        std::uint16_t* line = base_.data() + static_cast<std::size_t>(row) * n;
        for (int column = 0; column < n; ++column) {
            const double dx = column - centre;
            std::size_t s = static_cast<std::size_t>(std::sqrt(dx * dx + dy * dy) * 4.0);
            double value = profile[std::min(s, steps - 1)];
            // Example: profile value 100 at row 0, column 1 gives 1500 + 80 + (7 % 5) = 1582.
            if (!corrected) value = kPedestal + 0.8 * value + ((column * 7 + row) % 5);  // pedestal, fixed pattern
            line[column] = static_cast<std::uint16_t>(value);
        }
    }
}

std::vector<std::uint8_t> ImageMaker::module_stream(const std::string& name, bool corrected, int binning,
                                                    int module) {
    const int side = module_side(corrected, binning);
    // n is the side of the whole image, k_ modules on a side.
    const int n = side * k_;
    // Modules are numbered row by row: with k_ = 3, module 5 covers rows side to 2·side and
    // columns 2·side to 3·side.
    const int row0 = (module / k_) * side;
    const int column0 = (module % k_) * side;

    std::vector<std::uint8_t> out(kModuleHeaderBytes + static_cast<std::size_t>(side) * side * 2);
    char header[kModuleHeaderBytes + 1];
    // The header text goes at the start and the rest of the 512 bytes is padded with blanks;
    // snprintf cuts a text longer than the header.
    std::snprintf(header, sizeof header, "{\nHEADER_BYTES=  512;\nMODULE=%d;\nSIZE1=%d;\nSIZE2=%d;\nFILENAME=%s;\n}\n",
                  module, side, side, name.c_str());
    std::memset(out.data(), ' ', kModuleHeaderBytes);
    std::memcpy(out.data(), header, std::strlen(header));
    std::uint8_t* pixels = out.data() + kModuleHeaderBytes;

    // The test pattern needs no base and gets no spots.
    if (pattern_ == Pattern::test) {
        for (int line = 0; line < side; ++line) {
            for (int column = 0; column < side; ++column) {
                const std::uint16_t value = test_pixel(module, line, column);
                *pixels++ = static_cast<std::uint8_t>(value & 0xFF);
                *pixels++ = static_cast<std::uint8_t>(value >> 8);
            }
        }
        return out;
    }

    build_base(corrected, n);
    for (int line = 0; line < side; ++line) {
        const std::uint16_t* source = base_.data() + static_cast<std::size_t>(row0 + line) * n + column0;
        for (int column = 0; column < side; ++column) {
            *pixels++ = static_cast<std::uint8_t>(source[column] & 0xFF);
            *pixels++ = static_cast<std::uint8_t>(source[column] >> 8);
        }
    }
    // Bragg spots of this image (the same for all its frames) that fall on
    // this module: small Gaussians on top of the base.
    std::mt19937_64 generator(hash_text(base_name(name)));
    std::uniform_real_distribution<double> where(0.0, n);
    std::uniform_real_distribution<double> height(500.0, 30000.0);
    // Spots are added to the pixels just written, read back as little-endian values.
    pixels = out.data() + kModuleHeaderBytes;
    // Every module draws all the spots from the same seed and keeps only pixels on its own square,
    // so a spot across a module edge continues on both sides.
    for (int spot = 0; spot < kSpotCount; ++spot) {
        const double y = where(generator), x = where(generator), peak = height(generator);
        for (int row = static_cast<int>(y) - 3; row <= static_cast<int>(y) + 3; ++row) {
            if (row < row0 || row >= row0 + side) continue;
            for (int column = static_cast<int>(x) - 3; column <= static_cast<int>(x) + 3; ++column) {
                if (column < column0 || column >= column0 + side) continue;
                const double d2 = (row - y) * (row - y) + (column - x) * (column - x);
                std::uint8_t* pixel = pixels + (static_cast<std::size_t>(row - row0) * side + (column - column0)) * 2;
                double value = (pixel[0] | (pixel[1] << 8)) + peak * std::exp(-d2 / (2 * 1.2 * 1.2)) / (2 * kPi * 0.3);
                // Sums above the 16-bit range are clipped to 65535.
                const auto stored = static_cast<std::uint16_t>(std::min(value, 65535.0));
                pixel[0] = static_cast<std::uint8_t>(stored & 0xFF);
                pixel[1] = static_cast<std::uint8_t>(stored >> 8);
            }
        }
    }
    return out;
}

}  // namespace qmodsim
