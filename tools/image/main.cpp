// zel-image: a beamline staff tool over libimage.  Shows what an image file
// holds (format, dimensions, header fields, pixel statistics), converts any
// readable image to SMV, and writes an 8-bit greyscale PNG preview.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "libimage.h"

namespace {

// Share of the darkest and brightest pixels left out of the automatic
// contrast range, so a few hot or dead pixels do not flatten the preview.
constexpr double kAutoContrastTail = 0.001;

void usage() {
    std::fputs(
        "usage: zel-image info FILE\n"
        "       zel-image convert IN OUT [--bits 16|32]\n"
        "       zel-image png IN OUT.png [--min V] [--max V]\n",
        stderr);
}

// Reads `path` with the readers in the order the server uses, naming the
// format that accepted it; null (after an error line) when none did.
const char* load(const char* path, img_object* img) {
    // The file is loaded once, and every reader below is handed the same file.bytes(), so the file
    // is never reopened between attempts.
    img_file_bytes file;
    int loaded = img_load_file(path, file);
    // The system error text is shown only for IMG_BAD_OPEN; any other failure of img_load_file
    // gets the fixed words "read failure".
    if (loaded != IMG_OK) {
        std::fprintf(stderr, "zel-image: cannot read %s: %s\n", path,
                     loaded == IMG_BAD_OPEN ? std::strerror(errno) : "read failure");
        return nullptr;
    }
    struct reader {
        const char* name;
        int (*read)(img_object*, std::span<const std::byte>);
    };
    // Readers are tried in this order and the first one that returns IMG_OK names the format, so a
    // file that more than one reader would accept is reported as the earliest.
    const reader readers[] = {{"MAR345", img_read_mar345_bytes}, {"MAR300", img_read_mar300_bytes}, {"SMV", img_read_smv_bytes}};
    // Each reader's result code is kept so the final error line can show why all three refused the
    // file.
    int results[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        // Tags and dimensions are reset before every attempt, so fields or a size left by a reader
        // that failed partway never reach the next reader.
        img_set_tags(img, 0);
        img_set_dimensions(img, 0, 0);
        results[i] = readers[i].read(img, file.bytes());
        if (results[i] == IMG_OK) return readers[i].name;
    }
    std::fprintf(stderr, "zel-image: %s is not a readable image (MAR345 result %d, MAR300 result %d, SMV result %d)\n",
                 path, results[0], results[1], results[2]);
    return nullptr;
}

// Accepts only a number that strtod consumes to the end without a range error: "12x" stops early
// and "1e999" sets ERANGE, so both are rejected.
bool parse_number(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0') return false;
    *out = value;
    return true;
}

int info(const char* path) {
    img_object_ptr img(img_open());
    const char* format = load(path, img.get());
    if (format == nullptr) return 1;
    // size[0] is printed as rows and size[1] as columns; the PNG preview reads them in the same
    // order.
    std::printf("file:       %s\nformat:     %s\nrows:       %d\ncolumns:    %d\n", path, format, img->size[0], img->size[1]);
    auto pixels = img_pixels(img.get());
    if (!pixels.empty()) {
        auto [low, high] = std::minmax_element(pixels.begin(), pixels.end());
        // The sum is a long double, so millions of large 32-bit pixel values add up without
        // integer overflow before the division gives the mean.
        long double sum = 0;
        for (std::int32_t p : pixels) sum += p;
        std::printf("minimum:    %d\nmaximum:    %d\nmean:       %.4f\n", *low, *high,
                    static_cast<double>(sum / static_cast<long double>(pixels.size())));
    }
    std::printf("fields:     %d\n", img_get_tags(img.get()));
    // The field count comes from img_get_tags on every pass, and each field is printed as "name =
    // value".
    for (int i = 0; i < img_get_tags(img.get()); ++i) {
        const img_field& field = img->fields[static_cast<std::size_t>(i)];
        std::printf("  %s = %s\n", field.field_name.get(), field.field_value.get());
    }
    return 0;
}

int convert(const char* in, const char* out, int bits) {
    img_object_ptr img(img_open());
    if (load(in, img.get()) == nullptr) return 1;
    // bits is 16 unless main accepted "--bits 32".
    int result = img_write_smv(img.get(), out, bits);
    if (result != IMG_OK) {
        // The system error text is appended only for open and write failures; any other result
        // shows just its code.
        std::fprintf(stderr, "zel-image: cannot write %s (result %d)%s%s\n", out, result,
                     result == IMG_BAD_OPEN || result == IMG_BAD_WRITE ? ": " : "",
                     result == IMG_BAD_OPEN || result == IMG_BAD_WRITE ? std::strerror(errno) : "");
        return 1;
    }
    return 0;
}

// The pixel value at the given fraction of the sorted pixels.
double quantile(std::vector<std::int32_t>& sorted_copy, double fraction) {
    // k is the rounded-down rank, fraction times (n - 1): for 1,000,001 pixels and 0.001, k is
    // 1000. nth_element reorders the copy, but a second call on that reordered copy still finds
    // its own rank. The vector must not be empty, which png checks first.
    std::size_t k = static_cast<std::size_t>(fraction * static_cast<double>(sorted_copy.size() - 1));
    std::nth_element(sorted_copy.begin(), sorted_copy.begin() + static_cast<std::ptrdiff_t>(k), sorted_copy.end());
    return sorted_copy[k];
}

// Writes 8-bit grey rows to a PNG file.  Kept apart from the scaling so that
// nothing the error path of libpng's longjmp needs is changed after setjmp.
int write_png(const char* out, std::span<const png_byte> grey, int rows, int columns) {
    std::FILE* file = std::fopen(out, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "zel-image: cannot create %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    // If either libpng struct cannot be made, both are destroyed and the file that is already open
    // is closed.
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info_ptr = writer ? png_create_info_struct(writer) : nullptr;
    if (writer == nullptr || info_ptr == nullptr) {
        png_destroy_write_struct(&writer, &info_ptr);
        std::fclose(file);
        std::fputs("zel-image: out of memory\n", stderr);
        return 1;
    }
    // setjmp returns nonzero when libpng's error handler jumps back here, which can happen on any
    // later png_ call. The structs are then freed and the file is closed.
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info_ptr);
        std::fclose(file);
        std::fprintf(stderr, "zel-image: writing %s failed\n", out);
        return 1;
    }
    png_init_io(writer, file);
    // The width is columns and the height is rows, at 8 bits of grey with no interlace, so each
    // row is exactly `columns` bytes of grey.
    png_set_IHDR(writer, info_ptr, static_cast<png_uint_32>(columns), static_cast<png_uint_32>(rows), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info_ptr);
    for (int r = 0; r < rows; ++r) {
        // libpng takes a non-const row pointer but does not write through it.
        png_write_row(writer, const_cast<png_bytep>(grey.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns)));
    }
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info_ptr);
    // fclose is checked because buffered bytes may only fail to reach the disk when the file is
    // closed.
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "zel-image: writing %s failed: %s\n", out, std::strerror(errno));
        return 1;
    }
    return 0;
}

