// Frame synthesis of the detector simulator: pedestal, read noise, dark
// current, diffraction rings and spots, cosmic-ray zingers, and the quadrant
// order of the data stream.
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace q4sim {

namespace {

// Read noise (counts, one sigma) of the slow and the fast ADC.
constexpr float kReadNoise[2] = {3.0f, 6.0f};
// Dark current of an ordinary pixel and of the rare hot pixels, counts per second.
constexpr float kDarkRate = 0.05f;
// With kFullSide 2304 the frame has 5,308,416 pixels, so about 2654 hot pixels are expected; the
// constructor draws each one's rate uniformly between 0.2 × kHotPixelRate (4) and kHotPixelRate
// (20) counts per second.
constexpr double kHotPixelFraction = 0.0005;
constexpr float kHotPixelRate = 20.0f;
// Bragg spots of one image and zingers per second of integration.
constexpr int kSpotCount = 800;
// make() adds kZingersPerSecond × integration time, truncated, to kMinimumZingers; a 0.5 s
// integration gives 20 + 20 = 40 streaks, and a zero-length one still gives 20.
constexpr double kZingersPerSecond = 40.0;
constexpr int kMinimumZingers = 20;
// Ceiling of a 16-bit pixel; make() clamps noise, signal and zinger energy to it so nothing wraps.
constexpr std::uint32_t kFullScale = 65535;

// Small fast generator for per-pixel noise (xorshift64*).
struct FastRandom {
    std::uint64_t state;
    // A zero state would stay zero under the shifts below, so a zero seed is swapped for a fixed
    // non-zero one.
    explicit FastRandom(std::uint64_t seed) : state(seed ? seed : 0x9e3779b97f4a7c15ULL) {}
    // Three shift-xor steps update the state and the product scrambles the output; make() uses its
    // low 16 bits to index the noise table and the whole value modulo side for zinger positions.
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dULL;
    }
};

// Numbers the quadrants in kPedestal's order: top-left 0, top-right 1, bottom-left 2, bottom-right
// 3; for a binned side of 1152 (half 576), row 600 column 10 gives 2.
int quadrant_of(int row, int column, int side) {
    const int half = side / 2;
    if (row < half) return column < half ? 0 : 1;
    return column < half ? 2 : 3;
}

// Xors each byte into the hash and then multiplies, so equal texts give equal seeds; build_signal
// uses it to give every image base name its own spots.
std::uint64_t hash_text(const std::string& text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

// The image base name: "x.im0", "x.im1" and "x.img" share one diffraction pattern.
std::string base_name(const std::string& info) {
    // Cuts at the last dot; "a.b.im0" gives "a.b", and a name without a dot is kept whole.
    const auto dot = info.rfind('.');
    return dot == std::string::npos ? info : info.substr(0, dot);
}

}  // namespace

// The border scales with the frame: 48 pixels unbinned, 48 × 1152 / 2304 = 24 when binned; rows
// and columns in [border, side − border) are exposed.
bool exposed(int row, int column, int side) {
    const int border = kMaskedBorder * side / kFullSide;
    return row >= border && column >= border && row < side - border && column < side - border;
}

std::uint32_t test_signal(int row, int column, int side) {
    if (!exposed(row, column, side)) return 0;
    // Row 100, column 200 of an unbinned frame gives (300 + 1000) % 4000 + 10 = 1310; binned
    // frames add 7 more. The largest value, 4016, plus the highest pedestal stays well inside 16
    // bits.
    return static_cast<std::uint32_t>((row * 3 + column * 5) % 4000 + 10 + (side == kFullSide ? 0 : 7));
}

// The noise table is drawn first and the hot-pixel map next from one generator, so a seed fixes
// both; changing the table size or the draw order moves the hot pixels.
FrameMaker::FrameMaker(Pattern pattern, std::uint64_t seed) : pattern_(pattern), seed_(seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // 65,536 entries, matching the 0xffff mask in make().
    noise_table_.resize(1 << 16);
    for (auto& value : noise_table_) value = normal(generator);

    // Dark rates are kept at full resolution even for binned frames; make() sums 2 × 2 blocks of
    // them.
    dark_rate_.assign(static_cast<std::size_t>(kFullSide) * kFullSide, kDarkRate);
    std::bernoulli_distribution hot(kHotPixelFraction);
    std::uniform_real_distribution<float> hot_rate(0.2f * kHotPixelRate, kHotPixelRate);
    for (auto& rate : dark_rate_)
        if (hot(generator)) rate = hot_rate(generator);
}

void FrameMaker::build_signal(const Exposure& exposure, int side) {
    const std::string key = base_name(exposure.info) + "/" + std::to_string(side);
    // The cache key is base name plus side, so "x.im0" and "x.im1" at the same binning reuse the
    // pattern, while a change of binning rebuilds it.
    if (key == signal_key_) return;
    signal_key_ = key;
    signal_.assign(static_cast<std::size_t>(side) * side, 0.0f);

    const double scale = static_cast<double>(side) / kFullSide;  // binned frames shrink the pattern
    // The beam centre sits 11 unbinned pixels below and 7 left of the frame centre, scaled with
    // the frame.
    const double centre_row = side * 0.5 + 11.0 * scale;
    const double centre_column = side * 0.5 - 7.0 * scale;
    // Powder-like rings on a diffuse background that falls off from the beam.
    const double ring_radius[] = {260.0, 410.0, 565.0, 730.0, 905.0};
    const double ring_height[] = {90.0, 60.0, 45.0, 25.0, 15.0};
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            // Dividing by scale measures distance in unbinned pixels, so rings keep their radii in
            // binned frames.
            const double distance = std::hypot(row - centre_row, column - centre_column) / scale;
            // The background is 400 at the beam and halves to 200 at 150 pixels.
            double value = 400.0 / (1.0 + distance / 150.0);
            for (int ring = 0; ring < 5; ++ring) {
                const double offset = (distance - ring_radius[ring]) / 6.0;
                // Each ring is a Gaussian of sigma 6 pixels cut beyond 6 sigma (36 pixels); at
                // distance 266 the 260 ring gives offset 1 and adds 90 × exp(−0.5) ≈ 54.6.
                if (std::fabs(offset) < 6.0) value += ring_height[ring] * std::exp(-0.5 * offset * offset);
            }
            if (distance < 40.0 || !exposed(row, column, side)) value = 0.0;  // beam stop shadow, masked edge
            signal_[static_cast<std::size_t>(row) * side + column] = static_cast<float>(value);
        }
    }
    // Bragg spots: the same for every frame of one image.
    std::mt19937_64 generator(seed_ ^ hash_text(base_name(exposure.info)));
    std::uniform_real_distribution<double> position(0.0, side);
    std::exponential_distribution<double> strength(1.0 / 3000.0);
    // Spot sigma is 1.6 pixels unbinned and 0.95 binned.
    const double sigma = 1.3 * scale + 0.3;
    for (int spot = 0; spot < kSpotCount; ++spot) {
        const double row0 = position(generator), column0 = position(generator);
        const double height = strength(generator);
        // Each spot is painted only within a 9 × 9 window around its truncated position; its tails
        // beyond that are dropped.
        for (int dr = -4; dr <= 4; ++dr) {
            for (int dc = -4; dc <= 4; ++dc) {
                const int row = static_cast<int>(row0) + dr, column = static_cast<int>(column0) + dc;
                if (row < 0 || row >= side || column < 0 || column >= side || !exposed(row, column, side)) continue;
                const double r2 = (row - row0) * (row - row0) + (column - column0) * (column - column0);
                signal_[static_cast<std::size_t>(row) * side + column] +=
                    static_cast<float>(height * std::exp(-0.5 * r2 / (sigma * sigma)));
            }
        }
    }
}

