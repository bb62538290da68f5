// The detector simulator's servers: command blocks in, replies out; frames
// out on the data connection after every stop; faults on demand.
#include "servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace q4sim {

namespace {

// Limit on the unfinished text kept for the command connection; read_command drops a client whose
// pending remainder grows past it.
constexpr std::size_t kMaxBlockBytes = 64 * 1024;  // a command block is a few lines
// A line containing this text anywhere ends a command block, and every reply ends with it as a
// line of its own.
constexpr const char* kEndOfBlock = "end_of_det";

// Shuts the socket down before closing it, so a peer blocked on it sees the end at once, and
// leaves fd at -1 so a second call does nothing.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    fd = -1;
}

// Loops until every byte is written. MSG_NOSIGNAL makes a vanished peer an error return rather
// than a SIGPIPE, EINTR is retried, and a zero or failed send gives false.
bool send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Strips spaces, tabs and carriage returns at both ends, so lines ending in CR LF compare like
// plain ones; an all-blank line gives an empty string.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Each listener points at its port field in options_, so bind_listener can write back the port the
// system chose and the public port getters report it.
Simulator::Simulator(Options options) : options_(std::move(options)), maker_(options_.pattern, options_.seed) {
    command_listener_.port = &options_.command_port;
    data_listener_.port = &options_.data_port;
    control_listener_.port = &options_.control_port;
}

Simulator::~Simulator() {
    {
        // stopping_ is set under data_mutex_ so data_loop's wait predicate cannot miss it; the
        // thread is joined before any descriptor is closed because it still takes
        // pending_data_fd_.
        std::lock_guard lock(data_mutex_);
        stopping_ = true;
    }
    data_wakeup_.notify_all();
    if (data_thread_.joinable()) data_thread_.join();
    close_fd(command_fd_);
    close_fd(pending_data_fd_);
    for (auto& control : controls_) close_fd(control.fd);
    close_fd(command_listener_.fd);
    close_fd(data_listener_.fd);
    close_fd(control_listener_.fd);
}

void Simulator::log(const char* format, ...) {
    if (options_.quiet) return;
    // The lock keeps lines from the main and data threads from interleaving.
    std::lock_guard lock(log_mutex_);
    std::va_list arguments;
    va_start(arguments, format);
    std::fputs("zel-sim-quantum4: ", stdout);
    std::vfprintf(stdout, format, arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(arguments);
}

bool Simulator::bind_listener(Listener& listener, bool start_listening) {
    // Any earlier socket is closed first, so calling this again replaces the listener with a fresh
    // one on the same port.
    close_fd(listener.fd);
    listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener.fd < 0) return false;
    const int yes = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 asks the system for a free port.
    address.sin_port = htons(static_cast<std::uint16_t>(*listener.port));
    if (::inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "zel-sim-quantum4: bad bind address %s\n", options_.bind_address.c_str());
        return false;
    }
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "zel-sim-quantum4: cannot bind port %d: %s\n", *listener.port, std::strerror(errno));
        return false;
    }
    // The bound port is written back through listener.port, so a requested 0 becomes the real
    // number and a later re-bind by set_refusing reuses that same port.
    socklen_t length = sizeof address;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    *listener.port = ntohs(address.sin_port);
    // A socket bound without listen() is how refusal is made: connection attempts to it are reset.
    return !start_listening || ::listen(listener.fd, 5) == 0;
}

bool Simulator::open() {
    // With refuse_ms set, the command and data listeners start bound but not listening; the
    // control listener listens in every case so faults can still be changed during refusal.
    refusing_ = options_.refuse_ms > 0;
    if (!bind_listener(command_listener_, !refusing_) || !bind_listener(data_listener_, !refusing_)) return false;
    if (options_.control_port >= 0 && !bind_listener(control_listener_, true)) return false;
    // -2 means no control-requested cut is pending for the next frame.
    cut_next_frame_ = -2;
    // The data thread starts only after the sockets are bound; it waits on data_wakeup_ until a
    // frame, a drop request or shutdown arrives.
    data_thread_ = std::thread([this] { data_loop(); });
    return true;
}

