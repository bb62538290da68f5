// zel_dmc2180 link: the Dmc2180 controller object -- the command connection
// (one reply per command, "TC 1" after errors), the program download, the
// connection procedure with its reset and reconnection, the watchdog, the
// bookkeeping of vector sequences, and the listener thread of the
// unsolicited channel that hands the controller's "dtoh_" lines to the
// driver thread.
#include <cstdio>
#include <cstring>

#include "lum_database.h"
#include "zel_dmc2180.h"
#include "zel_main.h"
#include "zel_settings.h"

// The unsolicited channel and its listener thread.  Both the controller and
// the running listener hold it (shared_ptr), so neither outlives the other's
// use.  `server` and `client` are used by the listener thread; the driver
// thread only shuts them down (atomic descriptors) to end a listener.
struct dmc2180_listener_t {
    // The system picks the port, and start_listener reads it back into `port` once the socket
    // exists.
    lum_socket_t server;           // listening socket, port chosen by the system
    // The listener thread accepts this connection and then reads unsolicited lines from it.
    // stop_listener may shut it down to end a blocked read.
    lum_socket_t client;           // the controller's handle F connection
    // start_listener waits on this, so the controller is told to connect only after the port is
    // accepting.
    lum_semaphore_t listenerReady; // posted by the listener once it listens
    lum_thread_t listenerThread;
    // Copied from the controller before the thread starts. It is the mailbox target of every line
    // handed over.
    lum_thread_t* driverThread = nullptr;
    std::string hostname;
    std::uint16_t port = 0;

    dmc2180_listener_t() = default;
    dmc2180_listener_t(const dmc2180_listener_t&) = delete;
    dmc2180_listener_t& operator=(const dmc2180_listener_t&) = delete;
    // The last owner closes the descriptors, so a shutdown from the driver
    // thread never meets a descriptor number that was already reused.
    ~dmc2180_listener_t() {
        lum_socket_destroy(&client);
        lum_socket_destroy(&server);
        if (listenerReady.valid) lum_semaphore_close(&listenerReady);
    }
};

namespace {

// Owns the shared pointer handed to a new listener thread.
struct listener_start_t {
    std::shared_ptr<dmc2180_listener_t> state;
};

}  // namespace

// ---------------------------------------------------------------- construction

Dmc2180::Dmc2180() {
    // The port comes from the galil_port setting; it is read once here, before any connection is
    // made.
    port = zel_setting_long("galil_port", kDmc2180DefaultPort);
    // Every device gets its back pointer and its letter or index, whether or not it is used later.
    // Shutter bits run 1 through 8, where axes and encoders run 0 through 7.
    for (int i = 0; i < kDmc2180AxisCount; ++i) {
        motors[i].axis = kDmc2180AxisLetters[i];
        motors[i].axisIndex = i;
        motors[i].controller = this;
        shutters[i].bit = i + 1;
        shutters[i].controller = this;
        encoders[i].axis = kDmc2180AxisLetters[i];
        encoders[i].encoderIndex = i;
        encoders[i].controller = this;
    }
    // Both the lettered and the XYZW names, in either case, go through dmc2180_axis_index. For
    // example, "A", "x" and "X" all map to index 0.
    static const char* const kNames[] = {"A", "a", "X", "x", "B", "b", "Y", "y", "C", "c", "Z", "z",
                                         "D", "d", "W", "w", "E", "e", "F", "f", "G", "g", "H", "h"};
    for (const char* name : kNames) axisMap.emplace(name, dmc2180_axis_index(name));
}

Dmc2180::~Dmc2180() {
    // The listener is ended before the command socket closes. The listener's state may outlive
    // this object through the thread's own shared_ptr.
    stop_listener();
    std::printf("Dmc2180::destructor -- disconnect from Dmc2180\n");
    if (lum_socket_destroy(&controllerSocket) == 0)
        std::printf("Dmc2180::destructor -- success closing socket\n");
    else
        std::printf("Dmc2180::destructor -- failure closing socket\n");
}

