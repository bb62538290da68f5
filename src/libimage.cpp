// libimage: the image object, its header fields and pixel array, file
// loading and the byte-level helpers shared by the format readers.
#include "libimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace {

// An owned, NUL-terminated copy of `text`; null when memory is exhausted.
std::unique_ptr<char[]> copy_text(const char* text) {
    // `text` must not be null, because strlen reads it. The terminating NUL is copied too, so the
    // copy is length + 1 bytes.
    std::size_t length = std::strlen(text);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (copy) std::memcpy(copy.get(), text, length + 1);
    return copy;
}

// Index of the used slot named `name`, searched from the last used slot
// down (images carry a few dozen fields, a linear search is the right cost).
int find_field(const img_object* img, const char* name) {
    // Starts below img_get_tags, so free slots with null names are never compared. This relies on
    // the used slots forming one run from slot 0.
    for (int i = img_get_tags(img) - 1; i >= 0; --i) {
        if (std::strcmp(img->fields[static_cast<std::size_t>(i)].field_name.get(), name) == 0) return i;
    }
    return -1;
}

}  // namespace

// ------------------------------------------------------------------ object

img_object* img_open() { return new (std::nothrow) img_object(); }

int img_close(img_object* img) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    delete img;  // the object owns its slots, texts and pixels
    return IMG_OK;
}

// ------------------------------------------------------------------ fields

int img_set_tags(img_object* img, int count) {
    // Rounds up to whole blocks and only grows. Count 1 gives 64 slots and count 65 gives 128,
    // while a count at or below the current slots changes nothing. Count 0 is the one way to drop
    // every field.
    if (img == nullptr || count < 0) return IMG_BAD_ARGUMENT;
    if (count == 0) {
        img->fields.clear();
        img->fields.shrink_to_fit();
        img->field_slots = 0;
        return IMG_OK;
    }
    std::int64_t slots = (std::int64_t{count} + kImgFieldBlock - 1) / kImgFieldBlock * kImgFieldBlock;
    // Counts near INT_MAX round up beyond the range of field_slots, so they are refused before any
    // allocation.
    if (slots > INT32_MAX) return IMG_NO_MEMORY;
    if (slots <= img->field_slots) return IMG_OK;
    try {
        // New slots are value-initialised with null names, so they read as free.
        img->fields.resize(static_cast<std::size_t>(slots));
    } catch (const std::bad_alloc&) {
        return IMG_NO_MEMORY;  // the old slots stay as they were
    }
    img->field_slots = static_cast<std::int32_t>(slots);
    return IMG_OK;
}

int img_get_tags(const img_object* img) {
    if (img == nullptr) return 0;
    // Scans down from the top for the last named slot. Because used slots are contiguous, this
    // equals their count.
    for (int i = img->field_slots - 1; i >= 0; --i) {
        if (img->fields[static_cast<std::size_t>(i)].field_name) return i + 1;
    }
    return 0;
}

int img_set_field(img_object* img, const char* name, const char* value) {
    if (img == nullptr || name == nullptr || value == nullptr) return IMG_BAD_ARGUMENT;
    // An existing name keeps its slot and position, and only its value text is replaced. This
    // frees the old text, which a pointer from img_get_field may still address.
    int slot = find_field(img, name);
    if (slot >= 0) {
        auto copy = copy_text(value);
        if (!copy) {
            img_delete_fieldnumber(img, slot);  // the field reads as absent
            return IMG_NO_MEMORY;
        }
        img->fields[static_cast<std::size_t>(slot)].field_value = std::move(copy);
        return IMG_OK;
    }
    int used = img_get_tags(img);
    // A full run of used slots grows the array by one block before the new field is stored; for
    // example, 64 used of 64 slots becomes 128 slots.
    if (used >= img->field_slots) {
        int result = img_set_tags(img, img->field_slots + kImgFieldBlock);
        if (result != IMG_OK) return result;
    }
    auto name_copy = copy_text(name);
    auto value_copy = copy_text(value);
    // If either copy fails, the slot stays free and the other copy is freed with its unique_ptr.
    // The grown slot count is kept.
    if (!name_copy || !value_copy) return IMG_NO_MEMORY;
    // The new field goes directly after the last used one. This keeps the run contiguous and the
    // fields in the order they were first set.
    img_field& field = img->fields[static_cast<std::size_t>(used)];
    field.field_name = std::move(name_copy);
    field.field_value = std::move(value_copy);
    return IMG_OK;
}