// A bound socket that does not listen answers connection attempts with a
// reset, like a control computer whose servers are down.
void Simulator::set_refusing(bool refusing) {
    // A request for the current state does nothing, so listen is not called twice and sockets are
    // not rebuilt needlessly.
    if (refusing == refusing_) return;
    refusing_ = refusing;
    if (refusing) {
        // A listening socket cannot go back to not listening, so refusal replaces both listeners
        // with fresh bound sockets on the same ports.
        bind_listener(command_listener_, false);
        bind_listener(data_listener_, false);
    } else {
        ::listen(command_listener_.fd, 5);
        ::listen(data_listener_.fd, 5);
    }
    log("%s connections", refusing ? "refusing" : "accepting");
}

void Simulator::run(const std::atomic<bool>& stop) {
    // The refusal deadline is measured from the start of run, not from open.
    const auto refuse_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.refuse_ms);
    while (!stop.load()) {
        if (refusing_ && options_.refuse_ms > 0 && std::chrono::steady_clock::now() >= refuse_until) {
            // Clearing refuse_ms ends the timed refusal once, so a later "refuse on" from the
            // control port is not undone by this check.
            options_.refuse_ms = 0;
            set_refusing(false);
        }
        std::vector<pollfd> fds;
        auto watch = [&fds](int fd) { fds.push_back({fd, POLLIN, 0}); };
        // Index order is fixed: 0 command listener, 1 data listener, 2 control listener, 3 command
        // client, 4 and up the control clients; poll ignores a -1 entry, which keeps the indices
        // stable while refusing or disconnected.
        watch(refusing_ ? -1 : command_listener_.fd);
        watch(refusing_ ? -1 : data_listener_.fd);
        watch(control_listener_.fd);
        watch(command_fd_);
        for (const auto& control : controls_) watch(control.fd);
        // Only the control clients polled this pass have an entry in fds; one
        // accepted below is watched from the next pass on.
        const std::size_t polled_controls = controls_.size();
        // The 100 ms timeout bounds how late the stop flag and the refusal deadline are seen.
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            std::perror("zel-sim-quantum4: poll");
            return;
        }
        // The command client polled is served before a new one replaces it:
        // its events belong to its own descriptor, never to the new one.
        if (fds[3].revents && command_fd_ == fds[3].fd) read_command();
        if (fds[0].revents) accept_command();
        if (fds[1].revents) accept_data();
        if (fds[2].revents) accept_control();
        // Walks the polled controls from the last down, because read_control may erase entry i and
        // that only shifts entries already handled; clients accepted this pass sit past
        // polled_controls and are not touched.
        for (std::size_t i = polled_controls; i-- > 0;)
            if (fds[4 + i].revents) read_control(i);
    }
}

void Simulator::accept_command() {
    const int fd = ::accept(command_listener_.fd, nullptr, nullptr);
    if (fd < 0) return;
    // A new command client takes over: the old one is closed, which also ends any exposure in
    // progress.
    if (command_fd_ >= 0) drop_command_connection("replaced by a new client");
    command_fd_ = fd;
    command_buffer_.clear();
    log("command connection accepted");
}

void Simulator::accept_data() {
    int fd = ::accept(data_listener_.fd, nullptr, nullptr);
    if (fd < 0) return;
    {
        std::lock_guard lock(data_mutex_);
        // Only the newest data client waiting to be taken is kept; an older one the data thread
        // has not yet picked up is closed here.
        close_fd(pending_data_fd_);
        pending_data_fd_ = fd;
    }
    data_wakeup_.notify_all();
    log("data connection accepted");
}

// Control clients have no limit on their number; each gets its own line buffer.
void Simulator::accept_control() {
    const int fd = ::accept(control_listener_.fd, nullptr, nullptr);
    if (fd >= 0) controls_.push_back({fd, {}});
}

void Simulator::drop_command_connection(const char* why) {
    close_fd(command_fd_);
    command_buffer_.clear();
    exposing_ = false;  // the control computer aborts an exposure whose client is gone
    log("command connection dropped (%s)", why);
}

