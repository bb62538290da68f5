// zel_motor_messages: command handlers that turn KORS commands into device
// messages for the thread that owns the device, and wait until it took them.
#include "zel_motor_messages.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zel_database.h"
#include "zel_kor_messages.h"

namespace {

// ------------------------------------------------------------ conversions

// Text to double with the semantics of atof (no number gives 0).
double token_double(const char* text) { return std::strtod(text, nullptr); }

// Double truncated toward zero into a 32-bit integer; out-of-range values
// are clamped and NaN gives 0 (a plain cast would be undefined).
std::int32_t truncate_to_int(double value) {
    // NaN must be caught first: every comparison with NaN is false, so NaN would otherwise fall
    // through to the cast.
    if (std::isnan(value)) return 0;
    // For example, 3e9 gives 2147483647. The bound converts exactly to a double, so a value equal
    // to it gives the same result as the cast.
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    // The cast truncates toward zero, so 12.9 gives 12 and -2.7 gives -2.
    return static_cast<std::int32_t>(value);
}

// Text to integer with the semantics of atoi, clamped instead of overflowing.
std::int32_t token_int(const char* text) {
    // strtol with base 10 gives 0 when no digits lead the text. Where long is 64-bit, the text
    // "5000000000" parses fully and is clamped below to 2147483647.
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Exact, case-sensitive match against the token at that position of the current command.
bool token_is(int position, const char* word) { return std::strcmp(gToken[position], word) == 0; }

// ------------------------------------------------------- request protocol

// The failure lines of one handler and whether its failures end the process.
struct request_lines {
    const char* no_semaphore;
    const char* refused_post;
    const char* failed_wait;
    // When true, each of the three failures ends the process through lum_error_exit. When false,
    // the failure is reported with lum_error and the handler carries on.
    bool fatal;
};

// Takes the next semaphore of the command set; null after reporting (or
// the end of the process for a fatal handler).
lum_semaphore_t* take_semaphore(const request_lines& lines) {
    lum_semaphore_t* semaphore = nullptr;
    // Semaphores come from the shared gSemaphoreSet. The one taken here is the one handed to the
    // receiver with the message.
    if (lum_semaphore_set_get_next(&gSemaphoreSet, &semaphore) != 0) {
        if (lines.fatal) lum_error_exit("%s", lines.no_semaphore);
        lum_error("%s", lines.no_semaphore);
        return nullptr;
    }
    return semaphore;
}

// Posts the message and waits until the receiver has posted the semaphore.
lum_result_t send_and_wait(const request_lines& lines, lum_thread_t* thread, zel_message_id_t identifier,
                           lum_semaphore_t* semaphore, void* record) {
    // A refused post returns 1 for non-fatal handlers. No wait happens, since nothing will post
    // the semaphore.
    if (lum_thread_message_send(thread, identifier, semaphore, record) != 0) {
        if (lines.fatal) lum_error_exit("%s", lines.refused_post);
        lum_error("%s", lines.refused_post);
        return 1;
    }
    // The wait is on the whole set, not on the single semaphore. A failed wait is only reported,
    // and the handler still returns 0.
    if (lum_semaphore_set_wait(&gSemaphoreSet, kZelHandlerWaitMs) != 0) {
        if (lines.fatal) lum_error_exit("%s", lines.failed_wait);
        lum_error("%s", lines.failed_wait);
    }
    return 0;
}

// The whole protocol for a record that needs no checks under a lock.
lum_result_t request(const request_lines& lines, lum_thread_t* thread, zel_message_id_t identifier, void* record) {
    // The semaphore is taken before anything is posted, so a handler that cannot get one sends
    // nothing.
    lum_semaphore_t* semaphore = take_semaphore(lines);
    if (semaphore == nullptr) return 1;
    return send_and_wait(lines, thread, identifier, semaphore, record);
}

// Status of a device read under its lock.
kor_device_status_t locked_status(unsigned index) {
    // The status is read while the lock object lives, and the lock is dropped when the function
    // returns.
    zel_device_lock lock(index);
    return zel_database_get_status(index);
}

bool is_inactive_motor(unsigned index, kor_device_type_t type) {
    // Because of short-circuit evaluation, the lock is taken only for devices whose type is motor.
    return type == KOR_DEV_TYPE_MOTOR && locked_status(index) == KOR_DEV_STATUS_INACTIVE;
}

// Abort mode from a token: "soft" 0, "hard" 1, anything else hard after
// reporting it.
std::int32_t abort_mode(const char* command, const char* mode) {
    // Matching is exact, so "Soft" or "HARD" falls to the reported hard-abort case.
    if (std::strcmp(mode, "soft") == 0) return 0;
    if (std::strcmp(mode, "hard") == 0) return 1;
    lum_error("%s -- abort mode %s not recognized", command, mode);
    lum_error("performing hard abort!");
    return 1;
}

// The second motor of a vector command: kZelNoDevice for "NULL".  1 after
// reporting when the name names no device.
lum_result_t second_motor(const char* command, unsigned* index) {
    // The literal token "NULL" means the command names no second motor.
    if (token_is(2, "NULL")) {
        *index = kZelNoDevice;
        return 0;
    }
    // Any other name in gToken[2] must resolve to a stored device, or the handler fails with 1.
    if (zel_database_get_device_index(gToken[2], index) != 0) {
        lum_error("%s -- error finding 2nd motor %s", command, gToken[2]);
        return 1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------- registration

lum_result_t stoh_register_real_motor(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_register_real_motor -- error getting next semaphore",
                                         "stoh_register_real_motor -- error sending message to thread.",
                                         "stoh_register_real_motor -- error waiting for semaphore.", false};
    // Each record lives on the handler's stack and is passed by address. request returns only
    // after the wait on the semaphore set.
    zel_generic_message_t record{deviceIndex, deviceType};
    return request(lines, thread, ZEL_MSG_MOTOR_REGISTER, &record);
}

lum_result_t stoh_register_shutter(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_register_shutter -- error getting next semaphore",
                                         "stoh_register_shutter -- error sending message to thread.",
                                         "stoh_register_shutter -- error waiting for semaphore.", false};
    // The initial shutter state is 1 only for the exact token "open"; every other word gives 0.
    zel_shutter_register_message_t record{deviceIndex, deviceType, token_is(2, "open") ? 1 : 0};
    return request(lines, thread, ZEL_MSG_SHUTTER_REGISTER, &record);
}

lum_result_t stoh_register_encoder(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_register_encoder -- error getting next semaphore",
                                         "stoh_register_encoder: error sending message to thread.",
                                         "stoh_register_encoder: error waiting for semaphore.", false};
    zel_generic_message_t record{deviceIndex, deviceType};
    return request(lines, thread, ZEL_MSG_ENCODER_REGISTER, &record);
}

lum_result_t stoh_register_operation(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_register_operation: error getting next semaphore",
                                         "stoh_register_operation: error sending message to thread.",
                                         "stoh_register_operation: error waiting for semaphore.", false};
    std::printf("stoh_register_operation: device type %d\n", deviceType);
    std::printf("stoh_register_operation: device index %d\n", static_cast<int>(deviceIndex));
    zel_generic_message_t record{deviceIndex, deviceType};
    return request(lines, thread, ZEL_MSG_OPERATION_REGISTER, &record);
}

