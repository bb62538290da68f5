// zel_motor_messages: the device messages that command handlers, the poll
// and watchdog threads send to driver threads (identifiers and records), and
// the handlers that turn KORS commands into those messages.
//
// Request protocol: the sender takes a semaphore, fills a record in its own
// frame, posts (identifier, semaphore, record) to the owning thread's mailbox
// and waits.  The receiver copies what it needs and posts the semaphore
// exactly once for every message it takes -- also for identifiers it does not
// handle, requests it rejects and failures.  The record is valid only until
// that post.  A missing post stops the sender for good; an extra post makes
// a later wait of the same semaphore return too early.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lum.h"
#include "zel_database.h"

// ------------------------------------------------------------ identifiers

typedef std::int32_t zel_message_id_t;

inline constexpr zel_message_id_t ZEL_MSG_CONTROLLER = 512;  // record starts with a sub-identifier
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_REGISTER = 1025;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_CONFIGURE = 1026;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_START_MOVE = 1027;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_ABORT_MOVE = 1028;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_START_OSCILLATION = 1029;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_ABORT_OSCILLATION = 1030;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_START_VECTOR_MOVE = 1031;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_STOP_VECTOR_MOVE = 1032;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_CHANGE_VECTOR_SPEED = 1033;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_POLL = 1034;
inline constexpr zel_message_id_t ZEL_MSG_MOTOR_SET = 1035;
inline constexpr zel_message_id_t ZEL_MSG_SHUTTER_REGISTER = 1047;
inline constexpr zel_message_id_t ZEL_MSG_SHUTTER_SET = 1048;
inline constexpr zel_message_id_t ZEL_MSG_OPERATION_REGISTER = 1070;
inline constexpr zel_message_id_t ZEL_MSG_OPERATION_START = 1071;
inline constexpr zel_message_id_t ZEL_MSG_OPERATION_ABORT = 1072;
inline constexpr zel_message_id_t ZEL_MSG_ENCODER_REGISTER = 1073;
inline constexpr zel_message_id_t ZEL_MSG_ENCODER_SET = 1074;
inline constexpr zel_message_id_t ZEL_MSG_ENCODER_GET = 1075;
// Sub-identifier inside a ZEL_MSG_CONTROLLER record, not a message identifier.
inline constexpr zel_message_id_t ZEL_MSG_WATCHDOG_KICK = 1076;
// Sent by the Galil unsolicited-message listener to its own driver thread.
inline constexpr zel_message_id_t ZEL_MSG_WATCHDOG_TIMEOUT = 1077;
inline constexpr zel_message_id_t ZEL_MSG_ANALOG_VALUES = 1078;
inline constexpr zel_message_id_t ZEL_MSG_ION_CHAMBER = 1079;
inline constexpr zel_message_id_t ZEL_MSG_SHUTTER_OPENED = 1080;
inline constexpr zel_message_id_t ZEL_MSG_SHUTTER_CLOSED = 1081;
inline constexpr zel_message_id_t ZEL_MSG_UNSOLICITED = 1083;

// Length of an operation's text: at most 499 characters and the terminator.
inline constexpr std::size_t kZelOperationTextBytes = 500;

// ---------------------------------------------------------------- records
// Every field is a 32-bit integer unless it is a double, in the order
// given.  The records never leave the process, so doubles keep their natural
// 8-byte alignment: a double packed on a 4-byte boundary would make every
// reference to it (EXPECT_EQ, std::max, ...) undefined behaviour.  Every
// device record begins with deviceIndex and deviceType so a receiver can
// route on the type first.  A device index of kZelNoDevice (9999) names no
// device.

struct zel_generic_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
};

struct zel_motor_configure_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    kor_scaled_t position;
    kor_scaled_t lowerLimit;
    kor_scaled_t upperLimit;
    kor_scale_factor_t scaleFactor;
    std::int32_t pollPeriod;  // always 0
    kor_unscaled_t speed;
    kor_unscaled_t acceleration;
    kor_unscaled_t backlash;
    lum_boolean_t lowerLimitFlag;
    lum_boolean_t upperLimitFlag;
    lum_boolean_t lockFlag;
    lum_boolean_t backlashFlag;
    lum_boolean_t reverseFlag;
    lum_boolean_t pollFlag;  // always 0
};