std::uint16_t dmc2180_unsolicited_port(const Dmc2180& controller) {
    // The result is 0 until start_listener has run, and after stop_listener has run.
    return controller.listener ? controller.listener->port : 0;
}

lum_result_t Dmc2180::set_hostname(const char* name) {
    hostname = name != nullptr ? name : "";
    return 0;
}

// ---------------------------------------------------------------- command exchange

lum_result_t Dmc2180::send_message(std::string_view text, int quiet) {
    // 213 characters plus CR LF make 215 bytes, and with the NUL that fills the 216-byte buffer
    // exactly.
    if (text.size() > kDmc2180MaxCommandCharacters) {
        lum_error("Dmc2180::send_message -- %s: command of %zu characters is longer than the %zu the controller "
                  "buffer holds; not sent: %.60s...",
                  hostname.c_str(), text.size(), kDmc2180MaxCommandCharacters, std::string(text).c_str());
        return 1;
    }
    for (char c : text) {
        // A CR or LF inside the text would end the command line early, so any byte below 32 is
        // refused.
        if (static_cast<unsigned char>(c) < 32) {
            lum_error("Dmc2180::send_message -- %s: command holds a control character; not sent", hostname.c_str());
            return 1;
        }
    }
    char buffer[kDmc2180CommandBufferBytes];
    // Only the text and its CR LF are written, not the NUL. Because the buffer already ends in CR
    // LF, the log line below needs no newline of its own.
    lum_format_string(buffer, sizeof buffer, "%.*s%c%c", static_cast<int>(text.size()), text.data(), 13, 10);
    if (lum_socket_write(&controllerSocket, buffer, text.size() + 2) != 0) {
        std::printf("socket write fail\n");
        return 1;
    }
    if (!quiet) std::printf("out_to_dmc2180 %s-> %s", hostname.c_str(), buffer);
    return 0;
}

lum_result_t Dmc2180::get_response(std::span<char, kDmc2180ReplyBytes> reply, int* errorCode, int quiet) {
    *errorCode = 0;
    reply[0] = '\0';
    if (lum_socket_wait_until_readable(&controllerSocket, 0) != 0) {
        lum_error("Error waiting for message from KOR server.");
        *errorCode = kDmc2180ErrorNoReply;
        return 1;
    }
    std::size_t n = 0;
    dmc2180_reply_end end = dmc2180_reply_end::none;
    bool broken = false;
    // At most 200 characters are stored, so the NUL at reply[n] lands at index 200 or lower,
    // inside the 201 bytes. Bit 7 is cleared before a byte is classified as a terminator.
    while (n < kDmc2180MaxReplyCharacters) {
        char c = 0;
        if (lum_socket_read(&controllerSocket, &c, 1) != 0) {
            lum_error("Dmc2180::getresponse: Error reading controller.");
            broken = true;
            break;
        }
        c = static_cast<char>(c & 0x7f);
        reply[n++] = c;
        end = dmc2180_reply_terminator(c);
        if (end != dmc2180_reply_end::none) break;
    }
    reply[n] = '\0';
    if (end == dmc2180_reply_end::ctrl_z) std::printf("ctrl-z\n");
    if (!quiet) std::printf("in_from_dmc2180 %s -> %s\n", hostname.c_str(), reply.data());
    // A reply cut by a broken link counts as no error character, but its
    // text is not the controller's: the error code says so.
    if (broken) *errorCode = kDmc2180ErrorNoReply;
    // Only a "?" ending counts as rejection. A full 200-character reply or a Control-Z ending
    // returns 0.
    return end == dmc2180_reply_end::error ? 1 : 0;
}

