// zel-kors: a stand-in for KORS, the beamline's central server, for
// operators and end-to-end tests.  It listens for one zel, performs the
// 200-byte handshake, sends every command line it reads (standard input or a
// script) as a framed message and prints every message zel sends, one per
// line with a time stamp.  Script lines can wait for a message:
//
//   expect <regex> <seconds>   wait for a received line matching regex
//   sleep <seconds>            pause
//   say <text>                 print "== <text>" (progress marks for people and scripts)
//   disconnect                 drop the link (zel reconnects; the next
//                              line waits for the new handshake)
//   wait_connection <seconds>  wait for the next handshake: the first one, or
//                              the one after the link was lost
//   raw <text>                 send text as is, unframed (\n, \0, \xHH escapes)
//   frame <text> <len> <bin>   send a frame whose header announces the given
//                              text and binary lengths (hostile headers)
//   help [word]                the stoh_ commands zel accepts, the detector
//                              operations and these commands
//   # ...                      comment
//   anything else              sent as one framed command
//
// Run at a terminal (standard input a terminal, no --script) it is the
// operator's console: line editing and history, a prompt kept below the
// output, colours by kind of line and one screen line per moving motor for
// its position updates.  Whenever standard output is not a terminal the
// output is one plain line per message, as scripts and tests read it.
//
// It speaks the framing from its own code, not the server's, so that a bug
// in one cannot hide in the other.  Exit status: 0 at the end of the input,
// 1 when an expect or wait times out, 2 on a usage or network error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <cstdlib>

#include "kors_commands.h"
#include "kors_console.h"

#ifdef ZEL_KORS_LINE_EDITING
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace {

constexpr std::size_t kHandshakeBytes = 200;
constexpr std::size_t kHeaderBytes = 26;
constexpr long kMaxTextLength = 16L * 1024 * 1024;
constexpr long kMaxBinaryLength = 256L * 1024 * 1024;
constexpr const char* kClientTypeQuestion = "stoc_send_client_type";

// Standard output and everything about the terminal below: the console
// prompt (readline state is used only under this lock) and the motor whose
// position update is the last line on the screen.
std::mutex gPrintLock;
bool gTerminal = false;     // standard output is a terminal: colours, in-place updates
bool gColour = false;       // ... and colours are wanted (NO_COLOR unset, TERM not dumb)
// The console reads typed lines (prompt below the output); written by the
// main thread under gPrintLock, also read by the command runner.
std::atomic<bool> gInteractive{false};
std::string gLastPositionMotor;
constexpr const char* kPrompt = "kors> ";

// "HH:MM:SS.mmm" in UTC.
std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return text;
}

#ifdef ZEL_KORS_LINE_EDITING
// The input line taken off the screen while output is printed above it.
struct hidden_input {
    char* text = nullptr;
    int point = 0;
};

hidden_input hide_input() {
    hidden_input saved;
    if (!gInteractive) return saved;
    std::fflush(stdout);
    saved.text = rl_copy_text(0, rl_end);
    saved.point = rl_point;
    rl_set_prompt("");
    rl_replace_line("", 0);
    rl_redisplay();
    std::fputs("\r\x1b[K", stdout);
    return saved;
}

void show_input(hidden_input& saved) {
    if (!gInteractive) return;
    std::fflush(stdout);
    rl_set_prompt(kPrompt);
    rl_replace_line(saved.text != nullptr ? saved.text : "", 0);
    rl_point = saved.point;
    rl_redisplay();
    std::free(saved.text);
    saved.text = nullptr;
}
#else
struct hidden_input {};
hidden_input hide_input() { return {}; }
void show_input(hidden_input&) {}
#endif

// One line on the terminal, above the prompt; a position update of the
// motor whose update is the last line replaces that line.  Caller holds
// gPrintLock.
void show_on_terminal(const std::string& time, const std::string& line) {
    hidden_input input = hide_input();
    const std::string_view motor = kors_position_motor(line);
    if (!motor.empty() && motor == gLastPositionMotor) std::fputs("\x1b[A\r\x1b[K", stdout);
    std::fputs(kors_render(time, line, gColour).c_str(), stdout);
    std::fputc('\n', stdout);
    gLastPositionMotor = motor;
    show_input(input);
    std::fflush(stdout);
}

void say(const std::string& line) {
    std::lock_guard lock(gPrintLock);
    if (gTerminal) {
        show_on_terminal(timestamp(), line);
        return;
    }
    std::printf("%s %s\n", timestamp().c_str(), line.c_str());
    std::fflush(stdout);
}

