// zel_dmc2180: the driver of Galil DMC-2180 eight-axis motion controllers:
// the controller link (command connection, program download, unsolicited
// channel, watchdog), the axis, encoder and shutter devices, the driver
// thread with its configuration and mailbox dispatch, the device message
// handlers, oscillations and vector moves.
//
// Split by concern:
//   zel_dmc2180_link.cpp    Dmc2180: command link, download, init_connection, watchdog, listener
//   zel_dmc2180_axes.cpp    Dmc2180_motor, Dmc2180_encoder, Dmc2180_shutter
//   zel_dmc2180_thread.cpp  thread entry, configuration, message loop
//   zel_dmc2180_motion.cpp  device message handlers, oscillations, vector moves
//   zel_dmc2180.cpp         pure helpers shared by all of them (reply scan,
//                           script normalisation, scaling, command lines)
//
// Threads: one driver thread per controller owns the Dmc2180 object and its
// devices and is the only user of the command connection; the listener
// thread only reads the unsolicited channel and hands each line to the
// driver's mailbox, waiting until the driver has read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lum.h"
#include "lum_socket.h"
#include "zel_database.h"
#include "zel_motor_messages.h"

class lum_db;
class lum_database_result;
class Dmc2180;
struct zel_thread_init_t;

// ---------------------------------------------------------------- limits

// A command line and its CR LF are composed in a buffer of this size.
inline constexpr std::size_t kDmc2180CommandBufferBytes = 216;
inline constexpr std::size_t kDmc2180MaxCommandCharacters = 213;
// A reply: at most 200 characters and the terminating NUL.
inline constexpr std::size_t kDmc2180ReplyBytes = 201;
inline constexpr std::size_t kDmc2180MaxReplyCharacters = 200;
// A device's own command buffer.
inline constexpr std::size_t kDmc2180DeviceCommandBytes = 200;
// An unsolicited line: at most 1999 characters before its line feed.
inline constexpr std::size_t kDmc2180UnsolicitedLineBytes = 2000;
// A reason word buffer ("both_hw_limits" and its NUL fit).
inline constexpr std::size_t kDmc2180ReasonBytes = 16;

inline constexpr int kDmc2180AxisCount = 8;
inline constexpr int kDmc2180ShutterCount = 8;
inline constexpr int kDmc2180EncoderCount = 8;
inline constexpr char kDmc2180AxisLetters[] = "XYZWEFGH";
inline constexpr long kDmc2180DefaultPort = 23;  // setting galil_port
inline constexpr long kDmc2180ReconnectPauseMs = 2000;
inline constexpr int kDmc2180MaxRows = 8;  // motors, shutters, encoders per controller

// Controller error number that the driver acts on: a begin refused by a limit switch.
inline constexpr int kDmc2180ErrorLimitSwitch = 22;
// Error code of an exchange that never got its replies (the link is broken):
// the line could not be sent, or a reply could not be read.
inline constexpr int kDmc2180ErrorNoReply = -1;
// The driver's own stop code for a stop code that could not be read.
inline constexpr int kDmc2180StopCodeUnreadable = 999;
// lastStopPosition moves this far past a stopped aborted axis.
inline constexpr long kDmc2180StopPositionOffset = 999;

// ---------------------------------------------------------------- pure helpers

// How a reply read so far ends.
enum class dmc2180_reply_end {
    none,     // no terminator yet
    colon,    // ":" accepted
    error,    // "?" rejected
    download, // "\\" end of a download
    ctrl_z,   // Control-Z
    full,     // 200 characters without terminator
};

struct dmc2180_reply_scan_t {
    std::string text;       // the reply, bit 7 cleared, terminator included
    std::size_t used = 0;   // bytes of the input taken
    dmc2180_reply_end end = dmc2180_reply_end::none;
};

// Scans one reply at the start of `bytes` the way the controller link reads
// it: byte by byte, bit 7 cleared, ending after ":", "?", "\\" or Control-Z,
// or after 200 characters.
[[nodiscard]] dmc2180_reply_scan_t dmc2180_scan_reply(std::string_view bytes);
// Terminator class of one byte (bit 7 already cleared).
[[nodiscard]] dmc2180_reply_end dmc2180_reply_terminator(char c);

// Replies a command line produces: 1 plus the number of ";".
[[nodiscard]] int dmc2180_count_commands(std::string_view line);

// The controller program as stored, reformatted into the whole download
// block: "DL\r\n", the program with CR LF line ends, no comments, no empty
// lines, no leading line ends, then "\r\n\\".
[[nodiscard]] std::string dmc2180_format_script(std::string script);

// Axis index 0..7 of an axis name ("A".."H", "X","Y","Z","W", either case), or -1.
[[nodiscard]] int dmc2180_axis_index(std::string_view name);

// Integer value of a reply the way the driver reads numbers: leading blanks,
// sign, digits; 0 when there are none; saturated to the 32-bit range.
[[nodiscard]] long dmc2180_reply_integer(std::string_view reply);

