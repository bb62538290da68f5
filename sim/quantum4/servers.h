// The detector simulator's servers: the command server that answers text
// command blocks, the data server that streams each read-out frame, and an
// optional control port through which a person or a test injects faults.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"

namespace q4sim {

struct Options {
    std::string bind_address = "127.0.0.1";
    int command_port = 8041;
    int data_port = 8042;
    int control_port = -1;  // -1: no control port; 0: any free port
    int chips = 4;
    Pattern pattern = Pattern::natural;
    std::uint64_t seed = 1;
    int readout_ms = 0;                  // simulated readout time of one frame
    std::set<std::string> reject;        // commands answered with an error ("all" for every one)
    int drop_command_on_start = 0;       // close the command connection after the k-th start (0: never)
    int end_frame_early = 0;             // cut the k-th frame short and drop the data connection (0: never)
    long end_frame_bytes = -1;           // bytes of that frame still sent (-1: half of it)
    int refuse_ms = 0;                   // refuse connections for this long after start
    bool quiet = false;
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds the servers (ports 0 are replaced by the system's choice); false on failure.
    [[nodiscard]] bool open();
    // Serves until stop() (from a signal handler's flag) is seen.
    void run(const std::atomic<bool>& stop);

    [[nodiscard]] int command_port() const { return options_.command_port; }
    [[nodiscard]] int data_port() const { return options_.data_port; }
    [[nodiscard]] int control_port() const { return options_.control_port; }

private:
    struct Listener {
        int fd = -1;
        int* port = nullptr;
    };

    bool bind_listener(Listener& listener, bool start_listening);
    void set_refusing(bool refusing);
    void accept_command();
    void accept_data();
    void accept_control();
    void read_command();
    void read_control(std::size_t index);
    void handle_block(const std::vector<std::string>& lines);
    std::string handle_control(const std::string& line);
    void reply(bool ok, const std::string& reason = "");
    void drop_command_connection(const char* why);
    void data_loop();
    void send_frame(const Exposure& exposure);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Options options_;
    Listener command_listener_, data_listener_, control_listener_;
    bool refusing_ = false;
    int command_fd_ = -1;
    std::string command_buffer_;
    struct ControlConnection {
        int fd;
        std::string buffer;
    };
    std::vector<ControlConnection> controls_;

    // CCD state, main thread only.
    bool exposing_ = false;
    Exposure current_;
    std::chrono::steady_clock::time_point started_at_;
    unsigned starts_ = 0, stops_ = 0, flushes_ = 0, errors_ = 0;

    // Frames waiting for the data thread, and the data connection it uses.
    std::mutex data_mutex_;
    std::condition_variable data_wakeup_;
    std::deque<Exposure> frames_;
    int pending_data_fd_ = -1;       // newest accepted data connection, not yet taken
    bool drop_data_now_ = false;     // control: close the data connection
    long cut_next_frame_ = -2;       // control: bytes of the next frame (-2: no cut, -1: half)
    bool stopping_ = false;
    std::atomic<unsigned> frames_sent_{0};
    unsigned frames_made_ = 0;
    std::thread data_thread_;
    FrameMaker maker_;
    std::mutex log_mutex_;
};

}  // namespace q4sim
