// Image side of the image-plate simulator: synthetic pattern, CCP4 packed
// compression and the MAR345 file layout, written from the file layout the
// server's reader accepts (header words, high-intensity records, the
// "CCP4 packed image" line, the packed stream).
#include "sim_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace marsim {

namespace {

// Indexed by mode number 0 to 7: modes 0 to 3 use 150 µm pixels, modes 4 to 7 use 100 µm pixels.
// The extension is appended to ".mar" in scan file names, for example "x.mar1200" for mode 3. The
// scan_seconds column is the SCAN task length at speed 1.
constexpr ScanMode kModes[] = {
    {2300, 150, "2300", 66.0}, {2000, 150, "2000", 56.0}, {1600, 150, "1600", 45.0}, {1200, 150, "1200", 34.0},
    {3450, 100, "3450", 108.0}, {3000, 100, "3000", 92.0}, {2400, 100, "2400", 72.0}, {1800, 100, "1800", 52.0},
};

// The header is a fixed 4096 bytes: 16 binary words fill the first 64 bytes, and space-padded text
// follows them.
constexpr int kHeaderBytes = 4096;
constexpr int kHeaderWords = 16;
// Written as the first header word in this machine's byte order; read with the other byte order it
// would not equal 1234.
constexpr std::int32_t kByteOrderMark = 1234;

// Bit widths of the packed stream, indexed by the 3-bit width code.
constexpr int kWidths[8] = {0, 4, 5, 6, 7, 8, 16, 32};
constexpr int kMaxBlockLog2 = 7;  // blocks of at most 128 differences

constexpr double kPi = 3.14159265358979323846;

// A 64-bit mixing function: a given key always yields the same well-spread value, so
// per-reflection strengths repeat from image to image.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Keeps the top 53 bits and adds 0.5, so the result lies strictly between 0 and 1. The smallest
// value is 0.5·2^-53 and the largest is (2^53 − 0.5)·2^-53. This keeps -log(u) finite in
// add_bragg_spots.
double unit_random(std::uint64_t key) { return (static_cast<double>(splitmix(key) >> 11) + 0.5) * 0x1.0p-53; }

// Background counts at a distance of rm millimetres from the beam.
double background_at(double rm, const ScanParameters& p, double scale) {
    // s = 2·sin(θ)/λ is 1/d by Bragg's law, so the ring term is a Gaussian in s centred on d = 3.7
    // Å. At rm = 0 the sum is about 25 + 260 = 285 counts times scale, because the ring term there
    // is negligible.
    const double two_theta = std::atan2(rm, p.distance_mm);
    const double s = 2.0 * std::sin(two_theta / 2.0) / p.wavelength;  // 1/d
    const double ring = (s - 1.0 / 3.7) / 0.018;
    return scale * (25.0 + 260.0 * std::exp(-rm / 45.0) + 170.0 * std::exp(-ring * ring));
}

// The window reaches ceil(3σ)+1 pixels from the spot's pixel, which covers the Gaussian tails. For
// example, σ = 0.9 gives radius 4 and a 9×9 window. Pixels outside the plate are skipped, and so
// are pixels whose value is 0.
void add_spot(Plate& plate, double cx, double cy, double peak, double sigma) {
    const int radius = static_cast<int>(std::ceil(3.0 * sigma)) + 1;
    const int x0 = static_cast<int>(std::floor(cx));
    const int y0 = static_cast<int>(std::floor(cy));
    for (int y = y0 - radius; y <= y0 + radius; ++y) {
        if (y < 0 || y >= plate.size) continue;
        for (int x = x0 - radius; x <= x0 + radius; ++x) {
            if (x < 0 || x >= plate.size) continue;
            const double dx = x + 0.5 - cx;
            const double dy = y + 0.5 - cy;
            const double add = peak * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
            std::uint32_t& pixel = plate.pixels[static_cast<std::size_t>(y) * plate.size + x];
            if (pixel == 0) continue;  // off the plate or in the beam-stop shadow core
            // The clamp at 4.0e9 keeps the sum under 2^32. The +0.5 rounds to the nearest count.
            pixel = static_cast<std::uint32_t>(std::min(4.0e9, pixel + add + 0.5));
        }
    }
}

// Bragg spots of a cubic cell rotated about the horizontal axis through the
// oscillation: a reflection is recorded where it crosses the Ewald sphere.
void add_bragg_spots(Plate& plate, const ScanParameters& p, double pixel_mm, double scale) {
    // max_s is the largest 1/d that reaches the plate edge, capped at 1/1.6. For mode 3 (1200 px
    // of 0.15 mm, so a 90 mm radius) at 150 mm and λ = 1, 2θ = atan(0.6), s ≈ 0.534 and hmax = 38.
    // That gives 77³ index triples.
    constexpr double kCell = 72.0;  // Angstrom
    const double lambda = p.wavelength;
    const double plate_radius_mm = plate.size * pixel_mm / 2.0;
    const double max_two_theta = std::atan2(plate_radius_mm, p.distance_mm);
    const double max_s = std::min(2.0 * std::sin(max_two_theta / 2.0) / lambda, 1.0 / 1.6);
    const int hmax = static_cast<int>(max_s * kCell);
    // Converted to radians and ordered, so a scan with phi_end below phi_start covers the same
    // turn.
    const double phi_a = std::min(p.phi_start, p.phi_end) * kPi / 180.0;
    const double phi_b = std::max(p.phi_start, p.phi_end) * kPi / 180.0;
    // The spot width is 0.17 mm, but never under 0.9 px: 1.13 px at 150 µm and 1.7 px at 100 µm.
    const double sigma = std::max(0.9, 0.17 / pixel_mm);
    const double centre = plate.size / 2.0;

    for (int h = -hmax; h <= hmax; ++h) {
        for (int k = -hmax; k <= hmax; ++k) {
            for (int l = -hmax; l <= hmax; ++l) {
                const double x = h / kCell, y = k / kCell, z = l / kCell;
                const double r2 = x * x + y * y + z * z;
                // Skips the origin and any reflection beyond the resolution limit.
                if (r2 == 0.0 || r2 > max_s * max_s) continue;
                // Rotation about x by phi: z' = y sin(phi) + z cos(phi) = rho sin(phi + alpha).
                const double rho = std::hypot(y, z);
                // The Ewald condition |(0,0,1/λ) + r'|² = 1/λ² reduces to z' = −λ·r²/2 = c. Since
                // z' = rho·sin(φ+α), a solution exists only when |c| ≤ rho.
                const double c = -lambda * r2 / 2.0;
                if (rho == 0.0 || std::fabs(c) > rho) continue;
                const double alpha = std::atan2(z, y);
                const double base = std::asin(c / rho);
                // The two angles with sin(φ+α) = c/rho: each reflection crosses the sphere twice
                // per turn.
                for (double solution : {base - alpha, kPi - base - alpha}) {
                    // Bring the solution into the oscillation's turn.
                    double phi = solution;
                    // Adds whole turns until phi is the first value at or above phi_a. For
                    // example, with phi_a = 0 a solution of −0.1 becomes 6.18, which is then
                    // dropped if phi_b is 1°.
                    phi += 2.0 * kPi * std::ceil((phi_a - phi) / (2.0 * kPi));
                    if (phi > phi_b) continue;
                    const double yr = y * std::cos(phi) - z * std::sin(phi);
                    const double zr = y * std::sin(phi) + z * std::cos(phi);
                    // sz is the beam-direction component of the diffracted ray; rays with sz ≤ 0
                    // travel away from the plate and are dropped.
                    const double sz = 1.0 / lambda + zr;
                    if (sz <= 0.0) continue;
                    // Central projection onto a flat plate at distance_mm. py is subtracted so
                    // that positive y moves toward lower rows.
                    const double px = centre + p.distance_mm * x / sz / pixel_mm;
                    const double py = centre - p.distance_mm * yr / sz / pixel_mm;
                    // Packs h, k, l, each offset by 512, into 10-bit fields. Since hmax ≤ 0.625·72
                    // = 45, each offset index fits in 10 bits, so every reflection has its own
                    // key.
                    const std::uint64_t key = (static_cast<std::uint64_t>(h + 512) << 20) ^
                                              (static_cast<std::uint64_t>(k + 512) << 10) ^
                                              static_cast<std::uint64_t>(l + 512);
                    // -log(u) is exponentially distributed; raising it to the power 1.6 gives a
                    // long tail of strong spots. exp(−7·r²) makes high-resolution spots weaker.
                    const double strength = std::pow(-std::log(unit_random(key)), 1.6);
                    const double peak = 12000.0 * scale * strength * std::exp(-7.0 * r2);
                    add_spot(plate, px, py, peak, sigma);
                }
            }
        }
    }
}

// Smallest width code whose width holds the signed difference d.
int width_code(std::int32_t d) {
    // Worked values: d = 5 gets code 1 (4 bits, range −8..7); d = −9 gets code 2 (5 bits); d = 200
    // gets code 6 (16 bits).
    if (d == 0) return 0;
    for (int code = 1; code < 7; ++code) {
        const std::int64_t half = std::int64_t{1} << (kWidths[code] - 1);
        if (d >= -half && d < half) return code;
    }
    // Any difference outside the 16-bit signed range takes the 32-bit code.
    return 7;
}

// Appends fields least significant bit first, byte after byte.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // Writes the low `bits` bits of value, least significant first. used_ is the next free bit in
    // the last byte, and a new zero byte is appended whenever it wraps to 0. Negative differences
    // are written as the low bits of their two's complement.
    void put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            if (used_ == 0) out_.push_back(0);
            if ((value >> i) & 1U) out_.back() |= static_cast<std::uint8_t>(1U << used_);
            used_ = (used_ + 1) % 8;
        }
    }

