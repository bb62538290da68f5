// zel_dmc2180 thread: the driver thread of one Galil controller -- reads
// the controller's configuration (host, program, motors, shutters,
// encoders) and merges it with the local device database, connects and
// sets the controller up until that succeeds, then serves the mailbox:
// unsolicited controller lines, watchdog kicks and device messages.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "lum_database.h"
#include "zel_config.h"
#include "zel_dmc2180.h"
#include "zel_main.h"
#include "zel_network.h"

// Runs one controller's driver thread, registered under the name dmc21x0 with dmc2180 as its entry
// point. The thread reads the controller row and downloads its script. It then binds each motor,
// shutter and encoder row to a slot of the Dmc2180 object, pointing the local database's card data
// at the controller and its volatile data at that slot. Only after that does it connect, retrying
// once a second, and post the start semaphore. From then on every mailbox message goes through
// dmc2180_handle_message, which splits unsolicited controller lines, watchdog kicks and device
// requests, and the loop ends on the first failed receive or handler.
ZEL_REGISTER_DRIVER("dmc21x0", dmc2180);

namespace {

// Pause between two failed initialisations, so that a controller that is
// off does not turn the retries into a busy loop flooding the log.
constexpr long kRetryPauseMs = 1000;

// Default configuration of a motor the local device database does not know yet.
constexpr double kDefaultUpperLimit = 1000.0;
constexpr double kDefaultLowerLimit = -1000.0;
constexpr double kDefaultScaleFactor = 1.0;
constexpr int kDefaultPollPeriod = 1000;
constexpr int kDefaultSpeed = 1000;
constexpr int kDefaultAcceleration = 10;

// Returns false at the first listed column whose value is null, so a row passes only when every
// listed column holds a value; an empty list passes.
bool all_present(lum_database_result& row, std::initializer_list<const char*> columns) {
    for (const char* column : columns)
        if (row[column] == nullptr) return false;
    return true;
}

// Writes a complete default record: position zero, limits of -1000 and 1000, scale factor 1, no
// backlash and every flag cleared, so a new motor starts unlocked, unreversed and unpolled.
void store_default_motor_configuration(unsigned index) {
    zel_database_set_position(index, 0);
    zel_database_set_upper_limit(index, kDefaultUpperLimit);
    zel_database_set_lower_limit(index, kDefaultLowerLimit);
    zel_database_set_scale_factor(index, kDefaultScaleFactor);
    zel_database_set_poll_period(index, kDefaultPollPeriod);
    zel_database_set_speed(index, kDefaultSpeed);
    zel_database_set_acceleration(index, kDefaultAcceleration);
    zel_database_set_backlash(index, 0);
    zel_database_set_lower_limit_flag(index, 0);
    zel_database_set_upper_limit_flag(index, 0);
    zel_database_set_lock_flag(index, 0);
    zel_database_set_backlash_flag(index, 0);
    zel_database_set_reverse_flag(index, 0);
    zel_database_set_poll_flag(index, 0);
}

// Adds one device; the local database keeps the type it stored first, and
// the driver's object must match that type.
lum_result_t add_device(const char* name, const char* type_name, kor_device_type_t expected, lum_thread_t* thread,
                        unsigned* index) {
    kor_device_type_t type = 0;
    // A failed add returns 1 without logging here; the callers log it or exit with the device
    // name.
    if (zel_database_add_device(name, type_name, thread, index, &type) != 0) return 1;
    if (type != expected) {
        lum_error("dmc2180_get_configuration -- %s is stored as device type %d, not as a %s", name, type, type_name);
        return 1;
    }
    return 0;
}

// Reads every Motors row of this controller through the caller's connection. Each row must hold
// the eight listed columns, while the PID columns are not checked here and go to the controller as
// they are. A missing column, a failed add or an exception returns 1 and leaves earlier motors
// bound, whereas a motor the controller refuses ends the process through lum_error_exit.
lum_result_t configure_motors(zel_thread_init_t* init, Dmc2180* controller, lum_db& db) {
    std::printf("dmc2180_get_configuration -- configure motors\n");
    char query[512];
    lum_format_string(query, sizeof query,
                      "SELECT name, controller_axis, type, scale_factor, speed,acceleration, reverse_enabled, "
                      "lock_enabled,PID_derivative, PID_proportional, PID_integrator, PID_independent_time FROM Motors "
                      "WHERE Motors.controllerID = %d;",
                      init->controllerId);
    lum_database_result rows;
    if (db.query(query, rows) != 0) {
        lum_error("dmc2180_get_configuration -- Could not query configuration database.");
        return 1;
    }
    std::printf("dmc2180_initialize -- found %lu motors\n", rows.num_rows());
    if (rows.num_rows() > kDmc2180MaxRows)
        lum_error("dmc2180_get_configuration: too many motors for this controller type.");
    // get_next_row returns nonzero once rows run out, which ends the loop; zero rows simply bind
    // no motors.
    while (rows.get_next_row() == 0) {
        try {
            if (!all_present(rows, {"name", "controller_axis", "type", "scale_factor", "speed", "acceleration",
                                    "reverse_enabled", "lock_enabled"})) {
                lum_error("dmc2180_get_configuration: incomplete motor configuration for %s\n",
                          rows["name"] != nullptr ? rows["name"] : "(no name)");
                return 1;
            }
            std::printf("dmc2180_get_configuration -- add %s to database\n", rows["name"]);
            unsigned index = 0;
            if (add_device(rows["name"], "motor", KOR_DEV_TYPE_MOTOR, init->thread, &index) != 0) {
                lum_error("dmc2180_get_configuration -- could not add motor %s\n", rows["name"]);
                return 1;
            }
            std::printf("dmc2180_get_configuration -- initialize %s motor on axis %s\n", rows["name"],
                        rows["controller_axis"]);
            if (dmc2180_configure_motor(controller, rows, index) != 0)
                lum_error_exit("dmc2180_get_configuration: error configuring motor\n");
        } catch (const std::exception&) {
            lum_error("dmc2180_get_configuration -- could not configure motor");
            return 1;
        }
    }
    return 0;
}

// Follows the motor pattern, but more than kDmc2180MaxRows rows are refused before any shutter is
// bound, and a failed add or an exception ends the process instead of returning. shutdown_state
// must be present even though dmc2180_configure_shutter does not read it.
lum_result_t configure_shutters(zel_thread_init_t* init, Dmc2180* controller, lum_db& db) {
    std::printf("dmc2180_get_configuration:********************** configure shutters\n");
    char query[256];
    lum_format_string(query, sizeof query,
                      "SELECT name, channel, low_voltage_is, shutdown_state FROM Shutters WHERE "
                      "Shutters.ControllerID = %d;",
                      init->controllerId);
    std::printf("dmc2180_get_configuration -- database query: %s\n", query);
    lum_database_result rows;
    if (db.query(query, rows) != 0) {
        lum_error("dmc2180_get_configuration -- Could not query configuration database.");
        return 1;
    }
    if (rows.num_rows() > kDmc2180MaxRows) {
        lum_error("dmc2180_get_configuration: too many SHUTTERS for this controller type.\n");
        return 1;
    }
    if (rows.num_rows() == 0) std::printf("dmc2180_get_configuration: no shutters found in database.\n");
    while (rows.get_next_row() == 0) {
        try {
            if (!all_present(rows, {"name", "channel", "low_voltage_is", "shutdown_state"})) {
                lum_error("dmc2180_get_configuration: incomplete shutter configuration in database\n");
                return 1;
            }
            std::printf("dmc2180_get_configuration -- add %s to database\n", rows["name"]);
            unsigned index = 0;
            if (add_device(rows["name"], "shutter", KOR_DEV_TYPE_SHUTTER, init->thread, &index) != 0)
                lum_error_exit("dmc2180_get_configuration --could not add device %s", rows["name"]);
            if (dmc2180_configure_shutter(controller, rows, index) != 0) {
                lum_error("dmc2180_get_configuration: error configuring shutter\n");
                return 1;
            }
        } catch (const std::exception&) {
            lum_error_exit("dmc2180_get_configuration -- exception thrown -- could not configure shutter");
        }
    }
    return 0;
}

// Opens a connection of its own instead of using the caller's. Zero rows counts as success and
// returns before the loop. Only name2 is required at this point, because dmc2180_configure_encoder
// checks channel2 and scale_factor itself and also handles them being null.
lum_result_t configure_encoders(zel_thread_init_t* init, Dmc2180* controller) {
    std::printf("dmc2180_get_configuration:********************** configure encoders\n");
    char query[256];
    lum_format_string(query, sizeof query,
                      "SELECT name2, channel2, scale_factor FROM Encoders WHERE Encoders.ControllerID = %d;",
                      init->controllerId);
    std::printf("%s\n", query);
    lum_db db;
    if (zel_configuration_db_connect(db) != 0) {
        lum_error("zel_dmc2180 -- error connecting to configuration database.\n");
        return 1;
    }
    lum_database_result rows;
    if (db.query(query, rows) != 0) {
        lum_error("dmc2180_get_configuration -- Could not query configuration database.");
        return 1;
    }
    if (rows.num_rows() > kDmc2180MaxRows) {
        lum_error("dmc2180_get_configuration: too many ENCODERS for this controller type.\n");
        return 1;
    }
    if (rows.num_rows() == 0) {
        std::printf("dmc2180_get_configuration: no encoders found in database.\n");
        return 0;
    }
    while (rows.get_next_row() == 0) {
        try {
            // Null columns print as the word NULL, so printf never receives a null pointer for %s.
            auto text = [&](const char* column) { return rows[column] != nullptr ? rows[column] : "NULL"; };
            std::printf("{%s}\n{%s}\n{%s}\n", text("scale_factor"), text("name2"), text("channel2"));
            if (rows["name2"] == nullptr) {
                lum_error("dmc2180_get_configuration: encoder row without a name");
                return 1;
            }
            std::printf("dmc2180_get_configuration -- add %s to database\n", rows["name2"]);
            unsigned index = 0;
            if (add_device(rows["name2"], "encoder", KOR_DEV_TYPE_ENCODER, init->thread, &index) != 0)
                lum_error_exit("dmc2180_get_configuration --could not add device %s", rows["name2"]);
            if (dmc2180_configure_encoder(controller, rows, index) != 0) {
                lum_error("dmc2180_get_configuration: error configuring encoder\n");
                return 1;
            }
        } catch (const std::exception&) {
            lum_error_exit("dmc2180_get_configuration: exception. Could not configure encoder");
        }
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- scaling

long scaled2unscaledPosition(unsigned deviceIndex, double position) {
    // Converts a position in user units to controller counts with the device's scale factor, then
    // negates it for a reversed motor; counts of 500 on a reversed axis give -500.
    const long counts = dmc2180_user_to_counts(zel_database_get_scale_factor(deviceIndex), position);
    return zel_database_get_reverse_flag(deviceIndex) ? -counts : counts;
}

// Needs the motor slot bound as volatile data by dmc2180_configure_motor, and returns 1 without
// it. currentPosition keeps the counts before reversal, while the controller receives them negated
// on a reversed axis: for 500 counts with the reverse flag set, currentPosition becomes 500 and
// set_position gets -500.
lum_result_t dmc2180_set_current_position(unsigned deviceIndex, double position) {
    auto* motor = static_cast<Dmc2180_motor*>(zel_database_get_volatile_data(deviceIndex));
    if (motor == nullptr) return 1;
    const long counts = dmc2180_user_to_counts(zel_database_get_scale_factor(deviceIndex), position);
    motor->currentPosition = counts;
    return motor->set_position(zel_database_get_reverse_flag(deviceIndex) ? -counts : counts);
}

// ---------------------------------------------------------------- configuration

lum_result_t dmc2180_configure_motor(Dmc2180* controller, lum_database_result& row, unsigned index) {
    std::printf("dmc2180_configure_motor -- %s\n", row["controller_axis"]);
    // The card data is set before the controller parses the row, so the index points at this
    // controller even when the motor is then refused.
    zel_database_set_card_data(index, controller);
    int axis = 0;
    // motor_store_configuration turns the axis text into the index that selects the motors slot
    // used below.
    if (controller->motor_store_configuration(row["controller_axis"], &axis, row["type"], row["PID_derivative"],
                                              row["PID_proportional"], row["PID_integrator"]) != 0) {
        lum_error("could not initialize motor\n");
        return 1;
    }
    Dmc2180_motor& motor = controller->motors[axis];
    // The database keeps a pointer into the controller's motors array, which lives as long as the
    // controller object, that is, the driver thread.
    zel_database_set_volatile_data(index, &motor);
    // A device already valid in the memory mapped file keeps its stored settings and position;
    // only an unknown one gets the defaults.
    if (zel_database_device_is_valid(index)) {
        std::printf("Found device in memory mapped file.\n");
    } else {
        std::printf("Device not found in memory mapped file. Setting to default values.\n");
        store_default_motor_configuration(index);
    }
    // The stored position is in user units, and initPosition holds it as counts with reversal
    // applied; speed and acceleration are copied as stored, without scaling.
    motor.initPosition = scaled2unscaledPosition(index, zel_database_get_position(index));
    std::printf("*******************initPosition = %ld\n", motor.initPosition);
    motor.speed = zel_database_get_speed(index);
    motor.acceleration = zel_database_get_acceleration(index);
    motor.deviceIndex = index;
    return 0;
}

lum_result_t dmc2180_configure_shutter(Dmc2180* controller, lum_database_result& row, unsigned index) {
    std::printf("dmc2180_configure_shutter -- %s\n", row["channel"]);
    const long channel = zel_text_to_long(row["channel"]);
    // Channels count from 1 and map to shutters[channel - 1], so channel 1 uses shutters[0] and
    // channel kDmc2180ShutterCount uses the last slot.
    if (channel < 1 || channel > kDmc2180ShutterCount) {
        lum_error("dmc2180_configure_shutter -- shutter %s: channel %s is not an output bit 1 to %d", row["name"],
                  row["channel"], kDmc2180ShutterCount);
        return 1;
    }
    Dmc2180_shutter& shutter = controller->shutters[channel - 1];
    // used makes a second shutter on the same output bit fail instead of overwriting the first
    // binding.
    if (shutter.used) {
        lum_error("dmc2180_configure_shutter -- shutter %s: output bit %ld is already used", row["name"], channel);
        return 1;
    }
    zel_database_set_card_data(index, controller);
    zel_database_set_volatile_data(index, &shutter);
    // Only the exact text closed gives lowVoltageIsOpen 0; open, Closed or any other text gives 1.
    shutter.lowVoltageIsOpen = std::strcmp(row["low_voltage_is"], "closed") == 0 ? 0 : 1;
    shutter.used = 1;
    shutter.deviceIndex = index;
    return 0;
}

lum_result_t dmc2180_configure_encoder(Dmc2180* controller, lum_database_result& row, unsigned index) {
    std::printf("dmc2180_confifure_encoder: enter\n");
    const char* channel_text = row["channel2"];
    // Encoders count from 0, unlike shutters. A null channel becomes -1 so it fails the range
    // check, and a channel equal to kDmc2180EncoderCount is out of range.
    const long channel = channel_text != nullptr ? zel_text_to_long(channel_text) : -1;
    std::printf("dmc2180_configure_encoder: %ld\n", channel);
    if (channel < 0 || channel >= kDmc2180EncoderCount) {
        lum_error("dmc2180_configure_encoder -- encoder %s: channel2 %s is not an encoder 0 to %d", row["name2"],
                  channel_text != nullptr ? channel_text : "NULL", kDmc2180EncoderCount - 1);
        return 1;
    }
    const char* scale_text = row["scale_factor"];
    // atof yields 0.0 for a null or non-numeric factor, so the zero test rejects such text
    // together with infinities and NaN.
    const double scale = scale_text != nullptr ? std::atof(scale_text) : 0.0;
    if (scale == 0.0 || !std::isfinite(scale)) {
        lum_error("dmc2180_configure_encoder -- encoder %s: scale factor %s cannot convert counts", row["name2"],
                  scale_text != nullptr ? scale_text : "NULL");
        return 1;
    }
    Dmc2180_encoder& encoder = controller->encoders[channel];
    zel_database_set_card_data(index, controller);
    zel_database_set_volatile_data(index, &encoder);
    encoder.scaleFactor = scale;
    std::printf("{%s}\n%f\n", scale_text, encoder.scaleFactor);
    encoder.used = 1;
    encoder.deviceIndex = index;
    return 0;
}

// Only the first dmc21x0 row of this controller is used. The hostname is set and the script
// fetched before any device is bound, and motors, shutters and encoders follow in that order, with
// a failure at any stage stopping the rest.
lum_result_t dmc2180_get_configuration(zel_thread_init_t* init, Dmc2180* controller) {
    lum_db db;
    if (zel_configuration_db_connect(db) != 0) {
        lum_error("zel_dmc2180 -- error connecting to configuration database.\n");
        return 1;
    }
    char query[256];
    lum_format_string(query, sizeof query,
                      "SELECT hostname, scriptID FROM dmc21x0 WHERE dmc21x0.ControllerID = %d", init->controllerId);
    std::printf("%s\n", query);
    lum_database_result result;
    if (db.query(query, result) != 0) {
        lum_error("dmc2180_get_configuration -- Could not query configuration database.");
        return 1;
    }
    // A controller with no row ends the process, whereas a failed query only returns 1.
    if (result.num_rows() == 0)
        lum_error_exit("dmc2180_get_configuration: can't find controller information for controllerID\n");
    std::printf("dmc2180_get_configuration: controller found \n");
    if (result.get_next_row() != 0) {
        lum_error("dmc2180_get_configuration: could not get row of data");
        return 1;
    }
    if (result["hostname"] == nullptr || result["scriptID"] == nullptr) {
        lum_error("dmc2180_get_configuration -- failure getting database results");
        return 1;
    }
    std::printf("hostname is %s\n", result["hostname"]);
    controller->set_hostname(result["hostname"]);
    // scriptID is converted from text and narrowed to int, and dmc2180_get_script reads the script
    // through the same connection.
    if (dmc2180_get_script(controller, &db, static_cast<int>(zel_text_to_long(result["scriptID"]))) != 0) {
        lum_error("dmc2180_get_configuration:: Could NOT download programs into DMC 2180");
        return 1;
    }
    if (configure_motors(init, controller, db) != 0) return 1;
    if (configure_shutters(init, controller, db) != 0) return 1;
    return configure_encoders(init, controller);
}

// ---------------------------------------------------------------- initialisation

lum_result_t dmc2180_initialize(Dmc2180* controller) {
    // The steps run in order: connection, watchdog, motors. A failure at any of them returns 1, so
    // the caller's retry restarts the whole sequence from the connection.
    std::printf("dmc2180_initialize -- connect to controller\n");
    if (controller->init_connection() != 0) {
        lum_error("dmc2180_initialize: error connecting to dmc2180");
        return 1;
    }
    std::printf("****************dmc2180_initialize -- Start Watchdog\n");
    int error = 0;
    // The watchdog counts as started only when the call succeeds and also leaves error at zero.
    if (controller->start_watchdog(&error) != 0 || error != 0) {
        lum_error("dmc2180_initialize -- could not start watchdog\n");
        return 1;
    }
    if (controller->initialize_motors() != 0) {
        lum_error("dmc2180_initialize -- error initializing motors\n");
        return 1;
    }
    return 0;
}

void dmc2180(void* init_record) {
    auto* init = static_cast<zel_thread_init_t*>(init_record);
    // The controller object lives as long as the thread; the init record only
    // until the start semaphore is posted.
    auto controller = std::make_unique<Dmc2180>();
    // Both are copied now because init must not be touched after either post below.
    lum_thread_t* thread = init->thread;
    lum_semaphore_t* started = init->semaphore;
    controller->driverThread = thread;
    // A configuration failure posts started before exiting, so the starting thread is not left
    // blocked on it.
    if (dmc2180_get_configuration(init, controller.get()) != 0) {
        lum_semaphore_post(started);
        lum_error_exit("dmc2180--initialization failed");
    }
    // The connection is retried without limit, so the starter stays blocked on the semaphore until
    // the controller is reachable and set up.
    while (dmc2180_initialize(controller.get()) != 0) {
        lum_error("zel_dmc2180 -- error initializing dmc2180\n");
        lum_thread_sleep(kRetryPauseMs);
    }
    std::printf("dmc2180: post semaphore\n");
    lum_semaphore_post(started);
    // dmc2180_messages returns only on a receive or handler failure, which ends the process.
    if (dmc2180_messages(thread, controller.get()) != 0) lum_error_exit("dmc2180--error handling messages");
}

// ---------------------------------------------------------------- mailbox

namespace {

// The controller's own lines; the record is the line text, read before the post.
lum_result_t unsolicited(Dmc2180* controller, zel_message_id_t id, lum_semaphore_t* semaphore, const char* line) {
    const char* host = controller->hostname.c_str();
    auto shutter_name = [&](int channel) -> const char* {
        if (channel < 1 || channel > kDmc2180ShutterCount) return nullptr;
        const Dmc2180_shutter& shutter = controller->shutters[channel - 1];
        return shutter.used ? zel_database_get_name(shutter.deviceIndex) : nullptr;
    };
    // text holds reports built from line while line is still valid, so they can be sent after the
    // semaphore is posted.
    char text[512];
    switch (id) {
        case ZEL_MSG_WATCHDOG_TIMEOUT:
            std::printf("dmc2180_message -- received a watchdog timeout from %s\n", host);
            lum_semaphore_post(semaphore);
            return 0;
        case ZEL_MSG_ANALOG_VALUES:
            std::printf("dmc2180_message -- %s sent %s\n", host, line);
            lum_semaphore_post(semaphore);
            return 0;
        case ZEL_MSG_ION_CHAMBER: {
            std::printf("dmc2180_message -- %s sent %s\n", host, line);
            // The report is built before the post because line is not read afterwards; a line too
            // long for text is logged and not sent.
            const bool fits = lum_format_string(text, sizeof text, "htos_note ion_chamber %s", line);
            lum_semaphore_post(semaphore);
            if (fits) zel_send_to_kor_server(text);
            else lum_error("dmc2180_message -- ion chamber line from %s too long to report", host);
            return 0;
        }
        case ZEL_MSG_SHUTTER_CLOSED:
        case ZEL_MSG_SHUTTER_OPENED: {
            const bool opened = id == ZEL_MSG_SHUTTER_OPENED;
            if (opened) std::printf("dmc2180_message -- received shutter open\n");
            else std::printf("dmc2180_message -- %s sent %s\n", host, line);
            int channel = 0;
            // %*s skips the first word and reads the channel from the second, so a line whose
            // second word is 3 gives channel 3; this happens before the post releases the line.
            const bool read = std::sscanf(line, "%*s %d", &channel) == 1;
            if (opened) std::printf("dmc2180_message -- shutter %d is open\n", channel);
            lum_semaphore_post(semaphore);
            if (!read || channel < 1 || channel > kDmc2180ShutterCount) {
                lum_error("dmc2180_message -- %s reported a shutter that is not an output bit 1 to %d; dropped", host,
                          kDmc2180ShutterCount);
                return 0;
            }
            // The name lookup needs only controller and database data, so it may run after the
            // post.
            const char* name = shutter_name(channel);
            // An open or close on an output bit with no configured shutter is dropped without a
            // report.
            if (name == nullptr) {
                if (opened) std::printf("unused/unnamed shutter channel was opened\n");
                return 0;
            }
            lum_format_string(text, sizeof text, "htos_report_shutter_state %s %s", name, opened ? "open" : "closed");
            if (opened) std::printf("%s", text);
            zel_send_to_kor_server(text);
            return 0;
        }
        // Unknown unsolicited ids are logged and return 0, so they never stop the mailbox loop,
        // unlike unknown device requests.
        default:
            std::printf("dmc2180_message -- received an unhandled unsolicited message from %s", host);
            lum_semaphore_post(semaphore);
            return 0;
    }
}

}  // namespace

lum_result_t dmc2180_handle_message(Dmc2180* controller, zel_message_id_t id, lum_semaphore_t* semaphore,
                                    void* record) {
    // Ids above ZEL_MSG_WATCHDOG_KICK are taken as unsolicited controller lines, so those ids must
    // keep values after it in their enumeration.
    if (id > ZEL_MSG_WATCHDOG_KICK) return unsolicited(controller, id, semaphore, static_cast<const char*>(record));
    // Controller messages carry a kick record whose subIdentifier selects the action; only a
    // watchdog kick is handled, and anything else returns 1 and ends the loop.
    if (id == ZEL_MSG_CONTROLLER) {
        const auto* kick = static_cast<const zel_watchdog_kick_message_t*>(record);
        if (kick->subIdentifier == ZEL_MSG_WATCHDOG_KICK) return dmc2180_kick_watchdog(controller, record, semaphore);
        lum_error("dmc2180_messages: unhandled controller message %d", kick->subIdentifier);
        return 1;
    }
    // All other ids are device requests whose record is read as a zel_generic_message_t. Encoders
    // go to the motor dispatcher, which also holds the encoder ids.
    const auto* generic = static_cast<const zel_generic_message_t*>(record);
    lum_result_t result = 1;
    switch (generic->deviceType) {
        case KOR_DEV_TYPE_MOTOR:
        case KOR_DEV_TYPE_ENCODER:
            result = dmc2180_motor_messages(id, semaphore, record);
            break;
        case KOR_DEV_TYPE_SHUTTER:
            result = dmc2180_shutter_messages(id, semaphore, record);
            break;
        default:
            lum_error("dmc2180_messages:  unhandled device type %d", generic->deviceType);
            break;
    }
    // An unknown device type leaves result at 1, so it is logged twice and ends the loop.
    if (result != 0) lum_error("dmc2180_handle_messages--error handling messages");
    return result;
}

// Handles one message at a time on this thread, so handlers never overlap on the controller; the
// first failed receive or handler returns 1.
lum_result_t dmc2180_messages(lum_thread_t* thread, Dmc2180* controller) {
    for (;;) {
        lum_message_id_t id = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        if (lum_thread_message_receive(thread, &id, &semaphore, &record) != 0) return 1;
        if (dmc2180_handle_message(controller, id, semaphore, record) != 0) return 1;
    }
}

// Motor and encoder ids share this switch. Any other id returns 1, which ends the message loop.
lum_result_t dmc2180_motor_messages(zel_message_id_t id, lum_semaphore_t* semaphore, void* record) {
    switch (id) {
        case ZEL_MSG_MOTOR_REGISTER: return dmc2180_motor_register(record, semaphore);
        case ZEL_MSG_MOTOR_CONFIGURE: return dmc2180_motor_configure(record, semaphore);
        case ZEL_MSG_MOTOR_START_MOVE: return dmc2180_motor_start_move(record, semaphore);
        case ZEL_MSG_MOTOR_ABORT_MOVE: return dmc2180_motor_abort_move(record, semaphore);
        case ZEL_MSG_MOTOR_START_OSCILLATION: return dmc2180_motor_start_oscillation(record, semaphore);
        case ZEL_MSG_MOTOR_ABORT_OSCILLATION: return dmc2180_motor_abort_oscillation(record, semaphore);
        case ZEL_MSG_MOTOR_START_VECTOR_MOVE: return dmc2180_motor_start_vector_move(record, semaphore);
        case ZEL_MSG_MOTOR_STOP_VECTOR_MOVE: return dmc2180_motor_stop_vector_move(record, semaphore);
        case ZEL_MSG_MOTOR_CHANGE_VECTOR_SPEED: return dmc2180_motor_change_vector_speed(record, semaphore);
        case ZEL_MSG_MOTOR_POLL: return dmc2180_motor_poll(record, semaphore);
        case ZEL_MSG_MOTOR_SET: return dmc2180_motor_set(record, semaphore);
        case ZEL_MSG_ENCODER_REGISTER: return dmc2180_encoder_register(record, semaphore);
        case ZEL_MSG_ENCODER_SET: return dmc2180_encoder_set(record, semaphore);
        case ZEL_MSG_ENCODER_GET: return dmc2180_encoder_get(record, semaphore);
        default:
            lum_error("dmc2180_motor_messages:  unhandled message ID %d", id);
            return 1;
    }
}

// Only register and set requests are served for shutters; any other id returns 1 and ends the
// loop.
lum_result_t dmc2180_shutter_messages(zel_message_id_t id, lum_semaphore_t* semaphore, void* record) {
    switch (id) {
        case ZEL_MSG_SHUTTER_REGISTER: return dmc2180_shutter_register(record, semaphore);
        case ZEL_MSG_SHUTTER_SET: return dmc2180_shutter_set(record, semaphore);
        default:
            lum_error("dmc2180_shutter_messages:  unhandled message ID %d", id);
            return 1;
    }
}
