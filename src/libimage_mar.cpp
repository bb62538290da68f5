// libimage: the image-plate readers, MAR300 (plain 16-bit records) and
// MAR345 (CCP4 packed stream), over a file's bytes in memory.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libimage.h"

namespace {

// ------------------------------------------------------------------ MAR300

constexpr int kMar300Words = 25;
constexpr std::size_t kMar300DateBytes = 24;
constexpr std::size_t kMar300HeaderBytes = kMar300Words * 4 + kMar300DateBytes;  // 124

bool mar300_size(std::int32_t value) {
    return std::find(std::begin(kImgMar300Sizes), std::end(kImgMar300Sizes), value) != std::end(kImgMar300Sizes);
}

std::int32_t as_int(std::uint32_t word) { return static_cast<std::int32_t>(word); }

// Sets a formatted number field; non-zero (the store's code) on failure.
int set_number(img_object* img, const char* name, const char* format, double value) {
    return img_set_number(img, name, format, value);
}

}  // namespace

// Reads the 25 header words, picks their byte order, decodes words 10 to 24 as floats, stores the
// detector fields on img and fills info for img_read_mar300data. It leaves the cursor at the end
// of the first record, where the pixel rows start.
int img_read_mar300header(img_object* img, img_cursor& cursor, img_mar300_info* info) {
    if (img == nullptr || info == nullptr) return IMG_BAD_ARGUMENT;
    const std::size_t start = cursor.position;
    std::uint32_t word[kMar300Words];
    for (auto& w : word) {
        if (img_read_i4(cursor, &w) != 0) return IMG_BAD_READ;
    }
    bool swapped = false;
    // When the first word is not a known size, the words are taken as byte-swapped. If swapping
    // does not help either, the rows check below rejects the header with IMG_BAD_DATA.
    if (!mar300_size(as_int(word[0]))) {
        for (auto& w : word) w = img_swap_i4(w);
        swapped = true;
    }
    float value[kMar300Words] = {};
    // Only words 10 to 24 hold floats. They are decoded with mode 0 first; if the wavelength in
    // word 19 is then outside 0.25 to 4, every float is decoded again with mode 1. A NaN fails the
    // test too and forces the retry.
    for (int i = 10; i < kMar300Words; ++i) value[i] = img_float_i4(word[i], 0);
    if (!(value[19] > 0.25f && value[19] < 4.0f)) {
        for (int i = 10; i < kMar300Words; ++i) value[i] = img_float_i4(word[i], 1);
    }
    std::int32_t rows = as_int(word[0]);
    std::int32_t columns = as_int(word[1]);
    if (!mar300_size(rows) || !mar300_size(columns)) return IMG_BAD_DATA;

    info->rows = rows;
    info->columns = columns;
    // A non-positive record length falls back to two bytes for each of rows pixels, so 2000 rows
    // give 4000 bytes.
    info->record_length = as_int(word[2]) > 0 ? as_int(word[2]) : 2 * rows;
    info->high_pixels = as_int(word[4]);
    info->swapped = swapped;

    int result;
    const float radius = value[11];
    // A radius in (50, 300] names the plate by its diameter rounded to an integer: 172.5 gives
    // floor(345.5) = 345 and the field "MAR 345". Any other radius leaves just "MAR".
    if (radius > 50.0f && radius <= 300.0f) {
        char name[32];
        std::snprintf(name, sizeof name, "MAR %d", static_cast<int>(std::floor(2.0 * radius + 0.5)));
        result = img_set_field(img, "DETECTOR", name);
    } else {
        result = img_set_field(img, "DETECTOR", "MAR");
    }
    if (result != IMG_OK) return result;

    std::int32_t intensity[2] = {as_int(word[6]), as_int(word[7])};
    // If the first intensity is not positive, the second moves up. So {0, 500} yields "500", {300,
    // 0} yields "300" and {300, 500} yields "300 500"; both non-positive set nothing.
    if (intensity[0] <= 0) {
        intensity[0] = intensity[1];
        intensity[1] = 0;
    }
    if (intensity[0] > 0) {
        char text[32];
        if (intensity[1] > 0) {
            std::snprintf(text, sizeof text, "%d %d", intensity[0], intensity[1]);
        } else {
            std::snprintf(text, sizeof text, "%d", intensity[0]);
        }
        if ((result = img_set_field(img, "BEAM INTENSITY", text)) != IMG_OK) return result;
    }
    if (as_int(word[9]) > 0 && (result = set_number(img, "DOSE", "%.6f", as_int(word[9]))) != IMG_OK) return result;

    const float wavelength = value[19];
    // The float fields below are stored only when the wavelength is plausible after the retry. A
    // header whose floats make no sense still yields sizes, detector, intensity, dose and date.
    if (wavelength > 0.25f && wavelength < 4.0f) {
        if ((result = set_number(img, "WAVELENGTH", "%.6f", wavelength)) != IMG_OK) return result;
        // Word 10 is scaled by 0.001, so 30000 is stored as 30.000000.
        if (value[10] > 0 && (result = set_number(img, "EXPOSURE TIME", "%.6f", value[10] * 0.001)) != IMG_OK) {
            return result;
        }
        // Pixel size is the diameter over the row count and needs a square image: radius 150 with
        // 2000 rows gives 0.15.
        if (radius > 50.0f && radius <= 400.0f && rows == columns) {
            double pixel = 2.0 * radius / rows;
            if (pixel > 0 && (result = set_number(img, "PIXEL SIZE", "%.6g", pixel)) != IMG_OK) return result;
        }
        if (value[17] != 0 || value[18] != 0) {
            char text[2 * 64];
            std::snprintf(text, sizeof text, "%.6f %.6f", value[17], value[18]);
            if ((result = img_set_field(img, "BEAM CENTRE", text)) != IMG_OK) return result;
        }
        if (value[20] != 0 && (result = set_number(img, "DISTANCE", "%.6g", value[20])) != IMG_OK) return result;
        if (value[21] != 0) {
            if ((result = img_set_field(img, "OSCILLATION AXIS", "PHI")) != IMG_OK) return result;
            if ((result = set_number(img, "PHI", "%.6g", value[21])) != IMG_OK) return result;
            // The range is end minus start, so 10 and 11 give 1; equal values store no range.
            if (value[22] != value[21] &&
                (result = set_number(img, "OSCILLATION RANGE", "%.6g", value[22] - value[21])) != IMG_OK) {
                return result;
            }
        }
        if (value[23] != 0 && (result = set_number(img, "OMEGA", "%.6g", value[23])) != IMG_OK) return result;
    }

    // The 24 date bytes follow the 100 bytes of words. Hyphens become spaces and trailing spaces
    // and NULs are dropped; an empty result stores no DATE.
    auto date_bytes = cursor.take(kMar300DateBytes);
    if (date_bytes.size() != kMar300DateBytes) return IMG_BAD_READ;
    char date[kMar300DateBytes + 1];
    std::memcpy(date, date_bytes.data(), kMar300DateBytes);
    date[kMar300DateBytes] = '\0';
    std::size_t length = kMar300DateBytes;
    for (std::size_t i = 0; i < length; ++i) {
        if (date[i] == '-') date[i] = ' ';
    }
    while (length > 0 && (date[length - 1] == ' ' || date[length - 1] == '\0')) date[--length] = '\0';
    if (length > 0 && date[0] != '\0' && (result = img_set_field(img, "DATE", date)) != IMG_OK) return result;

    // The header fills the first record.
    std::size_t consumed = cursor.position - start;
    // Skips the rest of the first record, so a 4000-byte record leaves 3876 bytes after the 124
    // read. A record no longer than that skips nothing, and a file too short for the skip fails
    // with IMG_BAD_READ.
    if (static_cast<std::size_t>(info->record_length) > consumed &&
        !cursor.skip(static_cast<std::size_t>(info->record_length) - consumed)) {
        return IMG_BAD_READ;
    }
    return IMG_OK;
}