// A block of text without time stamps (help).
void show_block(const std::string& text) {
    std::lock_guard lock(gPrintLock);
    hidden_input input = hide_input();
    std::fputs(text.c_str(), stdout);
    gLastPositionMotor.clear();
    show_input(input);
    std::fflush(stdout);
}

bool read_all(int fd, void* buffer, std::size_t n) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = recv(fd, bytes + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* buffer, std::size_t n) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t sent = send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// The frame header: both lengths as "%12ld %12ld ".
std::string header(long text_length, long binary_length) {
    char text[kHeaderBytes + 1];
    std::snprintf(text, sizeof text, "%12ld %12ld ", text_length, binary_length);
    return std::string(text, kHeaderBytes);
}

// Reads one two-number header; false when it is not one.
bool parse_header(const char* bytes, long& text_length, long& binary_length) {
    std::string text(bytes, kHeaderBytes);
    char* end = nullptr;
    errno = 0;
    text_length = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != ' ') return false;
    const char* second = end;
    binary_length = std::strtol(second, &end, 10);
    if (errno != 0 || end == second) return false;
    return text_length >= 0 && binary_length >= 0 && text_length <= kMaxTextLength &&
           binary_length <= kMaxBinaryLength;
}

// Turns \n, \t, \0, \\ and \xHH into bytes.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == '0') out += '\0';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// The state shared by the accepting thread, the receiving threads and the
// script (main) thread, under gLock.
std::mutex gLock;
std::condition_variable gChanged;
int gConnection = -1;            // socket of the zel that finished its handshake, or -1
unsigned long gHandshakes = 0;   // handshakes completed so far
std::deque<std::string> gReceived;  // lines not yet matched by an expect
std::atomic<bool> gQuit{false};

// At the console received lines pile up between typed expects; only the
// latest are kept there (a script's expects consume them as they go).
constexpr std::size_t kConsoleReceivedLines = 1000;

void publish(const std::string& line) {
    std::lock_guard lock(gLock);
    if (gInteractive && gReceived.size() >= kConsoleReceivedLines) gReceived.pop_front();
    gReceived.push_back(line);
    gChanged.notify_all();
}

// Reads framed messages from one zel until it goes away.
void receive_loop(int fd) {
    for (;;) {
        char head[kHeaderBytes];
        if (!read_all(fd, head, sizeof head)) break;
        long text_length = 0, binary_length = 0;
        if (!parse_header(head, text_length, binary_length)) {
            say("error: bad header {" + std::string(head, sizeof head) + "}");
            break;
        }
        std::string text(static_cast<std::size_t>(text_length), '\0');
        std::vector<char> binary(static_cast<std::size_t>(binary_length));
        if (!read_all(fd, text.data(), text.size()) || !read_all(fd, binary.data(), binary.size())) break;
        text.resize(std::strlen(text.c_str()));  // the text ends at its NUL
        say("<- {" + text + "}" + (binary_length > 0 ? " +" + std::to_string(binary_length) + " bytes" : ""));
        publish(text);
    }
    say("disconnected");
    std::lock_guard lock(gLock);
    if (gConnection == fd) {
        gConnection = -1;
        gChanged.notify_all();
    }
    shutdown(fd, SHUT_RDWR);
}

// Accepts zel connections for ever; each new one replaces the previous link.
void accept_loop(int listener) {
    std::vector<std::thread> receivers;
    while (!gQuit) {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, 200) <= 0) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        say(std::string("connected from ") + address + ":" + std::to_string(ntohs(peer.sin_port)));
        char question[kHandshakeBytes] = {};
        std::memcpy(question, kClientTypeQuestion, std::strlen(kClientTypeQuestion));
        char reply[kHandshakeBytes + 1] = {};
        if (!write_all(fd, question, sizeof question) || !read_all(fd, reply, kHandshakeBytes)) {
            say("handshake failed");
            close(fd);
            continue;
        }
        const std::string answer(reply);
        say("handshake <- {" + answer + "}");
        {
            std::lock_guard lock(gLock);
            if (gConnection >= 0) shutdown(gConnection, SHUT_RDWR);
            gConnection = fd;
            ++gHandshakes;
            gReceived.push_back(answer);
            gChanged.notify_all();
        }
        receivers.emplace_back(receive_loop, fd);
    }
    for (auto& t : receivers) t.join();
}

// Waits until a handshake newer than `after` has completed.
bool wait_for_handshake(unsigned long after, double seconds) {
    std::unique_lock lock(gLock);
    return gChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return gHandshakes > after && gConnection >= 0; });
}