void Simulator::read_command() {
    char buffer[4096];
    const ssize_t got = ::recv(command_fd_, buffer, sizeof buffer, 0);
    // recv returning 0 (client closed) or an error ends the connection.
    if (got <= 0) {
        drop_command_connection("closed by the client");
        return;
    }
    command_buffer_.append(buffer, static_cast<std::size_t>(got));
    // Hand every complete block (its last line holds end_of_det) to the handler.
    for (;;) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        bool complete = false;
        // Takes whole lines from the front of the buffer until one holds end_of_det; text after
        // the last line feed stays for the next read.
        while (!complete) {
            const auto end = command_buffer_.find('\n', at);
            if (end == std::string::npos) break;
            lines.push_back(trim(command_buffer_.substr(at, end - at)));
            at = end + 1;
            complete = lines.back().find(kEndOfBlock) != std::string::npos;
        }
        if (!complete) break;
        // Only the bytes of this block are removed; a further block already received is handled on
        // the next turn of the outer loop, so "stop\nend_of_det\nflush\nend_of_det\n" in one recv
        // gives two calls to handle_block.
        command_buffer_.erase(0, at);
        // The end_of_det line itself is not passed on, so lines holds the command and its
        // parameter lines.
        lines.pop_back();
        handle_block(lines);
        // The handler may have closed the connection (a failed reply or a fault), which also
        // cleared the buffer, so nothing more is parsed.
        if (command_fd_ < 0) return;
    }
    // Checked after complete blocks are removed, so only an unfinished block counts toward the
    // limit.
    if (command_buffer_.size() > kMaxBlockBytes) drop_command_connection("block too long");
}

void Simulator::reply(bool ok, const std::string& reason) {
    if (command_fd_ < 0) return;
    const std::string text = ok ? "OK\nend_of_det\n" : "ERROR " + reason + "\nend_of_det\n";
    // errors_ counts error replies attempted to a connected client; none are counted when no
    // client is connected.
    if (!ok) ++errors_;
    if (!send_all(command_fd_, text.data(), text.size())) drop_command_connection("reply failed");
}