// Expects the cursor where the header reader left it. Each of rows records holds columns 16-bit
// pixels at its start, and any remainder is ignored. After the rows come high_pixels pairs of
// 4-byte address and value, each overwriting one pixel.
int img_read_mar300data(img_object* img, img_cursor& cursor, const img_mar300_info* info) {
    if (img == nullptr || info == nullptr) return IMG_BAD_ARGUMENT;
    const std::int32_t rows = info->rows, columns = info->columns;
    if (rows < 0 || columns < 0) return IMG_BAD_DATA;
    const std::size_t record = static_cast<std::size_t>(info->record_length);
    // A record must hold its row: a shorter one would put pixels beyond it.
    if (columns > 0 && record < 2 * static_cast<std::size_t>(columns)) return IMG_BAD_DATA;
    // Every record must be present before img_set_dimensions allocates. The 64-bit product keeps a
    // large rows times record from wrapping.
    if (static_cast<std::uint64_t>(rows) * record > cursor.remaining()) return IMG_BAD_READ;
    if (img_set_dimensions(img, rows, columns) != IMG_OK) return IMG_BAD_DATA;
    // With a zero dimension the image is sized but no high-pixel pairs are read.
    if (rows == 0 || columns == 0) return IMG_OK;

    std::int32_t* out = img->image.get();
    for (std::int32_t r = 0; r < rows; ++r) {
        auto bytes = cursor.take(record);
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::int32_t c = 0; c < columns; ++c, in += 2) {
            std::uint16_t sample;
            std::memcpy(&sample, in, 2);
            // Pixels follow the order decision made for the header words, so 0x1234 becomes 0x3412
            // when swapped; values stay in 0..65535.
            if (info->swapped) sample = static_cast<std::uint16_t>((sample << 8) | (sample >> 8));
            *out++ = sample;
        }
    }
    const std::int64_t pixels = std::int64_t{rows} * columns;
    for (std::int32_t k = 0; k < info->high_pixels; ++k) {
        std::uint32_t address, value;
        if (img_read_i4(cursor, &address) != 0 || img_read_i4(cursor, &value) != 0) return IMG_BAD_READ;
        if (info->swapped) {
            address = img_swap_i4(address);
            value = img_swap_i4(value);
        }
        // Address 1 names pixel 0 and rows*columns names the last pixel; anything else fails with
        // IMG_BAD_DATA.
        std::int64_t index = std::int64_t{as_int(address)} - 1;  // addresses count from 1
        if (index < 0 || index >= pixels) return IMG_BAD_DATA;
        img->image[static_cast<std::size_t>(index)] = as_int(value);
    }
    return IMG_OK;
}