private:
    std::vector<std::uint8_t>& out_;
    int used_ = 0;
};

// Pixel values from 32768 to 65535 count as negative in the prediction sum.
std::int32_t as_signed16(std::uint16_t v) { return static_cast<std::int16_t>(v); }

// Copies in native byte order; offset + 4 must lie within out.
void put_word(std::vector<std::uint8_t>& out, std::size_t offset, std::int32_t value) {
    std::memcpy(out.data() + offset, &value, sizeof value);
}

}  // namespace

const ScanMode* scan_mode(int mode) {
    if (mode < 0 || mode >= static_cast<int>(std::size(kModes))) return nullptr;
    return &kModes[mode];
}

// An unknown mode returns an empty Plate of size 0. The exposure scale is clamped to 0.05..100, so
// counts grow with exposure time only within that range.
Plate make_diffraction_pattern(const ScanParameters& p) {
    const ScanMode* mode = scan_mode(p.mode);
    Plate plate;
    if (mode == nullptr) return plate;
    plate.size = mode->size;
    plate.pixels.assign(static_cast<std::size_t>(plate.size) * plate.size, 0);
    const double pixel_mm = mode->pixel_um / 1000.0;
    const double scale = std::clamp(p.exposure_seconds, 0.05, 100.0);
    const double centre = plate.size / 2.0;
    const double plate_radius = plate.size / 2.0;
    // The beam stop is 2.5 mm in radius and its stick is 1 mm in half-width along +x. At 150 µm
    // that is 16.7 px and 6.7 px.
    const double stop_radius_px = 2.5 / pixel_mm;
    const double stick_half_width_px = 1.0 / pixel_mm;

    // Background by whole-pixel radius, computed once.
    const int max_radius = static_cast<int>(plate_radius) + 2;
    // Background per whole-pixel radius. Each pixel indexes it with its truncated radius, which is
    // below plate_radius and so within the table, and this avoids trigonometry per pixel.
    std::vector<double> radial(static_cast<std::size_t>(max_radius) + 1);
    for (int r = 0; r <= max_radius; ++r) radial[r] = background_at(r * pixel_mm, p, scale);

    // Seeded only from phi_start in thousandths of a degree, and stepped once per in-disc pixel in
    // row order, so the same parameters give the same noise.
    std::uint64_t noise = splitmix(static_cast<std::uint64_t>(p.phi_start * 1000.0) ^ 0x5eedULL);
    for (int y = 0; y < plate.size; ++y) {
        const double dy = y + 0.5 - centre;
        for (int x = 0; x < plate.size; ++x) {
            const double dx = x + 0.5 - centre;
            const double r = std::sqrt(dx * dx + dy * dy);
            if (r >= plate_radius) continue;  // outside the plate: 0
            double value = radial[static_cast<std::size_t>(r)];
            // Pixels in the beam-stop shadow keep 4% of the background.
            if (r < stop_radius_px || (dx > 0 && std::fabs(dy) < stick_half_width_px)) value *= 0.04;
            noise ^= noise << 13;
            noise ^= noise >> 7;
            noise ^= noise << 17;
            // u is uniform on [−1, 1), so u·sqrt(3·value) has variance value. For example, a
            // background of 100 gets noise of ±17.3 with a standard deviation of 10.
            const double u = static_cast<double>(noise >> 11) * 0x1.0p-53 * 2.0 - 1.0;
            value += u * std::sqrt(3.0 * value);
            // The floor of 1 leaves 0 only outside the disc, which add_spot relies on to skip
            // those pixels.
            plate.pixels[static_cast<std::size_t>(y) * plate.size + x] =
                static_cast<std::uint32_t>(std::max(1.0, value + 0.5));
        }
    }
    // Spots are added after the noise, so spot counts carry no noise.
    add_bragg_spots(plate, p, pixel_mm, scale);
    return plate;
}

