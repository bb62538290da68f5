// zel-sim-serial: a networked serial-port server with a monochromator encoder
// on one of its serial lines.  Every serial port p has a command channel
// (TCP command-base + p) that configures the port and answers line-status and
// queue queries, and a data channel (TCP data-base + p) that carries the
// serial bytes.  The encoder answers each Control-B with "+ <value>", a line
// feed and one more byte; its value drifts slowly.
//
// Fault controls (lines on the control port or on standard input):
//   silent on|off     the encoder stops answering (off answers a pending request)
//   garbage on|off    the encoder answers with a line holding no value
//   overlong on|off   the encoder answers with a line longer than 120 bytes
//   refuse on|off     command channels answer <command> 'N' 'O'
//   close             close every open command and data connection now
//   value <v>         set the encoder value; drift <units per second>
//   lstatus <dsr> <cts> <dcd>   the line status reported (each 0 or 1)
//   commands          list the command-channel messages received, in hex
//   requests          the number of encoder requests received
//   quit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFirstPort = 1;
constexpr int kLastPort = 16;
constexpr unsigned char kControlB = 2;
constexpr unsigned char kTrailer = '\r';  // the byte the encoder sends after its line feed
constexpr std::size_t kOverlongBytes = 300;

struct Options {
    std::string listen = "127.0.0.1";
    int command_base = 965;
    int data_base = 949;
    int encoder_port = 1;
    bool auto_ports = false;  // only the encoder's port, on free TCP ports
    int control_port = 0;     // 0: any free port
    double value = 1234.5;
    double drift = 0.01;  // units per second
};

// Encoder and fault state: set by the control thread, read by the channel
// threads.  Scalars are atomics; the rest is under gLock.
std::atomic<bool> gSilent{false};
std::atomic<bool> gGarbage{false};
std::atomic<bool> gOverlong{false};
std::atomic<bool> gRefuse{false};
std::atomic<int> gDsr{1}, gCts{1}, gDcd{1};
std::atomic<long> gRequests{0};
std::atomic<int> gPending{0};  // requests left unanswered while silent

std::mutex gLock;
double gValueBase = 0;  // value at gValueTime
double gDrift = 0;
std::chrono::steady_clock::time_point gValueTime;
std::vector<std::string> gCommandLog;
std::set<int> gOpenConnections;
std::vector<int> gEncoderDataConnections;

double encoder_value() {
    std::scoped_lock lock(gLock);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gValueTime).count();
    return gValueBase + gDrift * seconds;
}

