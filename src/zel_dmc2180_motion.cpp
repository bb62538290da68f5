// zel_dmc2180 motion: the handlers of the device messages -- motor
// registration, configuration, moves with backlash correction, the poll
// that follows a move to its end, set and abort; encoders; shutters; the
// watchdog kick; oscillations with shutter control and vector moves.  Each
// runs on the driver thread, holds the device's lock while it works and
// posts the message's semaphore exactly once.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "zel_database.h"
#include "zel_dmc2180.h"
#include "zel_network.h"

namespace {

// Handles the controller's device messages: each handler copies its record, takes the device lock
// and posts the sender's semaphore, often before the hardware work, so results travel back only as
// htos_ lines through send_line or zel_send_to_kor_server. A motor move sets the database status
// to MOVING; dmc2180_local_motor_poll follows it until the motor stops, may start a second
// backlash leg, then reports completion and sets INACTIVE. Oscillations and vector moves mark the
// controller's vector state and each motor's inVector, which the poll clears when that motor
// stops. Locks are released before network sends where the line is built first.
constexpr std::size_t kLineBytes = 512;  // an htos_ line: keyword, a 51-character name, numbers

// Posts a message's semaphore once; later calls do nothing.
class poster {
public:
    // A null semaphore is accepted and makes post do nothing.
    explicit poster(lum_semaphore_t* semaphore) : semaphore_(semaphore) {}
    // Clearing the pointer after the first post turns every later call into a no-op, so a handler
    // can post early and still call post on a later path. There is no destructor, so a path that
    // never calls post never posts.
    void post() {
        if (semaphore_ != nullptr) lum_semaphore_post(semaphore_);
        semaphore_ = nullptr;
    }

private:
    lum_semaphore_t* semaphore_;
};

// The driver's object of a device, when the device is of that kind; the
// volatile-data link alone does not say what it points to.
Dmc2180_motor* motor_of(unsigned index) {
    // The type check comes first because the volatile data is cast blindly; a device of another
    // kind, or an unknown index, yields nullptr and callers refuse the request.
    if (zel_database_get_device_type(index) != KOR_DEV_TYPE_MOTOR) return nullptr;
    return static_cast<Dmc2180_motor*>(zel_database_get_volatile_data(index));
}
Dmc2180_encoder* encoder_of(unsigned index) {
    if (zel_database_get_device_type(index) != KOR_DEV_TYPE_ENCODER) return nullptr;
    return static_cast<Dmc2180_encoder*>(zel_database_get_volatile_data(index));
}
Dmc2180_shutter* shutter_of(unsigned index) {
    if (zel_database_get_device_type(index) != KOR_DEV_TYPE_SHUTTER) return nullptr;
    return static_cast<Dmc2180_shutter*>(zel_database_get_volatile_data(index));
}

// The format attribute lets GCC and Clang check each call's arguments against its format string.
lum_result_t send_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
lum_result_t send_line(const char* format, ...) {
    char line[kLineBytes];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the length the full line would need, so a result of kLineBytes or more
    // means the text was cut.
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // A cut or failed line is dropped and 1 returned, so the server never receives a truncated
    // message.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        lum_error("zel_dmc2180 -- line for KORS too long; not sent");
        return 1;
    }
    return zel_send_to_kor_server(line);
}

// The log names the handler, the device's name and its index, so a refused request can be traced.
void refuse_not_mine(const char* handler, unsigned index) {
    lum_error("%s -- device %s (%u) is not a device of this kind on a Galil controller; request refused", handler,
              zel_database_get_name(index), index);
}

// A request refused before anything moved is reported as a move that ended at once.
void report_refused_move(unsigned index) {
    // The line carries the stored user position and the reason word unknown, in the same form as a
    // normal completion.
    send_line("htos_motor_move_completed %s %f %s", zel_database_get_name(index), zel_database_get_position(index),
              "unknown");
}

// Reads the position into `counts`; on failure keeps the last known counts.
void read_position(Dmc2180_motor* motor, const char* failure) {
    // Seeding counts with the cached value means a failed read leaves currentPosition unchanged.
    long counts = motor->currentPosition;
    // The reset after a failure discards anything the failed call wrote into counts.
    if (motor->get_current_position(&counts) != 0) {
        lum_error("%s", failure);
        counts = motor->currentPosition;
    }
    motor->currentPosition = counts;
}

}  // namespace