// ---------------------------------------------------------------- motors

lum_result_t stoh_configure_real_motor(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_configure_real_motor -- error getting next semaphore",
                                         "stoh_configure_real_motor -- error sending message to thread.",
                                         "stoh_configure_real_motor -- error waiting for semaphore.", true};
    // Tokens 4 to 7 are read as doubles and 8 to 15 as clamped integers. Polling period and poll
    // flag are always sent as 0.
    zel_motor_configure_message_t record{};
    record.deviceIndex = deviceIndex;
    record.deviceType = deviceType;
    record.position = token_double(gToken[4]);
    record.upperLimit = token_double(gToken[5]);
    record.lowerLimit = token_double(gToken[6]);
    record.scaleFactor = token_double(gToken[7]);
    record.pollPeriod = 0;
    record.speed = token_int(gToken[8]);
    record.acceleration = token_int(gToken[9]);
    record.backlash = token_int(gToken[10]);
    record.lowerLimitFlag = token_int(gToken[11]);
    record.upperLimitFlag = token_int(gToken[12]);
    record.lockFlag = token_int(gToken[13]);
    record.backlashFlag = token_int(gToken[14]);
    record.reverseFlag = token_int(gToken[15]);
    record.pollFlag = 0;
    return request(lines, thread, ZEL_MSG_MOTOR_CONFIGURE, &record);
}

