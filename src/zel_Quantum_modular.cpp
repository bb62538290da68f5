// zel_Quantum_modular: the two models, their detector state and the pure
// helpers of the modular CCD drivers (module geometry, pixel placement, start
// commands, sub-frame announcements).
#include "zel_Quantum_modular.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "zel_settings.h"

const qmod_model_t kQuantum210Model = {
    210, 2, "210", "Quantum210", "imageAssemblerRoutineQ210", "chipReaderRoutineQ210", {"0.0512", "0.1024"},
    "q210_pixel_size"};
// Unlike the 210, the 315 has no pixel-size setting, so its PIXEL_SIZE always comes from the two
// strings before the null.
const qmod_model_t kQuantum315Model = {
    315, 3, "315", "Quantum315", "imageAssemblerRoutine", "chipReaderRoutine", {"0.051294", "0.102588"}, nullptr};

namespace {

// Each model's detector state, its model set once (a thread-safe static
// initialisation) before any thread can look at it.
struct Detectors {
    qmod_detector_t quantum210;
    qmod_detector_t quantum315;
    Detectors() {
        quantum210.model = &kQuantum210Model;
        quantum315.model = &kQuantum315Model;
    }
};

Detectors& detectors() {
    static Detectors instance;
    return instance;
}

// The fixed header the detector fills in (360 characters).
constexpr std::string_view kHeaderText =
    "{\nHEADER_BYTES=  512;\nDIM=2;\nBYTE_ORDER=little_endian;\nTYPE=unsigned_short;\nSIZE1=2048;\nSIZE2=2048;\n"
    "PIXEL_SIZE=0.0512;\nBIN=none;\nADC=slow;\nDETECTOR_SN=901;\nDATE=Tue Jun  5 11:29:03 2001;\nTIME=30.00;\n"
    "DISTANCE=100.000;\nOSC_RANGE=1.000;\nOMEGA=0.000;\nOSC_START=0.000;\nTWOTHETA=0.000;\nAXIS=omega;\n"
    "WAVELENGTH=1.54180;\nBEAM_CENTER_X=157.000;\nBEAM_CENTER_Y=157.000;\n}\n";
static_assert(kHeaderText.size() == 360);

}  // namespace

// Any model whose number is not 315 gets the Quantum 210's state, so the two descriptors above
// select two distinct detectors.
qmod_detector_t& qmod_detector(const qmod_model_t& model) {
    return model.number == 315 ? detectors().quantum315 : detectors().quantum210;
}

double qmod_time(const qmod_detector_t& detector) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // This is the whole seconds since mStartTime plus the current fraction of a second. With
    // mStartTime 1000 and the clock at 1012.25 s, it gives 12.25.
    return static_cast<double>(now.tv_sec - detector.mStartTime) + now.tv_nsec / 1e9;
}

int qmod_module_side(int type, int binning) {
    // Only binning 2 halves the side; any other binning value gives the full side. Type 4 with
    // binning 2 gives 1024, and type 0 with binning 1 gives 2160.
    const bool corrected = type == 3 || type == 4 || type == 5;
    const int side = corrected ? 2048 : 2160;
    return binning == 2 ? side / 2 : side;
}

qmod_origin_t qmod_module_origin(int modules_per_side, int module, int side) {
    // Modules are numbered row by row. With 3 modules per side and side 2048, module 5 starts at
    // row 1 x 2048 = 2048 and column 2 x 2048 = 4096.
    return {(module / modules_per_side) * side, (module % modules_per_side) * side};
}

void qmod_place_lines(std::span<std::int32_t> image, int image_columns, qmod_origin_t origin, int side,
                      int first_line, std::span<const std::uint8_t> bytes) {
    const std::size_t line_bytes = static_cast<std::size_t>(side) * 2;
    // Only whole lines are placed, and a trailing partial line in `bytes` is ignored. The caller
    // must keep every target row and column inside `image`.
    const std::size_t lines = bytes.size() / line_bytes;
    for (std::size_t l = 0; l < lines; ++l) {
        const std::size_t row = static_cast<std::size_t>(origin.row) + first_line + l;
        std::int32_t* out = image.data() + row * image_columns + origin.column;
        const std::uint8_t* in = bytes.data() + l * line_bytes;
        if constexpr (std::endian::native == std::endian::little) {
            // The wire order is the host's: widen 16-bit words (vectorises).
            for (int i = 0; i < side; ++i) {
                std::uint16_t value;
                std::memcpy(&value, in + 2 * i, sizeof value);
                out[i] = value;
            }
        } else {
            // On a big-endian host each pixel is rebuilt from its low byte, then its high byte.
            // This gives the same value the memcpy branch gives on a little-endian host.
            for (int i = 0; i < side; ++i) out[i] = in[2 * i] | (in[2 * i + 1] << 8);
        }
    }
}

