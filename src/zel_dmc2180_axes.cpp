// zel_dmc2180 axes: the devices of one controller -- motor axes (set up,
// move, limit-switch refusals, stop detection, aborts), encoder channels
// and shutter output bits -- each composing its own commands and reading
// the replies through its controller's command link.  Driver thread only.
#include <cstdarg>
#include <cstdio>

#include "zel_dmc2180.h"

// ---------------------------------------------------------------- device

bool Dmc2180_device::compose(const char* format, ...) {
    // vsnprintf returns the length the full text would need, so a value equal to or above the
    // buffer size means the text was cut. For example, with this 200-byte buffer, 199 characters
    // fit and 200 do not. On failure the buffer is emptied so a stale or partial command cannot be
    // sent later.
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(command, sizeof command, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof command) {
        lum_error("Dmc2180_device -- command for device %u does not fit its %zu-byte buffer; not sent", deviceIndex,
                  sizeof command);
        command[0] = '\0';
        return false;
    }
    return true;
}

// `response` has exactly kDmc2180ReplyBytes, so it binds to the fixed-size span that
// Dmc2180::execute takes. The reply, or whatever was read of it, lands there for the caller to
// parse.
lum_result_t Dmc2180_device::controller_execute(const char* command_text, int* errorCode, int quiet) {
    if (!quiet) std::printf("%s\n", command_text);
    return controller->execute(command_text, response, errorCode, quiet);
}

namespace {

// Runs a composed command; a command that did not fit counts as not sent.
lum_result_t run(Dmc2180_device& device, bool composed, int* errorCode) {
    // A command that did not compose never reaches the controller. It reports
    // kDmc2180ErrorNoReply, the same code as a broken link, so callers that check the error code
    // treat both cases alike.
    if (!composed) {
        *errorCode = kDmc2180ErrorNoReply;
        return 1;
    }
    return device.controller_execute(device.command, errorCode, 0);
}

// Each reason buffer the callers pass has kDmc2180ReasonBytes, and the copy is bounded to that
// size.
void copy_reason(char* reason, const char* word) { lum_copy_string(reason, kDmc2180ReasonBytes, word); }

}  // namespace

// ---------------------------------------------------------------- motor

lum_result_t Dmc2180_motor::init() {
    // Each run writes its error code into `error`. The servo branch checks that code after every
    // step, but the stepper branch looks only at whether each command could be sent.
    int error = 0;
    if (isStepper) {
        if (run(*this, compose("CE%c=0", axis), &error) != 0 || run(*this, compose("MT%c=2.5", axis), &error) != 0) {
            lum_error("Dmc2180::initialize_motors -- Could not set motor type");
            return 1;
        }
    } else {
        if (run(*this, compose("CE%c=0", axis), &error) != 0 || error != 0 ||
            run(*this, compose("MT%c=1", axis), &error) != 0 || error != 0) {
            lum_error("Dmc2180::initialize_motors -- could not set CE and MT\n");
            return 1;
        }
        // Any of the four commands failing stops the chain at that point, so the later gains are
        // not sent. The gain strings were accepted by motor_store_configuration only as plain
        // numbers.
        if (run(*this, compose("KD%c=%s", axis, derivativeGain.c_str()), &error) != 0 ||
            run(*this, compose("KP%c=%s", axis, proportionalGain.c_str()), &error) != 0 ||
            run(*this, compose("KI%c=%s", axis, integratorGain.c_str()), &error) != 0 ||
            run(*this, compose("IT%c=0.1", axis), &error) != 0) {
            lum_error("Dmc2180::initialize_motors -- Could not set motor pid parameters");
            return 1;
        }
        (void)run(*this, compose("MO%c", axis), &error);
    }
    // set_position, set_speed and set_acceleration run in this order. currentPosition is updated
    // only once the position command went out, so a failed init leaves the old cached value.
    if (set_position(initPosition) != 0) {
        lum_error("Dmc2180::initialize_motors -- could not set motor position\n");
        return 1;
    }
    currentPosition = initPosition;
    if (set_speed() != 0) {
        lum_error("Dmc2180::initialize_motors -- could not set motor speed\n");
        return 1;
    }
    if (set_acceleration() != 0) {
        lum_error("Dmc2180::initialize_motors -- could not set motor acceleration\n");
        return 1;
    }
    return 0;
}

lum_result_t Dmc2180_motor::set_position(long counts) {
    int error = 0;
    // Unlike start_move and the position reads, the counts go out as given, without negation for a
    // reversed axis.
    return run(*this, compose("DP%c=%ld", axis, counts), &error);
}

lum_result_t Dmc2180_motor::set_speed() {
    int error = 0;
    return run(*this, compose("SP%c=%ld", axis, speed), &error);
}

