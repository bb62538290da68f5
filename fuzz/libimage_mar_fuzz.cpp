// Fuzz target: image-plate files.  The input is read as a whole MAR345 file
// and as a whole MAR300 file, and its bytes after the first are decoded as
// a packed pixel stream of a small image whose side the first byte gives
// (the decoder on its own reaches states a file's header rarely lets it).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libimage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    for (auto reader : {img_read_mar345_bytes, img_read_mar300_bytes}) {
        img_object_ptr img(img_open());
        if (reader(img.get(), file) == IMG_OK) {
            const std::int64_t pixels = std::int64_t{img->size[0]} * img->size[1];
            if (pixels < 0 || static_cast<std::int64_t>(img_pixels(img.get()).size()) != pixels) __builtin_trap();
        }
    }
    if (size == 0) return 0;
    const std::int32_t side = 1 + data[0] % 64;
    std::vector<std::int32_t> pixels(static_cast<std::size_t>(side) * side, -1);
    std::size_t used = 0;
    const int result = img_unpack_ccp4(file.subspan(1), side, pixels, &used);
    if (used > size - 1) __builtin_trap();
    if (result == IMG_OK)
        for (const std::int32_t p : pixels)
            if (p < 0 || p > 65535) __builtin_trap();
    return 0;
}