bool send_bytes(const std::string& bytes, const std::string& shown) {
    std::unique_lock lock(gLock);
    if (gConnection < 0) {
        // Wait for a zel before sending.
        if (gInteractive) say("waiting for zel to connect before sending {" + shown + "}");
        gChanged.wait(lock, [] { return gConnection >= 0; });
    }
    say("-> {" + shown + "}");
    if (!write_all(gConnection, bytes.data(), bytes.size())) {
        say("error: send failed: " + std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

// expect <regex> <seconds>: consumes received lines until one matches.
bool expect(const std::string& pattern, double seconds) {
    std::regex expression;
    try {
        expression = std::regex(pattern, std::regex::extended);
    } catch (const std::regex_error&) {
        say("error: bad pattern {" + pattern + "}");
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(gLock);
    for (;;) {
        while (!gReceived.empty()) {
            const std::string line = gReceived.front();
            gReceived.pop_front();
            if (std::regex_search(line, expression)) {
                say("matched {" + pattern + "}");
                return true;
            }
        }
        if (gChanged.wait_until(lock, deadline) == std::cv_status::timeout && gReceived.empty()) {
            say("timeout: expect {" + pattern + "} " + std::to_string(seconds) + " s");
            return false;
        }
    }
}

int run_line(const std::string& raw_line) {
    std::string line = raw_line;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') return 0;
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto last_space = rest.rfind(' ');
    if (word == "expect" && last_space != std::string::npos) {
        return expect(rest.substr(0, last_space), std::atof(rest.c_str() + last_space + 1)) ? 0 : 1;
    }
    if (word == "help") {
        show_block(kors_help_text(rest));
        return 0;
    }
    if (word == "say") {
        say("== " + rest);
        return 0;
    }
    if (word == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(rest.c_str())));
        return 0;
    }
    if (word == "wait_connection") {
        static unsigned long seen = 0;  // handshakes the script has waited for
        if (wait_for_handshake(seen, std::atof(rest.c_str()))) {
            std::lock_guard lock(gLock);
            seen = gHandshakes;
            return 0;
        }
        say("timeout: wait_connection " + rest + " s");
        return 1;
    }
    if (word == "disconnect") {
        std::lock_guard lock(gLock);
        if (gConnection >= 0) {
            say("disconnecting");
            shutdown(gConnection, SHUT_RDWR);
            gConnection = -1;
            gChanged.notify_all();
        }
        return 0;
    }
    if (word == "raw") {
        return send_bytes(unescape(rest), "raw " + rest) ? 0 : 2;
    }
    if (word == "frame") {
        // frame <text> <text length> <binary length>: a header that may lie.
        std::string fields = rest;
        const auto b = fields.rfind(' ');
        const auto t = b == std::string::npos ? std::string::npos : fields.rfind(' ', b - 1);
        if (t == std::string::npos) return 2;
        const std::string text = fields.substr(0, t);
        const long text_length = std::atol(fields.c_str() + t + 1);
        const long binary_length = std::atol(fields.c_str() + b + 1);
        std::string bytes = header(text_length, binary_length) + text;
        bytes.push_back('\0');
        return send_bytes(bytes, "frame " + rest) ? 0 : 2;
    }
    std::string bytes = header(static_cast<long>(line.size()) + 1, 0) + line;
    bytes.push_back('\0');
    return send_bytes(bytes, line) ? 0 : 2;
}

int open_listener(const std::string& listen_at) {
    std::string address = "0.0.0.0";
    std::string port = listen_at;
    if (const auto colon = listen_at.rfind(':'); colon != std::string::npos) {
        address = listen_at.substr(0, colon);
        port = listen_at.substr(colon + 1);
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return -1;
        where.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 5) != 0) return -1;
    socklen_t length = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
    say(std::string("listening on ") + text + ":" + std::to_string(ntohs(where.sin_port)));
    return fd;
}

// ------------------------------------------------------------ the console
// At a terminal the main thread only edits lines (readline's callback mode,
// so that output can be printed above the prompt at any time); typed lines
// go to a runner thread, so a long "expect" or "sleep" never blocks typing.

std::mutex gCommandLock;
std::condition_variable gCommandReady;
std::deque<std::string> gCommands;  // typed lines not yet run, under gCommandLock

void run_typed_commands() {
    for (;;) {
        std::string line;
        {
            std::unique_lock lock(gCommandLock);
            gCommandReady.wait(lock, [] { return !gCommands.empty(); });
            line = std::move(gCommands.front());
            gCommands.pop_front();
        }
        // A failed expect or send is reported by run_line; the console goes on.
        (void)run_line(line);
    }
}

void queue_typed_command(std::string line) {
    std::lock_guard lock(gCommandLock);
    gCommands.push_back(std::move(line));
    gCommandReady.notify_one();
}

int gStopPipe[2] = {-1, -1};  // written by the signal handler: leave the console

extern "C" void on_stop_signal(int) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = write(gStopPipe[1], &byte, 1);
}