lum_result_t Dmc2180::execute(std::string_view command_text, std::span<char, kDmc2180ReplyBytes> reply,
                              int* errorCode, int quiet) {
    *errorCode = 0;
    // One reply is expected per command on the line, for example two for "SPX=1;SPY=2". All of
    // them are read even after a "?", so no reply is left waiting for a later command.
    const int replies = dmc2180_count_commands(command_text);
    if (send_message(command_text, quiet) != 0) {
        lum_error("Dmc2180:: could not send command");
        *errorCode = kDmc2180ErrorNoReply;
        return 1;
    }
    bool error_seen = false;
    for (int i = 0; i < replies; ++i) {
        int code = 0;
        const lum_result_t rejected = get_response(reply, &code, quiet);
        // A broken link ends the exchange at once. Any replies still owed are not read.
        if (code == kDmc2180ErrorNoReply) {
            *errorCode = kDmc2180ErrorNoReply;
            return 1;
        }
        if (rejected) {
            std::printf("Dmc2180::send_command returned_error: %d\n", *errorCode);
            std::printf("%s\n", reply.data());
            error_seen = true;
        }
    }
    // The result is 0 whenever the exchange completed. A controller error shows only in
    // *errorCode, so callers must check that code as well as the result.
    if (!error_seen) return 0;
    // "TC 1" asks the controller for the number of its last error. Its reply overwrites `reply`,
    // so the rejected command's reply text is not kept.
    if (send_message("TC 1", 0) != 0) {
        lum_error("Dmc2180:: could not send command");
        *errorCode = kDmc2180ErrorNoReply;
        return 1;
    }
    int code = 0;
    const lum_result_t rejected = get_response(reply, &code, 0);
    if (code == kDmc2180ErrorNoReply) {
        *errorCode = kDmc2180ErrorNoReply;
        return 1;
    }
    if (rejected) {
        std::printf("Dmc2180::send_command returned_error: %d\n", *errorCode);
        std::printf("%s", reply.data());
        // The command was rejected, only its number is unknown.
        *errorCode = kDmc2180ErrorNoReply;
        return 0;
    }
    *errorCode = static_cast<int>(dmc2180_reply_integer(reply.data()));
    if (*errorCode == 0) *errorCode = kDmc2180ErrorNoReply;
    return 0;
}

lum_result_t Dmc2180::download(std::span<char, kDmc2180ReplyBytes> reply, int* errorCode) {
    *errorCode = 0;
    // The whole block prepared by dmc2180_get_script goes out in one write, and one reply is read
    // for it. If the write fails, *errorCode stays 0 and the result is 1.
    if (lum_socket_write(&controllerSocket, downloadText.data(), downloadText.size()) != 0) {
        std::printf("socket write fail\n");
        return 1;
    }
    lum_result_t rejected = get_response(reply, errorCode, 0);
    if (*errorCode == kDmc2180ErrorNoReply) return 1;
    if (!rejected) {
        std::printf("download successful**********%s\n", reply.data());
        return 0;
    }
    std::printf("error");
    std::printf("**********%s\n", reply.data());
    // After a rejection, further replies are read while they start with "?", logging each one.
    // This stops at the first other reply or at a broken link, and the result is always 1.
    while (reply[0] == '?') {
        std::printf("%s\n", reply.data());
        rejected = get_response(reply, errorCode, 0);
        if (*errorCode == kDmc2180ErrorNoReply) break;
    }
    std::printf("Dmc2180::download returned_error: %d\n", *errorCode);
    return 1;
}

// ---------------------------------------------------------------- connection

lum_result_t Dmc2180::connect_socket(bool fatal, const char* failure_format) {
    lum_socket_address_init(&controllerAddress);
    std::printf("get ip from hostname\n");
    // A name that cannot be resolved ends the process whatever `fatal` says. Only socket creation
    // and connection failures honour `fatal`.
    if (lum_socket_address_set_ip_by_name(&controllerAddress, hostname.c_str()) != 0) {
        std::printf("Dmc2180:: init_connection could not get ip address for %s\n", hostname.c_str());
        lum_error_exit("exit!");
    }
    lum_socket_address_set_port(&controllerAddress, static_cast<std::uint16_t>(port));
    std::printf("Dmc2180:: init_connection -- create socket\n");
    // A connection left from an earlier attempt is closed before the new one.
    if (controllerSocket.created) lum_socket_destroy(&controllerSocket);
    if (lum_socket_create_client(&controllerSocket) != 0) {
        if (fatal) lum_error_exit("Error creating KOR client socket.");
        lum_error("Error creating KOR client socket.");
        return 1;
    }
    std::printf("Dmc2180:: init_connection -- connect to dmc2180\n");
    if (lum_socket_make_connection(&controllerSocket, &controllerAddress) != 0) {
        std::printf(failure_format, hostname.c_str());
        if (fatal) lum_error_exit("exit!");
        return 1;
    }
    return 0;
}

