// zel-caltables: writes the twelve calibration files of a Quantum 4
// (gain, distortion and post-non-uniformity tables of the slow, fast, slow
// binned and fast binned readout modes) as SMV images that the transform
// thread reads with img_read.  The tables are synthetic but consistent: a
// smooth barrel-like distortion that conserves counts, smooth gains with an
// unexposed border, a sparse second gain.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "libimage.h"
#include "xform.h"
#include "xform_caltables.h"
#include "xform_tables.h"

namespace {

// Writes to stderr; it is used both for --help, which exits 0, and for argument errors, which exit
// 2.
void usage() {
    std::fputs(
        "usage: zel-caltables [options] DIRECTORY\n"
        "  --side N            unbinned frame side (2304); binned modes get N/2\n"
        "  --unit-gain         every gain exactly 1\n"
        "  --no-distortion     straight geometry (with --shift: a pure shift)\n"
        "  --shift DX,DY       shift every pixel by DX, DY output pixels (0,0)\n"
        "Writes nonunf_, calfil_ and postnuf_ {slow,fast,slowbin,fastbin}.smv into DIRECTORY\n"
        "(created if missing) and prints one line per file.\n",
        stderr);
}

// Writes one table and says so, or why not.
bool write_table(const std::string& path, const std::vector<std::uint32_t>& words, std::uint32_t columns) {
    int bits = 0;
    const int result = xform_caltables_write_table(path, words, columns, &bits);
    // A non-zero result from the writer is reported with its code, and the table counts as not
    // written.
    if (result != 0) {
        std::fprintf(stderr, "zel-caltables: cannot write %s (image result %d)\n", path.c_str(), result);
        return false;
    }
    // Rows are words divided by columns, rounded up; for example, 10 words in 3 columns make 4
    // rows.
    std::printf("%s: %zu words, %zu x %u, %d bits\n", path.c_str(), words.size(), (words.size() + columns - 1) / columns,
                columns, bits);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t side = kXformFrameSide;
    bool unit_gain = false, no_distortion = false;
    double shift_x = 0, shift_y = 0;
    const char* directory = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // "--side" or "--shift" given without a following value fails this test and falls through
        // to the usage error, because it starts with '-'.
        if (flag == "--side" && i + 1 < argc) {
            // There is no end-pointer check, so "12x" reads as 12; text that is not a number reads
            // as 0, which the range check refuses.
            const long value = std::strtol(argv[++i], nullptr, 10);
            // A multiple of 4 keeps the binned side N/2 even; for example, 2304 gives 1152.
            if (value < 128 || value > 8192 || value % 4 != 0) {
                std::fprintf(stderr, "zel-caltables: --side must be a multiple of 4 from 128 to 8192\n");
                return 2;
            }
            side = static_cast<std::uint32_t>(value);
        } else if (flag == "--unit-gain") {
            unit_gain = true;
        } else if (flag == "--no-distortion") {
            no_distortion = true;
        } else if (flag == "--shift" && i + 1 < argc) {
            // Both numbers are required, separated by a comma, as in "1.5,-2".
            if (std::sscanf(argv[++i], "%lf,%lf", &shift_x, &shift_y) != 2) {
                usage();
                return 2;
            }
        } else if (flag == "-h" || flag == "--help") {
            usage();
            return 0;
        } else if (directory == nullptr && flag[0] != '-') {
            directory = argv[i];
        } else {
            usage();
            return 2;
        }
    }
    if (directory == nullptr) {
        usage();
        return 2;
    }
    // mkdir creates only the last path component; a directory that already exists is accepted
    // through EEXIST.
    if (mkdir(directory, 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "zel-caltables: cannot create %s: %s\n", directory, std::strerror(errno));
        return 1;
    }

    for (int mode = 0; mode < kXformReadoutModes; ++mode) {
        // Bit 1 of the mode selects a binned mode, so modes 2 and 3 use half the side.
        const std::uint32_t n = (mode & 2) != 0 ? side / 2 : side;
        // Without distortion, the shift is built into the tables from the start; otherwise the
        // default tables receive the shift afterwards.
        xform_caltables_options_t options = no_distortion ? xform_caltables_shifted(n, n, shift_x, shift_y)
                                                          : xform_caltables_defaults(n, n);
        if (!no_distortion) {
            options.shift_x = shift_x;
            options.shift_y = shift_y;
        }
        // Straight geometry always comes with unit gain, whatever --unit-gain says.
        options.unit_gain = unit_gain || no_distortion;
        // The seeds run from 1 to the number of readout modes, one per mode.
        options.seed = static_cast<std::uint32_t>(mode + 1);  // slow and fast ADCs differ in gain
        const xform_caltables_t t = xform_generate_caltables(options);
        const xform_caltables_names_t names = xform_caltables_file_names(mode);
        const std::string base = std::string(directory) + "/";
        // The three tables of a mode are written in order, the last one with three columns. The
        // first failure stops the program with 1, and files already written are left in place.
        if (!write_table(base + std::string(names.nonunf), t.gain, n) ||
            !write_table(base + std::string(names.calfil), t.distortion, n) ||
            !write_table(base + std::string(names.postnuf), t.postnuf, 3))
            return 1;
    }
    return 0;
}