// ---------------------------------------------------------------- shared

lum_result_t dmc2180_set_speed_acceleration(unsigned deviceIndex, long speed, long acceleration) {
    std::printf("dmc2180_set_speed_acceleration -- \n");
    Dmc2180_motor* motor = motor_of(deviceIndex);
    if (motor == nullptr) return 1;
    // Zero is refused before speed or acceleration is stored, so the motor keeps its previous
    // pair.
    if (acceleration == 0) {
        lum_error("dmc2180_set_speed_acceleration -- acceleration must not be 0.");
        return 1;
    }
    // Both fields are stored before any hardware call; if set_speed fails, set_acceleration is not
    // called and the stored acceleration is never sent.
    motor->speed = speed;
    motor->acceleration = acceleration;
    if (motor->set_speed() != 0) return 1;
    return motor->set_acceleration();
}

lum_result_t dmc2180_set_motor_direction(unsigned deviceIndex, int flag) {
    Dmc2180_motor* motor = motor_of(deviceIndex);
    if (motor == nullptr) return 1;
    return motor->set_motor_direction(flag);
}

// On failure the database state is left as it was and no report goes out; only a successful
// set_state stores and reports the new state, any nonzero state being reported as open.
lum_result_t dmc2180_set_shutter_state(unsigned deviceIndex, int state) {
    Dmc2180_shutter* shutter = shutter_of(deviceIndex);
    if (shutter == nullptr || shutter->set_state(state) != 0) {
        lum_error("could not set bit");
        return 1;
    }
    zel_database_set_state(deviceIndex, state);
    send_line("htos_report_shutter_state %s %s", zel_database_get_name(deviceIndex), state ? "open" : "closed");
    return 0;
}

lum_result_t dmc2180_local_motor_poll(unsigned deviceIndex) {
    // The lock is held for the whole poll, so callers must not hold this device's lock when they
    // call it.
    zel_device_lock lock(deviceIndex);
    // An inactive device is skipped, which makes polls after a finished move harmless.
    if (zel_database_get_status(deviceIndex) == KOR_DEV_STATUS_INACTIVE) return 0;
    Dmc2180_motor* motor = motor_of(deviceIndex);
    if (motor == nullptr) return 0;
    const char* name = zel_database_get_name(deviceIndex);
    const double scale = zel_database_get_scale_factor(deviceIndex);

    read_position(motor, "dmc2180_local_motor_poll -- error getting current motor position\n");
    // Counts become user units by dividing by the scale factor: 2000 counts with scale 1000 gives
    // position 2.0.
    double position = static_cast<double>(motor->currentPosition) / scale;
    zel_database_set_position(deviceIndex, position);
    // A position update is sent on every poll of a busy motor, moving or just stopped.
    send_line("htos_update_motor_position %s %f normal", name, position);

    // While the motor moves the poll ends here; a later poll picks up the stop.
    if (motor->isMoving()) return 0;
    motor->handleStop();
    // Zero-filling keeps reason a terminated string even if get_stop_reason writes nothing.
    char reason[kDmc2180ReasonBytes] = {};
    motor->get_stop_reason(reason);

    // A normal stop whose commanded target differs from finalTarget ends the overshoot leg of a
    // backlash move; the second leg goes to finalTarget and the status stays MOVING so the next
    // poll follows it.
    if (std::strcmp(reason, "normal") == 0 && motor->finalTarget != motor->commandedTarget) {
        std::printf("Starting backlash correction...\n");
        char ignored[kDmc2180ReasonBytes] = {};
        (void)motor->start_move(motor->finalTarget, ignored);
        return 0;
    }
    // Re-read so the completion line carries the position after the stop.
    read_position(motor, "dmc2180_local_motor_poll -- error getting current motor position\n");
    position = static_cast<double>(motor->currentPosition) / scale;
    zel_database_set_position(deviceIndex, position);
    send_line("htos_motor_move_completed %s %f %s", name, position, reason);
    // INACTIVE makes later polls return at once and lets configure accept new settings.
    zel_database_set_status(deviceIndex, KOR_DEV_STATUS_INACTIVE);
    // The flag is cleared before checkVectorComplete is called, so the controller sees this motor
    // as finished.
    if (motor->inVector == 1) {
        motor->inVector = 0;
        motor->controller->checkVectorComplete();
    }
    return 0;
}