// Header and data share one cursor over the file, so the data reader starts right after the first
// record.
int img_read_mar300_bytes(img_object* img, std::span<const std::byte> file) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    img_cursor cursor{file, 0};
    img_mar300_info info;
    int result = img_read_mar300header(img, cursor, &info);
    if (result != IMG_OK) return result;
    return img_read_mar300data(img, cursor, &info);
}

// ------------------------------------------------------------------ MAR345

namespace {

constexpr int kMar345Words = 16;
constexpr std::size_t kMar345HeaderBlock = 4096;
constexpr std::size_t kMar345LineBytes = 64;  // a longer text line is started afresh

// Examines one text line: 1 for an accepted packed-image line, 0 for any
// other line, -1 for a packed-image line of a version this reader cannot
// decode.
int packed_image_line(const char* line) {
    // The unversioned form is tried first; a "V" line fails it after "image" and falls to the
    // versioned form. A line matching neither, or with X or Y zero, counts as an ordinary line, so
    // the search goes on.
    int version = 1, x = 0, y = 0;
    if (std::sscanf(line, "CCP4 packed image, X: %04d, Y: %04d", &x, &y) == 2) {
        version = 1;
    } else if (std::sscanf(line, "CCP4 packed image V%d, X: %04d, Y: %04d", &version, &x, &y) != 3) {
        return 0;
    }
    if (x == 0 || y == 0) return 0;
    return version > 1 ? -1 : 1;
}

}  // namespace

