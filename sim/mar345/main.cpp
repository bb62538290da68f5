// zel-sim-mar345: a stand-in for the image-plate scanner's control software.
// It watches a command directory for "mar.com", runs each command as a timed
// task (erase, mode change, exposure, scan, phi and distance moves and
// defines), keeps "mar.message" up to date and writes MAR345 image files.
//
//   zel-sim-mar345 --dir DIR [--speed F] [--control FILE] [--mode M]
//                  [--phi P] [--distance D] [--phi-rate R] [--distance-rate R]
//                  [--fault LINE]...
//   zel-sim-mar345 --write-image PATH [--mode M] [--phi P] [--range R]
//                  [--distance D] [--wavelength W] [--time T] [--raw PATH]
//
// Fault controls (command line --fault, or lines written to the control file,
// default DIR/.zel-sim-mar345.control, which is read and removed):
//   null [N]      answer the next N commands with "Task NULL STARTED"
//   stall         freeze the running task and stop writing the message file
//   silent        stop writing the message file (tasks go on)
//   vanish S      remove the message file and keep it away for S seconds
//   fail_scan [N] the next N scans end without an image file
//   resume        undo stall, silent and vanish
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim_image.h"
#include "sim_scanner.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "zel-sim-mar345: %s\n"
                 "usage: zel-sim-mar345 --dir DIR [--speed F] [--control FILE] [--mode M] [--phi P] "
                 "[--distance D] [--phi-rate R] [--distance-rate R] [--fault LINE]...\n"
                 "       zel-sim-mar345 --write-image PATH [--mode M] [--phi P] [--range R] [--distance D] "
                 "[--wavelength W] [--time T] [--raw PATH]\n",
                 message);
    std::exit(2);
}

double number(const char* text, const char* option) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0') usage((std::string("bad number for ") + option).c_str());
    return value;
}

// One image written at once, for tests, benchmarks and a look at the pattern.
int write_one_image(const std::string& path, const std::string& raw_path, const marsim::ScanParameters& parameters) {
    if (marsim::scan_mode(parameters.mode) == nullptr) usage("mode must be 0 to 7");
    const marsim::Plate plate = marsim::make_diffraction_pattern(parameters);
    const std::string error = marsim::write_file_atomically(path, marsim::encode_mar345(plate, parameters));
    if (!error.empty()) {
        std::fprintf(stderr, "zel-sim-mar345: %s\n", error.c_str());
        return 1;
    }
    if (!raw_path.empty()) {
        // The pixel values as 32-bit words of this machine, row-major.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(plate.pixels.data());
        const std::string raw_error = marsim::write_file_atomically(
            raw_path, std::span<const std::uint8_t>(bytes, plate.pixels.size() * sizeof(std::uint32_t)));
        if (!raw_error.empty()) {
            std::fprintf(stderr, "zel-sim-mar345: %s\n", raw_error.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    marsim::ScannerOptions options;
    marsim::ScanParameters image;
    std::string image_path, raw_path;
    double range = 1.0;
    std::vector<std::string> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") usage("help");
        if (i + 1 >= argc) usage(("missing value for " + option).c_str());
        const char* value = argv[++i];
        if (option == "--dir") options.directory = value;
        else if (option == "--speed") options.speed = number(value, "--speed");
        else if (option == "--control") options.control_file = value;
        else if (option == "--mode") options.mode = image.mode = static_cast<int>(number(value, "--mode"));
        else if (option == "--phi") options.phi = image.phi_start = number(value, "--phi");
        else if (option == "--distance") options.distance = image.distance_mm = number(value, "--distance");
        else if (option == "--fault") faults.emplace_back(value);
        else if (option == "--phi-rate") options.phi_rate = number(value, "--phi-rate");
        else if (option == "--distance-rate") options.distance_rate = number(value, "--distance-rate");
        else if (option == "--write-image") image_path = value;
        else if (option == "--raw") raw_path = value;
        else if (option == "--range") range = number(value, "--range");
        else if (option == "--wavelength") image.wavelength = number(value, "--wavelength");
        else if (option == "--time") image.exposure_seconds = number(value, "--time");
        else usage(("unknown option " + option).c_str());
    }
    if (!image_path.empty()) {
        image.phi_end = image.phi_start + range;
        return write_one_image(image_path, raw_path, image);
    }
    if (options.directory.empty()) usage("--dir is required");
    if (options.speed <= 0.0) usage("--speed must be above 0");
    if (options.phi_rate <= 0.0 || options.distance_rate <= 0.0) usage("axis rates must be above 0");
    if (marsim::scan_mode(options.mode) == nullptr) usage("mode must be 0 to 7");
    if (options.control_file.empty()) options.control_file = options.directory + "/.zel-sim-mar345.control";

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    marsim::Scanner scanner(options);
    for (const std::string& line : faults) {
        if (!marsim::apply_control_line(line, scanner.faults(), marsim::Clock::now())) usage("unknown fault");
    }
    std::printf("zel-sim-mar345 -- watching %s (speed %g, mode %d, phi %.3f, distance %.3f)\n",
                options.directory.c_str(), options.speed, options.mode, options.phi, options.distance);
    std::fflush(stdout);
    while (g_stop == 0) {
        scanner.step(marsim::Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("zel-sim-mar345 -- stopped\n");
    return 0;
}