lum_result_t stoh_start_motor_move(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_start_motor_move -- error getting next semaphore",
                                         "stoh_start_motor_move -- error sending message to thread.",
                                         "stoh_start_motor_move -- error waiting for semaphore.", false};
    // A wrong device is reported but returns 0, so a failed check is not a failed command. The
    // lock is released before the post.
    if (!is_inactive_motor(deviceIndex, deviceType)) {
        lum_error("stoh_start_motor_move -- device %s not an inactive motor", gToken[1]);
        return 0;
    }
    zel_motor_start_move_message_t record{deviceIndex, deviceType, token_double(gToken[2])};
    return request(lines, thread, ZEL_MSG_MOTOR_START_MOVE, &record);
}

lum_result_t stoh_abort_motor_move(unsigned deviceIndex, kor_device_type_t /*deviceType*/, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_abort_motor_move -- error getting next semaphore",
                                         "stoh_abort_motor_move -- error sending message to thread.",
                                         "stoh_abort_motor_move -- error waiting for semaphore.", false};
    std::printf("stoh_abort_motor_move.");
    // The semaphore is taken before the mode and status checks, so those checks run after a
    // semaphore is already held.
    lum_semaphore_t* semaphore = take_semaphore(lines);
    if (semaphore == nullptr) return 1;
    // The mode is parsed before the status check, so an unknown mode is reported even when the
    // motor turns out not to be moving.
    const std::int32_t hard = abort_mode("stoh_abort_motor_move", gToken[2]);
    if (locked_status(deviceIndex) != KOR_DEV_STATUS_MOVING) {
        lum_error("stoh_abort_motor_move -- Motor isn't moving, not stopping motor.");
        return 0;
    }
    std::printf("abort_motor_move --  aborting device %d\n", static_cast<int>(deviceIndex));
    // The type comes from the database, not from the deviceType argument, which this handler
    // ignores.
    zel_motor_abort_move_message_t record{deviceIndex, zel_database_get_device_type(deviceIndex), hard};
    return send_and_wait(lines, thread, ZEL_MSG_MOTOR_ABORT_MOVE, semaphore, &record);
}

lum_result_t stoh_start_oscillation(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_start_oscillation -- error getting next semaphore",
                                         "stoh_start_oscillation -- error sending message to thread.",
                                         "stoh_start_oscillation -- error waiting for semaphore.", false};
    // The lock is held from the status check until the semaphore is taken.
    zel_device_lock lock(deviceIndex);
    // Checked under the lock, which stays held through the shutter lookup and the semaphore take,
    // and is dropped only just before the post.
    if (deviceType != KOR_DEV_TYPE_MOTOR || zel_database_get_status(deviceIndex) != KOR_DEV_STATUS_INACTIVE) {
        lum_error("stoh_start_oscillation -- device %s not an inactive motor", gToken[1]);
        return 0;
    }
    unsigned shutter = kZelNoDevice;
    // gToken[2] names the shutter, or "NULL" for none, which leaves kZelNoDevice. Tokens 3 and 4
    // are the two doubles of the record.
    if (!token_is(2, "NULL") && zel_database_get_device_index(gToken[2], &shutter) != 0) {
        lum_error("stoh_start_oscillation -- error finding shutter %s", gToken[2]);
        return 1;
    }
    lum_semaphore_t* semaphore = take_semaphore(lines);
    if (semaphore == nullptr) return 1;
    // The early returns above leave with the lock object going out of scope. Only this path
    // releases it explicitly, before the message is built.
    lock.release();
    zel_motor_start_oscillation_message_t record{deviceIndex, deviceType, shutter, token_double(gToken[3]),
                                                 token_double(gToken[4])};
    return send_and_wait(lines, thread, ZEL_MSG_MOTOR_START_OSCILLATION, semaphore, &record);
}

