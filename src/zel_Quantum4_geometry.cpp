// zel_Quantum4: where each line of each quadrant of the data stream lands
// in the frame.
#include "zel_Quantum4.h"

void q4_place_line(std::span<std::int32_t> frame, int n, int quadrant, int line, std::span<const std::uint8_t> bytes) {
    const std::size_t width = static_cast<std::size_t>(2 * n);
    if (n <= 0 || line < 0 || line >= n || frame.size() < width * width || bytes.size() < width) return;
    const std::uint8_t* in = bytes.data();
    std::int32_t* out = frame.data();
    const std::size_t j = static_cast<std::size_t>(line);
    const std::size_t half = static_cast<std::size_t>(n);
    switch (quadrant) {
        case 0: {  // row n-1-j, columns n-1 down to 0
            std::int32_t* row = out + (half - 1 - j) * width + (half - 1);
            for (std::size_t k = 0; k < half; ++k, in += 2) *(row - k) = (in[0] << 8) | in[1];
            break;
        }
        case 1: {  // column n+j, rows n-1 up to 0
            std::int32_t* column = out + (half - 1) * width + half + j;
            for (std::size_t k = 0; k < half; ++k, in += 2) *(column - k * width) = (in[0] << 8) | in[1];
            break;
        }
        case 2: {  // column n-1-j, rows n down to 2n-1
            std::int32_t* column = out + half * width + (half - 1 - j);
            for (std::size_t k = 0; k < half; ++k, in += 2) *(column + k * width) = (in[0] << 8) | in[1];
            break;
        }
        default: {  // row n+j, columns n to 2n-1
            std::int32_t* row = out + (half + j) * width + half;
            for (std::size_t k = 0; k < half; ++k, in += 2) row[k] = (in[0] << 8) | in[1];
            break;
        }
    }
}