// ---------------------------------------------------------------- motors

lum_result_t dmc2180_motor_register(void* record, lum_semaphore_t* semaphore) {
    const unsigned i = static_cast<zel_generic_message_t*>(record)->deviceIndex;
    // The semaphore is posted right after registration is stored, before the reply line is built.
    poster done(semaphore);
    zel_device_lock lock(i);
    zel_database_device_set_registered(i, 1);
    done.post();
    char line[kLineBytes];
    const char* name = zel_database_get_name(i);
    // A valid device gets its stored configuration sent back and its direction applied; an invalid
    // one asks the server to send a configuration.
    if (zel_database_device_is_valid(i)) {
        // The line is formatted under the lock but sent only after release at the end, so the
        // network send does not hold the device lock.
        lum_format_string(line, sizeof line, "htos_configure_device %s %lf %lf %lf %lf %d %d %d %d %d %d %d %d", name,
                          zel_database_get_position(i), zel_database_get_upper_limit(i),
                          zel_database_get_lower_limit(i), zel_database_get_scale_factor(i), zel_database_get_speed(i),
                          zel_database_get_acceleration(i), zel_database_get_backlash(i),
                          zel_database_get_lower_limit_flag(i), zel_database_get_upper_limit_flag(i),
                          zel_database_get_lock_flag(i), zel_database_get_backlash_flag(i),
                          zel_database_get_reverse_flag(i));
        dmc2180_set_motor_direction(i, zel_database_get_reverse_flag(i));
    } else {
        lum_format_string(line, sizeof line, "htos_send_configuration %s", name);
    }
    lock.release();
    return zel_send_to_kor_server(line);
}

lum_result_t dmc2180_motor_configure(void* record, lum_semaphore_t* semaphore) {
    // The message is copied by value before use, so later steps read only the copy.
    const zel_motor_configure_message_t m = *static_cast<zel_motor_configure_message_t*>(record);
    const unsigned i = m.deviceIndex;
    poster done(semaphore);
    zel_device_lock lock(i);
    if (motor_of(i) == nullptr) {
        refuse_not_mine("dmc2180_motor_configure", i);
        done.post();
        return 0;
    }
    // A moving or aborting motor keeps its configuration; the request is logged and the sender
    // released.
    if (zel_database_get_status(i) != KOR_DEV_STATUS_INACTIVE) {
        lum_error("dmc2180_motor_configure -- %s is moving (status %d); configuration not stored",
                  zel_database_get_name(i), zel_database_get_status(i));
        done.post();
        return 0;
    }
    // All fields are stored before the device is marked valid, so a later register reports the
    // complete set.
    zel_database_set_reverse_flag(i, m.reverseFlag);
    zel_database_set_position(i, m.position);
    zel_database_set_upper_limit(i, m.upperLimit);
    zel_database_set_lower_limit(i, m.lowerLimit);
    zel_database_set_scale_factor(i, m.scaleFactor);
    zel_database_set_poll_period(i, m.pollPeriod);
    zel_database_set_speed(i, m.speed);
    zel_database_set_acceleration(i, m.acceleration);
    zel_database_set_backlash(i, m.backlash);
    zel_database_set_lower_limit_flag(i, m.lowerLimitFlag);
    zel_database_set_upper_limit_flag(i, m.upperLimitFlag);
    zel_database_set_lock_flag(i, m.lockFlag);
    zel_database_set_backlash_flag(i, m.backlashFlag);
    zel_database_set_poll_flag(i, m.pollFlag);
    std::printf("***************set device valid\n");
    zel_database_device_set_valid(i, 1);
    // Hardware follows in this order: direction, then position, then speed and acceleration; the
    // last result is ignored, so an acceleration of 0 stays in the database while the controller
    // keeps its old values.
    dmc2180_set_motor_direction(i, zel_database_get_reverse_flag(i));
    dmc2180_set_current_position(i, zel_database_get_position(i));
    (void)dmc2180_set_speed_acceleration(i, zel_database_get_speed(i), zel_database_get_acceleration(i));
    done.post();
    return 0;
}

