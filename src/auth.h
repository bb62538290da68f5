// auth: access checks of one user against one path, decided from the user's
// numeric ids and the path's owner, group and mode (never from the server
// process's own rights), and the installation's group-membership rule.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "lum.h"

// The part of a password-database entry the checks use, copied out of the
// database at once so that nothing refers to the library's storage.
struct auth_user_t {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // primary group
};

// Looks `user_name` up in the password database (thread-safe, getpwnam_r).
// 0 and `user` filled, or 1 after "auth_get_key -- no user %s".
lum_result_t auth_get_key(const char* user_name, auth_user_t* user);

// The installation's secondary group table: each row is a primary group id
// followed by the further groups every user of that primary group belongs
// to.  Setting "secondary_groups" ("27:28; 28; 15; 26:27,28,15; 29:28" by
// default: rows separated by ';', primary and further groups by ':', further
// groups by ','), read once per process.
struct auth_group_row_t {
    long primary;
    std::vector<long> members;
};
[[nodiscard]] const std::vector<auth_group_row_t>& auth_secondary_groups();
// Parses the setting's text; rows that do not parse are skipped (reported).
[[nodiscard]] std::vector<auth_group_row_t> auth_parse_secondary_groups(const std::string& text);
// A user whose primary group is this id passes every read check: setting
// "all_read_group", default 26.
[[nodiscard]] long auth_all_read_group();

// 1 when the user belongs to the group (primary group or the table's row
// for the primary group), else 0.
lum_boolean_t auth_user_in_group(gid_t group, const auth_user_t& user);

lum_boolean_t auth_directory_writable(const char* path, const auth_user_t& user);
lum_boolean_t auth_directory_readable(const char* path, const auth_user_t& user);
lum_boolean_t auth_file_writable(const char* path, const auth_user_t& user);
lum_boolean_t auth_file_readable(const char* path, const auth_user_t& user);

// auth_directory_writable's rule applied to the status of a directory the
// caller holds open, so that the decision and the use concern the same
// directory even if its path is changed in between.  Prints nothing.
lum_boolean_t auth_status_directory_writable(const struct stat& status, const auth_user_t& user);