// User units to counts: s * position + 0.5, truncated toward zero, and
// saturated to the 32-bit range of controller positions.
[[nodiscard]] long dmc2180_user_to_counts(double scale_factor, double position);

// Message identifier of an unsolicited line by its first word, or 0.
[[nodiscard]] zel_message_id_t dmc2180_unsolicited_identifier(std::string_view line);

// Reason word of a stop code.
[[nodiscard]] const char* dmc2180_stop_reason_word(int stop_code);
// Reason word of a point-to-point move refused with error 22, by the switch mask.
[[nodiscard]] const char* dmc2180_limit_reason_word(long switch_mask);
// Reason word of a vector move refused with error 22 (the bits read the other way).
[[nodiscard]] const char* dmc2180_vector_limit_reason_word(long switch_mask);
// "SB %d" / "CB %d" choice of a shutter: true sets the bit.
[[nodiscard]] bool dmc2180_shutter_sets_bit(int state, int low_voltage_is_open);

// Values of an oscillation (counts, counts/s, counts/s^2, ms).
struct dmc2180_oscillation_t {
    long start = 0, width = 0, end = 0;
    double endPosition = 0;  // user units
    long speed = 0, acceleration = 0, rampTime = 0, rampDistance = 0;
};
// Computes them; nullopt when the acceleration time is not positive (it divides).
[[nodiscard]] std::optional<dmc2180_oscillation_t> dmc2180_compute_oscillation(long current_position,
                                                                                double scale_factor, double range,
                                                                                double time_seconds,
                                                                                long acceleration_ms);
// The oscillation command line; nullopt when it would not fit the controller's buffer.
[[nodiscard]] std::optional<std::string> dmc2180_oscillation_line(const dmc2180_oscillation_t& o, bool reversed,
                                                                  int shutter_flag, int axis_index, char axis_letter,
                                                                  int front_fil);
// The one- or two-axis vector-move line (second_letter 0: one axis); nullopt when too long.
[[nodiscard]] std::optional<std::string> dmc2180_vector_move_line(char first_letter, char second_letter, long p1,
                                                                  long p2, long vector_speed, long acceleration);

// ---------------------------------------------------------------- devices

class Dmc2180_device {
public:
    // Unless quiet, prints the command on its own line; then executes it on
    // the controller into `response`.  Result 1 only when it could not be sent.
    lum_result_t controller_execute(const char* command_text, int* errorCode, int quiet);

