// zel-sim-galil: a simulated eight-axis motion controller on TCP.  Serves
// the command language on the command port (one reply per command), opens
// the handle that connects back to the driver when "IHF" asks for it and
// sends the controller program's "dtoh_" lines there, and offers a control
// port of text lines for people and tests: limit switches, injected faults
// (reject, silent, drop, close the handle), state read-back.  Single
// threaded: one poll loop owns every socket and the controller model.
//
//   zel-sim-galil [--listen ADDR:PORT] [--control ADDR:PORT] [--log] [--watchdog SECONDS]
//
// The first line on standard output names both ports once they listen,
// which lets a caller ask for port 0 and learn the ports the system chose.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "sim_galil.h"

namespace {

// Backlog for both listening sockets; the command and control ports each accept clients only once
// per poll pass.
constexpr int kBacklog = 8;
// One recv reads at most this many bytes into a stack buffer that every client served in a pass
// reuses in turn.
constexpr std::size_t kReadChunk = 4096;
// connect_to runs on the single loop thread, so this also bounds how long every other socket waits
// while handle F is being opened.
constexpr int kHandleConnectTimeoutMs = 2000;
// Checked before the new chunk is appended, so a control client's unterminated text can grow to
// this limit plus one chunk before the client is dropped.
constexpr std::size_t kMaxControlLine = 4096;

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so exactly one object closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    // The self-move guard stops reset() from closing the descriptor that is about to be taken
    // over.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Hands the descriptor to the caller without closing it and leaves this object invalid.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// These defaults are the command port's; main builds the control endpoint with an empty address
// and port 0 instead.
struct Endpoint {
    std::string address = "0.0.0.0";
    int port = 23;
};

// Splits at the last colon, so "ADDR:5000" gives address "ADDR" and port 5000; the port must be
// whole decimal text in 0..65535, while the address is only checked later by inet_pton in
// listen_on.
bool parse_endpoint(std::string_view text, Endpoint* endpoint) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    endpoint->address = std::string(text.substr(0, colon));
    char* end = nullptr;
    const std::string port(text.substr(colon + 1));
    const long value = std::strtol(port.c_str(), &end, 10);
    if (end == port.c_str() || *end != '\0' || value < 0 || value > 65535) return false;
    endpoint->port = static_cast<int>(value);
    return true;
}

// Returns an invalid Fd, leaving *bound_port untouched, if the socket, the address, bind or listen
// fails; otherwise getsockname reports the real port, so a request for port 0 yields the port the
// system chose.
Fd listen_on(const Endpoint& endpoint, int* bound_port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(endpoint.port));
    if (::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "zel-sim-galil: bad address %s\n", endpoint.address.c_str());
        return {};
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        std::fprintf(stderr, "zel-sim-galil: cannot listen on %s:%d: %s\n", endpoint.address.c_str(), endpoint.port,
                     std::strerror(errno));
        return {};
    }
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    *bound_port = ntohs(address.sin_port);
    return fd;
}

// Connects to address:port, giving up after kHandleConnectTimeoutMs.
Fd connect_to(const std::string& host, int port) {
    // The socket starts non-blocking so that the connect below can be bounded by poll instead of
    // the system's own connect timeout.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return {};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS means the connection is still being set up; any other error gives up at
        // once.
        if (errno != EINPROGRESS) return {};
        pollfd p{fd.get(), POLLOUT, 0};
        // A return of 0 (timeout) or -1 (error) both give up; only a writable socket goes on.
        if (::poll(&p, 1, kHandleConnectTimeoutMs) != 1) return {};
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return {};
    }
    // Put back to blocking so that send_all writes each unsolicited line whole.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // TCP_NODELAY sends each short line as soon as it is written instead of holding it back to
    // batch with the next.
    const int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// Loops over partial sends until every byte is out; MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE; a zero send or any error other than EINTR returns false.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The input keeps a partial line and the CR state between recv calls, so a command split across
// TCP segments is parsed whole.
struct CommandClient {
    Fd fd;
    galil_sim::Controller::Input input;
};

struct ControlClient {
    Fd fd;
    // Bytes after the last newline, kept until the rest of that control line arrives.
    std::string buffer;
};