lum_result_t dmc2180_motor_poll(void* record, lum_semaphore_t* semaphore) {
    const unsigned i = static_cast<zel_generic_message_t*>(record)->deviceIndex;
    // Posting first frees the sender before the poll; no lock is taken here because the poll takes
    // it.
    lum_semaphore_post(semaphore);
    dmc2180_local_motor_poll(i);
    return 0;
}

lum_result_t dmc2180_motor_start_move(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_start_move_message_t m = *static_cast<zel_motor_start_move_message_t*>(record);
    const unsigned i = m.deviceIndex;
    zel_device_lock lock(i);
    // The sender is released at once; every outcome below is reported only through htos_ lines.
    lum_semaphore_post(semaphore);
    Dmc2180_motor* motor = motor_of(i);
    if (motor == nullptr) {
        refuse_not_mine("dmc2180_motor_start_move", i);
        return 0;
    }
    const char* name = zel_database_get_name(i);
    const long b = dmc2180_user_to_counts(zel_database_get_scale_factor(i), m.destination);
    // The distance uses the cached currentPosition, not a fresh read.
    const long d = b - motor->currentPosition;
    // A zero distance is reported as completed at the stored position without any command.
    if (d == 0) {
        send_line("htos_motor_move_completed %s %f normal", name, zel_database_get_position(i));
        return 0;
    }
    // finalTarget is always the requested point; only the first leg may differ from it.
    motor->finalTarget = b;
    long target = b;
    // Example with b 1000 and currentPosition 2000, so d is -1000: backlash 50 has the other sign,
    // so the first leg goes to 950 and the poll adds 950 to 1000; backlash -50 matches and the
    // move goes straight to 1000. Moving up with backlash 50 also goes straight, so the final
    // approach follows the sign.
    const long backlash = zel_database_get_backlash(i);
    // Approach from the side of the backlash's sign: overshoot first, the poll adds the second leg.
    if (zel_database_get_backlash_flag(i) == 1 && backlash != 0 && ((d < 0) != (backlash < 0))) target = b - backlash;
    // The fresh read comes after d and the target are chosen; a failed read only logs.
    long counts = 0;
    if (motor->get_current_position(&counts) != 0)
        lum_error("dmc2180_motor_start_move -- could not get current position\n");
    else
        motor->currentPosition = counts;

    char reason[kDmc2180ReasonBytes] = {};
    // Success marks the motor MOVING and reports the user destination; failure reports completion
    // at the stored position with the reason start_move filled in.
    if (motor->start_move(target, reason) == 0) {
        zel_database_set_status(i, KOR_DEV_STATUS_MOVING);
        send_line("htos_motor_move_started %s %f", name, m.destination);
    } else {
        send_line("htos_motor_move_completed %s %f %s", name, zel_database_get_position(i), reason);
        lum_error("dmc2180_motor_start_move -- could not start move\n");
    }
    return 0;
}

lum_result_t dmc2180_motor_set(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_set_message_t m = *static_cast<zel_motor_set_message_t*>(record);
    const unsigned i = m.deviceIndex;
    {
        zel_device_lock lock(i);
        if (motor_of(i) == nullptr) {
            refuse_not_mine("dmc2180_motor_set", i);
            lum_semaphore_post(semaphore);
            return 0;
        }
        // The database and the controller both receive the new position, database first.
        zel_database_set_position(i, m.position);
        dmc2180_set_current_position(i, m.position);
        lum_semaphore_post(semaphore);
    }
    // For an inactive motor the poll returns at once, so a set on an idle motor sends no position
    // line.
    dmc2180_local_motor_poll(i);
    return 0;
}

lum_result_t dmc2180_motor_abort_move(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_abort_move_message_t m = *static_cast<zel_motor_abort_move_message_t*>(record);
    const unsigned i = m.deviceIndex;
    zel_device_lock lock(i);
    lum_semaphore_post(semaphore);
    Dmc2180_motor* motor = motor_of(i);
    if (motor == nullptr) {
        refuse_not_mine("dmc2180_motor_abort_move", i);
        return 0;
    }
    // A nonzero hardAbort chooses the hard abort; any other value the soft one.
    if (m.hardAbort != 0) motor->abort_move_hard();
    else motor->abort_move_soft();
    // ABORTING is set only when a move was under way; the poll still follows such a device, since
    // it skips only INACTIVE, and reports the stop.
    if (zel_database_get_status(i) != KOR_DEV_STATUS_INACTIVE) zel_database_set_status(i, KOR_DEV_STATUS_ABORTING);
    return 0;
}

