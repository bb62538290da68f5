// libimage: the SMV format, a text header block followed by the pixel data.
// The header is parsed byte by byte with the format's spacing rules; the
// pixel data is converted straight out of the file's bytes; the writer
// collects its output in 4096-byte blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>

#include "libimage.h"

namespace {

constexpr std::string_view kHeaderBytesName = "HEADER_BYTES";

// Header fields the writer copies into the file, in this order; any other
// field (also the readers' derived ones) stays out of the file.
constexpr const char* kSmvTags[] = {"PIXEL_SIZE", "BIN",      "ADC",   "DETECTOR_SN", "DATE",      "TIME",
                                    "DISTANCE",   "PHI",      "OMEGA", "KAPPA",       "AXIS",      "OSC_START",
                                    "OSC_RANGE",  "WAVELENGTH", "BEAM_CENTER_X", "BEAM_CENTER_Y"};

constexpr int kSmvHeaderBase = 128;   // room for the fixed lines
constexpr int kSmvHeaderBlock = 512;  // header lengths are multiples of this

// A number of the header as an int, truncated toward zero; false when it
// does not fit (a hostile or corrupt header).
bool truncate_to_int(double value, int* out) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
    *out = static_cast<int>(value);
    return true;
}

void trim_trailing_spaces(std::string& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

// The fields the rest of the system reads under their common names.
int add_derived_fields(img_object* img) {
    int result = IMG_OK;
    result |= img_set_number(img, "PIXEL SIZE", "%.6g", img_get_number(img, "PIXEL_SIZE"));
    result |= img_set_number(img, "OSCILLATION RANGE", "%.6g", img_get_number(img, "OSC_RANGE"));
    result |= img_set_number(img, "EXPOSURE TIME", "%.6g", img_get_number(img, "TIME"));
    result |= img_set_number(img, "TWO THETA", "%.6g", img_get_number(img, "TWOTHETA"));
    int size1 = 0, size2 = 0;
    if (truncate_to_int(img_get_number(img, "SIZE1"), &size1) && truncate_to_int(img_get_number(img, "SIZE2"), &size2)) {
        if (size1 == 1152 && size2 == 1152) result |= img_set_field(img, "DETECTOR", "ADSC QUANTUM1");
        if (size1 == 2304 && size2 == 2304) result |= img_set_field(img, "DETECTOR", "ADSC QUANTUM4");
    }
    char centre[2 * 32];
    std::snprintf(centre, sizeof centre, "%.6g %.6g", img_get_number(img, "BEAM_CENTER_X"),
                  img_get_number(img, "BEAM_CENTER_Y"));
    result |= img_set_field(img, "BEAM CENTRE", centre);
    if (const char* axis = img_get_field(img, "AXIS")) {
        char upper[64];
        std::size_t n = 0;
        for (; n < sizeof upper - 1 && axis[n] != '\0'; ++n) {
            upper[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(axis[n])));
        }
        upper[n] = '\0';
        result |= img_set_field(img, "OSCILLATION AXIS", upper);
    }
    return result;
}

}  // namespace

// ------------------------------------------------------------------ header

int img_read_smvheader(img_object* img, img_cursor& cursor) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    const std::size_t start = cursor.position;
    std::string line;
    std::size_t value_position = 0;  // where the value starts in `line`; 0 until '='
    std::size_t name_end = 0;
    bool line_done = false;
    bool started = false;
    bool ended = false;
    bool first_field = true;
    try {
        line.reserve(256);
        while (!cursor.at_end()) {
            char byte = static_cast<char>(cursor.bytes[cursor.position++]);
            if (byte == '\r') continue;
            if (byte == '\t') byte = ' ';
            // Leading spaces of a name and spaces right after '=' are dropped.
            if (byte == ' ' && line.size() == value_position) continue;
            if (!started) {
                started = byte == '{';
                continue;
            }
            if (byte == '}') {
                ended = true;
                break;
            }
            line.push_back(byte);
            if (byte == '\n') {
                line.clear();
                value_position = 0;
                line_done = false;
                continue;
            }
            if (line_done) continue;
            if (byte == ';' && value_position > 0) {
                std::string name = line.substr(0, name_end);
                std::string value = line.substr(value_position, line.size() - 1 - value_position);
                trim_trailing_spaces(name);
                trim_trailing_spaces(value);
                int stored = img_set_field(img, name.c_str(), value.c_str());
                if (stored != IMG_OK) return stored;
                line_done = true;
                if (first_field && name != kHeaderBytesName) return IMG_BAD_DATA;
                first_field = false;
            } else if (byte == '=') {
                value_position = line.size();
                name_end = line.size() - 1;
            }
        }
    } catch (const std::bad_alloc&) {
        return IMG_NO_MEMORY;
    }
    if (!ended) return IMG_BAD_DATA;

    double header_bytes = img_get_number(img, "HEADER_BYTES");
    int length = 0;
    if (!truncate_to_int(header_bytes, &length) || length <= 0) return IMG_BAD_DATA;
    std::size_t consumed = cursor.position - start;
    if (consumed < static_cast<std::size_t>(length) && !cursor.skip(static_cast<std::size_t>(length) - consumed)) {
        return IMG_BAD_READ;
    }
    return add_derived_fields(img);
}