struct zel_motor_start_move_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    kor_scaled_t destination;
};

struct zel_motor_abort_move_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    std::int32_t hardAbort;  // 1 hard, 0 soft
};

struct zel_motor_start_oscillation_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    std::uint32_t shutterIndex;  // shutter opened during the oscillation; kZelNoDevice for none
    kor_scaled_t oscillationRange;
    double oscillationTime;  // seconds
};

struct zel_motor_start_vector_move_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    std::uint32_t secondDeviceIndex;      // kZelNoDevice for none
    kor_device_type_t secondDeviceType;  // 0 when none
    std::int32_t vectorSpeed;
    kor_scaled_t destination;
    kor_scaled_t secondDestination;
};

struct zel_motor_stop_vector_move_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    std::uint32_t secondDeviceIndex;      // kZelNoDevice for none
    kor_device_type_t secondDeviceType;  // always 0
};

struct zel_motor_change_vector_speed_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    std::uint32_t secondDeviceIndex;      // kZelNoDevice for none
    kor_device_type_t secondDeviceType;  // always 0
    std::int32_t vectorSpeed;
};

struct zel_motor_set_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    kor_scaled_t position;
};

struct zel_shutter_register_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    std::int32_t state;  // 1 open, 0 closed
};

struct zel_motor_set_shutter_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    std::int32_t state;  // 0 closed, 1 open
};

struct zel_encoder_set_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    kor_scaled_t position;
};

struct zel_encoder_get_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
};

struct zel_operation_message_t {
    std::uint32_t deviceIndex;
    kor_device_type_t deviceType;
    char text[kZelOperationTextBytes];  // the whole KORS line, NUL-terminated
};

// Record of a ZEL_MSG_CONTROLLER kick; one record is shared by every
// controller thread for one kick and nobody writes it until all have posted.
struct zel_watchdog_kick_message_t {
    std::int32_t subIdentifier;  // ZEL_MSG_WATCHDOG_KICK
    std::uint32_t kickCount;     // 0 for the first kick, +1 after each kick every thread took
};

static_assert(sizeof(zel_generic_message_t) == 8);
static_assert(sizeof(zel_motor_configure_message_t) == 80);
static_assert(sizeof(zel_motor_start_move_message_t) == 16);
static_assert(sizeof(zel_motor_abort_move_message_t) == 12);
static_assert(sizeof(zel_motor_start_oscillation_message_t) == 32);
static_assert(sizeof(zel_motor_start_vector_move_message_t) == 40);
static_assert(sizeof(zel_motor_stop_vector_move_message_t) == 16);
static_assert(sizeof(zel_motor_change_vector_speed_message_t) == 20);
static_assert(sizeof(zel_operation_message_t) == 508);
static_assert(offsetof(zel_motor_configure_message_t, position) == 8);
static_assert(offsetof(zel_motor_start_vector_move_message_t, vectorSpeed) == 16);

// --------------------------------------------------------------- handlers
// Called by the dispatcher on the main thread with the device named by
// token 1 (index, type and owning thread from the local device database).
// Arguments come from the token table.  Result 0 lets the KORS connection go
// on, 1 tears it down.  Handlers whose failures leave the server unusable
// end the process through lum_error_exit.

typedef lum_result_t (*zel_device_handler_t)(unsigned deviceIndex, kor_device_type_t deviceType,
                                             lum_thread_t* thread);
typedef lum_result_t (*zel_general_handler_t)();

lum_result_t stoh_register_real_motor(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_register_shutter(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_register_operation(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_register_encoder(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);

lum_result_t stoh_configure_real_motor(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_start_motor_move(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_abort_motor_move(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_start_oscillation(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_start_vector_move(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_stop_vector_move(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_change_vector_speed(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_set_motor_position(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_correct_motor_position(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_set_shutter_state(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_start_operation(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_get_encoder(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);
lum_result_t stoh_set_encoder(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread);

// General command: aborts every motor and every operation (token 1: mode).
lum_result_t stoh_abort_all();