// Reads 16 words, which must start with kImgMar345Mark in either byte order. It records size and
// high-pixel count in info and stores the scaled detector fields.
int img_read_mar345header(img_object* img, img_cursor& cursor, img_mar345_info* info) {
    if (img == nullptr || info == nullptr) return IMG_BAD_ARGUMENT;
    std::uint32_t word[kMar345Words];
    for (auto& w : word) {
        if (img_read_i4(cursor, &w) != 0) return IMG_BAD_READ;
    }
    bool swapped = false;
    if (word[0] != kImgMar345Mark) {
        for (auto& w : word) w = img_swap_i4(w);
        if (word[0] != kImgMar345Mark) return IMG_BAD_DATA;
        swapped = true;
    }
    info->size = as_int(word[1]);
    info->high_pixels = as_int(word[2]);
    info->swapped = swapped;

    int result = img_set_field(img, "DETECTOR", "MAR 345");
    if (result != IMG_OK) return result;
    std::int32_t pixel[2] = {as_int(word[6]), as_int(word[7])};
    // A missing pixel dimension copies the other. Values are in thousandths, so {150, 0} gives
    // "0.15 0.15"; both non-positive set no field.
    if (pixel[0] <= 0) pixel[0] = pixel[1];
    if (pixel[1] <= 0) pixel[1] = pixel[0];
    if (pixel[0] > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6g %.6g", pixel[0] / 1000.0, pixel[1] / 1000.0);
        if ((result = img_set_field(img, "PIXEL SIZE", text)) != IMG_OK) return result;
    }
    // Word 8 is in millionths and words 9 to 11 in thousandths: 1000000 gives wavelength 1.000000,
    // and start 10000 with end 11000 gives phi 10 and range 1. The double cast keeps the
    // subtraction from overflowing int32.
    if ((result = set_number(img, "WAVELENGTH", "%.6f", as_int(word[8]) / 1000000.0)) != IMG_OK) return result;
    if ((result = set_number(img, "DISTANCE", "%.6g", as_int(word[9]) / 1000.0)) != IMG_OK) return result;
    if ((result = img_set_field(img, "OSCILLATION AXIS", "PHI")) != IMG_OK) return result;
    if ((result = set_number(img, "PHI", "%.6g", as_int(word[10]) / 1000.0)) != IMG_OK) return result;
    if ((result = set_number(img, "OSCILLATION RANGE", "%.6g",
                             (static_cast<double>(as_int(word[11])) - as_int(word[10])) / 1000.0)) != IMG_OK) {
        return result;
    }
    // With high-intensity records, the cursor jumps to the end of the 4096-byte block where they
    // start. Without them it stays after the 64 bytes of words, and the data reader scans forward
    // from there for the packed-image line.
    if (info->high_pixels > 0 && !cursor.skip(kMar345HeaderBlock - kMar345Words * 4)) return IMG_BAD_READ;
    return IMG_OK;
}