// -------------------------------------------------------------------- data

namespace {

// Converts `count` unsigned samples of `Width` bytes in the file's byte
// order into pixels.  Loads go through memcpy and a byte swap when the
// orders differ, which the compiler turns into vector code.
template <typename Sample, bool Swap>
void convert_samples(const std::byte* in, std::int32_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        Sample value;
        std::memcpy(&value, in + i * sizeof(Sample), sizeof(Sample));
        if constexpr (Swap && sizeof(Sample) == 2) value = static_cast<Sample>(__builtin_bswap16(value));
        if constexpr (Swap && sizeof(Sample) == 4) value = __builtin_bswap32(value);
        out[i] = static_cast<std::int32_t>(value);
    }
}

}  // namespace

namespace {

// The pixel layout the header describes, once checked and the pixel array
// sized for it.
struct smv_layout {
    std::size_t width = 1;  // bytes per sample
    bool swap = false;      // the file's byte order differs from the host's
    std::size_t count = 0;  // pixels to read
};

// Checks the fields that describe the data and sizes the image; `available`
// is the number of data bytes the file holds.
int smv_prepare(img_object* img, std::uint64_t available, smv_layout* layout) {
    const char* order = img_get_field(img, "BYTE_ORDER");
    if (order == nullptr) return IMG_BAD_DATA;
    bool little = order[0] == 'l' || order[0] == 'L';
    const char* type = img_get_field(img, "TYPE");
    if (type == nullptr) return IMG_BAD_DATA;
    std::size_t width = 1;
    if (std::strstr(type, "long") != nullptr) {
        width = 4;
    } else if (std::strstr(type, "short") != nullptr || std::strstr(type, "mad") != nullptr) {
        width = 2;
    }
    int columns = 0, rows = 0;
    if (!truncate_to_int(img_get_number(img, "SIZE1"), &columns) || !truncate_to_int(img_get_number(img, "SIZE2"), &rows)) {
        return IMG_BAD_DATA;
    }
    if (columns > 0 && rows == 0) rows = 1;
    if (rows < 0 || columns < 0) return IMG_BAD_DATA;
    std::int64_t pixels = std::int64_t{rows} * columns;
    if (pixels > kImgMaxPixels) return IMG_BAD_DATA;
    // Data shorter than the dimensions ends in a premature end of file;
    // found before the pixel array is sized, so a tiny file cannot make the
    // library allocate for dimensions it does not hold.
    if (static_cast<std::uint64_t>(pixels) * width > available) return IMG_BAD_READ;
    if (img_set_dimensions(img, rows, columns) != IMG_OK) return IMG_BAD_DATA;
    layout->width = width;
    layout->swap = little != (std::endian::native == std::endian::little);
    layout->count = rows == 0 || columns == 0 ? 0 : static_cast<std::size_t>(pixels);
    return IMG_OK;
}

void convert(const smv_layout& layout, const std::byte* in, std::int32_t* out, std::size_t count) {
    switch (layout.width) {
        case 1: convert_samples<std::uint8_t, false>(in, out, count); break;
        case 2:
            layout.swap ? convert_samples<std::uint16_t, true>(in, out, count)
                        : convert_samples<std::uint16_t, false>(in, out, count);
            break;
        default:
            layout.swap ? convert_samples<std::uint32_t, true>(in, out, count)
                        : convert_samples<std::uint32_t, false>(in, out, count);
            break;
    }
}

}  // namespace

