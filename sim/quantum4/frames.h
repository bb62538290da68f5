// Frame synthesis of the detector simulator: what the CCD would hold after an
// integration (pedestal, read noise, dark current, diffraction, zingers), and
// the order in which the control computer streams its four quadrants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q4sim {

// Full side of an unbinned frame in pixels; a quadrant is half of it.
inline constexpr int kFullSide = 2304;
inline constexpr int kQuadrantSide = kFullSide / 2;

enum class Pattern {
    natural,  // noise, dark current, rings, spots and zingers
    test,     // exact: pedestal only for darks, pedestal + known ramp for images
};

// What one start command asked for and how long the CCD integrated.
struct Exposure {
    std::string info;          // the "info" line: the file name the driver expects
    int adc = 0;               // 0 slow, 1 fast
    int binning = 1;           // 1 or 2
    double requested_s = 0.0;  // the "time" line
    double integrated_s = 0.0; // wall time between start and stop
    bool dark = false;         // no X-rays: the name starts with "dark_"
    unsigned frame_number = 0; // counts frames, so zingers differ between frames
};

// Per-quadrant pedestal of the simulated CCD (A, B, C, D); the test pattern
// uses the same values so a test can predict every pixel.
inline constexpr std::uint16_t kPedestal[4] = {1000, 1020, 990, 1010};

// The CCD's edge is masked: no X-ray reaches the outer kMaskedBorder pixels
// (of an unbinned frame; half as many when binned), which is where the
// pedestal of each quadrant is measured.
inline constexpr int kMaskedBorder = 48;
[[nodiscard]] bool exposed(int row, int column, int side);

// Test pattern signal at image row r, column c of a frame of side `side`:
// a ramp that crosses quadrant borders, so a misplaced quadrant shows; 0 on
// the masked border.
[[nodiscard]] std::uint32_t test_signal(int row, int column, int side);

// Builds frames; keeps the diffraction pattern of the last image so the two
// frames of a pair show the same spots and only their zingers differ.
class FrameMaker {
public:
    FrameMaker(Pattern pattern, std::uint64_t seed);

    // The frame as an image: side x side pixels, row-major, where side is
    // kFullSide / binning.
    [[nodiscard]] std::vector<std::uint16_t> make(const Exposure& exposure);

private:
    void build_signal(const Exposure& exposure, int side);

    Pattern pattern_;
    std::uint64_t seed_;
    std::vector<float> noise_table_;   // standard normal samples
    std::vector<float> dark_rate_;     // counts per second per pixel of the full frame
    std::vector<float> signal_;        // counts per second of the current diffraction pattern
    std::string signal_key_;           // which image the pattern belongs to
};

// Serialises a frame as the data server sends it: quadrants A, B, C, D (only A
// when chips is 1), each N lines of N pixels, 16-bit, most significant byte
// first.  Quadrant A is the image's top-left block read backwards in both
// directions, B the top-right block read by columns from the bottom up, C the
// bottom-left block read by columns from the right, D the bottom-right block
// in natural order.
[[nodiscard]] std::vector<std::uint8_t> to_wire(const std::vector<std::uint16_t>& image, int side, int chips);

}  // namespace q4sim
