// zel_main: the start-up sequence of the hardware server.  Finds this
// instance's configuration row, brings the local device database, the driver
// threads and the background threads up in a fixed order, then serves KORS.
#include "zel_main.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "lum_database.h"
#include "zel_config.h"
#include "zel_database.h"
#include "zel_monitor.h"
#include "zel_threads.h"
#include "zel_network.h"
#include "zel_settings.h"

char m_db_hostname[kZelDbHostNameBytes] = "";
char m_zel_instance_name[kZelInstanceNameBytes] = "";
char mZelPrivateNode[kZelPrivateNodeBytes] = "";
int gWatchdogKickPeriod = kZelDefaultWatchdogKickPeriodMs;

namespace {

// The site's default configuration-database host, when the installation's
// settings name none.
constexpr const char* kZelSiteDefaultDbHost = "localhost";

}  // namespace

lum_result_t get_db_hostname(char* out) {
    // Copies strlen + 1 bytes so the terminating NUL comes along. The result is always 0.
    std::memcpy(out, m_db_hostname, std::strlen(m_db_hostname) + 1);
    return 0;
}

// The settings are read afresh on every call; nothing is cached.
zel_db_connection_settings zel_configuration_db_settings() {
    zel_db_connection_settings settings;
    settings.host = m_db_hostname;
    settings.user = zel_setting_string("db_user", "zel");
    settings.password = zel_setting_string("db_password", "");
    const long port = zel_setting_long("db_port", 0);
    // Only ports 1 to 65535 are kept. A missing setting, 0, a negative number or a value such as
    // 70000 all become 0.
    settings.port = port > 0 && port <= 65535 ? static_cast<unsigned>(port) : 0U;
    settings.unix_socket = zel_setting_string("db_socket", "");
    return settings;
}

// Must run after m_db_hostname is set, because the host is taken from it. Host, credentials, port
// and socket are all set before connect, whose result is returned.
lum_result_t zel_configuration_db_connect(lum_db& db) {
    const zel_db_connection_settings settings = zel_configuration_db_settings();
    db.set_connection(settings.host.c_str(), kZelConfigurationDatabase, settings.user.c_str(),
                      settings.password.c_str());
    db.set_port(settings.port);
    db.set_unix_socket(settings.unix_socket.c_str());
    return db.connect();
}

zel_command_line zel_parse_command_line(int argc, const char* const* argv) {
    zel_command_line line;
    // Examples: "zel a" selects by instance a with the default host. "zel a b" also sets host b.
    // Plain "zel" selects by host name alone.
    if (argc == 2 || argc == 3) {
        line.by_instance = true;
        line.instance_name = argv[1];
        if (argc == 3) line.db_host = argv[2];
    } else if (argc > 3) {
        // More than two arguments: none is used, and the lookup is by host
        // and an empty instance name.
        line.by_instance = true;
    }
    // Only the first failing check is recorded. Each limit leaves room for the NUL, so a
    // 127-character instance name passes and a 128-character one is refused.
    if (line.instance_name.size() >= kZelInstanceNameBytes) {
        line.error = "main -- instance name longer than " + std::to_string(kZelInstanceNameBytes - 1) +
                     " characters refused";
    } else if (line.db_host && line.db_host->size() >= kZelDbHostNameBytes) {
        line.error = "main -- database host name longer than " + std::to_string(kZelDbHostNameBytes - 1) +
                     " characters refused";
    } else if (line.db_host && line.db_host->empty()) {
        line.error = "main -- empty database host name refused";
    }
    return line;
}

long zel_text_to_long(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    // An optional sign is consumed, and a minus sign sets negative.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        // Since value is an integer, value * 10 + digit stays within LONG_MAX exactly when value
        // <= (LONG_MAX - digit) / 10. On overflow the result saturates and the remaining digits
        // are ignored. Examples: "  -42x" gives -42 and "abc" gives 0.
        if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
        value = value * 10 + digit;
    }
    // Negation cannot overflow here because value never exceeds LONG_MAX.
    return negative ? -value : value;
}

std::string zel_configuration_query(std::string_view escaped_host, std::optional<std::string_view> escaped_instance) {
    std::string sql =
        "SELECT D.id, D.LocalDatabaseFileName, D.AutoFlushPeriod, D.DevicePollPeriod, D.WatchdogKickPeriod, "
        "D.privateNode, B.Name, KORS.HostName, KORS.ListeningPort, D.InstanceName "
        "FROM ZEL D, Beamlines B, KORS WHERE D.HostName = '";
    // Host and instance are pasted between quotes as they are, so callers must pass text already
    // escaped with db.escape.
    sql += escaped_host;
    sql += "'";
    if (escaped_instance) {
        sql += " AND D.InstanceName = '";
        sql += *escaped_instance;
        sql += "'";
    }
    // The ZEL row is joined to its beamline and KORS rows through BeamlineID. ORDER BY D.id lists
    // several matching rows in id order.
    sql += " AND B.id = D.BeamlineID AND B.id = KORS.BeamlineID ORDER BY D.id";
    return sql;
}