int png(const char* in, const char* out, bool have_min, double low, bool have_max, double high) {
    img_object_ptr img(img_open());
    if (load(in, img.get()) == nullptr) return 1;
    auto pixels = img_pixels(img.get());
    if (pixels.empty()) {
        std::fprintf(stderr, "zel-image: %s has no pixels\n", in);
        return 1;
    }
    // A bound not given on the command line is taken from a sorted-rank quantile of a copy, so the
    // image's own pixels stay in place.
    if (!have_min || !have_max) {
        std::vector<std::int32_t> copy(pixels.begin(), pixels.end());
        if (!have_min) low = quantile(copy, kAutoContrastTail);
        if (!have_max) high = quantile(copy, 1.0 - kAutoContrastTail);
    }
    // An empty or inverted range is widened to one unit above low. For example, low = high = 100
    // gives high = 101 and a scale of 255, which avoids a division by zero or a negative scale.
    if (high <= low) high = low + 1;

    const int rows = img->size[0], columns = img->size[1];
    std::vector<png_byte> grey(pixels.size());
    const double scale = 255.0 / (high - low);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Each value is mapped linearly onto 0..255, clamped, and rounded by adding 0.5. With low
        // 100 and high 200, pixel 150 gives 127.5 and is stored as 128.
        const double v = (pixels[i] - low) * scale;
        grey[i] = static_cast<png_byte>(v <= 0 ? 0 : v >= 255 ? 255 : v + 0.5);
    }
    return write_png(out, grey, rows, columns);
}

}  // namespace

// Exit status is 2 for any usage error; otherwise it is the command's own 0 or 1.
int main(int argc, char** argv) {
    if (argc < 3) {
        usage();
        return 2;
    }
    std::string_view command = argv[1];
    // info takes exactly one FILE; extra arguments fall through to usage.
    if (command == "info" && argc == 3) return info(argv[2]);
    if (command == "convert" && argc >= 4) {
        int bits = 16;
        // Only "--bits 16" or "--bits 32" may follow OUT; any other word, or a missing value, ends
        // in usage.
        for (int i = 4; i < argc; ++i) {
            if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc &&
                (std::strcmp(argv[i + 1], "16") == 0 || std::strcmp(argv[i + 1], "32") == 0)) {
                bits = std::atoi(argv[++i]);
            } else {
                usage();
                return 2;
            }
        }
        return convert(argv[2], argv[3], bits);
    }
    if (command == "png" && argc >= 4) {
        bool have_min = false, have_max = false;
        double low = 0, high = 0;
        for (int i = 4; i < argc; ++i) {
            // The value after --min or --max must be a complete number. If an option is repeated,
            // the last value wins.
            if (std::strcmp(argv[i], "--min") == 0 && i + 1 < argc && parse_number(argv[i + 1], &low)) {
                have_min = true;
                ++i;
            } else if (std::strcmp(argv[i], "--max") == 0 && i + 1 < argc && parse_number(argv[i + 1], &high)) {
                have_max = true;
                ++i;
            } else {
                usage();
                return 2;
            }
        }
        return png(argv[2], argv[3], have_min, low, have_max, high);
    }
    usage();
    return 2;
}