lum_result_t Dmc2180_motor::set_acceleration() {
    // The zero check keeps the integer division below from dividing by zero.
    if (acceleration == 0) {
        lum_error("dmc2180_motor:set_acceleration -- acceleration is 0\n");
        return 1;
    }
    // The controller takes counts/s^2; the division comes first (1000/300 gives 3000).
    const long value = speed / acceleration * 1000;
    int error = 0;
    if (run(*this, compose("AC%c=%ld", axis, value), &error) != 0) return 1;
    return run(*this, compose("DC%c=%ld", axis, value), &error);
}

lum_result_t Dmc2180_motor::set_motor_direction(int flag) {
    reverse = flag;
    return 0;
}

lum_result_t Dmc2180_motor::read_position(const char* query, long* counts) {
    int error = 0;
    // `query` holds a single %c, which takes the axis letter. For a reversed axis the value is
    // negated, so callers see positions in the same sign as the targets they pass to start_move.
    if (run(*this, compose(query, axis), &error) != 0 || error != 0) {
        lum_error("dmc2180::get_current_position\n");
        return 1;
    }
    const long value = dmc2180_reply_integer(response);
    *counts = reverse ? -value : value;
    return 0;
}

lum_result_t Dmc2180_motor::get_current_position(long* counts) {
    // Steppers report their position with TD and servos with TP. The reference is read with RP for
    // both.
    return read_position(isStepper ? "TD%c" : "TP%c", counts);
}

lum_result_t Dmc2180_motor::get_reference_position(long* counts) { return read_position("RP%c", counts); }

lum_result_t Dmc2180_motor::get_target_position(long* counts) {
    int error = 0;
    int values[kDmc2180AxisCount] = {};
    // The reply lists all eight axes, separated by commas. The read counts as good only when all
    // eight parse, and then this axis's entry is taken by axisIndex.
    if (run(*this, compose("PA ?,?,?,?,?,?,?,?"), &error) != 0 || error != 0 ||
        std::sscanf(response, "%d,%d,%d,%d,%d,%d,%d,%d", &values[0], &values[1], &values[2], &values[3], &values[4],
                    &values[5], &values[6], &values[7]) != kDmc2180AxisCount) {
        lum_error("dmc2180::get_target_position\n");
        return 1;
    }
    *counts = reverse ? -static_cast<long>(values[axisIndex]) : values[axisIndex];
    return 0;
}

lum_result_t Dmc2180_motor::start_move(long target, char* reason) {
    commandedTarget = target;
    // commandedTarget keeps the caller's sign, while the controller gets the negated value for a
    // reversed axis.
    const long sent = reverse ? -target : target;
    int ignored = 0;
    // The PA and BG results are ignored. BG's call overwrites the error code from PA, so only BG's
    // code reaches the check below.
    if (!isStepper) (void)run(*this, compose("SH%c", axis), &ignored);
    (void)run(*this, compose("PA%c=%ld", axis, sent), &errorCode);
    (void)run(*this, compose("BG%c", axis), &errorCode);
    std::printf("error_code: %d\n", errorCode);
    // Any code other than 22, including 0 and kDmc2180ErrorNoReply, returns 0. The code stays in
    // the errorCode member for the caller to inspect.
    if (errorCode != kDmc2180ErrorLimitSwitch) return 0;

    long mask = 0;
    int mask_error = 0;
    if (get_switch_mask(&mask, &mask_error) != 0 || mask_error != 0) {
        // Refused by a switch, but which one is not known.
        std::printf("Dmc2180_motor::start_move -- axis %c: limit switches could not be read after error %d\n", axis,
                    errorCode);
        copy_reason(reason, "unknown");
        return 1;
    }
    // The mask from TS is turned into a reason word such as one naming a limit switch. The move is
    // reported as refused either way.
    copy_reason(reason, dmc2180_limit_reason_word(mask));
    return 1;
}

lum_result_t Dmc2180_motor::get_switch_mask(long* mask, int* error) {
    if (run(*this, compose("TS%c", axis), error) != 0) {
        lum_error("get_switch_mask -- could not get response\n");
        return 1;
    }
    *mask = dmc2180_reply_integer(response);
    return 0;
}

