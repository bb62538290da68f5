// zel-sim-qmod: a stand-in for the control computer of a modular CCD
// detector (--model 210: 2 x 2 modules, --model 315: 3 x 3).  Its command
// server takes command blocks ("start", "stop", "flush", each ending with the
// line end_of_det; a start is followed by a 512-byte image-header block that
// is read and checked) and answers each with "OK" and end_of_det.  Each
// module has a data server of its own; when an exposure is stopped every
// module sends, for each image the start asked for (the raw frame when
// save_raw is 1, the corrected image when image_kind is 5), a 512-byte
// header and its S x S part of the image.
//
// Fault controls (control port or standard input, one command a line):
//   status | starts                    counters | one line per start received
//   reject start|stop|flush|all|none   answer those commands with an error
//   drop_command                       close the command connection now
//   close_module M [BYTES]             module M closes its connection after
//                                      BYTES (default half) of its next image
//   early_byte M [now|connect]         module M sends one byte now, or right
//                                      after its next connection is accepted
//   readout_ms N                       delay between a stop and the data
//   quit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "images.h"

namespace {

using qmodsim::ImageMaker;
using qmodsim::Pattern;

// Size of the header block that follows each start, and the only header_size a start may announce
// and still be accepted.
constexpr int kHeaderBlockBytes = 512;
// Storage for the largest model, 3 x 3 modules.
constexpr int kMaxModules = 9;

struct Options {
    int model = 210;
    std::string bind = "127.0.0.1";
    int command_port = 8045;
    int data_port_base = 8046;  // module m on base + m; 0: free ports
    int control_port = -1;      // -1: none; 0: a free port
    Pattern pattern = Pattern::natural;
    int readout_ms = 0;
    bool quiet = false;
};

// Filled by parse_options before any thread starts.
Options gOptions;
// Set in main from the model: 4 or 9 modules, 2 or 3 on a side.
int gModules = 4;
int gSide = 2;  // modules per side

// Counters read by status on control threads while the command and sender threads update them.
std::atomic<long> gStarts{0}, gHeadersOk{0}, gHeadersBad{0}, gImagesSent{0}, gImagesDropped{0};
// Set from --readout-ms and changed by the readout_ms control command; the readout thread reads it
// before each image.
std::atomic<int> gReadoutMs{0};

std::mutex gLock;  // guards the values below
std::set<std::string> gRejected;
std::vector<std::string> gStartLog;
// Descriptor of the command client being served, -1 when none; kept so drop_command can shut it
// down from another thread.
int gCommandFd = -1;

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log(const char* format, ...) {
    if (gOptions.quiet) return;
    va_list arguments;
    va_start(arguments, format);
    std::fputs("zel-sim-qmod: ", stdout);
    std::vprintf(format, arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(arguments);
}

// Loops until all bytes are sent; MSG_NOSIGNAL turns a closed peer into a false return, and EINTR
// is retried.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Loops until size bytes arrive; the peer closing first or an error gives false with part of the
// buffer already filled.
bool read_exact(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ------------------------------------------------------------- modules

// A connection shared by the accept and sender threads; closed when the last
// holder lets go, shut down at once when replaced.
struct Connection {
    int fd;
    explicit Connection(int descriptor) : fd(descriptor) {}
    // The descriptor is closed only when the last shared_ptr goes, so a sender still writing on a
    // replaced connection never writes to a reused descriptor number.
    ~Connection() { close(fd); }
};

struct Module {
    int number = 0;
    int listener = -1;
    std::mutex lock;  // guards everything below
    std::condition_variable wake;
    std::shared_ptr<Connection> connection;
    // Each stream is shared by pointer; names holds the matching image names in the same order,
    // for log lines.
    std::deque<std::shared_ptr<const std::vector<std::uint8_t>>> queue;
    std::deque<std::string> names;
    std::optional<long> close_after;  // one-shot: bytes of the next image, -1 for half
    // Set by "early_byte M connect" and consumed by the next accepted connection.
    bool early_on_connect = false;
};

Module gModuleState[kMaxModules];

// One thread per module accepts its connections while the listener works; EINTR and ECONNABORTED
// are retried, any other error ends the thread.
void accept_modules(Module& module) {
    for (;;) {
        int fd = accept4(module.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int on = 1;
        // Small writes such as the single early byte go out without waiting to be coalesced.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_shared<Connection>(fd);
        bool early = false;
        {
            std::scoped_lock lock(module.lock);
            // The replaced connection is shut down, not closed: a sender blocked on it fails at
            // once, and the descriptor stays open until its last holder lets go.
            if (module.connection) shutdown(module.connection->fd, SHUT_RDWR);
            module.connection = connection;
            // A new connection starts afresh: images meant for the old one are gone.
            module.queue.clear();
            module.names.clear();
            // The flag is taken under the lock and the byte written after it, so one request
            // serves exactly one connection.
            early = module.early_on_connect;
            module.early_on_connect = false;
        }
        log("module %d: connection accepted", module.number);
        if (early) {
            write_all(fd, "Z", 1);
            log("module %d: sent a byte too early", module.number);
        }
    }
}

// One thread per module sends the queued images in order, on whatever connection the module holds
// when each image is taken.
void send_module_images(Module& module) {
    for (;;) {
        std::shared_ptr<const std::vector<std::uint8_t>> stream;
        std::shared_ptr<Connection> connection;
        std::string name;
        std::optional<long> close_after;
        {
            std::unique_lock lock(module.lock);
            module.wake.wait(lock, [&] { return !module.queue.empty(); });
            stream = module.queue.front();
            name = module.names.front();
            module.queue.pop_front();
            module.names.pop_front();
            connection = module.connection;
            // The one-shot close is taken only when there is a connection, so one armed while
            // disconnected waits for the first image actually sent.
            if (connection && module.close_after) {
                close_after = module.close_after;
                module.close_after.reset();
            }
        }
        if (!connection) {
            // Dropped images are counted per module, so one image lost on all four modules adds 4.
            gImagesDropped.fetch_add(1);
            log("module %d: no connection, %s dropped", module.number, name.c_str());
            continue;
        }
        if (close_after) {
            // Example: a 1000-byte stream with close_after -1 sends 500 bytes; with 2000 all 1000
            // go out before the close.
            const std::size_t bytes = *close_after < 0 ? stream->size() / 2
                                                       : std::min<std::size_t>(*close_after, stream->size());
            write_all(connection->fd, stream->data(), bytes);
            shutdown(connection->fd, SHUT_RDWR);
            std::scoped_lock lock(module.lock);
            // Cleared only if it is still the same connection: a newer one accepted during the
            // write stays in place, while otherwise later images are dropped until the next
            // connection.
            if (module.connection == connection) module.connection.reset();
            log("module %d: closed its connection after %zu bytes of %s", module.number, bytes, name.c_str());
            continue;
        }
        if (write_all(connection->fd, stream->data(), stream->size())) {
            // Sent images are counted on module 0 alone, so each image counts once rather than
            // once per module.
            if (module.number == 0) gImagesSent.fetch_add(1);
        } else {
            gImagesDropped.fetch_add(1);
            log("module %d: send of %s failed", module.number, name.c_str());
        }
    }
}

// ------------------------------------------------------------- readout

struct Readout {
    std::string name;
    // true selects the corrected image, false the raw frame.
    bool corrected;
    int binning;
};

std::mutex gReadoutLock;
std::condition_variable gReadoutWake;
// FIFO filled by the command thread on each stop and emptied by the readout thread.
std::deque<Readout> gReadouts;

// Builds the module streams of each image read out and hands them to the
// module senders, in the order the images were read out.
void readout_thread() {
    // One maker for the whole thread, so its cached base is reused while size and kind stay the
    // same.
    ImageMaker maker(gOptions.pattern, gSide);
    for (;;) {
        Readout readout;
        {
            std::unique_lock lock(gReadoutLock);
            gReadoutWake.wait(lock, [] { return !gReadouts.empty(); });
            readout = gReadouts.front();
            gReadouts.pop_front();
        }
        // The delay is spent before any module stream is built.
        if (int delay = gReadoutMs.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        for (int m = 0; m < gModules; ++m) {
            // Each module's stream is built and queued in turn, so module 0 can start sending
            // while later ones are still being built.
            auto stream = std::make_shared<const std::vector<std::uint8_t>>(
                maker.module_stream(readout.name, readout.corrected, readout.binning, m));
            Module& module = gModuleState[m];
            // Queue and names are pushed together under the module lock so they stay paired.
            std::scoped_lock lock(module.lock);
            module.queue.push_back(stream);
            module.names.push_back(readout.name);
            module.wake.notify_one();
        }
        log("read out %s (%s, binning %d)", readout.name.c_str(), readout.corrected ? "corrected" : "raw",
            readout.binning);
    }
}

// The stop reply does not wait for the readout; the caller returns once the request is queued.
void queue_readout(const Readout& readout) {
    std::scoped_lock lock(gReadoutLock);
    gReadouts.push_back(readout);
    gReadoutWake.notify_one();
}

// ------------------------------------------------------- command server

// The header block after a start: the template, blanks up to 511 characters
// and a line feed.
bool header_block_valid(const std::string& block) {
    // The block must be 512 bytes ending in a line feed and begin with the fixed opening; then the
    // first "}\n" must be followed only by blanks up to that final line feed.
    if (block.size() != kHeaderBlockBytes || block.back() != '\n') return false;
    if (block.rfind("{\nHEADER_BYTES=  512;\n", 0) != 0) return false;
    const auto end = block.find("}\n");
    if (end == std::string::npos) return false;
    // i + 1 < size skips the last byte, already checked to be the line feed.
    for (std::size_t i = end + 2; i + 1 < block.size(); ++i)
        if (block[i] != ' ') return false;
    return true;
}

struct Exposure {
    std::string info;
    int binning = 1;
    // image_kind from the start; 5 asks for a corrected image.
    int kind = 0;
    bool save_raw = false;
};

// Reads one byte per recv so nothing past the line feed is consumed: the header block after a
// start's end_of_det stays in the socket for read_exact. Lines over 4096 characters fail.
bool read_line(int fd, std::string& line) {
    line.clear();
    for (;;) {
        char c;
        if (!read_exact(fd, &c, 1)) return false;
        if (c == '\n') return true;
        line += c;
        if (line.size() > 4096) return false;
    }
}

void reply(int fd, bool ok, const char* why = "") {
    char text[128];
    if (ok) std::snprintf(text, sizeof text, "OK\nend_of_det\n");
    else std::snprintf(text, sizeof text, "ERROR %s\nend_of_det\n", why);
    write_all(fd, text, std::strlen(text));
}

void serve_commands(int fd) {
    // The running exposure belongs to this connection: a new client starts idle, and a stop before
    // its own start gets "not exposing".
    std::optional<Exposure> exposing;
    for (;;) {
        std::vector<std::string> lines;
        std::string line;
        bool complete = false;
        while (read_line(fd, line)) {
            if (line == "end_of_det") {
                complete = true;
                break;
            }
            lines.push_back(line);
        }
        // A connection closing before end_of_det, or a block with no command line, ends serving
        // this client.
        if (!complete || lines.empty()) return;
        const std::string command = lines[0];
        bool rejected;
        {
            std::scoped_lock lock(gLock);
            // Rejection is decided once per block from the current set.
            rejected = gRejected.count(command) != 0 || gRejected.count("all") != 0;
        }
        if (command == "start") {
            Exposure exposure;
            std::string time = "?";
            // header_size stays -1 when absent, which fails the header check.
            int save_raw = 0, transform = 0, header_size = -1;
            for (std::size_t i = 1; i < lines.size(); ++i) {
                std::istringstream words(lines[i]);
                std::string key, value;
                // Only the first word after a key is kept; numeric values go through atoi, so a
                // non-number gives 0.
                words >> key >> value;
                if (key == "info") exposure.info = value;
                else if (key == "row_bin") exposure.binning = std::atoi(value.c_str());
                else if (key == "image_kind") exposure.kind = std::atoi(value.c_str());
                else if (key == "save_raw") save_raw = std::atoi(value.c_str());
                else if (key == "transform_image") transform = std::atoi(value.c_str());
                else if (key == "header_size") header_size = std::atoi(value.c_str());
                else if (key == "time") time = value;
            }
            exposure.save_raw = save_raw == 1;
            std::string block(kHeaderBlockBytes, '\0');
            // The header block is read even for a start that will be refused, so the next block is
            // parsed from the right place.
            if (!read_exact(fd, block.data(), block.size())) return;
            const bool header_ok = header_size == kHeaderBlockBytes && header_block_valid(block);
            (header_ok ? gHeadersOk : gHeadersBad).fetch_add(1);
            // Every start whose header block arrives is counted and logged, rejected and malformed
            // ones included.
            gStarts.fetch_add(1);
            {
                std::ostringstream entry;
                entry << "info=" << exposure.info << " kind=" << exposure.kind << " save_raw=" << save_raw
                      << " bin=" << exposure.binning << " time=" << time << " transform=" << transform
                      << " header=" << (header_ok ? "ok" : "bad");
                std::scoped_lock lock(gLock);
                gStartLog.push_back(entry.str());
            }
            log("start %s kind %d save_raw %d bin %d header %s", exposure.info.c_str(), exposure.kind, save_raw,
                exposure.binning, header_ok ? "ok" : "bad");
            // A failed start leaves any earlier exposure of this connection in place.
            if (rejected || !header_ok || (exposure.binning != 1 && exposure.binning != 2)) {
                reply(fd, false, rejected ? "rejected" : "bad start");
                continue;
            }
            exposing = exposure;
            reply(fd, true);
        } else if (command == "stop") {
            if (rejected) {
                reply(fd, false, "rejected");
                continue;
            }
            if (exposing) {
                // The raw frame is queued before the corrected image, so modules send them in that
                // order; a start asking for neither still gets OK on stop and sends nothing.
                if (exposing->save_raw) queue_readout({exposing->info, false, exposing->binning});
                if (exposing->kind == 5) queue_readout({exposing->info, true, exposing->binning});
                exposing.reset();
                reply(fd, true);
            } else {
                reply(fd, false, "not exposing");
            }
        } else if (command == "flush") {
            // A flush ends the exposure even when rejected; only the reply differs.
            exposing.reset();
            reply(fd, !rejected, "rejected");
        } else {
            reply(fd, false, "unknown command");
        }
    }
}

// Serves one command client at a time; later clients wait unserved until the current one closes.
void command_server(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        {
            std::scoped_lock lock(gLock);
            // Published so drop_command can shut the socket down; the shutdown makes read_line
            // fail and serve_commands return, and this thread then closes it.
            gCommandFd = fd;
        }
        log("command connection accepted");
        serve_commands(fd);
        {
            std::scoped_lock lock(gLock);
            gCommandFd = -1;
        }
        close(fd);
        log("command connection closed");
    }
}

// ------------------------------------------------------------- control

std::string run_control(const std::string& text) {
    std::istringstream words(text);
    std::string command;
    words >> command;
    // Blank input gets no answer at all.
    if (command.empty()) return "";
    if (command == "status") {
        std::ostringstream out;
        out << "starts " << gStarts << " headers_ok " << gHeadersOk << " headers_bad " << gHeadersBad << " images "
            << gImagesSent << " dropped " << gImagesDropped << "\n";
        return out.str();
    }
    if (command == "starts") {
        std::scoped_lock lock(gLock);
        std::string out;
        for (const auto& entry : gStartLog) out += entry + "\n";
        // Each start's entry in order of arrival, then an "end" line marking the end of the list.
        return out + "end\n";
    }
    if (command == "reject") {
        std::scoped_lock lock(gLock);
        // The set is replaced: "reject stop" after "reject start" leaves only stop; "none" words
        // are skipped, so "reject none" empties it.
        gRejected.clear();
        for (std::string name; words >> name;)
            if (name != "none") gRejected.insert(name);
        return "ok\n";
    }
    if (command == "drop_command") {
        std::scoped_lock lock(gLock);
        if (gCommandFd >= 0) shutdown(gCommandFd, SHUT_RDWR);
        return "ok\n";
    }
    if (command == "close_module" || command == "early_byte") {
        int number = -1;
        // A missing or non-numeric module number leaves -1 and gets the error.
        words >> number;
        if (number < 0 || number >= gModules) return "error: module 0 to " + std::to_string(gModules - 1) + "\n";
        Module& module = gModuleState[number];
        if (command == "close_module") {
            // No byte count means -1, half of the next image; another close_module before that
            // image replaces this one.
            long bytes = -1;
            words >> bytes;
            std::scoped_lock lock(module.lock);
            module.close_after = bytes;
            return "ok\n";
        }
        std::string when = "now";
        words >> when;
        // The byte is written under the module lock, so the connection cannot be replaced
        // meanwhile.
        std::scoped_lock lock(module.lock);
        if (when == "connect") {
            module.early_on_connect = true;
            return "ok\n";
        }
        if (!module.connection) return "error: module not connected\n";
        write_all(module.connection->fd, "Z", 1);
        return "ok\n";
    }
    if (command == "readout_ms") {
        int value = 0;
        words >> value;
        gReadoutMs = value;
        return "ok\n";
    }
    if (command == "quit") {
        // _exit skips stdio flushing, hence the explicit flush; it ends every thread at once.
        std::fflush(stdout);
        _exit(0);
    }
    return "error: unknown command " + command + "\n";
}

// One thread per control client; each complete line gets its answer, and the connection closes
// when the client closes it or fails.
void serve_control(int fd) {
    std::string pending;
    char buffer[512];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string answer = run_control(pending.substr(0, end));
            pending.erase(0, end + 1);
            write_all(fd, answer.data(), answer.size());
        }
    }
    close(fd);
}

int listen_on(int port) {
    // Exits the program on any failure; port 0 lets the system choose.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, gOptions.bind.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 8) != 0) {
        std::fprintf(stderr, "zel-sim-qmod: cannot listen on %s:%d: %s\n", gOptions.bind.c_str(), port,
                     std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// Reports the port actually bound, which differs from the requested one when 0 was asked.
int bound_port(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: zel-sim-qmod [options]\n"
        "  --model 210|315          2 x 2 or 3 x 3 modules (210)\n"
        "  --bind ADDRESS           address to serve on (127.0.0.1)\n"
        "  --command-port N         command server port (8045; 0 picks a free one)\n"
        "  --data-port-base N       module m serves on N + m (8046; 0 picks free ports)\n"
        "  --control-port N         fault-control port (off; 0 picks a free one)\n"
        "  --pattern natural|test   corrected-looking images, or pixels encoding module, line and column\n"
        "  --readout-ms N           delay between a stop and the data (0)\n"
        "  --quiet                  no log lines\n"
        "The first line printed gives the ports in use; standard input takes the control commands.\n",
        stderr);
    std::exit(2);
}

void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quiet") {
            gOptions.quiet = true;
            continue;
        }
        // Every flag except --quiet takes a value; a missing one shows the usage.
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        char* end = nullptr;
        const long number = std::strtol(value.c_str(), &end, 10);
        // A value counts as numeric only if strtol consumed all of it: "12x" is refused.
        const bool numeric = end != value.c_str() && *end == '\0';
        // An unknown flag or a bad value, such as --model 300, ends in usage with exit status 2.
        if (flag == "--model" && numeric && (number == 210 || number == 315)) gOptions.model = static_cast<int>(number);
        else if (flag == "--bind") gOptions.bind = value;
        else if (flag == "--command-port" && numeric) gOptions.command_port = static_cast<int>(number);
        else if (flag == "--data-port-base" && numeric) gOptions.data_port_base = static_cast<int>(number);
        else if (flag == "--control-port" && numeric) gOptions.control_port = static_cast<int>(number);
        else if (flag == "--pattern" && (value == "natural" || value == "test"))
            gOptions.pattern = value == "test" ? Pattern::test : Pattern::natural;
        else if (flag == "--readout-ms" && numeric) gOptions.readout_ms = static_cast<int>(number);
        else usage();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A peer closing a socket during a write must not end the process.
    signal(SIGPIPE, SIG_IGN);
    parse_options(argc, argv);
    gSide = gOptions.model == 315 ? 3 : 2;
    gModules = gSide * gSide;
    gReadoutMs = gOptions.readout_ms;

    const int command = listen_on(gOptions.command_port);
    std::string data_ports;
    for (int m = 0; m < gModules; ++m) {
        gModuleState[m].number = m;
        // With base 0 every module gets its own free port, not consecutive ones.
        gModuleState[m].listener = listen_on(gOptions.data_port_base == 0 ? 0 : gOptions.data_port_base + m);
        data_ports += (m ? "," : "") + std::to_string(bound_port(gModuleState[m].listener));
    }
    const int control = gOptions.control_port >= 0 ? listen_on(gOptions.control_port) : -1;
    // Callers asking for port 0 read the real ports from this first line, so it is printed and
    // flushed before any thread starts.
    std::printf("zel-sim-qmod: model %d command %d data %s control %d\n", gOptions.model, bound_port(command),
                data_ports.c_str(), control >= 0 ? bound_port(control) : -1);
    std::fflush(stdout);

    // All server threads are detached and never joined; the process ends only through quit, a
    // signal or an exit on a startup failure.
    std::thread(command_server, command).detach();
    std::thread(readout_thread).detach();
    for (int m = 0; m < gModules; ++m) {
        std::thread(accept_modules, std::ref(gModuleState[m])).detach();
        std::thread(send_module_images, std::ref(gModuleState[m])).detach();
    }
    if (control >= 0) {
        std::thread([control] {
            for (;;) {
                int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                std::thread(serve_control, fd).detach();
            }
        }).detach();
    }
    log("ready");

    // Standard input takes the same control commands as the control port, with answers on standard
    // output.
    char line[512];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string answer = run_control(line);
        std::fputs(answer.c_str(), stdout);
        std::fflush(stdout);
    }
    // After standard input ends the main thread sleeps, because returning from main would end the
    // detached servers.
    for (;;) pause();
}