lum_result_t stoh_start_vector_move(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_start_vector_move -- error getting next semaphore",
                                         "stoh_start_vector_move -- error sending message to thread.",
                                         "stoh_start_vector_move -- error waiting for semaphore.", false};
    unsigned second = kZelNoDevice;
    if (second_motor("stoh_start_vector_move", &second) != 0) return 1;
    // A command such as "X X" names one motor twice. It is reported and returns 0 before any lock
    // is taken.
    if (second == deviceIndex) {
        lum_error("stoh_start_vector_move -- device %s named as both 1st and 2nd motor", gToken[1]);
        return 0;
    }
    // First motor locked first and released first.
    zel_device_lock first_lock(deviceIndex);
    if (deviceType != KOR_DEV_TYPE_MOTOR) {
        lum_error("stoh_start_vector_move -- 1st device %s not a motor", gToken[1]);
        return 0;
    }
    if (zel_database_get_status(deviceIndex) != KOR_DEV_STATUS_INACTIVE) {
        lum_error("stoh_start_vector_move -- 1st device %s an active motor", gToken[1]);
        return 0;
    }
    kor_device_type_t second_type = 0;
    if (second != kZelNoDevice) {
        // The locks are nested, first device outside and second inside, so both statuses are
        // checked while both locks are held.
        zel_device_lock second_lock(second);
        second_type = zel_database_get_device_type(second);
        if (second_type != KOR_DEV_TYPE_MOTOR || zel_database_get_status(second) != KOR_DEV_STATUS_INACTIVE) {
            lum_error("stoh_start_vector_move -- 2nd device %s not an inactive motor", gToken[2]);
            return 0;
        }
        first_lock.release();
    }
    first_lock.release();
    // The speed comes from gToken[5] truncated to an integer (for example "12.9" gives 12). Tokens
    // 3 and 4 are the two doubles.
    zel_motor_start_vector_move_message_t record{deviceIndex,
                                                 deviceType,
                                                 second,
                                                 second_type,
                                                 truncate_to_int(token_double(gToken[5])),
                                                 token_double(gToken[3]),
                                                 token_double(gToken[4])};
    // Unlike the stop and change-speed commands, the semaphore is taken here only after both locks
    // are gone.
    return request(lines, thread, ZEL_MSG_MOTOR_START_VECTOR_MOVE, &record);
}

namespace {

// Shared by the stop and change-speed commands: finds the second motor and
// takes both locks (first device first) before the semaphore, releasing
// them before the post.  Null after reporting; *result then holds the
// handler's result.
lum_semaphore_t* vector_command_semaphore(const char* command, const request_lines& lines, unsigned deviceIndex,
                                          unsigned* second, lum_result_t* result) {
    *result = 1;
    // The result stays 1 for a failed name lookup. The same-device case below sets it to 0, like
    // the move command.
    if (second_motor(command, second) != 0) return nullptr;
    if (*second == deviceIndex) {
        lum_error("%s -- device %s named as both 1st and 2nd motor", command, gToken[1]);
        *result = 0;
        return nullptr;
    }
    zel_device_lock first_lock(deviceIndex);
    // With no second motor, the semaphore is taken while only the first lock is held.
    if (*second == kZelNoDevice) return take_semaphore(lines);
    zel_device_lock second_lock(*second);
    lum_semaphore_t* semaphore = take_semaphore(lines);
    // The first lock is released here. The second is released when second_lock leaves scope on
    // return, still before the caller posts.
    first_lock.release();
    return semaphore;
}

}  // namespace

lum_result_t stoh_stop_vector_move(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_stop_vector_move -- error getting next semaphore",
                                         "stoh_stop_vector_move -- error sending message to thread.",
                                         "stoh_stop_vector_move -- error waiting for semaphore.", false};
    unsigned second = kZelNoDevice;
    lum_result_t result = 0;
    lum_semaphore_t* semaphore =
        vector_command_semaphore("stoh_stop_vector_move", lines, deviceIndex, &second, &result);
    if (semaphore == nullptr) return result;
    zel_motor_stop_vector_move_message_t record{deviceIndex, deviceType, second, 0};
    return send_and_wait(lines, thread, ZEL_MSG_MOTOR_STOP_VECTOR_MOVE, semaphore, &record);
}