    char command[kDmc2180DeviceCommandBytes] = {};
    char response[kDmc2180ReplyBytes] = {};
    unsigned deviceIndex = 0;
    Dmc2180* controller = nullptr;

protected:
    // Formats into `command`; false (with a line) when it would not fit.
    [[nodiscard]] bool compose(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

class Dmc2180_motor : public Dmc2180_device {
public:
    lum_result_t init();
    lum_result_t set_position(long counts);
    lum_result_t set_speed();
    lum_result_t set_acceleration();
    lum_result_t set_motor_direction(int flag);
    lum_result_t get_current_position(long* counts);
    lum_result_t get_reference_position(long* counts);
    lum_result_t get_target_position(long* counts);
    lum_result_t start_move(long target, char* reason);
    lum_result_t get_switch_mask(long* mask, int* errorCode);
    lum_boolean_t isMoving();
    lum_result_t handleStop();
    lum_result_t get_stop_reason(char* word);
    lum_result_t get_stop_code(int* code);
    lum_result_t abort_move_soft();
    lum_result_t abort_move_hard();

    int reverse = 0;
    long commandedTarget = 0;
    long currentPosition = 0;
    long finalTarget = 0;
    long lastStopPosition = 0;
    long initPosition = 0;
    long speed = 0;
    long acceleration = 0;
    int inVector = 0;
    int errorCode = 0;
    int used = 0;
    int axisIndex = 0;
    int isStepper = 0;
    char axis = 'X';
    std::string derivativeGain, proportionalGain, integratorGain;

private:
    lum_result_t read_position(const char* query, long* counts);
    lum_result_t abort_move(const char* stop_command);
};

class Dmc2180_encoder : public Dmc2180_device {
public:
    lum_result_t get_current_position(double* value);
    lum_result_t set_position(double value);

    int encoderIndex = 0;
    char axis = 'X';
    double scaleFactor = 0;
    int used = 0;
};

typedef int shutter_state_t;  // 0 closed, 1 open

class Dmc2180_shutter : public Dmc2180_device {
public:
    lum_result_t set_state(shutter_state_t state);

    int used = 0;
    int bit = 0;
    int lowVoltageIsOpen = 0;
};

// ---------------------------------------------------------------- controller

// State the listener thread shares with the controller: kept alive by both
// until the later of them lets go, so a listener that is still running
// never touches a freed object.
struct dmc2180_listener_t;

class Dmc2180 {
public:
    Dmc2180();
    ~Dmc2180();
    Dmc2180(const Dmc2180&) = delete;
    Dmc2180& operator=(const Dmc2180&) = delete;

    lum_result_t set_hostname(const char* name);
    lum_result_t init_connection();
    lum_result_t execute(std::string_view command_text, std::span<char, kDmc2180ReplyBytes> reply, int* errorCode,
                         int quiet);
    lum_result_t download(std::span<char, kDmc2180ReplyBytes> reply, int* errorCode);
    lum_result_t send_message(std::string_view text, int quiet);
    lum_result_t get_response(std::span<char, kDmc2180ReplyBytes> reply, int* errorCode, int quiet);
    int isVectorActive();
    lum_result_t setVectorActive(int flag);
    lum_result_t setNumVectorComponents(int n);
    lum_result_t checkVectorComplete();
    lum_result_t motor_store_configuration(const char* axisName, int* index, const char* type, const char* kd,
                                           const char* kp, const char* ki);
    lum_result_t initialize_motors();
    lum_result_t get_stop_codes(int codes[8]);
    lum_result_t kick_watchdog(unsigned value);
    lum_result_t start_watchdog(int* errorCode);

    // Port of the command connection (setting galil_port, 23 by default).
    long port = kDmc2180DefaultPort;

    // The command connection: driver thread only.
    lum_socket_t controllerSocket;
    lum_socket_address_t controllerAddress{};
    // Vector bookkeeping: driver thread only.
    int vectorActive = 0;
    int numVectorComponents = 0;
    std::string hostname;
    std::string downloadText;
    lum_thread_t* driverThread = nullptr;
    // The unsolicited channel, owned together with its listener thread.
    std::shared_ptr<dmc2180_listener_t> listener;
    std::array<Dmc2180_shutter, kDmc2180ShutterCount> shutters;
    std::array<Dmc2180_motor, kDmc2180AxisCount> motors;
    std::array<Dmc2180_encoder, kDmc2180EncoderCount> encoders;
    std::map<std::string, int, std::less<>> axisMap;

private:
    lum_result_t connect_socket(bool fatal, const char* failure_format);
    lum_result_t start_listener();
    void stop_listener();
};

// Local port of the controller's unsolicited channel (0 when none); for tests.
[[nodiscard]] std::uint16_t dmc2180_unsolicited_port(const Dmc2180& controller);

// ---------------------------------------------------------------- free functions

lum_result_t dmc2180_get_script(Dmc2180* controller, lum_db* db, int scriptId);
void dmc2180_unsolicited_handler(void* listener_state);

// Thread entry and the driver thread's functions.
void dmc2180(void* init_record);
lum_result_t dmc2180_get_configuration(zel_thread_init_t* init, Dmc2180* controller);
lum_result_t dmc2180_initialize(Dmc2180* controller);
// Configure one device from the current row of its table's result.
lum_result_t dmc2180_configure_motor(Dmc2180* controller, lum_database_result& row, unsigned index);
lum_result_t dmc2180_configure_shutter(Dmc2180* controller, lum_database_result& row, unsigned index);
lum_result_t dmc2180_configure_encoder(Dmc2180* controller, lum_database_result& row, unsigned index);
lum_result_t dmc2180_messages(lum_thread_t* thread, Dmc2180* controller);
lum_result_t dmc2180_motor_messages(zel_message_id_t id, lum_semaphore_t* semaphore, void* record);
lum_result_t dmc2180_shutter_messages(zel_message_id_t id, lum_semaphore_t* semaphore, void* record);
// Handles one mailbox message (what dmc2180_messages does per message); 1 ends the loop.
lum_result_t dmc2180_handle_message(Dmc2180* controller, zel_message_id_t id, lum_semaphore_t* semaphore,
                                    void* record);

long scaled2unscaledPosition(unsigned deviceIndex, double position);
lum_result_t dmc2180_set_current_position(unsigned deviceIndex, double position);

// Device handlers.
lum_result_t dmc2180_motor_register(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_configure(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_poll(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_start_move(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_set(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_abort_move(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_encoder_register(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_encoder_set(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_encoder_get(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_shutter_register(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_shutter_set(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_kick_watchdog(Dmc2180* controller, void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_start_oscillation(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_abort_oscillation(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_start_vector_move(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_stop_vector_move(void* record, lum_semaphore_t* semaphore);
lum_result_t dmc2180_motor_change_vector_speed(void* record, lum_semaphore_t* semaphore);
lum_result_t handle_vector_move_start_error(unsigned first, unsigned second, int errorCode, Dmc2180_motor* motor1,
                                            Dmc2180_motor* motor2);

// Shared by the handlers.
lum_result_t dmc2180_local_motor_poll(unsigned deviceIndex);
lum_result_t dmc2180_set_speed_acceleration(unsigned deviceIndex, long speed, long acceleration);
lum_result_t dmc2180_set_motor_direction(unsigned deviceIndex, int flag);
lum_result_t dmc2180_set_shutter_state(unsigned deviceIndex, int state);