// ---------------------------------------------------------------- encoders

lum_result_t dmc2180_encoder_register(void* record, lum_semaphore_t* semaphore) {
    const unsigned i = static_cast<zel_generic_message_t*>(record)->deviceIndex;
    zel_device_lock lock(i);
    zel_database_device_set_registered(i, 1);
    // The sender is released before the encoder is read; a failed read returns 1 and sends nothing
    // to the server.
    lum_semaphore_post(semaphore);
    Dmc2180_encoder* encoder = encoder_of(i);
    double value = 0;
    if (encoder == nullptr || encoder->get_current_position(&value) != 0) {
        lum_error("dmc2180_encoder_register: could not query encoder.");
        return 1;
    }
    char line[kLineBytes];
    // The line carries both the live reading and the stored position, then is sent after the lock
    // is released.
    lum_format_string(line, sizeof line, "htos_configure_encoder %s %lf %lf", zel_database_get_name(i), value,
                      zel_database_get_position(i));
    lock.release();
    return zel_send_to_kor_server(line);
}

lum_result_t dmc2180_encoder_set(void* record, lum_semaphore_t* semaphore) {
    std::printf("dmc2180_encoder_set: entered\n");
    const zel_encoder_set_message_t m = *static_cast<zel_encoder_set_message_t*>(record);
    const unsigned i = m.deviceIndex;
    zel_device_lock lock(i);
    lum_semaphore_post(semaphore);
    std::printf("dmc2180_encoder_set: posted sempahore\n");
    const char* name = zel_database_get_name(i);
    Dmc2180_encoder* encoder = encoder_of(i);
    // The database is updated only after the controller accepts the position; the error line
    // carries the requested value.
    if (encoder == nullptr || encoder->set_position(m.position) != 0) {
        lum_error("dmcs2180_encoder_set: Could not set position.");
        send_line("htos_set_encoder_completed %s %f error", name, m.position);
        return 1;
    }
    zel_database_set_position(i, m.position);
    send_line("htos_set_encoder_completed %s %f normal", name, zel_database_get_position(i));
    return 0;
}

lum_result_t dmc2180_encoder_get(void* record, lum_semaphore_t* semaphore) {
    const unsigned i = static_cast<zel_encoder_get_message_t*>(record)->deviceIndex;
    zel_device_lock lock(i);
    lum_semaphore_post(semaphore);
    const char* name = zel_database_get_name(i);
    Dmc2180_encoder* encoder = encoder_of(i);
    double value = 0;
    if (encoder == nullptr || encoder->get_current_position(&value) != 0) {
        lum_error("dmcs2180_encoder_get: Could not get encoder position.");
        // No reading: the error line carries the last value stored.
        send_line("htos_get_encoder_completed %s %lf error", name, zel_database_get_position(i));
        return 1;
    }
    // A good reading replaces the stored position before it is reported.
    zel_database_set_position(i, value);
    send_line("htos_get_encoder_completed %s %lf normal", name, value);
    return 0;
}

// ---------------------------------------------------------------- shutters and watchdog

lum_result_t dmc2180_shutter_register(void* record, lum_semaphore_t* semaphore) {
    const zel_shutter_register_message_t m = *static_cast<zel_shutter_register_message_t*>(record);
    zel_device_lock lock(m.deviceIndex);
    (void)dmc2180_set_shutter_state(m.deviceIndex, m.state);
    zel_database_device_set_registered(m.deviceIndex, 1);
    lum_semaphore_post(semaphore);
    return 0;
}

lum_result_t dmc2180_shutter_set(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_set_shutter_message_t m = *static_cast<zel_motor_set_shutter_message_t*>(record);
    zel_device_lock lock(m.deviceIndex);
    (void)dmc2180_set_shutter_state(m.deviceIndex, m.state);
    lum_semaphore_post(semaphore);
    return 0;
}