const char* img_get_field(const img_object* img, const char* name) {
    if (img == nullptr || name == nullptr) return nullptr;
    int slot = find_field(img, name);
    // The pointer stays valid until this field's value is replaced, the field is deleted,
    // img_set_tags(img, 0) clears all fields, or the image is closed.
    return slot < 0 ? nullptr : img->fields[static_cast<std::size_t>(slot)].field_value.get();
}

int img_delete_field(img_object* img, const char* name) {
    if (img == nullptr || name == nullptr) return IMG_BAD_ARGUMENT;
    int slot = find_field(img, name);
    if (slot < 0) return IMG_BAD_FIELD;
    return img_delete_fieldnumber(img, slot);
}

int img_delete_fieldnumber(img_object* img, int number) {
    if (img == nullptr || number < 0) return IMG_BAD_ARGUMENT;
    // Only a used slot can be deleted. A free slot or one past the array gives IMG_BAD_FIELD; a
    // negative number gives IMG_BAD_ARGUMENT.
    if (number >= img->field_slots || !img->fields[static_cast<std::size_t>(number)].field_name) return IMG_BAD_FIELD;
    // Example: with fields A, B and C in slots 0 to 2, deleting 1 leaves A and C in slots 0 and 1,
    // with the emptied slot at the array's end.
    auto first = img->fields.begin() + number;
    first->field_name.reset();
    first->field_value.reset();
    // Later slots move down by one; the freed slot ends up last.
    std::rotate(first, first + 1, img->fields.end());
    return IMG_OK;
}

double img_get_number(const img_object* img, const char* name) {
    const char* value = img_get_field(img, name);
    // An absent field gives 0.0, the same result as a field whose text is "0".
    if (value == nullptr) return 0.0;
    return std::strtod(value, nullptr);  // leading numeric part, 0 when none
}

int img_set_number(img_object* img, const char* name, const char* format, double number) {
    if (img == nullptr || name == nullptr || format == nullptr) return IMG_BAD_ARGUMENT;
    char text[kImgNumberTextBytes + 1];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // `format` comes from the caller and must consume exactly one double. Longer output is cut at
    // kImgNumberTextBytes; for example, "%.3f" with 1.5 stores "1.500".
    std::snprintf(text, sizeof text, format, number);
#pragma GCC diagnostic pop
    return img_set_field(img, name, text);
}

// ------------------------------------------------------- pixels, dimensions

int img_set_dimensions(img_object* img, int rows, int columns) {
    if (img == nullptr || rows < 0 || columns < 0) return IMG_BAD_ARGUMENT;
    // Asking for the current size keeps the pixel array and its contents. Any other size leaves
    // the contents undefined.
    if (rows == img->size[0] && columns == img->size[1]) return IMG_OK;
    if (img->image) {
        // The current array is parked as the spare with its pixel count, which is why the 0 x 0
        // reset in img_read does not free it.
        img->spare_image = std::move(img->image);
        img->spare_pixels = static_cast<std::size_t>(img->size[0]) * static_cast<std::size_t>(img->size[1]);
    }
    // The size is zeroed before any allocation, so each early return below leaves a 0 x 0 image
    // with no pixel array.
    img->size[0] = img->size[1] = 0;
    if (rows > 0 && columns > 0) {
        // The product is 64-bit because 50000 x 50000 is 2.5e9, which would overflow int. The
        // limit admits 16384 x 16384 exactly and refuses 16385 x 16384.
        std::int64_t pixels = std::int64_t{rows} * columns;
        if (pixels > kImgMaxPixels) return IMG_NO_MEMORY;
        // Example: reading a 2048 x 2048 image again after the reset finds a spare of 4194304
        // pixels and takes it without allocating.
        if (img->spare_image && img->spare_pixels == static_cast<std::size_t>(pixels)) {
            img->image = std::move(img->spare_image);
        } else {
            img->spare_image.reset();  // never hold two arrays of different sizes
            img->spare_pixels = 0;
            try {
                img->image = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(pixels));
            } catch (const std::bad_alloc&) {
                return IMG_NO_MEMORY;
            }
        }
        // After either branch at most one array is held: the spare was either taken or dropped
        // before allocating.
        img->spare_pixels = 0;
    }
    // A zero is still recorded, so 0 x 5 is kept as the size, with no pixel array.
    img->size[0] = rows;
    img->size[1] = columns;
    return IMG_OK;
}

