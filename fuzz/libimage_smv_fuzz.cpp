// Fuzz target: SMV image files.  The input is a whole file: its header
// block and pixel data go through the reader the server uses on files
// (img_read_smv_bytes), and through img_read_bytes, which tries the
// image-plate formats first.  A file that reads is written back and read
// again: what the writer makes of an image it was given must read back
// with the same size and pixels (clipped as the writer clips them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libimage.h"

namespace {

// Largest image written back: beyond this the round trip only costs time.
constexpr std::int64_t kRoundTripPixels = std::int64_t{1} << 16;

void check_round_trip(img_object* img) {
    const std::int64_t pixels = std::int64_t{img->size[0]} * img->size[1];
    if (pixels > kRoundTripPixels) return;
    std::vector<std::byte> written;
    if (img_write_smv_bytes(img, 32, written) != IMG_OK) return;  // e.g. header text too long
    img_object_ptr again(img_open());
    if (img_read_smv_bytes(again.get(), written) != IMG_OK) __builtin_trap();
    if (again->size[0] != img->size[0] || again->size[1] != img->size[1]) __builtin_trap();
    const auto before = img_pixels(static_cast<const img_object*>(img));
    const auto after = img_pixels(static_cast<const img_object*>(again.get()));
    // The writer clips to 0 .. 2^31-1: unsigned samples above that come back as 0.
    for (std::size_t i = 0; i < before.size(); ++i)
        if (std::max(before[i], std::int32_t{0}) != after[i]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    img_object_ptr img(img_open());
    if (img_read_smv_bytes(img.get(), file) == IMG_OK) {
        const std::int64_t pixels = std::int64_t{img->size[0]} * img->size[1];
        if (static_cast<std::int64_t>(img_pixels(img.get()).size()) != pixels) __builtin_trap();
        check_round_trip(img.get());
    }
    img_object_ptr any(img_open());
    (void)img_read_bytes(any.get(), file);
    return 0;
}