// No device lock is taken; the sender is released after the kick, and the kick's result goes only
// to the caller.
lum_result_t dmc2180_kick_watchdog(Dmc2180* controller, void* record, lum_semaphore_t* semaphore) {
    const unsigned count = static_cast<zel_watchdog_kick_message_t*>(record)->kickCount;
    const lum_result_t result = controller->kick_watchdog(count);
    lum_semaphore_post(semaphore);
    return result;
}

// ---------------------------------------------------------------- oscillations

lum_result_t dmc2180_motor_start_oscillation(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_start_oscillation_message_t m = *static_cast<zel_motor_start_oscillation_message_t*>(record);
    const unsigned i = m.deviceIndex;
    poster done(semaphore);
    // Every refusal below posts through done, and the early paths also release the lock first.
    zel_device_lock lock(i);
    Dmc2180_motor* motor = motor_of(i);
    if (motor == nullptr) {
        refuse_not_mine("dmc2180_motor_start_oscillation", i);
        lock.release();
        done.post();
        return 0;
    }
    Dmc2180* controller = motor->controller;
    // A controller runs one vector sequence at a time, so an oscillation is refused while one is
    // active.
    if (controller->vectorActive == 1) {
        lum_error("Vector sequence already running on %s", controller->hostname.c_str());
        lock.release();
        done.post();
        return 0;
    }
    const char* name = zel_database_get_name(i);
    const long acceleration = zel_database_get_acceleration(i);
    // The oscillation is computed from the cached currentPosition; an empty result means the
    // acceleration cannot time the ramps.
    const auto o = dmc2180_compute_oscillation(motor->currentPosition, zel_database_get_scale_factor(i),
                                               m.oscillationRange, m.oscillationTime, acceleration);
    // From here the sender is already released, so later refusals reach the server only as
    // completion lines.
    done.post();
    if (!o) {
        lum_error("dmc2180_motor_start_oscillation -- %s: acceleration %ld cannot time the ramps; oscillation refused",
                  name, acceleration);
        report_refused_move(i);
        return 0;
    }
    std::printf("speed\t\t\t= %ld\nacceleration\t= %ld\nrampTime\t\t= %ld\nrampDistance\t= %ld\n", o->speed,
                o->acceleration, o->rampTime, o->rampDistance);

    int shutter_flag = 0, front_fil = 0;
    if (m.shutterIndex != kZelNoDevice) {
        const Dmc2180_shutter* shutter = shutter_of(m.shutterIndex);
        // The shutter must be an output of the same controller, because its bit is written into
        // this controller's command line.
        if (shutter == nullptr || shutter->controller != controller) {
            lum_error("dmc2180_motor_start_oscillation -- %s: shutter %u is not an output of controller %s; "
                      "oscillation refused",
                      name, m.shutterIndex, controller->hostname.c_str());
            report_refused_move(i);
            return 0;
        }
        shutter_flag = 1;
        front_fil = shutter->bit;
    }
    // An empty result means the line would exceed kDmc2180MaxCommandCharacters.
    const auto line = dmc2180_oscillation_line(*o, zel_database_get_reverse_flag(i) != 0, shutter_flag,
                                               motor->axisIndex, motor->axis, front_fil);
    if (!line) {
        lum_error("dmc2180_motor_start_oscillation -- %s: the oscillation line does not fit the controller's "
                  "%zu-character buffer; oscillation refused",
                  name, kDmc2180MaxCommandCharacters);
        report_refused_move(i);
        return 0;
    }
    char reply[kDmc2180ReplyBytes];
    int error = 0;
    // If the command fails, 1 is returned with no report and the status stays unchanged.
    if (controller->execute(*line, reply, &error, 0) != 0) return 1;
    // One vector component is recorded; the poll's stop handling clears inVector and calls
    // checkVectorComplete.
    controller->setVectorActive(1);
    controller->setNumVectorComponents(1);
    motor->inVector = 1;
    zel_database_set_status(i, KOR_DEV_STATUS_MOVING);
    // The started line gives the oscillation's end position, not the requested range.
    send_line("htos_motor_move_started %s %f", name, o->endPosition);
    return 0;
}

