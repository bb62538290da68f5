// zel_settings: the settings of an installation.  One settings file (named
// by ZEL_SETTINGS, default /etc/zel/zel.conf) holds "key = value" lines;
// an environment variable ZEL_<KEY in upper case> overrides the file; the
// caller's default applies when neither gives a value.
//
// Keys in use (default in parentheses):
//   db_host (localhost), db_port (0: the client's default), db_socket (empty),
//   db_user (zel), db_password (empty; never logged)     configuration database
//   galil_port (23)                                       motion controllers
//   async_server (cn2000), async_command_base (965),
//   async_data_base (949)                                 serial-port server
//   q210_pixel_size (unset: the built-in header text)     Quantum 210 headers
//   qmod_writer_delay_ms (0)                              slow-disk test hook
//   secondary_groups, all_read_group (26)                 file-ownership rules
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of `key`, or nullopt when neither the environment nor the
// settings file sets it.  Thread-safe; the file is read once.
[[nodiscard]] std::optional<std::string> zel_setting(std::string_view key);

// The value of `key`, or `default_value`.
[[nodiscard]] std::string zel_setting_string(std::string_view key, std::string_view default_value);

// The value of `key` as an integer, or `default_value` when unset or not a
// whole number (a malformed value is reported once as an error line).
[[nodiscard]] long zel_setting_long(std::string_view key, long default_value);

// The value of `key` as a floating-point number, or `default_value`.
[[nodiscard]] double zel_setting_double(std::string_view key, double default_value);

// Forgets the cached settings file so the next call reads it again (tests).
void zel_settings_reload();