void set_value(double value, double drift) {
    std::scoped_lock lock(gLock);
    gValueBase = value;
    gDrift = drift;
    gValueTime = std::chrono::steady_clock::now();
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exact(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void register_connection(int fd) {
    std::scoped_lock lock(gLock);
    gOpenConnections.insert(fd);
}

void unregister_connection(int fd) {
    {
        std::scoped_lock lock(gLock);
        gOpenConnections.erase(fd);
        std::erase(gEncoderDataConnections, fd);
    }
    close(fd);
}

// The encoder's answer to one Control-B.
std::string encoder_reply() {
    if (gOverlong.load()) return std::string(kOverlongBytes, '9') + "\n" + static_cast<char>(kTrailer);
    if (gGarbage.load()) return std::string("?E#07\n") + static_cast<char>(kTrailer);
    char line[64];
    std::snprintf(line, sizeof line, "+ %.3f\n%c", encoder_value(), kTrailer);
    return line;
}

// ------------------------------------------------------------ channels

// Command channel: <command> <length> <length bytes>, answered with an
// acknowledgement, the line status or a queue count.
void serve_command_channel(int fd, int port) {
    for (;;) {
        unsigned char head[2];
        if (!read_exact(fd, head, 2)) break;
        unsigned char body[255];
        if (!read_exact(fd, body, head[1])) break;
        {
            std::ostringstream entry;
            entry << "port " << port << ":";
            for (int i = 0; i < 2; ++i) entry << ' ' << static_cast<int>(head[i]);
            for (int i = 0; i < head[1]; ++i) entry << ' ' << static_cast<int>(body[i]);
            std::scoped_lock lock(gLock);
            gCommandLog.push_back(entry.str());
        }
        const unsigned char command = head[0];
        std::vector<unsigned char> reply;
        if (gRefuse.load()) {
            reply = {command, 'N', 'O'};
        } else if (command == 19) {
            reply = {19, 3, static_cast<unsigned char>(gDsr.load()), static_cast<unsigned char>(gCts.load()),
                     static_cast<unsigned char>(gDcd.load())};
        } else if (command == 21 || command == 22) {
            std::uint32_t count = command == 21 ? static_cast<std::uint32_t>(gPending.load()) : 0;
            reply = {command, 2, 0, 0, 0, 0};
            std::memcpy(reply.data() + 2, &count, sizeof count);
        } else if (command == 16 || command == 17 || command == 18 || command == 20 || command == 32) {
            reply = {command, 'O', 'K'};
        } else {
            reply = {command, 'N', 'O'};
        }
        if (!write_all(fd, reply.data(), reply.size())) break;
    }
    unregister_connection(fd);
}

// Data channel of the encoder's port: each Control-B is one request.
void serve_encoder_channel(int fd) {
    {
        std::scoped_lock lock(gLock);
        gEncoderDataConnections.push_back(fd);
    }
    for (;;) {
        unsigned char byte;
        if (!read_exact(fd, &byte, 1)) break;
        if (byte != kControlB) continue;
        gRequests.fetch_add(1);
        if (gSilent.load()) {
            gPending.fetch_add(1);
            continue;
        }
        std::string reply = encoder_reply();
        if (!write_all(fd, reply.data(), reply.size())) break;
    }
    unregister_connection(fd);
}

// Data channel of a port with nothing attached: bytes go nowhere.
void serve_idle_channel(int fd) {
    unsigned char sink[256];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    unregister_connection(fd);
}

int listen_on(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 8) != 0) {
        std::fprintf(stderr, "zel-sim-serial: cannot listen on %s:%d: %s\n", address.c_str(), port,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// Serves every connection of `listener` on a thread of its own; `tracked`
// connections are the serial channels, which "close" ends.
template <typename Serve>
void accept_loop(int listener, Serve serve, bool tracked = true) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (tracked) register_connection(fd);
        std::thread([fd, serve] { serve(fd); }).detach();
    }
}

// ------------------------------------------------------------- control

void close_all_connections() {
    std::scoped_lock lock(gLock);
    // shutdown wakes the channel threads, which then close their descriptors.
    for (int fd : gOpenConnections) shutdown(fd, SHUT_RDWR);
}

bool parse_switch(std::istringstream& words, std::atomic<bool>& flag) {
    std::string state;
    words >> state;
    if (state != "on" && state != "off") return false;
    flag.store(state == "on");
    return true;
}

// Runs one control command; the reply ends with a line feed.
std::string run_control(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "silent") {
        if (!parse_switch(words, gSilent)) return "error: silent on|off\n";
        if (!gSilent.load() && gPending.load() > 0) {
            // The encoder is back: answer the request that is still waiting.
            gPending.store(0);
            std::string reply = encoder_reply();
            std::scoped_lock lock(gLock);
            for (int fd : gEncoderDataConnections) write_all(fd, reply.data(), reply.size());
        }
        return "ok\n";
    }
    if (command == "garbage") return parse_switch(words, gGarbage) ? "ok\n" : "error: garbage on|off\n";
    if (command == "overlong") return parse_switch(words, gOverlong) ? "ok\n" : "error: overlong on|off\n";
    if (command == "refuse") return parse_switch(words, gRefuse) ? "ok\n" : "error: refuse on|off\n";
    if (command == "close") {
        close_all_connections();
        return "ok\n";
    }
    if (command == "value" || command == "drift") {
        double number;
        if (!(words >> number)) return "error: " + command + " <number>\n";
        double value = encoder_value();
        double drift;
        {
            std::scoped_lock lock(gLock);
            drift = gDrift;
        }
        if (command == "value") set_value(number, drift);
        else set_value(value, number);
        return "ok\n";
    }
    if (command == "lstatus") {
        int dsr, cts, dcd;
        if (!(words >> dsr >> cts >> dcd)) return "error: lstatus <dsr> <cts> <dcd>\n";
        gDsr = dsr != 0;
        gCts = cts != 0;
        gDcd = dcd != 0;
        return "ok\n";
    }
    if (command == "commands") {
        std::scoped_lock lock(gLock);
        std::string reply;
        for (const auto& entry : gCommandLog) reply += entry + "\n";
        return reply + "end\n";
    }
    if (command == "requests") return std::to_string(gRequests.load()) + "\n";
    if (command == "quit") {
        std::fflush(stdout);
        _exit(0);
    }
    return "error: unknown command " + command + "\n";
}