namespace {

// Values of the configuration row kept for the rest of the start-up.
struct startup_values {
    long zel_id = 0;
    std::string local_database_file;
    long flush_period_ms = kZelDefaultAutoFlushPeriodMs;
    long poll_period_ms = kZelDefaultDevicePollPeriodMs;
    std::string kors_host;
    std::uint16_t kors_port = 0;
};

// A period column: NULL gives the default.
long period_or(const char* text, long default_ms) { return text != nullptr ? zel_text_to_long(text) : default_ms; }

// Step 2: the local host name; a name that does not fit its 64 bytes is refused.
std::string local_host_name() {
    // The buffer is two bytes beyond HOST_NAME_MAX and gethostname gets one byte less than its
    // size. The last byte therefore stays NUL even if a truncated name comes back unterminated.
    char name[HOST_NAME_MAX + 2] = {};
    if (gethostname(name, sizeof name - 1) != 0) lum_error_sys_exit("main -- The local hostname is unknown");
    // A 63-character name is accepted and a 64-character one is refused.
    if (std::strlen(name) >= kZelLocalHostNameBytes) {
        lum_error_exit("main -- The local hostname is unknown: '%s' is longer than %zu characters", name,
                       kZelLocalHostNameBytes - 1);
    }
    std::printf("main -- local host name: %s\n", name);
    return name;
}

// Step 6: more than one row.
[[noreturn]] void report_several_rows(lum_database_result& result, bool by_instance, const std::string& host) {
    lum_error("main -- found more than one configuration for this ZEL");
    // Instance names are listed only when the query selected by host alone. lum_error_exit ends
    // the process, which is why the function is marked noreturn.
    if (!by_instance) {
        lum_error("More than one instance of ZEL can run on %s", host.c_str());
        lum_error("Be more specific. Try one of the following...");
        // get_next_row returns 0 while a row is available, so the loop walks every row from the
        // first.
        while (result.get_next_row() == 0) {
            const char* name = result["D.InstanceName"];
            lum_error("zel %s", name != nullptr ? name : "(NULL)");
        }
    }
    lum_error_exit("%s", "");
}

// Step 7: the values of the single row, in order, with their lines.
startup_values read_configuration_row(lum_database_result& result) {
    startup_values values;
    // The first get_next_row moves onto the single row; no column can be read before it.
    if (result.get_next_row() != 0) lum_error_exit("main -- configuration data not found for zel");
    values.zel_id = zel_text_to_long(result["D.id"]);
    std::printf("zel table id is : %d\n", static_cast<int>(values.zel_id));

    const char* file = result["D.LocalDatabaseFileName"];
    if (file == nullptr) lum_error_exit("main -- configuration database does not have LocalDatabaseFileName defined");
    values.local_database_file = file;
    std::printf("main -- using %s as local database\n", file);

    // privateNode is optional: NULL leaves mZelPrivateNode empty. A value that does not fit in the
    // buffer ends the process.
    if (const char* node = result["D.privateNode"]; node != nullptr && !lum_copy_string(mZelPrivateNode, node))
        lum_error_exit("main -- privateNode '%s' is longer than %zu characters", node, kZelPrivateNodeBytes - 1);

    values.flush_period_ms = period_or(result["D.AutoFlushPeriod"], kZelDefaultAutoFlushPeriodMs);
    values.poll_period_ms = period_or(result["D.DevicePollPeriod"], kZelDefaultDevicePollPeriodMs);

    if (const char* beamline = result["B.Name"]; beamline != nullptr)
        std::printf("This ZEL serves beamline %s\n", beamline);
    else
        std::printf("This ZEL serves an unnamed beamline\n");

    std::printf("main:  get kors hostname\n");
    const char* kors_host = result["KORS.HostName"];
    if (kors_host == nullptr) lum_error_exit("main -- KORS hostname not in configuration database.");
    // The KORS host is checked against the size of mServerHostName; a longer name ends the
    // process.
    if (std::strlen(kors_host) >= sizeof mServerHostName)
        lum_error_exit("main -- KORS hostname '%s' is longer than %zu characters", kors_host, sizeof mServerHostName - 1);
    values.kors_host = kors_host;

    std::printf("main: get listening port\n");
    if (result["KORS.ListeningPort"] == nullptr)
        lum_error_exit("main -- KORS connection port not specified in configuration database.");
    const char* port_text = result["ListeningPort"];
    std::printf("%s\n", port_text);
    values.kors_port = static_cast<std::uint16_t>(zel_text_to_long(port_text));

    const char* instance = result["D.InstanceName"];
    if (instance == nullptr) {
        lum_error_exit("main -- ZEL instance name not specified in configuration database.\n"
                       "This value is used by ZEL to announce itself to KORS.");
    }
    // The row's instance name replaces the one copied from the command line. stoc_send_client_type
    // later announces this row's name.
    if (!lum_copy_string(m_zel_instance_name, instance))
        lum_error_exit("main -- ZEL instance name '%s' is longer than %zu characters", instance,
                       kZelInstanceNameBytes - 1);
    std::printf("main: get ZEL instance name %s\n", m_zel_instance_name);

    // A NULL column gives the 500 ms default with a log line. Non-numeric text gives 0.
    if (const char* kick = result["D.WatchdogKickPeriod"]; kick != nullptr) {
        gWatchdogKickPeriod = static_cast<int>(zel_text_to_long(kick));
    } else {
        gWatchdogKickPeriod = kZelDefaultWatchdogKickPeriodMs;
        std::printf("main: using default watchdog time %dms\n", kZelDefaultWatchdogKickPeriodMs);
    }
    return values;
}

// Steps 8 to 14: local device database, flush thread, controller drivers,
// terminal title, poll thread, pause, watchdog thread.
void start_devices_and_threads(lum_db& db, const startup_values& values, const std::string& title_instance,
                               const std::string& host) {
    std::printf("main: initialize local database\n");
    // The local database is opened before its flush thread starts, and both come before
    // zel_config_initialize starts the drivers.
    if (zel_database_initialize(values.local_database_file.c_str()) != 0)
        lum_error_exit("main -- error opening local database");
    std::printf("main start flush thread.\n");
    if (zel_database_start_flush_thread(values.flush_period_ms) != 0)
        lum_error_exit("main -- error starting database flush thread");
    std::printf("main start devices and threads\n");
    // threads is static because its address goes to zel_config_initialize and to the watchdog
    // thread, both of which outlive this function.
    static threadList threads;  // lives for the whole process
    if (zel_config_initialize(&db, &threads, static_cast<int>(values.zel_id)) != 0)
        lum_error_exit("main -- error initializing configuration");

    // The escape sequence OSC 2 sets the terminal window title to "zel <instance> on <host>".
    std::printf("\033]2;zel %s on %s\007", title_instance.c_str(), host.c_str());

    std::printf("main -- start polling thread\n");
    if (zel_monitor_start_poll_thread(values.poll_period_ms) != 0)
        lum_error_exit("main -- error starting device polling thread");
    // The watchdog thread starts only kZelWatchdogStartDelayMs (7000 ms) after the poll thread.
    lum_thread_sleep(kZelWatchdogStartDelayMs);
    std::printf("main -- start watchdog thread\n");
    if (zel_monitor_start_watchdog_thread(&threads, gWatchdogKickPeriod) != 0)
        lum_error_exit("main -- error starting watchdog thread");
}

}  // namespace