bool is_quit(const std::string& line) {
    std::string word = line;
    while (!word.empty() && word.back() == ' ') word.pop_back();
    while (!word.empty() && word.front() == ' ') word.erase(0, 1);
    return word == "quit" || word == "exit";
}

#ifdef ZEL_KORS_LINE_EDITING
bool gEndOfInput = false;  // Ctrl-D or quit, under gPrintLock

// Called by readline (under gPrintLock) with each finished line.
extern "C" void on_typed_line(char* typed) {
    gLastPositionMotor.clear();  // the typed line is now the last on the screen
    if (typed == nullptr) {
        gEndOfInput = true;
        return;
    }
    std::string line(typed);
    std::free(typed);
    if (is_quit(line)) {
        gEndOfInput = true;
        return;
    }
    if (!line.empty()) add_history(line.c_str());
    queue_typed_command(std::move(line));
}

// Edits lines until Ctrl-D, quit, or a stop signal.
void run_console() {
    {
        std::lock_guard lock(gPrintLock);
        rl_catch_signals = 0;
        gInteractive = true;
        rl_callback_handler_install(kPrompt, on_typed_line);
    }
    for (;;) {
        pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[1].revents != 0) break;
        if (entries[0].revents == 0) continue;
        std::lock_guard lock(gPrintLock);
        rl_callback_read_char();
        if (gEndOfInput) break;
    }
    std::lock_guard lock(gPrintLock);
    gInteractive = false;
    rl_callback_handler_remove();
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
#else
// Without a line-editing library: plain reading of typed lines.
void run_console() {
    std::string line;
    while (std::getline(std::cin, line) && !is_quit(line)) queue_typed_command(line);
}
#endif

void usage() {
    std::fprintf(stderr,
                 "usage: zel-kors --listen [ADDR:]PORT [--script FILE] [--stay]\n"
                 "  PORT 0 takes a free port (printed as 'listening on ADDR:PORT').\n"
                 "  Lines come from FILE, or standard input; --stay keeps serving after the last line.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> listen_spec, script;
    bool stay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--listen" && i + 1 < argc) listen_spec = argv[++i];
        else if (argument == "--script" && i + 1 < argc) script = argv[++i];
        else if (argument == "--stay") stay = true;
        else {
            usage();
            return 2;
        }
    }
    if (!listen_spec) {
        usage();
        return 2;
    }
    const int listener = open_listener(*listen_spec);
    if (listener < 0) {
        std::fprintf(stderr, "zel-kors: cannot listen on %s: %s\n", listen_spec->c_str(), std::strerror(errno));
        return 2;
    }
    std::ifstream file;
    if (script) {
        file.open(*script);
        if (!file) {
            std::fprintf(stderr, "zel-kors: cannot read script %s\n", script->c_str());
            return 2;
        }
    }
    std::istream& in = script ? static_cast<std::istream&>(file) : std::cin;
    gTerminal = isatty(STDOUT_FILENO) == 1;
    const char* term = std::getenv("TERM");
    gColour = gTerminal && std::getenv("NO_COLOR") == nullptr && (term == nullptr || std::string(term) != "dumb");
    std::thread acceptor(accept_loop, listener);
    if (!script && isatty(STDIN_FILENO) == 1 && gTerminal) {
        if (pipe2(gStopPipe, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "zel-kors: pipe: %s\n", std::strerror(errno));
            return 2;
        }
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
        show_block("zel-kors console: type KORS commands, 'help' for the list, Ctrl-D or 'quit' to leave.\n");
        std::thread(run_typed_commands).detach();
        run_console();
        std::fflush(stdout);
        acceptor.detach();
        _exit(0);
    }
    int status = 0;
    std::string line;
    while (status == 0 && std::getline(in, line)) status = run_line(line);
    if (status == 0 && stay) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    say(status == 0 ? "end of script" : "failed");
    // End at once: the receiving threads are blocked in reads of live links.
    std::fflush(stdout);
    acceptor.detach();
    _exit(status);
}