void serve_control(int fd) {
    std::string pending;
    char buffer[512];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string reply = run_control(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (!write_all(fd, reply.data(), reply.size())) break;
        }
    }
    close(fd);
}

void usage() {
    std::fprintf(stderr,
                 "usage: zel-sim-serial [--listen ADDR] [--command-base N] [--data-base N] [--offset N]\n"
                 "                      [--encoder-port P] [--auto-ports] [--control-port N]\n"
                 "                      [--value V] [--drift UNITS_PER_SECOND]\n");
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    int offset = 0;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--auto-ports") {
            options.auto_ports = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (name == "--listen") options.listen = value;
        else if (name == "--command-base") options.command_base = std::atoi(value.c_str());
        else if (name == "--data-base") options.data_base = std::atoi(value.c_str());
        else if (name == "--offset") offset = std::atoi(value.c_str());
        else if (name == "--encoder-port") options.encoder_port = std::atoi(value.c_str());
        else if (name == "--control-port") options.control_port = std::atoi(value.c_str());
        else if (name == "--value") options.value = std::atof(value.c_str());
        else if (name == "--drift") options.drift = std::atof(value.c_str());
        else usage();
    }
    if (options.encoder_port < kFirstPort || options.encoder_port > kLastPort) usage();
    options.command_base += offset;
    options.data_base += offset;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options options = parse_options(argc, argv);
    set_value(options.value, options.drift);

    for (int port = kFirstPort; port <= kLastPort; ++port) {
        if (options.auto_ports && port != options.encoder_port) continue;
        int command = listen_on(options.listen, options.auto_ports ? 0 : options.command_base + port);
        int data = listen_on(options.listen, options.auto_ports ? 0 : options.data_base + port);
        if (command < 0 || data < 0) return 1;
        const int command_port = bound_port(command);
        const int data_port = bound_port(data);
        std::printf("zel-sim-serial: port %d command %d data %d command_base %d data_base %d%s\n", port,
                    command_port, data_port, command_port - port, data_port - port,
                    port == options.encoder_port ? " encoder" : "");
        std::thread([command, port] { accept_loop(command, [port](int fd) { serve_command_channel(fd, port); }); })
            .detach();
        if (port == options.encoder_port) {
            std::thread([data] { accept_loop(data, serve_encoder_channel); }).detach();
        } else {
            std::thread([data] { accept_loop(data, serve_idle_channel); }).detach();
        }
    }
    int control = listen_on(options.listen, options.control_port);
    if (control < 0) return 1;
    std::printf("zel-sim-serial: control %d\n", bound_port(control));
    std::printf("zel-sim-serial: ready\n");
    std::fflush(stdout);
    std::thread([control] { accept_loop(control, serve_control, false); }).detach();

    // Standard input takes the same control commands; at its end the
    // simulator keeps serving until it is killed or told to quit.
    char line[512];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string reply = run_control(line);
        std::fputs(reply.c_str(), stdout);
        std::fflush(stdout);
    }
    for (;;) pause();
}