std::string qmod_create_header() {
    std::string header(kHeaderText);
    // The 360 characters become 511, with 151 trailing blanks.
    header.resize(kQmodHeaderTemplateBytes, ' ');
    return header;
}

int qmod_image_kind(subframe_states_t state) {
    switch (state) {
        case SF_DARK_0: return 0;
        case SF_DARK_1: return 1;
        case SF_IMAGE_0: return 4;
        case SF_IMAGE_1:
        case SF_SINGLE_IMAGE: return 5;
        default: return -1;
    }
}

std::string qmod_format_start_command(const frameData_t& frame, int binning, bool save_raw, int image_kind,
                                      std::string_view header) {
    char block[1024];
    std::snprintf(block, sizeof block,
                  "start\nheader_size 512\nrow_xfer 2048\ncol_xfer 2048\ninfo %s\nadc 0\nrow_bin %d\ncol_bin %d\n"
                  "time %f\nsave_raw %d\ntransform_image 1\nimage_kind %d\nend_of_det\n",
                  frame.filename, binning, binning, frame.exposureTime, save_raw ? 1 : 0, image_kind);
    std::string command(block);
    // The header follows the block directly. The template's 511 characters plus the line feed
    // pushed next make up the 512 bytes the block announces.
    command.append(header);
    command.push_back('\n');
    return command;
}

std::vector<qmod_announcement_t> qmod_announcements(subframe_states_t state, const frameData_t& frame,
                                                    bool raw_writing) {
    std::vector<qmod_announcement_t> out;
    char name[kAdscFilenameBytes + 16];
    // Dark frames use the run index: runIndex 7 in SF_DARK_1 gives dark_7.im1. Images use the
    // frame's filename with .im0 or .im1, and SF_SINGLE_IMAGE gets .im0.
    if (raw_writing) {
        switch (state) {
            case SF_DARK_0: std::snprintf(name, sizeof name, "dark_%d.im0", frame.runIndex); break;
            case SF_DARK_1: std::snprintf(name, sizeof name, "dark_%d.im1", frame.runIndex); break;
            case SF_IMAGE_0:
            case SF_SINGLE_IMAGE: std::snprintf(name, sizeof name, "%s.im0", frame.filename); break;
            case SF_IMAGE_1: std::snprintf(name, sizeof name, "%s.im1", frame.filename); break;
            // With raw writing on, a state without a raw name, such as SF_DONE, returns no
            // announcements at all.
            default: return out;
        }
        out.push_back({name, 0});
    }
    // The final .img is announced last. For filename x in SF_IMAGE_1 with raw writing, the list is
    // x.im1 (type 0), then x.img (type ADSC_IM1).
    if (state == SF_IMAGE_1 || state == SF_SINGLE_IMAGE) {
        std::snprintf(name, sizeof name, "%s.img", frame.filename);
        out.push_back({name, state == SF_IMAGE_1 ? static_cast<int>(ADSC_IM1) : static_cast<int>(ADSC_IMX)});
    }
    return out;
}

std::string qmod_pixel_size(const qmod_model_t& model, int binning) {
    const int index = binning == 2 ? 1 : 0;
    // The model's default string is used when the model has no setting name or the setting is
    // unset.
    if (model.pixel_setting == nullptr || !zel_setting(model.pixel_setting)) return model.pixel_size[index];
    // The installation's unbinned pixel size; 2x2 binning doubles it.
    const double size = zel_setting_double(model.pixel_setting, 0.0512) * (index == 1 ? 2.0 : 1.0);
    char text[32];
    // %g drops trailing zeros, so a setting of 0.0512 gives 0.0512 unbinned and 0.1024 for binning
    // 2.
    std::snprintf(text, sizeof text, "%g", size);
    return text;
}
