// zel_main: the start-up sequence of the hardware server and the
// process-wide values it sets for every other module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lum.h"

class lum_db;

// ---------------------------------------------------------------- limits

inline constexpr std::size_t kZelLocalHostNameBytes = 64;   // local host name with its NUL
inline constexpr std::size_t kZelDbHostNameBytes = 256;     // configuration-database host with its NUL
// The instance name goes into "htos_client_is_hardware %s", a 200-byte
// handshake block, and into the terminal title; 127 characters fit both.
inline constexpr std::size_t kZelInstanceNameBytes = 128;
inline constexpr std::size_t kZelPrivateNodeBytes = 256;
inline constexpr const char* kZelConfigurationDatabase = "beamline_configuration";

inline constexpr long kZelDefaultAutoFlushPeriodMs = 5000;
inline constexpr long kZelDefaultDevicePollPeriodMs = 200;
inline constexpr int kZelDefaultWatchdogKickPeriodMs = 500;
inline constexpr long kZelWatchdogStartDelayMs = 7000;  // between the poll and the watchdog thread

// ---------------------------------------------------------------- process-wide values
// Written only by zel_main before the first other thread starts, read
// without locks afterwards.

extern char m_db_hostname[kZelDbHostNameBytes];          // configuration-database host
extern char m_zel_instance_name[kZelInstanceNameBytes];  // this server's instance name
extern char mZelPrivateNode[kZelPrivateNodeBytes];       // address on the controllers' network, or empty
extern int gWatchdogKickPeriod;                          // ms between two watchdog kicks

// Copies m_db_hostname with its NUL into out (at least kZelDbHostNameBytes bytes).
lum_result_t get_db_hostname(char* out);

// Connection settings of the configuration database: host m_db_hostname,
// and the installation's user, password, port and socket (settings db_user,
// db_password, db_port, db_socket).  Drivers open their own connections.
struct zel_db_connection_settings {
    std::string host;
    std::string user;
    std::string password;  // never logged
    unsigned port = 0;
    std::string unix_socket;
};
[[nodiscard]] zel_db_connection_settings zel_configuration_db_settings();

// Prepares `db` with zel_configuration_db_settings() and database
// beamline_configuration, and connects.
lum_result_t zel_configuration_db_connect(lum_db& db);

// ---------------------------------------------------------------- start-up

// The command line `zel [instance-name [database-host]]`, checked.
struct zel_command_line {
    bool by_instance = false;            // the query selects by instance name too
    std::string instance_name;           // given instance name (may be empty)
    std::optional<std::string> db_host;  // replaces the default database host
    std::string error;                   // non-empty: the command line is refused
};
[[nodiscard]] zel_command_line zel_parse_command_line(int argc, const char* const* argv);

// Integer value of a column read as text, with the semantics of atoi
// (leading blanks, optional sign, leading digits; anything else gives 0),
// saturated instead of overflowing.
[[nodiscard]] long zel_text_to_long(const char* text);

// The configuration query; host and instance are already escaped.
[[nodiscard]] std::string zel_configuration_query(std::string_view escaped_host,
                                                  std::optional<std::string_view> escaped_instance);

// Runs the whole server: reads the configuration row, opens the local device
// database, starts the drivers and serves KORS for the rest of the process's
// life.  Returns only through a fatal error (status 1).
int zel_main(int argc, char** argv);