int img_get_dimension(const img_object* img, int k) {
    if (img == nullptr) return 0;
    if (k == 1) return img->size[0];
    if (k == 2) return img->size[1];
    return 1;
}

namespace {
bool inside(const img_object* img, int row, int column) {
    // Also tests for a null pixel array, so an image with a zero dimension refuses every position.
    return img != nullptr && img->image && row >= 0 && row < img->size[0] && column >= 0 && column < img->size[1];
}
}  // namespace

// Outside the image gives 0, the same as a stored 0. The index is row-major in size_t: row 2,
// column 3 of a 10-column image is element 23.
std::int32_t img_get_pixel(const img_object* img, int row, int column) {
    if (!inside(img, row, column)) return 0;
    return img->image[static_cast<std::size_t>(row) * static_cast<std::size_t>(img->size[1]) +
                      static_cast<std::size_t>(column)];
}

std::int32_t img_set_pixel(img_object* img, int row, int column, std::int32_t value) {
    // Returns the stored value, or 0 with nothing stored when the position is outside, so a stored
    // 0 and a refusal look alike.
    if (!inside(img, row, column)) return 0;
    img->image[static_cast<std::size_t>(row) * static_cast<std::size_t>(img->size[1]) +
               static_cast<std::size_t>(column)] = value;
    return value;
}

std::span<std::int32_t> img_pixels(img_object* img) {
    if (img == nullptr || !img->image) return {};
    return {img->image.get(), static_cast<std::size_t>(img->size[0]) * static_cast<std::size_t>(img->size[1])};
}

std::span<const std::int32_t> img_pixels(const img_object* img) {
    if (img == nullptr || !img->image) return {};
    return {img->image.get(), static_cast<std::size_t>(img->size[0]) * static_cast<std::size_t>(img->size[1])};
}

// -------------------------------------------------------------------- files

bool img_file_bytes::reserve(std::size_t capacity) {
    // Only grows. The first size() bytes, not the whole old capacity, are copied. On bad_alloc the
    // old buffer is kept and false is returned.
    if (capacity <= capacity_) return true;
    try {
        auto bigger = std::make_unique_for_overwrite<std::byte[]>(capacity);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int img_load_file(const char* path, img_file_bytes& out) {
    // Cleared first, so `out` holds no bytes whenever the load fails.
    out.clear();
    if (path == nullptr) return IMG_BAD_ARGUMENT;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IMG_BAD_OPEN;
    const std::size_t limit = static_cast<std::size_t>(kImgMaxFileBytes);
    struct stat status {};
    std::size_t expected = 65536;
    // A failed fstat, a non-regular file or a negative size keeps the 65536-byte start. From there
    // the buffer grows as the loop needs.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0) {
        // One byte more than the size, so that the end is seen in one pass.
        expected = std::min(static_cast<std::size_t>(status.st_size), limit) + 1;
    }
    int result = out.reserve(expected) ? IMG_OK : IMG_NO_MEMORY;
    // Read to the end: the file may have changed since fstat, and a pipe or
    // a device has no size at all.
    std::size_t filled = 0;
    while (result == IMG_OK) {
        if (filled == out.capacity()) {
            // A buffer full at limit + 1 bytes means the file is longer than kImgMaxFileBytes. A
            // file of exactly the limit leaves one byte free and then meets end of file.
            if (filled > limit) {
                result = IMG_BAD_READ;  // beyond the largest file read
                break;
            }
            // Doubling is capped at limit + 1: from 65536 the capacity goes to 131072, 262144 and
            // so on, until the cap is reached.
            if (!out.reserve(std::min(filled * 2, limit + 1))) {
                result = IMG_NO_MEMORY;
                break;
            }
        }
        ssize_t n = ::read(fd, out.data() + filled, out.capacity() - filled);
        if (n < 0) {
            // A read interrupted by a signal is retried with `filled` unchanged.
            if (errno == EINTR) continue;
            result = IMG_BAD_READ;
            break;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Each path after a successful open reaches the close above. A failed load keeps the buffer
    // but reports size 0.
    out.set_size(result == IMG_OK ? filled : 0);
    return result;
}

int img_read_bytes(img_object* img, std::span<const std::byte> file) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    // Fields and pixels are cleared before the first reader. If all three readers fail, the result
    // is IMG_BAD_ARGUMENT, whatever codes the readers returned.
    img_set_tags(img, 0);
    img_set_dimensions(img, 0, 0);
    if (img_read_mar345_bytes(img, file) == IMG_OK) return IMG_OK;
    if (img_read_mar300_bytes(img, file) == IMG_OK) return IMG_OK;
    if (img_read_smv_bytes(img, file) == IMG_OK) return IMG_OK;
    return IMG_BAD_ARGUMENT;
}

int img_read(img_object* img, const char* path) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    img_set_tags(img, 0);
    img_set_dimensions(img, 0, 0);
    // The file is loaded once and the three readers try its bytes in turn.
    img_file_bytes file;
    // Every load failure, a missing file included, becomes IMG_BAD_ARGUMENT, the same code as an
    // unrecognised format.
    if (img_load_file(path, file) != IMG_OK) return IMG_BAD_ARGUMENT;
    return img_read_bytes(img, file.bytes());
}

namespace {
// Shared by the single-format path readers. The loader's IMG_BAD_ARGUMENT for a null path is
// reported as IMG_BAD_OPEN, and other load codes pass through unchanged. The image is not cleared
// here.
template <int (*Reader)(img_object*, std::span<const std::byte>)>
int read_path(img_object* img, const char* path) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    img_file_bytes file;
    int loaded = img_load_file(path, file);
    if (loaded != IMG_OK) return loaded == IMG_BAD_ARGUMENT ? IMG_BAD_OPEN : loaded;
    return Reader(img, file.bytes());
}
}  // namespace

