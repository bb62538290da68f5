// zel-sim-galil: model of one eight-axis motion controller as zel's Galil
// driver uses it -- axes moving over simulated time, limit switches,
// encoders, output bits, vector sequences, the controller-program routines
// zel relies on and the command language that drives all of it.  The network
// side (command port, control port, the handle that connects back to the
// driver) lives in main.cpp; this model never touches a socket.
//
// Geometry of vector sequences (the simulator's own, documented here because
// the driver only composes the lines): "VP a,b" names the end of a straight
// segment; after "CS" coordinates are absolute axis positions, in a sequence
// defined without "CS" they count from the point where the sequence begins.
// "CR r,start,travel" is an arc of radius r that begins at the current point,
// seen from its centre at angle `start` (degrees), and runs `travel` degrees
// (positive counter-clockwise).  The second axis of "VM" may be the virtual
// axis N, which has no position of its own.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace galil_sim {

inline constexpr int kAxisCount = 8;
inline constexpr int kOutputCount = 16;
inline constexpr int kThreadCount = 8;
inline constexpr char kAxisLetters[] = "XYZWEFGH";
inline constexpr std::size_t kVariableNameLength = 8;  // controller variable names
inline constexpr std::size_t kHistoryLength = 200000;  // commands kept for the control port
inline constexpr double kStepSeconds = 0.001;          // integration step of the motion
inline constexpr double kServoLagSeconds = 0.010;      // time constant of a servo's following error

// Stop codes as "SC" reports them.
enum StopCode : int {
    kStopRunning = 0,
    kStopAtTarget = 1,
    kStopForwardLimit = 2,
    kStopReverseLimit = 3,
    kStopByStop = 4,
    kStopByAbort = 7,
    kStopVectorRunning = 100,
    kStopVectorEnd = 101,
};

// Error numbers the simulator reports through "TC".
enum ErrorCode : int {
    kErrUnknownCommand = 1,
    kErrBadNumber = 6,
    kErrWhileMoving = 7,
    kErrMotorOff = 20,
    kErrLimitSwitch = 22,
    kErrNoLabel = 46,
    kErrBadVector = 48,
    kErrBadProgram = 49,
    kErrBadAxis = 50,
    kErrBadVariable = 51,
};

// One straight line or arc of a vector sequence, resolved to absolute
// coordinates when the sequence begins.
struct Segment {
    bool arc = false;
    double a = 0, b = 0;              // line: end point (as written)
    double radius = 0, start_deg = 0, travel_deg = 0;  // arc
};

// A segment resolved when the sequence begins: absolute start and end
// points, for an arc its centre and angles in radians.
struct Piece {
    bool arc = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double cx = 0, cy = 0, radius = 0, angle0 = 0, travel = 0;
    double length = 0;
};

struct Axis {
    // Profile (commanded) position; RP and TD report it.
    double position = 0;
    // Measured position of a servo: follows `position` with a small lag.
    double actual = 0;
    // Added to the measured position for TP (set by DE; DP keeps a
    // stepper's encoder reading where it was).
    double encoder_offset = 0;
    double speed = 0;  // current profile speed, counts/s, never negative
    double target = 0;
    long sp = 25000, ac = 256000, dc = 256000;
    double motor_type = 1;  // MT: 1 servo, +-2, +-2.5 stepper
    double kd = 64, kp = 6, ki = 0, it = 1;
    int ce = 0;
    bool motor_on = true;
    bool forward_limit = false;  // switch active
    bool reverse_limit = false;
    enum class Mode { idle, point, stopping, vector } mode = Mode::idle;
    int stop_code = kStopAtTarget;
    int pending_stop_code = kStopByStop;  // given when a stopping axis comes to rest
    int direction = 0;                    // +1 / -1 while moving point to point

    [[nodiscard]] bool is_stepper() const { return motor_type > 1.5 || motor_type < -1.5; }
    [[nodiscard]] bool moving() const { return mode != Mode::idle; }
    [[nodiscard]] long tp() const;
    [[nodiscard]] long td() const;
    [[nodiscard]] long rp() const;
};

