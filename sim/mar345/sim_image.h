// Image side of the image-plate simulator: a synthetic diffraction pattern
// of one plate scan, the packed-image compressor and the image-file writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace marsim {

// Geometry of a scan mode: pixels per row (and rows), pixel size in micrometres.
struct ScanMode {
    int size;
    int pixel_um;
    const char* extension;
    double scan_seconds;  // scanner time of one scan in this mode at speed 1
};

// Modes 0 to 7 of the scanner; nullptr for any other mode.
[[nodiscard]] const ScanMode* scan_mode(int mode);

// What the scanner knows about one exposure when it scans it.
struct ScanParameters {
    int mode = 3;
    double exposure_seconds = 1.0;
    double phi_start = 0.0;
    double phi_end = 1.0;
    double distance_mm = 150.0;
    double wavelength = 1.0;
    double horizontal_offset = 0.0;
    double vertical_offset = 0.0;
};

// A scanned plate: size x size pixel values, row-major, 32 bits each.
struct Plate {
    int size = 0;
    std::vector<std::uint32_t> pixels;
};

// Synthetic pattern: the plate disc with its background falling off from the
// beam, a solvent ring, the beam-stop shadow and Bragg spots of a small cubic
// cell rotated through the oscillation.  The strongest low-resolution spots
// exceed 65535.  Deterministic for the same parameters.
[[nodiscard]] Plate make_diffraction_pattern(const ScanParameters& parameters);

// Packs 16-bit pixel values with the CCP4 packed-image compression
// (version 1): blocks of 1 to 128 differences to a neighbour prediction,
// each block in one of the widths 0, 4, 5, 6, 7, 8, 16 or 32 bits.
[[nodiscard]] std::vector<std::uint8_t> pack_ccp4(std::span<const std::uint16_t> pixels, int size);

// The complete MAR345 file: 4096-byte header (16 words in this machine's
// byte order, then text), high-intensity records (address from 0, value) for
// pixels above 65535, the "CCP4 packed image" line and the packed stream.
[[nodiscard]] std::vector<std::uint8_t> encode_mar345(const Plate& plate, const ScanParameters& parameters);

// Writes the file under a temporary name in the same folder and renames it,
// so a reader never sees a half-written image.  Returns an error text, or
// an empty text on success.
[[nodiscard]] std::string write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace marsim
