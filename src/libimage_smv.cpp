// libimage: the SMV format, a text header block followed by the pixel data.
// The header is parsed byte by byte with the format's spacing rules; the
// pixel data is converted straight out of the file's bytes; the writer
// collects its output in 4096-byte blocks.
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>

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

template <int Width, bool Little>
void convert_samples(const unsigned char* in, std::int32_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, in += Width) {
        std::uint32_t value;
        if constexpr (Width == 1) {
            value = in[0];
        } else if constexpr (Width == 2) {
            value = Little ? (in[0] | (std::uint32_t{in[1]} << 8)) : ((std::uint32_t{in[0]} << 8) | in[1]);
        } else {
            value = Little ? (in[0] | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
                              (std::uint32_t{in[3]} << 24))
                           : ((std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                              (std::uint32_t{in[2]} << 8) | in[3]);
        }
        out[i] = static_cast<std::int32_t>(value);
    }
}

}  // namespace

int img_read_smvdata(img_object* img, img_cursor& cursor) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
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
    if (static_cast<std::uint64_t>(pixels) * width > cursor.remaining()) return IMG_BAD_READ;
    if (img_set_dimensions(img, rows, columns) != IMG_OK) return IMG_BAD_DATA;
    if (rows == 0 || columns == 0) return IMG_OK;

    auto data = cursor.take(static_cast<std::size_t>(pixels) * width);
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::int32_t* out = img->image.get();
    std::size_t count = static_cast<std::size_t>(pixels);
    switch (width) {
        case 1: convert_samples<1, true>(in, out, count); break;
        case 2: little ? convert_samples<2, true>(in, out, count) : convert_samples<2, false>(in, out, count); break;
        default: little ? convert_samples<4, true>(in, out, count) : convert_samples<4, false>(in, out, count); break;
    }
    return IMG_OK;
}

int img_read_smv_bytes(img_object* img, std::span<const std::byte> file) {
    if (img == nullptr) return IMG_BAD_ARGUMENT;
    img_cursor cursor{file, 0};
    int result = img_read_smvheader(img, cursor);
    if (result != IMG_OK) return result;
    return img_read_smvdata(img, cursor);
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
bool emit_pixels(const img_object* img, Pixel limit, Sink&& sink) {
    constexpr std::size_t kPerBlock = kImgWriteBlockBytes / sizeof(Pixel);
    Pixel block[kPerBlock];
    auto pixels = img_pixels(img);
    std::size_t done = 0;
    while (done < pixels.size()) {
        std::size_t n = std::min(kPerBlock, pixels.size() - done);
        const std::int32_t* in = pixels.data() + done;
        for (std::size_t i = 0; i < n; ++i) {
            std::int32_t value = in[i];
            block[i] = value < 0 ? Pixel{0} : (static_cast<std::int64_t>(value) >= static_cast<std::int64_t>(limit) ? limit : static_cast<Pixel>(value));
        }
        if (!sink(std::as_bytes(std::span<const Pixel>(block, n)))) return false;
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
    bool written = bits > 16 ? emit_pixels<std::uint32_t>(img, 2147483647u, sink)
                             : emit_pixels<std::uint16_t>(img, std::uint16_t{65535}, sink);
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