lum_boolean_t Dmc2180_motor::isMoving() {
    // The result of get_stop_code is not checked. An unreadable code arrives as 999, which matches
    // neither the running codes (0, 100) nor the normal-stop codes (1, 101), so it takes the abort
    // path below.
    int code = 0;
    get_stop_code(&code);
    // A position that cannot be read is taken as the last one known.
    long current = currentPosition;
    if (get_current_position(&current) != 0) {
        current = currentPosition;
        std::printf("isMoving -- axis %c: position unreadable, using the last known %ld\n", axis, current);
    }
    long reference = current;
    if (get_reference_position(&reference) != 0) {
        reference = current;
        std::printf("isMoving -- axis %c: reference unreadable, using the position %ld\n", axis, current);
    }
    std::printf("axis:%c current: %ld,  reference: %ld\n", axis, current, reference);
    // Stop codes 0 and 100 count as still moving, so the position and reference read above are
    // only printed here.
    if (code == 0 || code == 100) return 1;

    std::printf("isMoving: STOP LEVEL1: motor stop code: %d\n", code);
    int error = 0;
    // A nonzero _BG value means the axis is still running a motion, so it counts as moving. A
    // failed query falls through as not running.
    if (run(*this, compose("MG _BG%c", axis), &error) == 0 && error == 0 && dmc2180_reply_integer(response) != 0)
        return 1;
    std::printf("isMoving: STOP LEVEL2: controller ready to receive new move command\n");

    if (code == 1 || code == 101) {
        std::printf("isMoving: STOP LEVEL3b: motor stopped normally\n");
        // After a normal stop the axis counts as stopped only once the reference equals the
        // position. Otherwise it stays moving until a later poll sees them equal.
        if (reference == current) {
            std::printf("isMoving: STOP LEVEL4b: reference = position\n");
            return 0;
        }
        return 1;
    }
    handleStop();
    std::printf("isMoving: STOP LEVEL3a: motor was aborted\n");
    // The axis counts as stopped only when two polls in a row see the same position. For example,
    // at 500 with lastStopPosition 0, the first poll stores 500 and returns 1; the next poll at
    // 500 matches, stores 1499 and returns 0.
    if (current == lastStopPosition) {
        std::printf("isMoving: STOP LEVEL4a:current position of motor is not changing.\n");
        lastStopPosition = current + kDmc2180StopPositionOffset;
        return 0;
    }
    lastStopPosition = current;
    return 1;
}

lum_result_t Dmc2180_motor::handleStop() {
    int error = 0;
    // For servo axes the MO command is sent and its result ignored; steppers get nothing. The
    // method always returns 0.
    if (!isStepper) (void)run(*this, compose("MO%c", axis), &error);
    return 0;
}

lum_result_t Dmc2180_motor::get_stop_reason(char* word) {
    int code = 0;
    get_stop_code(&code);
    // When the stop code could not be read, code 999 is what gets turned into a reason word.
    copy_reason(word, dmc2180_stop_reason_word(code));
    return 0;
}

lum_result_t Dmc2180_motor::get_stop_code(int* code) {
    int error = 0;
    if (run(*this, compose("SC%c", axis), &error) != 0 || error != 0) {
        std::printf("Dmc2180_motor::get_stop_code could not get code\n");
        *code = kDmc2180StopCodeUnreadable;
        return 1;
    }
    *code = static_cast<int>(dmc2180_reply_integer(response));
    return 0;
}

lum_result_t Dmc2180_motor::abort_move(const char* stop_command) {
    int error = 0;
    // Each run overwrites `error`, so the returned result reflects only the final StopOsc=1
    // command. The stop text is formatted with the axis letter; the "AB 1" format has no %c, so
    // the letter is not used there.
    if (!isStepper) (void)run(*this, compose("MO%c", axis), &error);
    char stop_text[16];
    lum_format_string(stop_text, sizeof stop_text, stop_command, axis);
    (void)run(*this, compose("%s", stop_text), &error);
    std::printf("Aborted device %c with %s\n", axis, stop_text);
    (void)run(*this, compose("StopOsc=1"), &error);
    return error != 0 ? 1 : 0;
}

lum_result_t Dmc2180_motor::abort_move_soft() { return abort_move("ST%c"); }

lum_result_t Dmc2180_motor::abort_move_hard() { return abort_move("AB 1"); }

// ---------------------------------------------------------------- encoder

lum_result_t Dmc2180_encoder::get_current_position(double* value) {
    int error = 0;
    // The reply counts are divided by scaleFactor to give user units. For example, 2000 counts
    // with factor 1000 gives 2.0.
    if (run(*this, compose("TP%c", axis), &error) != 0 || error != 0) {
        lum_error("dmc2180_encoder::get_current_position\n");
        return 1;
    }
    *value = static_cast<double>(dmc2180_reply_integer(response)) / scaleFactor;
    return 0;
}

lum_result_t Dmc2180_encoder::set_position(double value) {
    std::printf("scale_factor : %f\n", scaleFactor);
    int error = 0;
    (void)run(*this, compose("DE%c=%ld", axis, dmc2180_user_to_counts(scaleFactor, value)), &error);
    std::printf("error_code: %d\n", error);
    if (error != 0) {
        std::printf("error_code: %d\n", error);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- shutter

lum_result_t Dmc2180_shutter::set_state(shutter_state_t state) {
    int error = 0;
    // The helper decides from the state and the voltage polarity whether SB or CB goes out. `bit`
    // is the device index plus one, set in the Dmc2180 constructor.
    const bool set = dmc2180_shutter_sets_bit(state, lowVoltageIsOpen);
    (void)run(*this, compose(set ? "SB %d" : "CB %d", bit), &error);
    if (error != 0) {
        lum_error("Dmc2180_shutter:: error setting shutter_state\n");
        return 1;
    }
    return 0;
}