int zel_main(int argc, char** argv) {
    // A send to a KORS that went away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every line reaches the log at once, also when standard output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Step 1: database host and command line.
    const zel_command_line line = zel_parse_command_line(argc, argv);
    // A refused command line ends the process before any connection is made.
    if (!line.error.empty()) lum_error_exit("%s", line.error.c_str());
    const std::string default_host = zel_setting_string("db_host", kZelSiteDefaultDbHost);
    // A host from the command line takes precedence. Otherwise the db_host setting is used, which
    // falls back to "localhost".
    if (!lum_copy_string(m_db_hostname, line.db_host.value_or(default_host)))
        lum_error_exit("main -- database host name longer than %zu characters refused", kZelDbHostNameBytes - 1);
    // The result is not checked because zel_parse_command_line already refused names that do not
    // fit.
    lum_copy_string(m_zel_instance_name, line.instance_name);

    // Step 2.
    const std::string host = local_host_name();

    // Step 3: the client library is set up before any other thread exists.
    if (lum_database_library_init() != 0) lum_error_exit("main -- error connecting to configuration database.");
    // db and result are static, so they live for the whole process and stay usable by the threads
    // started later.
    static lum_db db;  // lives for the whole process
    if (zel_configuration_db_connect(db) != 0) lum_error_exit("main -- error connecting to configuration database.");

    // Step 4: host and instance enter the query only escaped.
    static lum_database_result result;
    // The escaped instance is kept in a named string because the optional string_view passed to
    // zel_configuration_query points into it.
    const std::string escaped_instance = db.escape(line.instance_name);
    const std::string sql =
        zel_configuration_query(db.escape(host), line.by_instance ? std::optional<std::string_view>(escaped_instance)
                                                                  : std::nullopt);
    if (db.query(sql.c_str(), result) != 0) lum_error_exit("zel main -- query failed");

    // Steps 5 and 6.
    const unsigned long rows = result.num_rows();
    // Zero rows end the process. Several rows go to report_several_rows, which also ends it.
    if (rows == 0) lum_error_exit("main -- configuration data not found for zel");
    if (rows > 1) report_several_rows(result, line.by_instance, host);

    // Step 7.
    const startup_values values = read_configuration_row(result);

    // Steps 8 to 14.
    const std::string title_instance = line.by_instance ? line.instance_name : std::string(m_zel_instance_name);
    start_devices_and_threads(db, values, title_instance, host);

    // Step 15.
    std::printf("main -- start message processing loop\n");
    // zel_handle_kor_connection returning at all is treated as a failure, so the next line always
    // ends the process with an error.
    zel_handle_kor_connection(values.kors_host.c_str(), values.kors_port);
    lum_error_exit("main -- error handling kor connection");
}