void Simulator::handle_block(const std::vector<std::string>& lines) {
    const std::string command = lines.empty() ? "" : lines.front();
    // Rejection is checked before any parsing, so a rejected start changes no state, and "all"
    // also rejects unknown commands and empty blocks.
    if (options_.reject.count(command) || options_.reject.count("all")) {
        log("<- %s rejected", command.c_str());
        reply(false, "rejected " + command);
        return;
    }
    if (command == "start") {
        Exposure exposure;
        int row_bin = 1, col_bin = 1, j5 = 0;
        bool have_time = false, have_info = false;
        // The first line is the command; unknown keys are skipped and a repeated key keeps its
        // last value.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::istringstream line(lines[i]);
            std::string key;
            line >> key;
            if (key == "info") have_info = static_cast<bool>(line >> exposure.info);
            else if (key == "adc") line >> exposure.adc;
            else if (key == "row_bin") line >> row_bin;
            else if (key == "col_bin") line >> col_bin;
            else if (key == "j5_trigger") line >> j5;
            else if (key == "time") have_time = static_cast<bool>(line >> exposure.requested_s);
        }
        // A start needs info and time, equal row and column binning of 1 or 2, adc 0 or 1 and a
        // non-negative time; row_bin 2 with col_bin 1, for example, is refused, and any exposure
        // already running is left untouched.
        if (!have_info || !have_time || row_bin != col_bin || (row_bin != 1 && row_bin != 2) ||
            (exposure.adc != 0 && exposure.adc != 1) || exposure.requested_s < 0) {
            log("<- start malformed");
            reply(false, "malformed start");
            return;
        }
        exposure.binning = row_bin;
        // rfind from position 0 is a prefix test: "dark_001" gives a dark exposure, "x_dark_001"
        // does not.
        exposure.dark = exposure.info.rfind("dark_", 0) == 0;
        ++starts_;
        // A start while already exposing replaces the running exposure and restarts its clock
        // without producing a frame.
        current_ = exposure;
        exposing_ = true;
        started_at_ = std::chrono::steady_clock::now();
        log("<- start %u info=%s adc=%d bin=%d time=%f j5_trigger=%d", starts_, exposure.info.c_str(), exposure.adc,
            exposure.binning, exposure.requested_s, j5);
        reply(true);
        // The fault fires after the OK is sent, so the client sees its start accepted and then
        // loses the connection, which also aborts the exposure.
        if (options_.drop_command_on_start > 0 && static_cast<int>(starts_) == options_.drop_command_on_start)
            drop_command_connection("fault: dropped after start");
    } else if (command == "stop") {
        if (!exposing_) {
            log("<- stop while idle");
            reply(false, "not exposing");
            return;
        }
        ++stops_;
        exposing_ = false;
        // The integration time is the wall-clock time between handling the start and the stop, not
        // the requested time.
        current_.integrated_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
        // Frames are numbered by stop count, starting at 1.
        current_.frame_number = stops_;
        log("<- stop %u info=%s integrated=%.3f", stops_, current_.info.c_str(), current_.integrated_s);
        {
            // frames_ is shared with the data thread, so the copy is queued under the lock; the
            // reply comes after, so the frame is already queued when the client hears OK.
            std::lock_guard lock(data_mutex_);
            frames_.push_back(current_);
        }
        data_wakeup_.notify_all();
        reply(true);
    } else if (command == "flush") {
        ++flushes_;
        // Flush succeeds whether or not an exposure is running and produces no frame.
        exposing_ = false;
        log("<- flush %u", flushes_);
        reply(true);
    } else {
        log("<- unknown command '%s'", command.c_str());
        reply(false, "unknown command");
    }
}

void Simulator::read_control(std::size_t index) {
    char buffer[512];
    auto& control = controls_[index];
    const ssize_t got = ::recv(control.fd, buffer, sizeof buffer, 0);
    // The 4096-byte cap is checked against the text held before this read, so a client that never
    // sends a line feed is dropped once it has passed it.
    if (got <= 0 || control.buffer.size() > 4096) {
        close_fd(control.fd);
        controls_.erase(controls_.begin() + static_cast<long>(index));
        return;
    }
    control.buffer.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    // Each complete line gets one answer line; a partial line waits in the buffer.
    while ((end = controls_[index].buffer.find('\n')) != std::string::npos) {
        const std::string line = trim(controls_[index].buffer.substr(0, end));
        controls_[index].buffer.erase(0, end + 1);
        const std::string answer = handle_control(line) + "\n";
        send_all(controls_[index].fd, answer.data(), answer.size());
    }
}

// Control port: one command per line, one answer line each.
std::string Simulator::handle_control(const std::string& line) {
    std::istringstream words(line);
    std::string verb, argument;
    words >> verb >> argument;
    if (verb == "status") {
        std::lock_guard lock(data_mutex_);
        // frames_sent_ is atomic because the data thread updates it; the other counters change
        // only on this thread.
        return "starts " + std::to_string(starts_) + " stops " + std::to_string(stops_) + " flushes " +
               std::to_string(flushes_) + " errors " + std::to_string(errors_) + " frames " +
               std::to_string(frames_sent_.load()) + " exposing " + std::to_string(exposing_ ? 1 : 0) +
               " command_connected " + std::to_string(command_fd_ >= 0 ? 1 : 0);
    }
    if (verb == "reject") {
        // The set is replaced, not extended: "reject start stop" leaves exactly those two, and
        // "reject none" or a bare "reject" empties it.
        options_.reject.clear();
        std::string name = argument;
        // The do-while handles the already-read argument first, then any further words.
        do {
            if (!name.empty() && name != "none") options_.reject.insert(name);
        } while (words >> name);
        return "ok";
    }
    if (verb == "drop_command") {
        drop_command_connection("fault: control");
        return "ok";
    }
    if (verb == "drop_data") {
        {
            std::lock_guard lock(data_mutex_);
            drop_data_now_ = true;
        }
        data_wakeup_.notify_all();
        return "ok";
    }
    if (verb == "end_frame_early") {
        std::lock_guard lock(data_mutex_);
        // No argument means a cut at half the frame; a byte count goes through atol, so a
        // non-number gives 0 and the connection closes before the frame's first byte.
        cut_next_frame_ = argument.empty() ? -1 : std::atol(argument.c_str());
        return "ok";
    }
    if (verb == "refuse") {
        // Any argument other than "on", including none, turns refusal off.
        set_refusing(argument == "on");
        return "ok";
    }
    return "error: commands are status, reject <start|stop|flush|all|none>..., drop_command, drop_data, "
           "end_frame_early [bytes], refuse on|off";
}