// The record is not read; the handler only releases the sender.
lum_result_t dmc2180_motor_abort_oscillation(void*, lum_semaphore_t* semaphore) {
    lum_semaphore_post(semaphore);
    return 0;
}

// ---------------------------------------------------------------- vector moves

lum_result_t handle_vector_move_start_error(unsigned first, unsigned second, int errorCode, Dmc2180_motor* motor1,
                                            Dmc2180_motor* motor2) {
    // Only a limit-switch error is reported to the server; other codes are logged and no line is
    // sent.
    if (errorCode != kDmc2180ErrorLimitSwitch) {
        std::printf("vector_move error %d\n", errorCode);
        lum_error("unkown error");
        return 0;
    }
    std::printf("vector_move error %d \n", errorCode);
    auto report = [](unsigned index, Dmc2180_motor* motor) {
        long mask = 0;
        int error = 0;
        const char* reason = "Unknown";
        // The reason word comes from the motor's switch mask; a failed query leaves Unknown.
        if (motor->get_switch_mask(&mask, &error) == 0 && error == 0) reason = dmc2180_vector_limit_reason_word(mask);
        char line[kLineBytes];
        // The line is sent directly and echoed to stdout; its result is not checked.
        lum_format_string(line, sizeof line, "htos_motor_move_completed %s %f %s", zel_database_get_name(index),
                          zel_database_get_position(index), reason);
        zel_send_to_kor_server(line);
        std::printf("%s\n", line);
    };
    report(first, motor1);
    // The second motor is reported only when one was named and found.
    if (second != kZelNoDevice && motor2 != nullptr) report(second, motor2);
    return 0;
}

lum_result_t dmc2180_motor_start_vector_move(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_start_vector_move_message_t m = *static_cast<zel_motor_start_vector_move_message_t*>(record);
    const unsigned first = m.deviceIndex, second = m.secondDeviceIndex;
    const bool two = second != kZelNoDevice;
    poster done(semaphore);
    // Naming one motor twice is refused before any lock is taken, so lock2 never locks the first
    // motor's device again.
    if (two && second == first) {
        lum_error("dmc2180_motor_start_vector_move -- %s named twice; vector move refused", zel_database_get_name(first));
        done.post();
        return 0;
    }
    long p1 = dmc2180_user_to_counts(zel_database_get_scale_factor(first), m.destination);
    long p2 = two ? dmc2180_user_to_counts(zel_database_get_scale_factor(second), m.secondDestination) : 0;
    // Any speed of zero or below becomes 1.
    const long v = m.vectorSpeed <= 0 ? 1 : m.vectorSpeed;

    // Locks are taken in message order, first then second.
    zel_device_lock lock1(first);
    std::optional<zel_device_lock> lock2;
    if (two) lock2.emplace(second);
    Dmc2180_motor* motor1 = motor_of(first);
    Dmc2180_motor* motor2 = two ? motor_of(second) : nullptr;
    if (motor1 == nullptr || (two && motor2 == nullptr)) {
        refuse_not_mine("dmc2180_motor_start_vector_move", motor1 == nullptr ? first : second);
        lock1.release();
        if (lock2) lock2->release();
        done.post();
        return 0;
    }
    if (two && motor1->controller != motor2->controller) {
        lum_error("Both motors of a vector move must be on same controller");
        lock1.release();
        if (lock2) lock2->release();
        done.post();
        return 0;
    }
    // The sender is released only after both motors are checked; later refusals go out as
    // completion lines.
    done.post();
    Dmc2180* controller = motor1->controller;
    // Only the first motor's acceleration is read, as a ramp time in milliseconds.
    const long acceleration_ms = zel_database_get_acceleration(first);
    auto refuse = [&](const char* why) {
        lum_error("dmc2180_motor_start_vector_move -- %s: %s; vector move refused", zel_database_get_name(first), why);
        report_refused_move(first);
        if (two) report_refused_move(second);
        return 0;
    };
    if (acceleration_ms <= 0) return refuse("acceleration 0 cannot time the ramps");
    // The rate is speed per second of ramp, computed in long long before the divide: speed 5000
    // with 250 ms gives 5000 * 1000 / 250 = 20000.
    const long acceleration = static_cast<long>(static_cast<long long>(v) * 1000 / acceleration_ms);
    // A reversed motor gets its target negated in counts.
    if (zel_database_get_reverse_flag(first)) p1 = -p1;
    if (two && zel_database_get_reverse_flag(second)) p2 = -p2;
    // Axis 0 stands for no second axis when only one motor is named.
    const auto line = dmc2180_vector_move_line(motor1->axis, two ? motor2->axis : 0, p1, p2, v, acceleration);
    if (!line) return refuse("the line does not fit the controller's buffer");

    char reply[kDmc2180ReplyBytes];
    int error = 0;
    // The return value is ignored; the error code decides success.
    controller->execute(*line, reply, &error, 0);
    // On error, statuses and vector state are left unchanged.
    if (error != 0) {
        handle_vector_move_start_error(first, second, error, motor1, motor2);
        return 0;
    }
    controller->setVectorActive(1);
    motor1->inVector = 1;
    zel_database_set_status(first, KOR_DEV_STATUS_MOVING);
    if (two) {
        controller->setNumVectorComponents(2);
        motor2->inVector = 1;
        zel_database_set_status(second, KOR_DEV_STATUS_MOVING);
    } else {
        controller->setNumVectorComponents(1);
    }
    send_line("htos_motor_move_started %s %f", zel_database_get_name(first), m.destination);
    // lock1 is released before the second line is sent; lock2 is held until return.
    lock1.release();
    if (two) send_line("htos_motor_move_started %s %f", zel_database_get_name(second), m.secondDestination);
    return 0;
}

