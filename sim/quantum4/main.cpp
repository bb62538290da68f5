// zel-sim-quantum4: a stand-in for the control computer of a four-quadrant
// CCD detector.  It accepts command blocks ("start", "stop", "flush", each
// ending with the line end_of_det) on its command port and streams every
// read-out frame on its data port, with fault controls for tests and people.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "servers.h"

namespace {

// Set only by the signal handler and read by the simulator's run loop to end it.
std::atomic<bool> gStop{false};

// Does nothing but store to the flag, leaving shutdown to the run loop.
void on_signal(int) { gStop.store(true); }

void usage() {
    std::fputs(
        "usage: zel-sim-quantum4 [options]\n"
        "  --bind ADDRESS           address to serve on (127.0.0.1)\n"
        "  --command-port N         command server port (8041; 0 picks a free one)\n"
        "  --data-port N            data server port (8042; 0 picks a free one)\n"
        "  --control-port N         fault-control port, one command a line (off; 0 picks a free one)\n"
        "  --chips N                1 streams only the first quadrant, otherwise all four (4)\n"
        "  --pattern natural|test   realistic frames, or exact pedestal + ramp frames (natural)\n"
        "  --seed N                 random seed of noise, spots and zingers (1)\n"
        "  --readout-ms N           simulated readout time of a frame (0)\n"
        "faults:\n"
        "  --reject CMD[,CMD]       answer these commands (start, stop, flush, all) with an error\n"
        "  --drop-command-on-start K   close the command connection right after the K-th start\n"
        "  --end-frame-early K[:BYTES] send only BYTES (default half) of the K-th frame, then drop the data connection\n"
        "  --refuse-ms N            refuse connections for the first N ms\n"
        "  --quiet                  no log lines\n"
        "The first line printed gives the ports in use.  Control port commands: status, reject CMD...|none,\n"
        "drop_command, drop_data, end_frame_early [BYTES], refuse on|off.\n",
        stderr);
}

// Fails on empty text, trailing characters such as "12x", and values outside [low, high].
bool parse_int(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

// Flags are read left to right; a repeated flag overwrites the earlier value, except --reject,
// which adds names.
int main(int argc, char** argv) {
    q4sim::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Consumes the next argument by advancing i; a flag at the end of the line exits with
        // status 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zel-sim-quantum4: %s needs a value\n", flag.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // Reads the next argument as an integer in [low, high], exiting with status 2 otherwise.
        auto number = [&](long low, long high) -> long {
            const char* text = value();
            long result = 0;
            if (!parse_int(text, low, high, result)) {
                std::fprintf(stderr, "zel-sim-quantum4: bad value '%s' for %s\n", text, flag.c_str());
                std::exit(2);
            }
            return result;
        };
        if (flag == "--bind") options.bind_address = value();
        else if (flag == "--command-port") options.command_port = static_cast<int>(number(0, 65535));
        else if (flag == "--data-port") options.data_port = static_cast<int>(number(0, 65535));
        else if (flag == "--control-port") options.control_port = static_cast<int>(number(0, 65535));
        else if (flag == "--chips") options.chips = static_cast<int>(number(1, 4));
        else if (flag == "--seed") options.seed = static_cast<std::uint64_t>(number(0, 1L << 62));
        else if (flag == "--readout-ms") options.readout_ms = static_cast<int>(number(0, 600000));
        else if (flag == "--refuse-ms") options.refuse_ms = static_cast<int>(number(0, 86400000));
        else if (flag == "--drop-command-on-start") options.drop_command_on_start = static_cast<int>(number(0, 1 << 30));
        else if (flag == "--quiet") options.quiet = true;
        else if (flag == "--pattern") {
            const std::string name = value();
            if (name == "natural") options.pattern = q4sim::Pattern::natural;
            else if (name == "test") options.pattern = q4sim::Pattern::test;
            else {
                std::fprintf(stderr, "zel-sim-quantum4: unknown pattern %s\n", name.c_str());
                return 2;
            }
        } else if (flag == "--reject") {
            // Splits on commas and skips empty pieces, so "start,,stop" rejects two commands.
            std::istringstream list(value());
            for (std::string name; std::getline(list, name, ',');)
                if (!name.empty()) options.reject.insert(name);
        } else if (flag == "--end-frame-early") {
            const std::string text = value();
            // "3" gives frame 3 with bytes −1; "3:100" gives frame 3 with 100 bytes. Without a
            // colon, substr takes the whole text.
            const auto colon = text.find(':');
            long frame = 0, bytes = -1;
            if (!parse_int(text.substr(0, colon).c_str(), 1, 1 << 30, frame) ||
                (colon != std::string::npos && !parse_int(text.substr(colon + 1).c_str(), 0, 1L << 40, bytes))) {
                std::fprintf(stderr, "zel-sim-quantum4: bad value '%s' for --end-frame-early\n", text.c_str());
                return 2;
            }
            options.end_frame_early = static_cast<int>(frame);
            options.end_frame_bytes = bytes;
        } else if (flag == "--help" || flag == "-h") {
            // Help returns before any port is opened.
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "zel-sim-quantum4: unknown option %s\n", flag.c_str());
            usage();
            return 2;
        }
    }

    // With SIGPIPE ignored, a write to a peer that has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Zero-initialised, so no flags and an empty mask apply to the handler.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    q4sim::Simulator simulator(options);
    // Exit status 1 marks a failure to open the servers; bad arguments exit with 2.
    if (!simulator.open()) return 1;
    // Printed after open() so a port given as 0 shows the port actually chosen; the flush makes
    // the line reach a parent reading a pipe at once.
    std::printf("zel-sim-quantum4: command port %d data port %d control port %d\n", simulator.command_port(),
                simulator.data_port(), simulator.control_port());
    std::fflush(stdout);
    // Blocks until gStop is set by SIGINT or SIGTERM.
    simulator.run(gStop);
    return 0;
}