// data_fd belongs to this thread alone; the main thread hands over new connections through
// pending_data_fd_.
void Simulator::data_loop() {
    int data_fd = -1;
    for (;;) {
        Exposure exposure;
        long cut = -2;
        {
            std::unique_lock lock(data_mutex_);
            // A new connection alone does not end the wait, since the predicate ignores
            // pending_data_fd_; it is picked up with the next frame or drop request.
            data_wakeup_.wait(lock, [this] { return stopping_ || !frames_.empty() || drop_data_now_; });
            // Shutdown wins over queued frames: those still waiting are discarded.
            if (stopping_) break;
            if (pending_data_fd_ >= 0) {  // the newest client is the one the driver reads from
                close_fd(data_fd);
                data_fd = pending_data_fd_;
                pending_data_fd_ = -1;
            }
            // A drop request is served before any frame is taken; frames still queued are then
            // sent only if a newer connection is pending, otherwise lost.
            if (drop_data_now_) {
                drop_data_now_ = false;
                close_fd(data_fd);
                log("data connection dropped (fault: control)");
                continue;
            }
            exposure = frames_.front();
            frames_.pop_front();
            // frames_made_ counts every frame taken, sent or lost, and is the count the
            // end_frame_early option's k refers to.
            ++frames_made_;
            // A cut requested on the control port applies to this one frame and takes precedence
            // over the option-driven cut.
            if (cut_next_frame_ != -2) {
                cut = cut_next_frame_;
                cut_next_frame_ = -2;
            } else if (options_.end_frame_early > 0 && static_cast<int>(frames_made_) == options_.end_frame_early) {
                cut = options_.end_frame_bytes;
            }
        }
        // Binning 2 halves the side.
        const int side = kFullSide / exposure.binning;
        // The frame is built and the readout delay spent outside the lock, so the main thread can
        // keep queueing frames meanwhile.
        const auto wire = to_wire(maker_.make(exposure), side, options_.chips);
        if (options_.readout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.readout_ms));
        // Without a connection the frame is dropped, not queued again.
        if (data_fd < 0) {
            log("frame %s lost: no data connection", exposure.info.c_str());
            continue;
        }
        std::size_t bytes = wire.size();
        // Example: a 1000-byte frame with cut -1 sends 500 bytes; with cut 2000 all 1000 go out
        // and it counts as a normal send.
        if (cut != -2) bytes = cut < 0 ? wire.size() / 2 : std::min<std::size_t>(wire.size(), static_cast<std::size_t>(cut));
        const bool sent = send_all(data_fd, wire.data(), bytes);
        if (!sent) {
            log("frame %s lost: data connection failed", exposure.info.c_str());
            close_fd(data_fd);
        } else if (bytes < wire.size()) {
            log("frame %s cut after %zu of %zu bytes (fault)", exposure.info.c_str(), bytes, wire.size());
            // Closing after a short frame lets the reader see the frame end before its full size.
            close_fd(data_fd);
        } else {
            // Atomic because handle_control reads it on the main thread.
            ++frames_sent_;
            log("frame %s sent (%zu bytes)", exposure.info.c_str(), wire.size());
        }
    }
    close_fd(data_fd);
}

}  // namespace q4sim