int img_read_mar300(img_object* img, const char* path) { return read_path<img_read_mar300_bytes>(img, path); }
int img_read_mar345(img_object* img, const char* path) { return read_path<img_read_mar345_bytes>(img, path); }

// ------------------------------------------------------------ byte reading

std::uint32_t img_swap_i4(std::uint32_t value) { return __builtin_bswap32(value); }

int img_read_i4(std::FILE* file, std::uint32_t* word) {
    // The bytes are copied as they lie in the file; when the file's order differs from the host's,
    // the caller applies img_swap_i4.
    if (file == nullptr || word == nullptr) return 1;
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return 1;
    std::memcpy(word, bytes, 4);
    return 0;
}

int img_read_i4(img_cursor& cursor, std::uint32_t* word) {
    if (word == nullptr) return 1;
    // With fewer than four bytes left, take returns an empty span and leaves the cursor where it
    // was.
    auto bytes = cursor.take(4);
    if (bytes.size() != 4) return 1;
    std::memcpy(word, bytes.data(), 4);
    return 0;
}

float img_float_i4(std::uint32_t pattern, int vax) {
    // The 16-bit halves of a VAX pattern are exchanged, which puts its sign, 8-bit exponent and
    // 23-bit fraction in the IEEE positions.
    if (vax) pattern = (pattern << 16) | (pattern >> 16);
    std::uint32_t sign = pattern >> 31;
    std::uint32_t exponent = (pattern >> 23) & 0xFF;
    std::uint32_t mantissa = pattern & 0x7FFFFF;
    float value;
    // Exponent 0 (zeros and subnormals) and NaN patterns give 0. Exponent 255 with a zero fraction
    // gives infinity.
    if (exponent == 0 || (exponent == 255 && mantissa != 0)) {
        value = 0.0f;
    } else if (exponent == 255) {
        value = HUGE_VALF;
    } else {
        // The hidden bit is added back, and the bias and fraction width are removed. For
        // 0x3F800000 the exponent is 127 and the fraction 0, giving 2^23 x 2^(127 - 150) = 1.0.
        value = static_cast<float>(std::ldexp(static_cast<double>(mantissa + 0x800000u), static_cast<int>(exponent) - 150));
    }
    if (sign) value = -value;
    // VAX F-floating has bias 128 and a hidden bit worth one half, so its value is a quarter of
    // the IEEE reading. For example, the pattern 0x00004080 swaps to 0x40800000, which is IEEE
    // 4.0, giving 1.0.
    if (vax) value /= 4.0f;
    return value;
}