// Uses the steady clock, so changing the wall clock never makes the simulated motion jump.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void usage() {
    std::fprintf(stderr,
                 "usage: zel-sim-galil [--listen ADDR:PORT] [--control ADDR:PORT] [--log] [--watchdog SECONDS]\n"
                 "  --listen   command port of the controller (default 0.0.0.0:23)\n"
                 "  --control  control port for tests and people (default: listen address, port chosen)\n"
                 "  --log      print every command received\n"
                 "  --watchdog seconds between the watchdog routine's checks of Kick (default 3)\n");
}

}  // namespace

int main(int argc, char** argv) {
    Endpoint command_endpoint;
    // An empty address means the listen address is copied in below; port 0 lets the system choose
    // the control port.
    Endpoint control_endpoint{"", 0};
    galil_sim::Controller controller;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--listen" && i + 1 < argc) {
            // The comma expression prints usage and then exits with status 2; an option given
            // without its value falls through to the final else.
            if (!parse_endpoint(argv[++i], &command_endpoint)) return usage(), 2;
        } else if (arg == "--control" && i + 1 < argc) {
            if (!parse_endpoint(argv[++i], &control_endpoint)) return usage(), 2;
        } else if (arg == "--log") {
            controller.log_commands = true;
        } else if (arg == "--watchdog" && i + 1 < argc) {
            const auto seconds = galil_sim::parse_number(argv[++i]);
            if (!seconds || *seconds <= 0) return usage(), 2;
            controller.watchdog_period = *seconds;
        } else {
            usage();
            return 2;
        }
    }
    if (control_endpoint.address.empty()) control_endpoint.address = command_endpoint.address;
    ::signal(SIGPIPE, SIG_IGN);

    int command_port = 0, control_port = 0;
    Fd command_listener = listen_on(command_endpoint, &command_port);
    Fd control_listener = listen_on(control_endpoint, &control_port);
    if (!command_listener.valid() || !control_listener.valid()) return 1;
    // Printed only after both listeners are bound, with the real ports, so a caller that passes
    // port 0 can read them from this line.
    std::printf("zel-sim-galil -- commands on %s:%d, control on %s:%d\n", command_endpoint.address.c_str(),
                command_port, control_endpoint.address.c_str(), control_port);
    // Flushed at once because standard output may be a pipe the caller is blocked reading.
    std::fflush(stdout);

    std::list<CommandClient> commands;
    std::list<ControlClient> controls;
    Fd handle;
    bool quit = false;
    // Gives the model the current monotonic time before any command arrives.
    controller.advance(monotonic_seconds());

    while (!quit) {
        // Rebuilt on every pass in a fixed order (the two listeners, command clients, control
        // clients, then the handle if open); the index k below walks the lists in that same order.
        std::vector<pollfd> fds;
        fds.push_back({command_listener.get(), POLLIN, 0});
        fds.push_back({control_listener.get(), POLLIN, 0});
        for (auto& c : commands) fds.push_back({c.fd.get(), POLLIN, 0});
        for (auto& c : controls) fds.push_back({c.fd.get(), POLLIN, 0});
        if (handle.valid()) fds.push_back({handle.get(), POLLIN, 0});
        // While the model reports busy the loop wakes every 2 ms, otherwise every 20 ms, so
        // advance keeps running even when no socket is readable.
        const int timeout = controller.busy() ? 2 : 20;
        // EINTR counts as a pass with no events; any other poll failure ends the program.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::perror("zel-sim-galil: poll");
            return 1;
        }
        // Advanced after poll and before any command is run, so replies see the motion up to now.
        controller.advance(monotonic_seconds());

        // Clients accepted in this pass are served from the next one, so the
        // poll entries below stay in step with the lists.
        const bool command_waiting = fds[0].revents & POLLIN;
        const bool control_waiting = fds[1].revents & POLLIN;
        std::size_t k = 2;
        char chunk[kReadChunk];
        // k is incremented by the for header on every path, erase included, so it stays matched to
        // this client's poll entry.
        for (auto it = commands.begin(); it != commands.end(); ++k) {
            // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and drops the
            // client.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++it;
                continue;
            }
            const ssize_t got = ::recv(it->fd.get(), chunk, sizeof chunk, 0);
            if (got <= 0) {
                it = commands.erase(it);
                continue;
            }
            // In silent mode the bytes are read and thrown away unanswered; the connection stays
            // open and nothing is parsed.
            if (controller.silent) {
                ++it;
                continue;
            }
            it->input.buffer.append(chunk, static_cast<std::size_t>(got));
            // feed may run several complete lines and returns all their replies concatenated; a
            // partial line stays in the client's input.
            const std::string replies = controller.feed(it->input);
            if (!replies.empty() && !send_all(it->fd.get(), replies)) {
                it = commands.erase(it);
                continue;
            }
            ++it;
        }
        for (auto it = controls.begin(); it != controls.end(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++it;
                continue;
            }
            const ssize_t got = ::recv(it->fd.get(), chunk, sizeof chunk, 0);
            // A client that already holds more than kMaxControlLine bytes without a newline is
            // disconnected on its next read.
            if (got <= 0 || it->buffer.size() > kMaxControlLine) {
                it = controls.erase(it);
                continue;
            }
            it->buffer.append(chunk, static_cast<std::size_t>(got));
            bool alive = true;
            // Each complete line is handled in order, with a trailing CR stripped and blank lines
            // skipped.
            for (auto end = it->buffer.find('\n'); end != std::string::npos; end = it->buffer.find('\n')) {
                std::string line = it->buffer.substr(0, end);
                it->buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                // control may set quit; the loop still finishes this pass, including the handle
                // queue, before it stops.
                const std::string reply = controller.control(line, &quit) + "\n";
                // A failed send marks the client for removal, but the lines already buffered are
                // still run against the controller.
                if (!send_all(it->fd.get(), reply)) alive = false;
            }
            if (alive) ++it;
            else it = controls.erase(it);
        }
        // The handle was either open when fds was built or has stayed closed, because it only
        // changes later in the pass, so k now names its entry.
        if (handle.valid() && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
            // The driver sends nothing on this handle: data or end both mean it is gone.
            if (::recv(handle.get(), chunk, sizeof chunk, MSG_DONTWAIT) <= 0) {
                // Dropping the handle also tells the model, so later unsolicited lines are not
                // queued for it.
                handle.reset();
                controller.set_handle_connected(false);
            }
        }

        // Accepted after serving, so new clients join the poll set on the next pass, as the note
        // above explains.
        if (command_waiting) {
            Fd fd(::accept4(command_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd.valid()) {
                const int yes = 1;
                ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                // TCP_NODELAY lets each short reply leave as soon as it is sent.
                commands.push_back({std::move(fd), {}});
            }
        }
        if (control_waiting) {
            Fd fd(::accept4(control_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd.valid()) controls.push_back({std::move(fd), {}});
        }

        // Any IH request first closes the current handle and discards its queued lines; a request
        // that is not a close then connects anew, blocking for up to kHandleConnectTimeoutMs.
        if (auto request = controller.take_handle_request()) {
            handle.reset();
            controller.set_handle_connected(false);
            controller.unsolicited().clear();
            if (!request->close) {
                handle = connect_to(request->address, request->port);
                controller.set_handle_connected(handle.valid());
                if (!handle.valid())
                    std::fprintf(stderr, "zel-sim-galil: handle F cannot connect to %s:%d\n",
                                 request->address.c_str(), request->port);
            }
        }
        // Set by the control command close-handle; the model and its command connections are left
        // as they are.
        if (controller.close_handle_requested) {
            controller.close_handle_requested = false;
            handle.reset();
            controller.set_handle_connected(false);
        }
        // Clearing the list closes every command connection through the Fd destructors; control
        // clients and the handle stay open.
        if (controller.drop_requested) {
            controller.drop_requested = false;
            commands.clear();
        }
        // Lines are sent whole in queue order; if there is no handle or a send fails, the handle
        // is closed and every remaining line is discarded instead of kept for later.
        auto& lines = controller.unsolicited();
        while (!lines.empty()) {
            if (!handle.valid() || !send_all(handle.get(), lines.front())) {
                handle.reset();
                controller.set_handle_connected(false);
                lines.clear();
                break;
            }
            lines.pop_front();
        }
        // Flushes the command log that --log prints, once per pass.
        std::fflush(stdout);
    }
    return 0;
}
