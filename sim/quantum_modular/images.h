// Image synthesis of the modular detector simulator: what each module sends
// for one image (a 512-byte header and its S x S part of the whole image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmodsim {

// natural: a corrected-looking image (smooth background, powder rings,
// Bragg spots); raw frames add a pedestal and a fixed pattern.
// test: every pixel encodes its module, line and column (test_pixel).
enum class Pattern { natural, test };

inline constexpr int kModuleHeaderBytes = 512;

// Module side S: corrected images 2048 (binning 1) or 1024, raw frames 2160 or 1080.
int module_side(bool corrected, int binning);

// The test pattern's value of pixel (line, column) of module `module`:
// the module number in the top four bits, (3 * line + column) mod 4096 below.
std::uint16_t test_pixel(int module, int line, int column);

// Builds the synthetic images, caching the parts that do not change from
// image to image.  Not thread-safe: one maker per thread.
class ImageMaker {
public:
    ImageMaker(Pattern pattern, int modules_per_side) : pattern_(pattern), k_(modules_per_side) {}
    // The bytes module `module` sends for image `name`: header, then S lines
    // of S little-endian 16-bit pixels.
    std::vector<std::uint8_t> module_stream(const std::string& name, bool corrected, int binning, int module);

private:
    void build_base(bool corrected, int side);
    Pattern pattern_;
    int k_;
    // Background and rings of the whole image, for the last size asked.
    std::vector<std::uint16_t> base_;
    int base_side_ = 0;
    bool base_corrected_ = false;
};

}  // namespace qmodsim