lum_result_t Dmc2180::init_connection() {
    char reply[kDmc2180ReplyBytes];
    int error = 0;

    // 1-2: connect.
    if (connect_socket(false, "Dmc2180::init_connection could not create socket for %s\n") != 0) return 1;
    std::printf("Dmc2180::init_connection socket connected for %s\n", hostname.c_str());

    // 3: encoder positions survive the reset.
    double saved[kDmc2180EncoderCount] = {};
    bool have[kDmc2180EncoderCount] = {};
    for (int i = 0; i < kDmc2180EncoderCount; ++i)
        if (encoders[i].used) have[i] = encoders[i].get_current_position(&saved[i]) == 0;

    // 4-5: reset, abort motion and programs.
    execute("RS", reply, &error, 0);
    if (error != 0) {
        std::printf("error on hostname :\n");
        lum_error("Dmc2180:: init_connection -- could not execute RS\n");
        return 1;
    }
    execute("AB 0", reply, &error, 0);
    if (error != 0) {
        lum_error("Dmc2180:: init_connection -- could not AB\n");
        return 1;
    }

    // 6: restore the encoders.
    for (int i = 0; i < kDmc2180EncoderCount; ++i)
        if (encoders[i].used && have[i]) encoders[i].set_position(saved[i]);

    // 7: the controller program.
    std::printf("Dmc2180:: init_connection -- download script to %s\n", hostname.c_str());
    if (download(reply, &error) != 0) {
        lum_error("Dmc2180:: init_connection -- Could NOT download programs into DMC 2180");
        return 1;
    }
    std::printf("error = %d\n", error);
    if (error != 0) {
        lum_error("Dmc2180:: init_connection -- Program download error\n");
        return 1;
    }
    std::printf("dmc2180_download_programs -- program download complete\n");

    // 8: close every shutter.
    if (execute("XQ #ShutAll,1", reply, &error, 0) != 0 || error != 0) {
        std::printf("%s\n", reply);
        std::printf("dmc2180::init_connection: executing script CloseALL returned error = %d\n", error);
        lum_error_exit("%s", "");
    }

    // 9-10: reconnect after a pause.
    std::printf("disconnect as cleanly as possible\n");
    if (lum_socket_destroy(&controllerSocket) != 0)
        lum_error("Dmc2180::init_connection -- error disconnecting socket");
    std::printf("wait two seconds before connecting\n");
    lum_thread_sleep(kDmc2180ReconnectPauseMs);
    // With `fatal` true, a failed reconnection ends the process, so the code below always has a
    // connected socket.
    connect_socket(true, "Dmc2180::init_connection could not recreate socket for %s\n");
    std::printf("Dmc2180::init_connection socket reconnected for %s\n", hostname.c_str());

    // 11: the unsolicited channel.
    std::printf("dmc2180_initialize -- start an unsolicited message handler.\n");
    // This must come before the IHF command, which makes the controller connect to the listener's
    // port. start_listener returns only once that port is listening.
    if (start_listener() != 0) return 1;

    // 12: this computer's address on the controller network.
    lum_socket_address_t own{};
    lum_socket_address_init(&own);
    // When mZelPrivateNode is empty, or its lookup fails, no name is resolved and the address
    // keeps what lum_socket_address_init left in it.
    if (mZelPrivateNode[0] != '\0') (void)lum_socket_address_set_ip_by_name(&own, mZelPrivateNode);
    unsigned char ip[4] = {};
    lum_socket_address_get_ip(&own, ip);

    // 13-15: open handle F back to the listener.
    execute("MG _IHF2", reply, &error, 0);
    char line[kDmc2180CommandBufferBytes];
    // The line carries the four address bytes and the listener's port. With port 4321, for
    // example, it ends "<4321 >2".
    lum_format_string(line, sizeof line, "IHF=%d,%d,%d,%d <%d >2", ip[0], ip[1], ip[2], ip[3],
                      static_cast<int>(listener->port));
    std::printf("%s\n", line);
    execute(line, reply, &error, 0);
    if (error != 0) std::printf("dmc2180::init_connection: %s \n", reply);
    execute("MG _IHF0", reply, &error, 0);
    execute("MG _IHF1", reply, &error, 0);
    execute("MG _IHF3", reply, &error, 0);
    // Each execute resets `error` first, so this checks only the last query, MG _IHF3.
    if (error != 0) {
        lum_error("dmc2180_initialize -- could not initialize asynchronous message port.\n");
        return 1;
    }

    // 16.
    std::printf("Dmc2180::connect complete command\n");
    execute("CN 1", reply, &error, 0);
    if (error != 0) {
        lum_error("Dmc2180:: init_connection -- could not set CN\n");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- watchdog

lum_result_t Dmc2180::start_watchdog(int* errorCode) {
    char reply[kDmc2180ReplyBytes];
    const lum_result_t result = execute("XQ #W_Dog,1", reply, errorCode, 0);
    std::printf("%s\n", reply);
    if (result != 0 || *errorCode != 0) {
        std::printf("dmc2180::start_watchdog XQ #W_Dog,1 returned error = %d\n", *errorCode);
        return 1;
    }
    return 0;
}

lum_result_t Dmc2180::kick_watchdog(unsigned value) {
    char text[32];
    char reply[kDmc2180ReplyBytes];
    int error = 0;
    // The value is echoed back in hexadecimal. For example, 255 sends MG "ff", and the reply "ff"
    // parses back to 0xff. Quiet mode keeps these exchanges out of the log.
    lum_format_string(text, sizeof text, "MG \"%x\"", value);
    if (execute(text, reply, &error, 1) != 0) return 1;
    unsigned echo = 0;
    const bool read = error == 0 && std::sscanf(reply, "%x", &echo) == 1;
    // Kick is written only after the echo matches exactly. A mismatch or an unreadable reply
    // returns 1 and leaves Kick unchanged.
    if (!read || echo != value) {
        std::printf("Dmc2180::kick_watchdog sent %x and got %x on %s\n", value, echo, hostname.c_str());
        return 1;
    }
    lum_format_string(text, sizeof text, "Kick=$%x", value);
    return execute(text, reply, &error, 1);
}

// ---------------------------------------------------------------- devices and vectors

int Dmc2180::isVectorActive() {
    std::printf("Vector active -> %d\n", vectorActive);
    return vectorActive;
}

lum_result_t Dmc2180::setVectorActive(int flag) {
    vectorActive = flag;
    std::printf("Set vector active %d\n", flag);
    return 0;
}

lum_result_t Dmc2180::setNumVectorComponents(int n) {
    // Any count other than 1 or 2 is refused, and the stored count stays as it was. The message
    // prints that old value.
    if (n != 1 && n != 2) {
        std::printf("error..Num Components %d\n", numVectorComponents);
        return 1;
    }
    numVectorComponents = n;
    return 0;
}

lum_result_t Dmc2180::checkVectorComplete() {
    // The result is 1 only on the poll that ends an active sequence, when no motor still has
    // inVector == 1. Later polls find the sequence inactive and return 0.
    if (isVectorActive() == 0) return 0;
    for (const Dmc2180_motor& motor : motors)
        if (motor.inVector == 1) return 0;
    setVectorActive(0);
    std::printf("Vector move is complete %s\n", hostname.c_str());
    return 1;
}

namespace {

// A servo gain goes into "KD%c=%s": it must be a plain number, so that a
// table value can never add a command of its own.
bool plain_number(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    // The text may have one sign, digits and at most one dot. For example, "-0.25" passes, while
    // "1e3" and "." fail; the text must also be shorter than 32 characters.
    const char* p = text;
    if (*p == '-' || *p == '+') ++p;
    bool digits = false, dot = false;
    for (; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') digits = true;
        else if (*p == '.' && !dot) dot = true;
        else return false;
    }
    return digits && std::strlen(text) < 32;
}

}  // namespace

lum_result_t Dmc2180::motor_store_configuration(const char* axisName, int* index, const char* type, const char* kd,
                                                const char* kp, const char* ki) {
    // The std::less<> comparator lets the map be searched with a string_view. A null name becomes
    // "", which is not in the map.
    const auto found = axisMap.find(std::string_view(axisName != nullptr ? axisName : ""));
    if (found == axisMap.end()) {
        lum_error("dmc2180::motor_store_configuration:  motor axis %s not supported", axisName ? axisName : "");
        return 1;
    }
    std::printf("Dmc2180::motor_store_configuration -- found %s on axis %d\n", axisName, found->second);
    *index = found->second;
    Dmc2180_motor& motor = motors[found->second];
    if (motor.used) {
        lum_error("dmc2180_motor_store_configuration:  motor axis %s already used", axisName);
        return 1;
    }
    // The axis is marked used before the type is checked. An unknown type or bad gains therefore
    // still leave it taken, and a second entry for the same axis fails as a duplicate.
    motor.used = 1;
    const std::string_view kind = type != nullptr ? type : "";
    // A stepper needs no gains, so it returns before the gains are checked.
    if (kind == "stepper") {
        motor.isStepper = 1;
        return 0;
    }
    if (kind == "dc") {
        if (!plain_number(kd) || !plain_number(kp) || !plain_number(ki)) {
            lum_error("dmc2180_motor_store_configuration:  servo on axis %s needs numeric PID gains "
                      "(derivative %s, proportional %s, integrator %s)",
                      axisName, kd ? kd : "NULL", kp ? kp : "NULL", ki ? ki : "NULL");
            return 1;
        }
        motor.isStepper = 0;
        motor.derivativeGain = kd;
        motor.proportionalGain = kp;
        motor.integratorGain = ki;
        return 0;
    }
    lum_error("dmc2180_motor_store_configuration:  motor type %s not supported", type ? type : "NULL");
    return 1;
}

lum_result_t Dmc2180::initialize_motors() {
    for (Dmc2180_motor& motor : motors)
        if (motor.used && motor.init() != 0) return 1;
    return 0;
}

lum_result_t Dmc2180::get_stop_codes(int codes[8]) {
    char reply[kDmc2180ReplyBytes];
    int error = 0;
    // The result and error code of SC are not checked. sscanf stores only the fields it parses, so
    // entries after a parse failure keep the caller's values, and the result is always 0.
    execute("SC", reply, &error, 0);
    std::sscanf(reply, "%d,%d,%d,%d,%d,%d,%d,%d", &codes[0], &codes[1], &codes[2], &codes[3], &codes[4], &codes[5],
                &codes[6], &codes[7]);
    return 0;
}

// ---------------------------------------------------------------- controller program

lum_result_t dmc2180_get_script(Dmc2180* controller, lum_db* db, int scriptId) {
    char query[128];
    // The id is formatted as an integer, so nothing but digits and a sign reaches the query text.
    lum_format_string(query, sizeof query, "SELECT script FROM galil_scripts WHERE id = %d", scriptId);
    std::printf("%s\n", query);
    lum_database_result result;
    // A failed query or a missing script ends the process. A row that cannot be fetched, or an
    // empty column, returns 1 instead.
    if (db->query(query, result) != 0) lum_error_exit("dmc2180_get_script -- Could not query configuration database.");
    if (result.num_rows() == 0) lum_error_exit("dmc2180_download_programs -- can not find script to upload\n");
    std::printf("dmc2180_download_programs -- script found \n");
    if (result.get_next_row() != 0) {
        lum_error("zel_dmc2180 -- could not get script");
        return 1;
    }
    const char* script = result["script"];
    if (script == nullptr) {
        lum_error("zel_dmc2180 -- could not get script");
        return 1;
    }
    // A backslash ends a download: one inside the program would cut it there
    // and hand the rest to the controller as commands.
    if (std::strchr(script, '\\') != nullptr) {
        lum_error("dmc2180_get_script -- script %d holds a backslash, which would end the download early", scriptId);
        return 1;
    }
    // The stored text becomes the whole DL block that download() later writes in one go.
    controller->downloadText = dmc2180_format_script(script);
    return 0;
}

// ---------------------------------------------------------------- unsolicited channel

lum_result_t Dmc2180::start_listener() {
    // Any earlier listener is ended first, so at most one listener state is held by the
    // controller.
    stop_listener();
    auto state = std::make_shared<dmc2180_listener_t>();
    state->driverThread = driverThread;
    state->hostname = hostname;
    if (lum_socket_create_server(&state->server, 0) != 0) {
        lum_error("dmc2180_initialize -- error creating socket.");
        return 1;
    }
    state->port = lum_socket_get_local_port(&state->server);
    if (lum_semaphore_create(&state->listenerReady, 0) != 0)
        lum_error_exit("dmc2180_initialize -- semaphore initialization failed");
    // The controller takes its reference before the thread starts, so the state has two owners
    // while the thread runs.
    listener = state;
    auto start = std::make_unique<listener_start_t>(listener_start_t{state});
    if (lum_thread_create(&state->listenerThread, dmc2180_unsolicited_handler, start.get()) != 0)
        lum_error_exit("dmc2180_initialize -- thread creation unsuccessful for %s", hostname.c_str());
    // The thread's entry function takes this object over and frees it, so it is released only
    // after the thread was created.
    start.release();  // the listener owns it now
    // When this returns the port is listening, so the IHF command sent after it can connect.
    if (lum_semaphore_wait(&state->listenerReady, 0) != 0)
        lum_error_exit("dmc2180_intialize -- error waiting on semaphore");
    return 0;
}

void Dmc2180::stop_listener() {
    if (!listener) return;
    // Ends a listener still waiting for the controller or reading from it;
    // it then reports the end to the driver thread like any closed channel.
    const int server = listener->server.server_socket.load();
    // Shutting the server down wakes an accept that is still waiting, and shutting the client down
    // wakes a blocked read. The descriptors stay open until the last owner's destructor runs.
    if (server >= 0) ::shutdown(server, SHUT_RDWR);
    if (listener->client.client_socket.load() >= 0) lum_socket_shutdown(&listener->client);
    // Only the driver's reference is dropped here. The thread keeps its own until it returns.
    listener.reset();
}

namespace {

// Hands one message to the driver and waits until it has read the record.
bool hand_to_driver(dmc2180_listener_t& l, lum_semaphore_t* semaphore, zel_message_id_t id, char* line,
                    const char* wait_failure) {
    // `line` points into the listener's own buffer. Waiting for the driver to post the semaphore
    // keeps that buffer unchanged until the driver has read the record.
    if (lum_thread_message_send(l.driverThread, id, semaphore, line) != 0) {
        lum_error("dmc2180_unsolicited_handler -- error sending message to thread.");
        return false;
    }
    if (lum_semaphore_wait(semaphore, 0) != 0) lum_error_exit("%s", wait_failure);
    return true;
}

// Reads lines until the channel ends; each known line goes to the driver.
void read_lines(dmc2180_listener_t& l, lum_semaphore_t* semaphore) {
    char line[kDmc2180UnsolicitedLineBytes];
    std::size_t length = 0;
    for (;;) {
        char c = 0;
        // A read error or a closed connection ends the loop. The caller then reports the closed
        // channel to the driver.
        if (lum_socket_read(&l.client, &c, 1) != 0) {
            lum_error("dmc2180_unsolicited_handler -- error reading socket.");
            return;
        }
        c = static_cast<char>(c & 0x7f);
        if (c != '\n') {
            // A line of 1999 characters with no line feed ends the channel instead of being cut,
            // since the next byte would leave no room for the NUL.
            if (length == kDmc2180UnsolicitedLineBytes - 1) {
                lum_error("dmc2180_unsolicited_handler -- %s sent a line of more than %zu characters.",
                          l.hostname.c_str(), kDmc2180UnsolicitedLineBytes - 1);
                return;
            }
            line[length++] = c;
            continue;
        }
        // The controller ends lines with CR LF; a bare LF is taken as well.
        if (length > 0 && line[length - 1] == '\r') --length;
        line[length] = '\0';
        // `length` is reset before the hand-over, because the buffer is reused for the next line
        // as soon as the driver has read this one.
        length = 0;
        const zel_message_id_t id = dmc2180_unsolicited_identifier(line);
        // A line whose first word is not recognised is logged and dropped, and reading goes on.
        if (id == 0) {
            std::printf("dmc2180_unsolicited_handler -- %s received unknown message\n", l.hostname.c_str());
            continue;
        }
        std::printf("dmc2180_unsolicited_handler -- %s received message with enum %d\n", l.hostname.c_str(), id);
        std::printf("dmc2180_unsolicited_handler - %s ->%s\n", l.hostname.c_str(), line);
        if (!hand_to_driver(l, semaphore, id, line, "dmc2180_unsolicited_handler -- error waiting for semaphore."))
            return;
    }
}

}  // namespace

void dmc2180_unsolicited_handler(void* listener_state) {
    std::shared_ptr<dmc2180_listener_t> state;
    {
        // The start object is taken over and freed when this block ends. From then on, this
        // thread's shared_ptr keeps the state alive even after the controller lets go.
        std::unique_ptr<listener_start_t> start(static_cast<listener_start_t*>(listener_state));
        state = std::move(start->state);
    }
    dmc2180_listener_t& l = *state;
    lum_semaphore_t semaphore;
    if (lum_semaphore_create(&semaphore, 0) != 0)
        lum_error_exit("dmc2180_unsolicited_handler -- semaphore initialization failed");

    std::printf("dmc2180_unsolicited_handler: listen for connection on port %d\n", static_cast<int>(l.port));
    if (lum_socket_start_listening(&l.server) != 0)
        lum_error_exit("dmc2180_initialize -- error listening for incoming connections.");
    std::printf("dmc2180_unsolicited_handler -- notify dmc2180 thread that socket is listening\n");
    // Posting happens only after listening has started, which is the order start_listener waits
    // for.
    if (lum_semaphore_post(&l.listenerReady) != 0)
        lum_error_exit("client_thread -- error posting newThreadListening semaphore");

    std::printf("dmc2180_unsolicited_handler -- get connection from %s\n", l.hostname.c_str());
    if (lum_socket_accept_connection(&l.server, &l.client) != 0) {
        lum_error("dmc2180_unsolicited_handler -- error accepting connection from client");
    } else {
        std::printf("dmc2180_unsolicited_handler -- got connection from %s\n", l.hostname.c_str());
        read_lines(l, &semaphore);
        if (lum_socket_disconnect(&l.client) != 0)
            lum_error("dmc2180_unsolicited_handler -- error disconnecting from client");
    }
    // Whether accept failed or the channel ended, the driver always gets ZEL_MSG_UNSOLICITED with
    // an empty line. The semaphore is closed only after the driver has posted it.
    char empty[1] = {'\0'};
    hand_to_driver(l, &semaphore, ZEL_MSG_UNSOLICITED, empty,
                   "dmc2180_unsolicited_handler -- error waiting for semaphore. Cannot report failure");
    lum_semaphore_close(&semaphore);
}