// Sizes the square image, takes the high-intensity records, finds the packed-image text line,
// unpacks the stream after it and then applies the records.
int img_read_mar345data(img_object* img, img_cursor& cursor, const img_mar345_info* info) {
    if (img == nullptr || info == nullptr) return IMG_BAD_ARGUMENT;
    const std::int32_t size = info->size;
    if (size < 0) return IMG_BAD_ARGUMENT;
    const std::int64_t pixels = std::int64_t{size} * size;
    if (pixels > kImgMaxPixels) return IMG_NO_MEMORY;
    // Each 6-bit block header stands for at most 128 pixels, so a stream
    // shorter than this cannot hold the image: a premature end, found
    // before the pixel array is sized for dimensions the file cannot hold.
    if (static_cast<std::uint64_t>(pixels) > static_cast<std::uint64_t>(cursor.remaining()) * 8 / 6 * 128 + 128) {
        // Example of the bound: 3 bytes left give 24 bits and at most 4 headers, so 4*128+128 =
        // 640 pixels; a 26 by 26 image (676) already fails here.
        return IMG_BAD_READ;
    }
    int result = img_set_dimensions(img, size, size);
    if (result != IMG_OK) return result;
    if (size == 0) return IMG_OK;

    // High-intensity records: read in place, no copy needed.
    std::span<const std::byte> high;
    // Each record is 8 bytes, address then value. They stay a span into the file and are applied
    // only after unpacking, so they override unpacked pixels.
    if (info->high_pixels > 0) {
        std::uint64_t bytes = static_cast<std::uint64_t>(info->high_pixels) * 8;
        if (bytes > cursor.remaining()) return IMG_BAD_READ;
        high = cursor.take(static_cast<std::size_t>(bytes));
    }

    // The packed-image line.
    char line[kMar345LineBytes + 1];
    std::size_t length = 0;
    bool found = false;
    // Collects bytes up to each newline. At 63 bytes the line restarts, so a 70-byte line is
    // judged by its last 7 bytes.
    while (!cursor.at_end()) {
        char byte = static_cast<char>(cursor.bytes[cursor.position++]);
        if (byte == '\n') {
            line[length] = '\0';
            int verdict = packed_image_line(line);
            // A packed-image line of a newer version ends the read; ordinary lines just reset the
            // buffer.
            if (verdict < 0) return IMG_BAD_DATA;
            length = 0;
            if (verdict > 0) {
                found = true;
                break;
            }
            continue;
        }
        line[length++] = byte;
        if (length == kMar345LineBytes - 1) length = 0;
    }
    if (!found) return IMG_BAD_DATA;

    std::size_t used = 0;
    // The stream runs to the file's end. The cursor moves by the bytes the unpacker touched, even
    // when it fails.
    result = img_unpack_ccp4(cursor.bytes.subspan(cursor.position), size, img_pixels(img), &used);
    cursor.position += used;
    if (result != IMG_OK) return result;

    for (std::size_t k = 0; k < high.size(); k += 8) {
        std::uint32_t address, value;
        std::memcpy(&address, high.data() + k, 4);
        std::memcpy(&value, high.data() + k + 4, 4);
        if (info->swapped) {
            address = img_swap_i4(address);
            value = img_swap_i4(value);
        }
        // Unlike MAR300, address 0 names pixel 0 and size*size-1 names the last one.
        std::int64_t index = as_int(address);  // addresses count from 0
        if (index < 0 || index >= pixels) return IMG_BAD_DATA;
        img->image[static_cast<std::size_t>(index)] = as_int(value);
    }
    return IMG_OK;
}

int img_read_mar345_bytes(img_object* img, std::span<const std::byte> file) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    img_cursor cursor{file, 0};
    img_mar345_info info;
    int result = img_read_mar345header(img, cursor, &info);
    if (result != IMG_OK) return result;
    return img_read_mar345data(img, cursor, &info);
}

// ---------------------------------------------------------- packed stream

namespace {

// Bits of the stream, least significant first, from a buffered 64-bit
// window; loads eight bytes at a time while the stream has them.
class bit_reader {
public:
    // Keeps a pointer into the caller's stream, which must outlive the reader; nothing is copied.
    explicit bit_reader(std::span<const std::byte> stream)
        : data_(reinterpret_cast<const unsigned char*>(stream.data())), size_(stream.size()) {}