std::vector<std::uint16_t> FrameMaker::make(const Exposure& exposure) {
    // Any binning other than 2 is treated as 1.
    const int binning = exposure.binning == 2 ? 2 : 1;
    const int side = kFullSide / binning;
    std::vector<std::uint16_t> image(static_cast<std::size_t>(side) * side);

    // The test pattern uses no noise, dark current or cached signal, so every pixel equals
    // pedestal plus test_signal and a test can predict it.
    if (pattern_ == Pattern::test) {
        for (int row = 0; row < side; ++row)
            for (int column = 0; column < side; ++column) {
                std::uint32_t value = kPedestal[quadrant_of(row, column, side)];
                if (!exposure.dark) value += test_signal(row, column, side);
                image[static_cast<std::size_t>(row) * side + column] = static_cast<std::uint16_t>(value);
            }
        return image;
    }

    // Dark frames leave the cached pattern and its key untouched and never read signal_.
    if (!exposure.dark) build_signal(exposure, side);
    // The frame number enters the seed so noise and zingers differ between frames; seed 1, frame 2
    // gives 31 + 15838 + 1 = 15870.
    FastRandom random(seed_ * 31 + exposure.frame_number * 7919 + 1);
    // adc 1 selects the fast ADC's noise; any other value selects the slow one.
    const float noise = kReadNoise[exposure.adc == 1 ? 1 : 0];
    const float integrated = static_cast<float>(std::max(0.0, exposure.integrated_s));
    const float requested = static_cast<float>(std::max(0.0, exposure.requested_s));
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            // Dark current scales with the measured integration time, while diffraction below
            // scales with the requested time.
            float rate = 0.0f;  // a binned pixel collects the dark current of four
            for (int r = 0; r < binning; ++r)
                for (int c = 0; c < binning; ++c)
                    rate += dark_rate_[static_cast<std::size_t>(row * binning + r) * kFullSide + column * binning + c];
            float value = kPedestal[quadrant_of(row, column, side)] + rate * integrated +
                          noise * noise_table_[random.next() & 0xffff];
            if (!exposure.dark) value += signal_[static_cast<std::size_t>(row) * side + column] * requested;
            // Clamping as float before the cast keeps negative noise from wrapping to large
            // counts.
            image[static_cast<std::size_t>(row) * side + column] =
                static_cast<std::uint16_t>(std::clamp(value, 0.0f, static_cast<float>(kFullScale)));
        }
    }
    // Cosmic rays: short streaks, different in every frame.
    const int zingers = kMinimumZingers + static_cast<int>(kZingersPerSecond * integrated);
    for (int zinger = 0; zinger < zingers; ++zinger) {
        // Streak start is uniform over the whole frame, the masked border included.
        int row = static_cast<int>(random.next() % side), column = static_cast<int>(random.next() % side);
        const int length = 1 + static_cast<int>(random.next() % 3);
        const std::uint32_t energy = 2000 + static_cast<std::uint32_t>(random.next() % 30000);
        // A streak runs to the right and stops at the frame edge instead of wrapping into the next
        // row.
        for (int step = 0; step < length && column < side; ++step, ++column) {
            auto& pixel = image[static_cast<std::size_t>(row) * side + column];
            // The sum saturates at kFullScale, so a zinger on a bright spot stays at 65535.
            pixel = static_cast<std::uint16_t>(std::min<std::uint32_t>(kFullScale, pixel + energy));
        }
    }
    return image;
}