lum_result_t stoh_change_vector_speed(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_change_vector_speed -- error getting next semaphore",
                                         "stoh_change_vector_speed -- error sending message to thread.",
                                         "stoh_change_vector_speed -- error waiting for semaphore.", false};
    unsigned second = kZelNoDevice;
    lum_result_t result = 0;
    lum_semaphore_t* semaphore =
        vector_command_semaphore("stoh_change_vector_speed", lines, deviceIndex, &second, &result);
    if (semaphore == nullptr) return result;
    zel_motor_change_vector_speed_message_t record{deviceIndex, deviceType, second, 0,
                                                   truncate_to_int(token_double(gToken[3]))};
    return send_and_wait(lines, thread, ZEL_MSG_MOTOR_CHANGE_VECTOR_SPEED, semaphore, &record);
}

lum_result_t stoh_set_motor_position(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_set_motor_position -- error getting next semaphore",
                                         "stoh_set_motor_position -- error sending message to thread.",
                                         "stoh_set_motor_position -- error waiting for semaphore.", true};
    if (!is_inactive_motor(deviceIndex, deviceType)) {
        lum_error("stoh_set_motor_position -- device %s not an inactive motor", gToken[1]);
        return 0;
    }
    // gToken[2] is the new absolute position. This handler is fatal, so a missing semaphore or
    // failed post ends the process.
    zel_motor_set_message_t record{deviceIndex, deviceType, token_double(gToken[2])};
    return request(lines, thread, ZEL_MSG_MOTOR_SET, &record);
}

lum_result_t stoh_correct_motor_position(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_correct_motor_position -- error getting next semaphore",
                                         "stoh_correct_motor_position -- error sending message to thread.",
                                         "stoh_correct_motor_position -- error waiting for semaphore.", true};
    kor_scaled_t stored = 0.0;
    {
        zel_device_lock lock(deviceIndex);
        if (deviceType != KOR_DEV_TYPE_MOTOR || zel_database_get_status(deviceIndex) != KOR_DEV_STATUS_INACTIVE) {
            lum_error("stoh_correct_motor_position -- device %s not an inactive motor", gToken[1]);
            return 0;
        }
        // The stored position is read under the same lock as the status check. The block ends the
        // lock before the request.
        stored = zel_database_get_position(deviceIndex);
    }
    // The token is an offset: a stored position of 10.0 and token "-2.5" send 7.5 as the new
    // position.
    zel_motor_set_message_t record{deviceIndex, deviceType, stored + token_double(gToken[2])};
    return request(lines, thread, ZEL_MSG_MOTOR_SET, &record);
}

// ------------------------------------------------- shutters, operations, encoders

lum_result_t stoh_set_shutter_state(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_set_shutter_state -- error getting next semaphore",
                                         "stoh_set_shutter_state -- error sending message to thread.",
                                         "stoh_set_shutter_state -- error waiting for semaphore.", false};
    if (deviceType != KOR_DEV_TYPE_SHUTTER) {
        lum_error("stoh_set_shutter_state -- device %s not a shutter", gToken[1]);
        return 0;
    }
    // Only the exact word "closed" gives 0; any other word, such as "half", gives 1.
    zel_motor_set_shutter_message_t record{deviceIndex, deviceType, token_is(2, "closed") ? 0 : 1};
    return request(lines, thread, ZEL_MSG_SHUTTER_SET, &record);
}

lum_result_t stoh_start_operation(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_start_operation -- error getting next semaphore",
                                         "stoh_start_operation -- error sending message to thread.",
                                         "stoh_start_operation -- error waiting for semaphore.", true};
    if (deviceType != KOR_DEV_TYPE_OPERATION) {
        lum_error("stoh_start_operation -- device %s not an operation", gToken[1]);
        return 0;
    }
    zel_operation_message_t record{deviceIndex, deviceType, {}};
    // The whole command line in gFullMessage is copied, not a single token, so the operation
    // thread receives every argument.
    lum_copy_string(record.text, gFullMessage);
    return request(lines, thread, ZEL_MSG_OPERATION_START, &record);
}