namespace {

// Shared steps of stop and speed change: lock both motors, warn, post, run
// one command on the first motor's controller.
lum_result_t vector_command(unsigned first, unsigned second, lum_semaphore_t* semaphore, const char* command_text,
                            const char* idle_warning, const char* card_warning, bool log_command) {
    // A second index equal to the first is treated as one motor, so the same lock is never taken
    // twice.
    const bool two = second != kZelNoDevice && second != first;
    zel_device_lock lock1(first);
    Dmc2180_motor* motor1 = motor_of(first);
    if (motor1 == nullptr) {
        refuse_not_mine("dmc2180 vector", first);
        lum_semaphore_post(semaphore);
        return 0;
    }
    // An idle controller only draws a warning; the command is still sent.
    if (motor1->controller->vectorActive == 0) lum_error("%s", idle_warning);
    std::optional<zel_device_lock> lock2;
    if (two) {
        lock2.emplace(second);
        Dmc2180_motor* motor2 = motor_of(second);
        // A missing or foreign second motor is only warned about, never refused.
        if (motor2 == nullptr || motor2->controller != motor1->controller) lum_error("%s", card_warning);
    }
    if (log_command) std::printf("%s\n", command_text);
    // The sender is released before the command runs; the command's result and error code are
    // ignored.
    lum_semaphore_post(semaphore);
    char reply[kDmc2180ReplyBytes];
    int error = 0;
    motor1->controller->execute(command_text, reply, &error, 0);
    lock1.release();
    return 0;
}

}  // namespace

lum_result_t dmc2180_motor_stop_vector_move(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_stop_vector_move_message_t m = *static_cast<zel_motor_stop_vector_move_message_t*>(record);
    // The same fixed stop text is sent whichever motors the message names.
    return vector_command(m.deviceIndex, m.secondDeviceIndex, semaphore, "ST XYZWEFGH",
                          "stop_vector_move -- Warning: no sequence logged for controller.  Stopping anyway.",
                          "stop_vector_move -- WARNING: Both motors of a vector move should be on same card", false);
}

lum_result_t dmc2180_motor_change_vector_speed(void* record, lum_semaphore_t* semaphore) {
    const zel_motor_change_vector_speed_message_t m = *static_cast<zel_motor_change_vector_speed_message_t*>(record);
    char command_text[32];
    // The 32-byte buffer holds the VS command and the speed formatted with %d.
    lum_format_string(command_text, sizeof command_text, "VS %d", m.vectorSpeed);
    return vector_command(m.deviceIndex, m.secondDeviceIndex, semaphore, command_text,
                          "change_vector_speed -- Warning: no vector sequence logged for card. Changing anyway.",
                          "change_vector_speed -- WARNING: Both motors of a vector move should be on same card", true);
}
