// zel_async2100 (driver): the ASYNC2100 driver thread.  Reads the serial
// port's configuration, sets the port up through the async server's command
// channel, opens the data channel, adds the pseudo-motor "mono_encoder" and
// answers KORS's move requests for it with the latest encoder value.
#include <mysql.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lum_database.h"
#include "zel_async2100.h"
#include "zel_config.h"
#include "zel_database.h"
#include "zel_main.h"
#include "zel_motor_messages.h"
#include "zel_network.h"
#include "zel_settings.h"

ZEL_REGISTER_DRIVER("ASYNC2100", ASYNC2100);

namespace {

// Name and type given to zel_database_add_device; the same name is written into every reply line
// of async2100_move_reply.
constexpr const char* kEncoderDeviceName = "mono_encoder";
constexpr const char* kEncoderDeviceType = "motor";
// Default name of the async server: the name its messages use.  An
// installation sets async_server to its own name or address.
constexpr const char* kDefaultAsyncServer = "cn2000";
// Wait of a move request, longer than the 400 ms of sleeps in one poll pass, so a poll thread
// whose two exchanges answer quickly completes at least one pass within it.
constexpr long kMoveWaitMs = 500;

// The poll thread's own thread object: it lives for the process, since the
// thread runs for ever and the initialisation that starts it returns at once.
lum_thread_t mPollThread;

// Closes the client connection and the per-thread client state on every way out.
struct MysqlConnection {
    MYSQL* handle = nullptr;
    // mysql_thread_end runs even when mysql_init gave no handle, so each early return of
    // read_configuration releases the thread's client state.
    ~MysqlConnection() {
        if (handle != nullptr) mysql_close(handle);
        mysql_thread_end();
    }
};

// In read_configuration it is declared after the connection, so the result is freed before the
// connection is closed.
struct MysqlResult {
    MYSQL_RES* result = nullptr;
    ~MysqlResult() {
        if (result != nullptr) mysql_free_result(result);
    }
};

// Filled by read_configuration from one SerialDevice row; port is the async server's serial port,
// checked against 1 to 16 only in ASYNC2100_initialize.
struct SerialConfiguration {
    std::string parity;
    int bits = 0;
    int stopbits = 0;
    int port = 0;
};

// Steps 1 to 5: the SerialDevice row of this controller.
lum_result_t read_configuration(int controller_id, SerialConfiguration* configuration) {
    // Client library set-up comes before mysql_init; a failure returns 1 with nothing yet to
    // close.
    if (lum_database_library_init() != 0) return 1;
    MysqlConnection connection;
    connection.handle = mysql_init(nullptr);
    if (connection.handle == nullptr) {
        lum_error("async2100 -- error connecting to configuration database.\n");
        return 1;
    }
    std::array<char, kZelDbHostNameBytes> host{};
    get_db_hostname(host.data());
    const zel_db_connection_settings settings = zel_configuration_db_settings();
    // An empty unix_socket setting is passed as nullptr so the client library uses its default
    // socket; the database name is fixed by kZelConfigurationDatabase.
    if (mysql_real_connect(connection.handle, host.data(), settings.user.c_str(), settings.password.c_str(),
                           kZelConfigurationDatabase, settings.port,
                           settings.unix_socket.empty() ? nullptr : settings.unix_socket.c_str(), 0) == nullptr) {
        std::printf("%s\n", mysql_error(connection.handle));
        lum_error("async2100 -- error connecting to configuration database.\n");
        return 1;
    }

    std::array<char, 160> query{};
    // The controller id is the only value formatted into the query, as a decimal integer.
    lum_format_string(query.data(), query.size(),
                      "SELECT baudRate, parity, bits, stopbits, handShake, port FROM SerialDevice WHERE "
                      "SerialDevice.controllerID=%d;",
                      controller_id);
    if (mysql_query(connection.handle, query.data()) != 0) {
        std::printf("%s\n", mysql_error(connection.handle));
        lum_error("ASYNC2100_initialize -- Could not query configuration database.");
        return 1;
    }
    MysqlResult result;
    result.result = mysql_store_result(connection.handle);
    if (result.result == nullptr) {
        std::printf("%s\n", mysql_error(connection.handle));
        lum_error("ASYNC2100_initialize -- Could not query configuration database.");
        return 1;
    }
    const my_ulonglong rows = mysql_num_rows(result.result);
    // Exactly one row is accepted: none or several both return 1 before any field is read.
    if (rows == 0) {
        lum_error("ASYNC2100 -- Could not find configuration data in database");
        return 1;
    }
    if (rows > 1) {
        lum_error(
            "ASYNC2100 -- Found multiple configurations for ASYNC2100, several shortcuts were taken to test the "
            "serial device. Further design is necessary before multiple ASYNC2100's can be used on a single "
            "instance of ZEL.");
        return 1;
    }
    MYSQL_ROW row = mysql_fetch_row(result.result);
    // A missing row, fewer than six columns or any NULL column end the process instead of
    // returning 1, so the assignments below never read a NULL field.
    if (row == nullptr || mysql_num_fields(result.result) < 6) {
        lum_error_exit("ASYNC2100_initialize -- not all configuration data available");
    }
    for (int column = 0; column < 6; ++column) {
        if (row[column] == nullptr) lum_error_exit("ASYNC2100_initialize -- not all configuration data available");
    }
    // baudRate (row[0]) and handShake (row[4]) are read and not used: the
    // port always runs at 9600 baud in mode 14.
    configuration->parity = row[1];
    configuration->bits = static_cast<int>(zel_text_to_long(row[2]));
    configuration->stopbits = static_cast<int>(zel_text_to_long(row[3]));
    configuration->port = static_cast<int>(zel_text_to_long(row[5]));
    std::printf("parity: %s bits: %d  stopbits: %d  Async port: %d\n", configuration->parity.c_str(),
                configuration->bits, configuration->stopbits, configuration->port);
    return 0;
}

// Step 6: the async server's IPv4 address; an unknown name ends the process.
in_addr_t resolve_async_server() {
    // The name comes from the async_server setting, with kDefaultAsyncServer as the setting's
    // default.
    const std::string name = zel_setting_string("async_server", kDefaultAsyncServer);
    addrinfo hints{};
    // Only IPv4 stream addresses are asked for, matching the sockaddr_in cast below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        std::printf("\n%s must appear in '/etc/hosts'.\n", name.c_str());
        std::printf("Please add cn2000  IP addr and name into /etc/hosts.\n");
        std::fflush(stdout);
        // Status 0 ends the whole process, not just this driver thread.
        std::exit(0);
    }
    // The first address of the list is used; it is copied out before freeaddrinfo releases the
    // list that ai_addr points into.
    const in_addr_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

// The flush makes the message appear before exit ends the process with status 0.
[[noreturn]] void setup_failed(const char* message) {
    std::printf("%s", message);
    std::fflush(stdout);
    std::exit(0);
}

// Step 8: the port set-up on the command channel.  Every failure ends the
// process with status 0 after its line.
void set_up_port(int fd) {
    // Order of set-up: reset, ioctl at 9600 baud in mode 14, flow control, flush, then the line
    // status. Each of the first four waits for the server's acknowledgement of its command byte.
    if (sio_reset(fd) != 0) setup_failed("Port reset error.\n");
    std::printf("Port reset OK.\n");
    if (sio_ioctl(fd, kAsyncBaud9600Code, kAsyncPortMode) != 0) setup_failed("Port ioctl error.\n");
    std::printf("Port ioctl OK. \n");
    if (sio_flowctrl(fd, 0, 0, 1, 1) != 0) setup_failed("Port flow control error.\n");
    std::printf("Port flow control OK.\n");
    if (sio_flush(fd, 2) != 0) setup_failed("Port flush error.\n");
    std::printf("Port flush OK.\n");
    // -1 when no reply came within kSioReplySeconds or the reply was not a line-status reply;
    // otherwise bits such as 5, which prints as "DSR ON DCD ON ".
    const int status = sio_lstatus(fd);
    if (status == -1) setup_failed("Port lstatus error!\n");
    std::printf("%s\n", async2100_line_status_text(status).c_str());
}

// ------------------------------------------------------------ handlers

lum_result_t async2100_motor_register(lum_semaphore_t* semaphore, void* record) {
    // Marks the device registered under its device lock, then posts the semaphore so the sender's
    // wait ends.
    const unsigned index = static_cast<const zel_generic_message_t*>(record)->deviceIndex;
    zel_device_lock lock(index);
    zel_database_device_set_registered(index, 1);
    std::printf("ASYNC2100_register: post semaphore\n");
    lum_semaphore_post(semaphore);
    return 0;
}

lum_result_t async2100_motor_poll(lum_semaphore_t* semaphore, void* record) {
    // Nothing is polled here: the encoder value reaches KORS only through move requests, so this
    // only answers the sender.
    const unsigned index = static_cast<const zel_generic_message_t*>(record)->deviceIndex;
    zel_device_lock lock(index);
    lum_semaphore_post(semaphore);
    return 0;
}

// The destination is ignored: the answer is the latest value, or -1 when the
// poll thread has not completed a pass during the wait.
lum_result_t async2100_motor_start_move(lum_semaphore_t* semaphore, void* record) {
    const unsigned index = static_cast<const zel_motor_start_move_message_t*>(record)->deviceIndex;
    zel_device_lock lock(index);
    // The count is read before and after the sleep. With 7 and 8 the poll thread finished a pass
    // and the latest value is sent; with 7 and 7 the reply carries -1.
    const int watchdog = mWatchdogValue.load();
    std::printf("current wd: %d  wd: %d\n", watchdog, watchdog);
    lum_thread_sleep(kMoveWaitMs);
    const int after = mWatchdogValue.load();
    std::printf("current wd: %d  wd: %d\n", watchdog, after);
    const std::string reply = async2100_move_reply(watchdog, after, mEncoderValue.load());
    zel_send_to_kor_server(reply.c_str());
    std::printf("%s", reply.c_str());
    std::printf("ASYNC2100_start_move: post semaphore\n");
    // Posted only after the reply went to KORS, so the sender's wait covers the whole 500 ms.
    lum_semaphore_post(semaphore);
    return 0;
}

lum_result_t async2100_motor_messages(lum_message_id_t identifier, lum_semaphore_t* semaphore, void* record) {
    switch (identifier) {
        case ZEL_MSG_MOTOR_REGISTER:
            return async2100_motor_register(semaphore, record);
        case ZEL_MSG_MOTOR_START_MOVE:
            return async2100_motor_start_move(semaphore, record);
        case ZEL_MSG_MOTOR_POLL:
            return async2100_motor_poll(semaphore, record);
        // Unknown ids are logged and still answered, and returning 0 keeps the mailbox loop
        // running.
        default:
            lum_error("async2100_motor_messages:  unhandled message ID %d", identifier);
            lum_semaphore_post(semaphore);
            return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------- driver

lum_result_t ASYNC2100_initialize(void* init_record) {
    const auto* init = static_cast<const zel_thread_init_t*>(init_record);
    SerialConfiguration configuration;
    // A configuration failure returns 1, and ASYNC2100 then ends the process.
    if (read_configuration(init->controllerId, &configuration) != 0) return 1;

    const in_addr_t address = resolve_async_server();
    // An out-of-range port is only logged here; sio_copen then returns -1 for it, so
    // initialisation stops at the open below.
    if (configuration.port < kAsyncFirstPort || configuration.port > kAsyncLastPort) {
        lum_error("ASYNC2100_initialize -- serial port %d is outside %d to %d", configuration.port, kAsyncFirstPort,
                  kAsyncLastPort);
    }
    // m_fd_cmd and m_fd_data are written here, before the poll thread exists.
    m_fd_cmd = sio_copen(address, configuration.port);
    if (m_fd_cmd < 0) {
        std::printf("\nCommand port %d open fail.(port Mode may wrong)\n", configuration.port);
        std::printf("\nRe-examine the port Mode from cn2000 CONSOLE.\n");
        return 1;
    }
    std::printf("Command port %2d opened OK.(cmd=%d)\n", configuration.port, m_fd_cmd);
    // Any set-up failure ends the process inside set_up_port.
    set_up_port(m_fd_cmd);

    m_fd_data = sio_dopen(address, configuration.port);
    // Unlike the command channel, a failed data channel ends the process instead of returning 1.
    if (m_fd_data < 0) {
        std::printf("\nData port %d open fail.(port Mode may be wrong)\n", configuration.port);
        setup_failed("\nRe-examine the port Mode from cn2000 CONSOLE.\n");
    }
    std::printf("Data port %2d opened OK.(data=%d)\n", configuration.port, m_fd_data);

    unsigned index = 0;
    kor_device_type_t type = 0;
    // Registers the pseudo-motor with this driver's thread; the index and type come back through
    // the pointers.
    if (zel_database_add_device(kEncoderDeviceName, kEncoderDeviceType, init->thread, &index, &type) != 0) {
        lum_error("initialize_detector --could not add device %s, type %s", kEncoderDeviceName, kEncoderDeviceType);
        return 1;
    }
    std::printf("Device %s, type %d, was added as device number %d\n", kEncoderDeviceName, type, index);

    // Started last, because the poll thread's exchanges use m_fd_data, which is open by now.
    if (lum_thread_create(&mPollThread, pollEncoderThread, nullptr) != 0) {
        lum_error_exit("main -- error starting database flush thread");
    }
    return 0;
}

lum_result_t ASYNC2100_messages(lum_thread_t* thread) {
    // Each message's semaphore is posted exactly once on every path, by a handler or here, so no
    // sender waits for ever. Only a receive failure or a non-zero handler result ends the loop.
    for (;;) {
        lum_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        if (lum_thread_message_receive(thread, &identifier, &semaphore, &record) != 0) return 1;

        lum_result_t result = 0;
        if (identifier == ZEL_MSG_CONTROLLER) {
            // A controller message's record begins with a 32-bit sub-identifier; watchdog kicks
            // need no work besides the post.
            const std::int32_t sub_identifier = *static_cast<const std::int32_t*>(record);
            if (sub_identifier != ZEL_MSG_WATCHDOG_KICK) {
                lum_error("async2100_messages:  unhandled controller message %d", sub_identifier);
            }
            lum_semaphore_post(semaphore);
            continue;
        }
        // Every other record is read as a zel_generic_message_t to choose by device type; type 0
        // is logged and answered.
        const auto* device = static_cast<const zel_generic_message_t*>(record);
        switch (device->deviceType) {
            case 0:
                std::printf("ASYNC2100_MESSAGES: GOT A NULL DEVICE!\n");
                std::printf("%d\n", device->deviceIndex);
                lum_semaphore_post(semaphore);
                break;
            case KOR_DEV_TYPE_MOTOR:
                result = async2100_motor_messages(identifier, semaphore, record);
                break;
            default:
                lum_error("asyn2100_messages:  unhandled device type %d", device->deviceType);
                lum_semaphore_post(semaphore);
                break;
        }
        if (result != 0) {
            lum_error("async2100_messages--error handling messages");
            return 1;
        }
    }
}

void ASYNC2100(void* argument) {
    auto* init = static_cast<zel_thread_init_t*>(argument);
    if (ASYNC2100_initialize(init) != 0) {
        // Posted before the exit so the starting thread is not left waiting.
        lum_semaphore_post(init->semaphore);
        lum_error_exit("ASYNC2100--initialization failed");
    }
    std::printf("async2100 -- posting semaphore\n");
    // The init record lives in the starter's frame only until this post.
    lum_thread_t* thread = init->thread;
    lum_semaphore_post(init->semaphore);
    // Returns only on a failure, after which the thread entry ends.
    ASYNC2100_messages(thread);
    lum_error("ASYNC2100--error handling messages");
}