int img_read_smvdata(img_object* img, img_cursor& cursor) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    smv_layout layout;
    int result = smv_prepare(img, cursor.remaining(), &layout);
    if (result != IMG_OK || layout.count == 0) return result;
    auto data = cursor.take(layout.count * layout.width);
    convert(layout, data.data(), img->image.get(), layout.count);
    return IMG_OK;
}

int img_read_smv_bytes(img_object* img, std::span<const std::byte> file) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    img_cursor cursor{file, 0};
    int result = img_read_smvheader(img, cursor);
    if (result != IMG_OK) return result;
    return img_read_smvdata(img, cursor);
}

namespace {

// The first bytes of a file are read in one block; a header that does not
// end within it (never the case for the system's 512-byte headers) sends
// the file through the whole-file reader instead.
constexpr std::size_t kSmvReadBlock = std::size_t{1} << 16;

// Reads up to `size` bytes; the count read, or -1 on a read error.
long long read_up_to(int fd, std::byte* into, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::read(fd, into + filled, size - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(filled);
}

// The pixels of a regular file, converted block by block as they are read:
// the data passes through a 64 KiB buffer instead of a copy of the file.
int read_smv_stream(img_object* img, int fd, std::uint64_t file_size, bool* whole_file) {
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kSmvReadBlock);
    long long got = read_up_to(fd, buffer.get(), kSmvReadBlock);
    if (got < 0) return IMG_BAD_READ;
    img_cursor cursor{std::span<const std::byte>(buffer.get(), static_cast<std::size_t>(got)), 0};
    int result = img_read_smvheader(img, cursor);
    if (result != IMG_OK) {
        if (static_cast<std::size_t>(got) == kSmvReadBlock && (result & (IMG_BAD_DATA | IMG_BAD_READ)) != 0) {
            *whole_file = true;  // the header may go on past the first block
        }
        return result;
    }
    smv_layout layout;
    const std::uint64_t data_bytes = file_size > cursor.position ? file_size - cursor.position : 0;
    if ((result = smv_prepare(img, data_bytes, &layout)) != IMG_OK || layout.count == 0) return result;

    std::size_t have = std::min(cursor.remaining(), layout.count * layout.width);
    std::memmove(buffer.get(), buffer.get() + cursor.position, have);
    std::size_t done = 0;  // pixels stored
    std::size_t wanted = layout.count * layout.width - have;  // bytes still to read
    for (;;) {
        const std::size_t complete = std::min(have / layout.width, layout.count - done);
        convert(layout, buffer.get(), img->image.get() + done, complete);
        done += complete;
        if (done == layout.count) return IMG_OK;
        // An incomplete trailing sample waits at the front for the rest.
        const std::size_t left = have - complete * layout.width;
        std::memmove(buffer.get(), buffer.get() + complete * layout.width, left);
        have = left;
        long long n = read_up_to(fd, buffer.get() + have, std::min(kSmvReadBlock - have, wanted));
        if (n <= 0) return IMG_BAD_READ;  // the file shrank or failed since it was measured
        have += static_cast<std::size_t>(n);
        wanted -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int img_read_smv(img_object* img, const char* path) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    if (path == nullptr) return IMG_BAD_OPEN;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IMG_BAD_OPEN;
    struct stat status {};
    bool whole_file = ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    int result = IMG_OK;
    if (!whole_file) result = read_smv_stream(img, fd, static_cast<std::uint64_t>(status.st_size), &whole_file);
    ::close(fd);
    if (!whole_file) return result;
    img_file_bytes file;
    int loaded = img_load_file(path, file);
    if (loaded != IMG_OK) return loaded == IMG_BAD_ARGUMENT ? IMG_BAD_OPEN : loaded;
    return img_read_smv_bytes(img, file.bytes());
}

// ------------------------------------------------------------------ writer

int img_smv_header_length(const img_object* img) {
    std::int64_t length = kSmvHeaderBase;
    for (const char* tag : kSmvTags) {
        if (const char* value = img_get_field(img, tag)) {
            length += static_cast<std::int64_t>(std::strlen(tag) + std::strlen(value) + 3);
        }
    }
    length = (length + kSmvHeaderBlock - 1) / kSmvHeaderBlock * kSmvHeaderBlock;
    return length > INT32_MAX ? INT32_MAX / kSmvHeaderBlock * kSmvHeaderBlock : static_cast<int>(length);
}

namespace {

// Builds the complete header block; false when its text would not fit the
// computed length (only possible with a header of more than 99999 bytes).
bool build_smv_header(const img_object* img, int bits, std::string& header) {
    int length = img_smv_header_length(img);
    char line[96];
    header.clear();
    header.reserve(static_cast<std::size_t>(length));
    header += "{\n";
    std::snprintf(line, sizeof line, "HEADER_BYTES=%5d;\n", length);
    header += line;
    header += "DIM=2;\n";
    header += std::endian::native == std::endian::little ? "BYTE_ORDER=little_endian;\n" : "BYTE_ORDER=big_endian;\n";
    header += bits > 16 ? "TYPE=unsigned_long;\n" : "TYPE=unsigned_short;\n";
    std::snprintf(line, sizeof line, "SIZE1=%d;\nSIZE2=%d;\n", img->size[1], img->size[0]);
    header += line;
    for (const char* tag : kSmvTags) {
        if (const char* value = img_get_field(img, tag)) {
            header += tag;
            header += '=';
            header += value;
            header += ";\n";
        }
    }
    header += "}\f";
    if (header.size() > static_cast<std::size_t>(length)) return false;
    header.append(static_cast<std::size_t>(length) - header.size(), ' ');
    return true;
}

// Converts the pixels into 4096-byte blocks (clipped to 0..limit, host byte
// order) and hands each block to `sink`; false as soon as a sink fails.
template <typename Pixel, typename Sink>
bool emit_pixels(const img_object* img, std::int32_t limit, Sink&& sink) {
    constexpr std::size_t kPerBlock = kImgWriteBlockBytes / sizeof(Pixel);
    auto pixels = img_pixels(img);
    const std::size_t block_size = std::min(kPerBlock, pixels.size());
    auto block = std::make_unique_for_overwrite<Pixel[]>(block_size == 0 ? 1 : block_size);
    std::size_t done = 0;
    while (done < pixels.size()) {
        const std::size_t n = std::min(kPerBlock, pixels.size() - done);
        const std::int32_t* in = pixels.data() + done;
        Pixel* out = block.get();
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<Pixel>(std::min(std::max(in[i], std::int32_t{0}), limit));
        }
        if (!sink(std::as_bytes(std::span<const Pixel>(out, n)))) return false;
        done += n;
    }
    return true;
}

template <typename Sink>
int write_smv(img_object* img, int bits, Sink&& sink) {
    std::string header;
    try {
        if (!build_smv_header(img, bits, header)) return IMG_BAD_ARGUMENT;
    } catch (const std::bad_alloc&) {
        return IMG_NO_MEMORY;
    }
    if (!sink(std::as_bytes(std::span<const char>(header.data(), header.size())))) return IMG_BAD_WRITE;
    bool written = bits > 16 ? emit_pixels<std::uint32_t>(img, 2147483647, sink)
                             : emit_pixels<std::uint16_t>(img, 65535, sink);
    return written ? IMG_OK : IMG_BAD_WRITE;
}

// Writes all of `bytes` to `fd`, going on after partial writes.
bool write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int img_write_smv_fd(img_object* img, int fd, int bits) {
    if (img == nullptr || fd < 0) return IMG_BAD_ARGUMENT;
    return write_smv(img, bits, [fd](std::span<const std::byte> bytes) { return write_all(fd, bytes); });
}

int img_write_smv(img_object* img, const char* path, int bits) {
    if (img == nullptr || path == nullptr) return IMG_BAD_ARGUMENT;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return IMG_BAD_OPEN;
    int result = img_write_smv_fd(img, fd, bits);
    if (::close(fd) != 0 && result == IMG_OK) result = IMG_BAD_WRITE;
    return result;
}

int img_write_smv_bytes(img_object* img, int bits, std::vector<std::byte>& out) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    out.clear();
    try {
        return write_smv(img, bits, [&out](std::span<const std::byte> bytes) {
            out.insert(out.end(), bytes.begin(), bytes.end());
            return true;
        });
    } catch (const std::bad_alloc&) {
        return IMG_NO_MEMORY;
    }
}