// The running vector sequence.
struct Vector {
    bool defined_absolute = false;  // "CS" seen since the last sequence began
    int axis1 = -1, axis2 = -1;     // axis2 -1: virtual axis N
    std::vector<Segment> segments;
    bool ended = false;             // "VE" seen
    long vs = 1000, va = 256000, vd = 256000;
    // While running:
    bool running = false;
    bool stopping = false;
    int pending_stop_code = kStopByStop;
    double origin1 = 0, origin2 = 0;  // where coordinates count from
    double start1 = 0, start2 = 0;    // point where it began
    double length = 0, travelled = 0, speed = 0;
    std::vector<Piece> pieces;
};

// What a controller-program routine is doing in one program thread.
struct ProgramThread {
    enum class Routine { none, watchdog, shutter_forward, shutter_reverse } routine = Routine::none;
    std::string label;
    // Shutter routine state.
    int axis = 0, front = 0, phase = 0;
    bool drive_shutter = false, open = false;
    double osc_start = 0, osc_end = 0;
    // Watchdog state.
    double last_kick = 0;
    double next_check = 0;
    bool reported = false;
};

// One injected fault: reject the next command that starts with `prefix`.
struct Rejection {
    int error = 0;
    std::string prefix;
};

class Controller {
public:
    Controller();

    // Input of one command connection: bytes not yet used, and whether the
    // last line ended with CR (so that the LF of CR LF ends no second line).
    struct Input {
        std::string buffer;
        bool after_cr = false;
    };
    // Runs every complete command line in `input` (";" separates commands,
    // CR, LF or CR LF ends a line) and returns the replies.  While a
    // program download is open the bytes up to "\\" go into the program.
    [[nodiscard]] std::string feed(Input& input);

    // Advances the simulated motion to `seconds` (monotonic).
    void advance(double seconds);
    [[nodiscard]] double now() const { return now_; }
    [[nodiscard]] bool busy() const;

    // Lines for handle F, each with its line end, taken by the network loop.
    std::deque<std::string>& unsolicited() { return unsolicited_; }
    // Handle F requested by "IHF": address and port; taken by the network loop.
    struct HandleRequest {
        std::string address;
        int port = 0;
        bool close = false;
    };
    std::optional<HandleRequest> take_handle_request();
    void set_handle_connected(bool connected) { handle_connected_ = connected; }
    [[nodiscard]] bool handle_connected() const { return handle_connected_; }

    // Control interface.
    [[nodiscard]] std::string control(std::string_view line, bool* quit);

    bool log_commands = false;
    bool silent = false;
    bool drop_requested = false;
    bool close_handle_requested = false;
    double watchdog_period = 3.0;

private:
    // Command language.
    std::string run_line(std::string_view line);
    std::string run_command(std::string_view command);
    std::string reply_value(const std::string& text) { return text + "\r\n:"; }
    std::string fail(int error);
    std::string command_axes(std::string_view name, std::string_view rest);
    std::string assign_variable(std::string_view name, std::string_view value);
    std::string message(std::string_view rest);
    std::string begin(std::string_view axes);
    std::string begin_vector();
    std::string execute_program(std::string_view rest);
    std::string handle_config(std::string_view rest);
    std::string finish_download();
    void send_unsolicited(std::string line);
    [[nodiscard]] std::optional<double> operand(std::string_view name) const;

    // Motion.
    void step(double dt);
    void step_axis(int index, double dt);
    void step_vector(double dt);
    void step_programs();
    void vector_point(double s, double* p1, double* p2) const;
    void stop_axis(int index, int code, bool at_once);
    void abort_all(bool programs);
    void reset();
    void shut_all();

    std::array<Axis, kAxisCount> axes_{};
    std::array<bool, kOutputCount + 1> outputs_{};  // 1-based
    std::array<ProgramThread, kThreadCount> threads_{};
    std::map<std::string, double> variables_;
    Vector vector_;
    std::vector<std::string> program_;
    bool downloading_ = false;
    std::string download_text_;
    int last_error_ = 0;
    double now_ = 0;
    bool started_ = false;
    std::deque<std::string> unsolicited_;
    std::optional<HandleRequest> handle_request_;
    bool handle_connected_ = false;
    std::string handle_address_;
    int handle_port_ = 0;
    std::deque<Rejection> rejections_;  // pending, each used once
    bool corrupt_echo_ = false;
    std::deque<std::string> history_;
};

// Parses an axis letter (XYZWEFGH or ABCDEFGH) into 0..7, or -1.
[[nodiscard]] int axis_index(char letter);
// Parses a number of the command language: decimal or "$" hexadecimal.
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

}  // namespace galil_sim