std::vector<std::uint8_t> pack_ccp4(std::span<const std::uint16_t> pixels, int size) {
    const std::size_t count = pixels.size();
    std::vector<std::uint8_t> codes(count);
    std::vector<std::int32_t> differences(count);
    const std::size_t row = static_cast<std::size_t>(size);
    for (std::size_t j = 0; j < count; ++j) {
        std::int32_t prediction = 0;
        // From the second pixel of row 1 onward: (left + upper-left + up + upper-right + 2) / 4.
        // For example, 100, 104, 98 and 102 give 406/4 = 101. Pixels 1 to row use only the left
        // neighbour, and pixel 0 is predicted as 0.
        if (j > row) {
            const std::int32_t sum = as_signed16(pixels[j - 1]) + as_signed16(pixels[j - row - 1]) +
                                     as_signed16(pixels[j - row]) + as_signed16(pixels[j - row + 1]) + 2;
            prediction = sum / 4;  // truncates toward zero, as the reader's prediction does
        } else if (j > 0) {
            prediction = pixels[j - 1];
        }
        // The reader keeps 16 bits of prediction + difference, so the
        // difference is taken modulo 65536 into the signed 16-bit range.
        std::int32_t d = static_cast<std::int32_t>(pixels[j]) - prediction;
        // Example: pixel 0 predicted as 65000 gives d = −65000, which wraps to 536, and 65000 +
        // 536 is 0 mod 65536. Pixel 0 is not wrapped, so it can need 32 bits.
        if (j > 0) d = static_cast<std::int16_t>(static_cast<std::uint16_t>(d & 0xffff));
        differences[j] = d;
        codes[j] = static_cast<std::uint8_t>(width_code(d));
    }

    std::vector<std::uint8_t> out;
    out.reserve(count);
    BitWriter bits(out);
    std::size_t j = 0;
    while (j < count) {
        // Choose the block length (a power of two) with the fewest bits per pixel.
        int best_log2 = 0;
        int best_code = codes[j];
        // The cost is in bits per pixel: a 6-bit block header plus the width per difference. A
        // single code-1 difference costs 10 bits.
        double best_cost = 6.0 + kWidths[best_code];
        int running_code = codes[j];
        std::size_t scanned = 1;
        for (int log2 = 1; log2 <= kMaxBlockLog2; ++log2) {
            const std::size_t n = std::size_t{1} << log2;
            // A block never runs past the end, so the tail is packed in shorter blocks, down to
            // length 1.
            if (j + n > count) break;
            // Extends the block's maximum code only over the newly added differences, so each code
            // is read once per block choice.
            for (; scanned < n; ++scanned) running_code = std::max<int>(running_code, codes[j + scanned]);
            // Longer blocks cost at least their width per pixel: stop when that
            // already exceeds the best cost found.
            if (kWidths[running_code] >= best_cost) break;
            // Example: 8 code-1 differences cost (6+32)/8 = 4.75 bits per pixel, and 128 of them
            // cost 518/128 ≈ 4.05 bits per pixel.
            const double cost = (6.0 + static_cast<double>(n) * kWidths[running_code]) / static_cast<double>(n);
            // The <= keeps the longer block when costs tie.
            if (cost <= best_cost) {
                best_cost = cost;
                best_log2 = log2;
                best_code = running_code;
            }
        }
        const std::size_t n = std::size_t{1} << best_log2;
        // The 6-bit header holds the log2 of the length in bits 0 to 2 and the width code in bits
        // 3 to 5.
        bits.put(static_cast<std::uint32_t>(best_log2 | (best_code << 3)), 6);
        const int width = kWidths[best_code];
        // Width code 0 writes no bits, so a block of zero differences costs only its header.
        for (std::size_t i = 0; i < n; ++i) bits.put(static_cast<std::uint32_t>(differences[j + i]), width);
        j += n;
    }
    return out;
}