    // Makes at least `bits` (<= 56) bits available; false at the end.
    bool need(int bits) {
        if (count_ >= bits) return true;
        refill();
        return count_ >= bits;
    }
    // Takes `bits` (0..32) bits that need() made available.
    std::uint32_t take(int bits) {
        // The mask is built in 64 bits so a width of 32 works: take(6) on a window ending in
        // binary 101101 returns 45 and shifts those bits out.
        std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        auto value = static_cast<std::uint32_t>(window_ & mask);
        window_ >>= bits;
        count_ -= bits;
        return value;
    }
    // Bytes touched so far (the byte of a partly used bit counts).
    [[nodiscard]] std::size_t used() const { return position_ - static_cast<std::size_t>(count_ / 8); }

private:
    void refill() {
        // Eight bytes are loaded with the first file byte lowest, but only (63 - count_)/8 whole
        // bytes are counted: 7 at count_ 0, 6 at count_ 10. This keeps count_ below 64. The
        // uncounted bytes already sit above count_, and the next load puts the same bytes at the
        // same bits, so ORing them again changes nothing.
        if (position_ + 8 <= size_) {
            std::uint64_t chunk;
            std::memcpy(&chunk, data_ + position_, 8);
            if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap64(chunk);
            window_ |= chunk << count_;
            int bytes = (63 - count_) / 8;
            position_ += static_cast<std::size_t>(bytes);
            count_ += bytes * 8;
            return;
        }
        // Near the end, bytes come one at a time while another still fits under 64 bits.
        while (count_ <= 56 && position_ < size_) {
            window_ |= std::uint64_t{data_[position_++]} << count_;
            count_ += 8;
        }
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint64_t window_ = 0;
    int count_ = 0;
};

// Reads the low bits as two's complement. With width 4, 15 gives (15^8)-8 = -1 and 7 gives 7;
// widths 0 and 32 need no change.
inline std::int32_t sign_extend(std::uint32_t value, int bits) {
    if (bits == 0 || bits == 32) return static_cast<std::int32_t>(value);
    std::uint32_t sign = std::uint32_t{1} << (bits - 1);
    return static_cast<std::int32_t>((value ^ sign) - sign);
}

// Pixels are stored masked to 16 bits, so 65535 takes part in a prediction as -1.
inline std::int32_t s16(std::int32_t value) { return static_cast<std::int16_t>(value); }

}  // namespace

// Decodes size*size pixels from blocks, each a 6-bit header followed by differences of a fixed
// width. Each pixel is its prediction plus its difference, kept to 16 bits, and used reports the
// stream bytes touched.
int img_unpack_ccp4(std::span<const std::byte> stream, std::int32_t size, std::span<std::int32_t> pixels,
                    std::size_t* used) {
    if (used != nullptr) *used = 0;
    if (size < 0) return IMG_BAD_ARGUMENT;
    const std::size_t total = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    if (pixels.size() < total) return IMG_BAD_ARGUMENT;
    const std::size_t row = static_cast<std::size_t>(size);
    std::int32_t* out = pixels.data();
    bit_reader bits(stream);
    std::size_t j = 0;
    int result = IMG_OK;
    while (j < total) {
        if (!bits.need(6)) {
            result = IMG_BAD_READ;
            break;
        }
        std::uint32_t header = bits.take(6);
        // The low 3 header bits give a count of 1 to 128 as a power of two. The next 3 bits index
        // kImgPackedBits for the width; a width of 0 makes every difference in the block 0.
        std::size_t count = std::size_t{1} << (header & 7);
        const int width = kImgPackedBits[(header >> 3) & 7];
        // A block may claim more pixels than are left; the excess is ignored.
        std::size_t end = std::min(total, j + count);
        for (; j < end; ++j) {
            std::int32_t d = 0;
            if (width > 0) {
                if (!bits.need(width)) {
                    result = IMG_BAD_READ;
                    break;
                }
                d = sign_extend(bits.take(width), width);
            }
            std::uint32_t value;
            // Past the first row and one pixel, the prediction averages the left, upper-left,
            // upper and upper-right pixels, rounding by +2 and truncating toward zero. So 10, 12,
            // 14, 16 give 54/4 = 13, and a difference of -3 yields 10. Before that the left pixel
            // predicts, and pixel 0 is its difference alone.
            if (j > row) {
                std::int32_t prediction =
                    (s16(out[j - 1]) + s16(out[j - row - 1]) + s16(out[j - row]) + s16(out[j - row + 1]) + 2) / 4;
                value = static_cast<std::uint32_t>(prediction) + static_cast<std::uint32_t>(d);
            } else if (j > 0) {
                value = static_cast<std::uint32_t>(out[j - 1]) + static_cast<std::uint32_t>(d);
            } else {
                value = static_cast<std::uint32_t>(d);
            }
            // Arithmetic wraps in uint32 and keeps the low 16 bits, so 0 plus -1 stores 65535.
            out[j] = static_cast<std::int32_t>(value & 0xFFFF);
        }
        if (result != IMG_OK) break;
    }
    // Reported on failure too, so the caller's cursor still moves past what was read.
    if (used != nullptr) *used = bits.used();
    return result;
}
