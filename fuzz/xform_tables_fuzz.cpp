// Fuzz target: calibration tables.  A table that the load-time checks accept
// is one the transform will walk for the life of the process, so the
// property tried here is the checks' promise: a distortion and a
// post-non-uniformity table that pass them never make the transform refuse
// a record or touch memory outside its arrays.
//
// Input: byte 0 and 1 give the frame's width and height (1 to 32), byte 2
// how many words the post-non-uniformity table takes, byte 3 bit 0 whether
// the rest is a table file to read (as loading does) rather than raw words.
// The rest: post-non-uniformity words first, then the distortion table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "libimage.h"
#include "xform.h"
#include "xform_tables.h"

namespace {

std::vector<std::uint32_t> words_of(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

void transform_if_accepted(std::span<const std::uint32_t> distortion, std::span<const std::uint32_t> postnuf,
                           std::uint32_t width, std::uint32_t height) {
    const std::size_t pixels = std::size_t{width} * height;
    const std::vector<std::uint32_t> gain(pixels, kXformGainOne);
    xform_refusal_t why;
    if (xform_check_gain_table(gain, width, height, why) != 0) __builtin_trap();
    if (xform_check_distortion_table(distortion, width, height, why) != 0) return;
    if (xform_check_postnuf_table(postnuf, why) != 0) return;
    std::vector<std::uint32_t> input(pixels);
    for (std::size_t i = 0; i < pixels; ++i) input[i] = static_cast<std::uint32_t>(i * 37 % 60000);
    std::vector<std::uint32_t> output(pixels);
    for (const std::int32_t depth : {16, 32})
        if (do_transform(input, output, depth, width, height, 40, 60000, 65535, 0, gain, distortion, postnuf) != 0)
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t width = 1 + data[0] % 32;
    const std::uint32_t height = 1 + data[1] % 32;
    const std::size_t postnuf_words = data[2];
    const bool from_file = (data[3] & 1) != 0;
    const std::span<const std::uint8_t> rest(data + 4, size - 4);
    const std::vector<std::uint32_t> words = words_of(rest);
    const std::size_t split = postnuf_words < words.size() ? postnuf_words : words.size();
    const std::span<const std::uint32_t> postnuf(words.data(), split);
    if (!from_file) {
        transform_if_accepted(std::span<const std::uint32_t>(words).subspan(split), postnuf, width, height);
        return 0;
    }
    // The distortion table as loading gets it: the pixels of an image file.
    img_object_ptr image(img_open());
    if (img_read_bytes(image.get(), std::as_bytes(rest)) != 0) return 0;
    transform_if_accepted(xform_words(image.get()), postnuf, width, height);
    return 0;
}