std::vector<std::uint8_t> to_wire(const std::vector<std::uint16_t>& image, int side, int chips) {
    // n is a quadrant's side; with chips 1 only quadrant A is sent.
    const int n = side / 2;
    const int quadrants = chips == 1 ? 1 : 4;
    // An unbinned four-quadrant frame is 4 × 1152 × 1152 × 2 = 10,616,832 bytes.
    std::vector<std::uint8_t> wire(static_cast<std::size_t>(quadrants) * n * n * 2);
    std::size_t at = 0;
    auto put = [&](int row, int column) {
        const std::uint16_t value = image[static_cast<std::size_t>(row) * side + column];
        wire[at++] = static_cast<std::uint8_t>(value >> 8);
        wire[at++] = static_cast<std::uint8_t>(value & 0xff);
    };
    // For B and C the wire's "line" index picks an image column and "pixel" walks its rows, so B's
    // first value is image pixel (n − 1, n).
    for (int quadrant = 0; quadrant < quadrants; ++quadrant) {
        for (int line = 0; line < n; ++line) {
            for (int pixel = 0; pixel < n; ++pixel) {
                switch (quadrant) {
                    case 0: put(n - 1 - line, n - 1 - pixel); break;  // A: both directions reversed
                    case 1: put(n - 1 - pixel, n + line); break;      // B: columns left to right, bottom up
                    case 2: put(n + pixel, n - 1 - line); break;      // C: columns right to left, top down
                    default: put(n + line, n + pixel); break;         // D: natural order
                }
            }
        }
    }
    return wire;
}

}  // namespace q4sim