lum_result_t stoh_get_encoder(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_get_encoder: Error getting next semaphore",
                                         "stoh_get_encoder: Error sending message to thread.",
                                         "stoh_get_encoder: error waiting for semaphore.", true};
    if (deviceType != KOR_DEV_TYPE_ENCODER) {
        lum_error("stoh_get_encoder: Device '%s' not an encoder.", gToken[1]);
        return 0;
    }
    zel_encoder_get_message_t record{deviceIndex, deviceType};
    return request(lines, thread, ZEL_MSG_ENCODER_GET, &record);
}

lum_result_t stoh_set_encoder(unsigned deviceIndex, kor_device_type_t deviceType, lum_thread_t* thread) {
    static constexpr request_lines lines{"stoh_set_encoder: Error getting next semaphore",
                                         "stoh_set_encoder: Error sending message to thread.",
                                         "stoh_set_encoder: error waiting for semaphore.", true};
    if (deviceType != KOR_DEV_TYPE_ENCODER) {
        lum_error("stoh_set_encoder: Device '%s' not an encoder.", gToken[1]);
        return 0;
    }
    zel_encoder_set_message_t record{deviceIndex, deviceType, token_double(gToken[2])};
    return request(lines, thread, ZEL_MSG_ENCODER_SET, &record);
}

// -------------------------------------------------------------- abort all

lum_result_t stoh_abort_all() {
    // The count is read once, so the loop covers the devices stored at the moment the command
    // starts.
    const unsigned count = zel_database_get_device_count();
    lum_semaphore_t* semaphore = nullptr;
    // One semaphore serves every device of the loop, because each post is waited for before the
    // next device.
    if (lum_semaphore_set_get_next(&gSemaphoreSet, &semaphore) != 0) {
        lum_error("stoh_abort-all -- error getting next semaphore");
        return 1;
    }
    // The abort mode is the first token after the command, since abort-all names no device.
    const std::int32_t hard = abort_mode("stoh_abort_all", gToken[1]);
    for (unsigned index = 0; index < count; ++index) {
        kor_device_type_t type = 0;
        {
            // Only the type read happens under the lock; the thread lookup and post run after it
            // is released.
            zel_device_lock lock(index);
            type = zel_database_get_device_type(index);
        }
        lum_thread_t* thread = nullptr;
        if (type != KOR_DEV_TYPE_MOTOR && type != KOR_DEV_TYPE_OPERATION) continue;
        if (zel_database_get_device_thread(index, &thread) != 0 || thread == nullptr) {
            // A stored device that no driver added in this run has no thread.
            continue;
        }
        // Operations receive the same abort record type as motors, with the same hard flag.
        zel_motor_abort_move_message_t record{index, type, hard};
        if (type == KOR_DEV_TYPE_MOTOR) {
            std::printf("Aborting device %d\n", static_cast<int>(index));
            if (lum_thread_message_send(thread, ZEL_MSG_MOTOR_ABORT_MOVE, semaphore, &record) != 0) {
                lum_error("stoh_abort_all -- error sending message to thread.");
                // A refused post to a motor ends the whole command with 1, so later devices get no
                // abort.
                return 1;
            }
            if (lum_semaphore_set_wait(&gSemaphoreSet, kZelHandlerWaitMs) != 0) {
                lum_error("stoh_abort_all -- error waiting for semaphore.");
            }
        } else {
            std::printf("Aborting operation %d\n", static_cast<int>(index));
            std::printf("stoh_abort_all: send message\n");
            if (lum_thread_message_send(thread, ZEL_MSG_OPERATION_ABORT, semaphore, &record) != 0) {
                lum_error("stoh_abort_all -- error sending message to thread.");
                // A refused post to an operation is only reported, and the loop goes on to the
                // next device.
                continue;
            }
            std::printf("stoh_abort_all: waiting for sempahore\n");
            if (lum_semaphore_set_wait(&gSemaphoreSet, kZelHandlerWaitMs) != 0) {
                lum_error("stoh_abort_all -- error waiting for semaphore.");
            }
            std::printf("stoh_abort_all: got sempahore\n");
        }
    }
    return 0;
}