std::vector<std::uint8_t> encode_mar345(const Plate& plate, const ScanParameters& p) {
    const ScanMode* mode = scan_mode(p.mode);
    // An unknown mode falls back to 150 µm for the header words.
    const int pixel_um = mode != nullptr ? mode->pixel_um : 150;
    std::vector<std::uint16_t> stream(plate.pixels.size());
    std::vector<std::int32_t> high;  // address, value pairs
    for (std::size_t i = 0; i < plate.pixels.size(); ++i) {
        const std::uint32_t v = plate.pixels[i];
        // Values above 65535 become (index, value) records, with the value capped at 0x7fffffff.
        // Their packed pixel is clamped to 65535.
        if (v > 65535) {
            high.push_back(static_cast<std::int32_t>(i));
            high.push_back(static_cast<std::int32_t>(std::min<std::uint32_t>(v, 0x7fffffff)));
        }
        stream[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
    }
    const std::int32_t high_count = static_cast<std::int32_t>(high.size() / 2);

    // Space-filled, so the bytes between the end of the text and the final newline read as blanks.
    std::vector<std::uint8_t> out(kHeaderBytes, ' ');
    // Fixed-point header fields: wavelength in millionths, distance and phi in thousandths,
    // rounded. For example, 150 mm is written as 150000.
    const std::int32_t words[kHeaderWords] = {
        kByteOrderMark,
        plate.size,
        high_count,
        1,  // packed pixels
        0,  // exposure controlled by time
        plate.size * plate.size,
        pixel_um,
        pixel_um,
        static_cast<std::int32_t>(std::lround(p.wavelength * 1000000.0)),
        static_cast<std::int32_t>(std::lround(p.distance_mm * 1000.0)),
        static_cast<std::int32_t>(std::lround(p.phi_start * 1000.0)),
        static_cast<std::int32_t>(std::lround(p.phi_end * 1000.0)),
        0,
        0,
        0,
        0,
    };
    for (int i = 0; i < kHeaderWords; ++i) put_word(out, static_cast<std::size_t>(i) * 4, words[i]);

    char date[64];
    const std::time_t now = std::time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &local);
    char text[1024];
    const int length = std::snprintf(
        text, sizeof text,
        "\nPROGRAM        zel-sim-mar345\n"
        "DATE           %s\n"
        "FORMAT         %d  PCK  %d\n"
        "HIGH           %d\n"
        "PIXEL          LENGTH %d  HEIGHT %d\n"
        "WAVELENGTH     %.6f\n"
        "DISTANCE       %.3f\n"
        "PHI            START %.3f  END %.3f  OSC 1\n"
        "TIME           %.3f\n"
        "REMARK         DETECTOR HORZ %.3f VERT %.3f\n"
        "END OF HEADER\n",
        date, plate.size, plate.size * plate.size, high_count, pixel_um, pixel_um, p.wavelength, p.distance_mm,
        p.phi_start, p.phi_end, p.exposure_seconds, p.horizontal_offset, p.vertical_offset);
    // The text starts right after the 16 words. The limit keeps the last header byte free for the
    // '\n'.
    std::memcpy(out.data() + kHeaderWords * 4, text,
                static_cast<std::size_t>(std::min(length, kHeaderBytes - kHeaderWords * 4 - 1)));
    out[kHeaderBytes - 1] = '\n';

    // High-intensity words follow the 4096-byte header directly, in native byte order.
    for (std::int32_t word : high) {
        const std::size_t at = out.size();
        out.resize(at + 4);
        put_word(out, at, word);
    }
    char line[80];
    const int line_length =
        std::snprintf(line, sizeof line, "\nCCP4 packed image, X: %04d, Y: %04d\n", plate.size, plate.size);
    out.insert(out.end(), line, line + line_length);
    const std::vector<std::uint8_t> packed = pack_ccp4(stream, plate.size);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

// The temporary file ".NAME.part" lives in the target's folder, so the rename stays within one
// filesystem and replaces the target in one step. O_TRUNC overwrites any leftover temporary file,
// and O_NOFOLLOW refuses a symbolic link there.
std::string write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temporary = folder + "/." + name + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot create " + temporary + ": " + std::strerror(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        // Loops over short writes and retries on EINTR. On any other error it removes the
        // temporary file.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        written += static_cast<std::size_t>(n);
    }
    // The reported errno comes from whichever of close or rename failed.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string error = "cannot finish " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

}  // namespace marsim
