// auth: a user's rights on a path, decided from the user's ids and the
// path's owner, group and mode, with the installation's group table.
#include "auth.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "zel_settings.h"

namespace {

// The installation's rows: primary group, then the groups its users also
// belong to.
constexpr const char* kDefaultSecondaryGroups = "27:28; 28; 15; 26:27,28,15; 29:28";
constexpr long kDefaultAllReadGroup = 26;
// Password-database entries larger than this are refused (the buffer
// starts at the system's suggestion and doubles up to here).
constexpr std::size_t kMaxPasswdBuffer = 1 << 20;

// Accepts only a whole decimal number, with optional spaces around it: " 28 " gives 28, while "",
// "7x", "1.5" or a value outside the range of long give false and leave `*out` untouched.
bool parse_long(std::string_view text, long* out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return false;
    // strtol needs a NUL-terminated string, and a view need not end in one, so the trimmed text is
    // copied first.
    std::string copy(text);
    char* end = nullptr;
    // strtol sets errno only on overflow, so it is cleared first; a stale value would otherwise
    // reject a good number.
    errno = 0;
    long value = std::strtol(copy.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *out = value;
    return true;
}

// Which permission bit applies to this user: owner, group or others.
enum class auth_class { owner, group, others };

// Owner is tested first, so an owner is judged by the owner bits alone, even when the group or
// others bits would grant more. Group membership includes the secondary table, through
// auth_user_in_group.
auth_class class_of(const struct stat& status, const auth_user_t& user) {
    if (status.st_uid == user.uid) return auth_class::owner;
    if (auth_user_in_group(status.st_gid, user)) return auth_class::group;
    return auth_class::others;
}

// `owner_bits` shifted to the user's class; all of them must be set.
bool has_bits(const struct stat& status, const auth_user_t& user, mode_t owner_bits) {
    mode_t bits = owner_bits;
    switch (class_of(status, user)) {
        case auth_class::owner: break;
        // Example: read and search, 0500 as owner bits, becomes 0050 for a group member and 0005
        // for others, and every one of the shifted bits must be set.
        case auth_class::group: bits = owner_bits >> 3; break;
        case auth_class::others: bits = owner_bits >> 6; break;
    }
    return (status.st_mode & bits) == bits;
}

bool stat_path(const char* path, struct stat* status) {
    // stat follows symbolic links, so the checks judge the file a link points to. A null path is
    // reported as "(null)" and refused.
    if (path == nullptr || ::stat(path, status) != 0) {
        lum_error_sys("Unable to stat %s", path == nullptr ? "(null)" : path);
        return false;
    }
    return true;
}

// Returns 0, with a report, on a stat failure or when the path's type does not match `directory`.
// Otherwise a read check first tries the all-read group, and then the mode bits of the user's
// class decide.
lum_boolean_t check(const char* path, const auth_user_t& user, bool directory, mode_t owner_bits, bool read) {
    struct stat status {};
    if (!stat_path(path, &status)) return 0;
    if (directory && !S_ISDIR(status.st_mode)) {
        lum_error("%s is not a directory", path);
        return 0;
    }
    if (!directory && !S_ISREG(status.st_mode)) {
        lum_error("%s is not a regular file", path);
        return 0;
    }
    // The shortcut comes after the type tests. A member of the all-read group therefore still gets
    // 0 for a missing path or one of the wrong type, but otherwise passes whatever the mode bits
    // say.
    if (read && static_cast<long>(user.gid) == auth_all_read_group()) return 1;
    return has_bits(status, user, owner_bits) ? 1 : 0;
}

}  // namespace

// Returns 1 for a null name or output, for an unknown user and for any lookup error. An unknown
// user shows as getpwnam_r returning 0 with a null result. `user` is written only on success.
lum_result_t auth_get_key(const char* user_name, auth_user_t* user) {
    if (user_name == nullptr || user == nullptr) {
        lum_error("auth_get_key -- no user %s", user_name == nullptr ? "(null)" : user_name);
        return 1;
    }
    // sysconf gives -1 when the system has no suggestion; 4096 is then the starting size.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
    for (;;) {
        std::vector<char> buffer(size);
        struct passwd entry {};
        struct passwd* found = nullptr;
        int error = ::getpwnam_r(user_name, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles: from 4096 it goes to 8192,
        // 16384 and so on. Once the size has reached kMaxPasswdBuffer, a further ERANGE is treated
        // as failure.
        if (error == ERANGE && size < kMaxPasswdBuffer) {
            size *= 2;
            continue;
        }
        if (error != 0 || found == nullptr) {
            lum_error("auth_get_key -- no user %s", user_name);
            return 1;
        }
        // Copied out at once: nothing refers to the lookup's buffer later.
        user->name = entry.pw_name;
        user->uid = entry.pw_uid;
        user->gid = entry.pw_gid;
        return 0;
    }
}

// Example: " 5:7,8; 9; ;x:1" gives the rows {5: 7, 8} and {9: none}. The blank row is skipped
// silently, and "x:1" is reported and skipped. A trailing comma adds nothing, but an empty member
// such as "7,,8" rejects its whole row.
std::vector<auth_group_row_t> auth_parse_secondary_groups(const std::string& text) {
    std::vector<auth_group_row_t> rows;
    std::stringstream rows_in(text);
    std::string row_text;
    while (std::getline(rows_in, row_text, ';')) {
        std::string_view view(row_text);
        while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
        if (view.empty()) continue;
        auto colon = view.find(':');
        auth_group_row_t row{};
        // Without a colon, find returns npos and substr takes the whole row, which becomes a
        // primary group with no further groups.
        bool good = parse_long(view.substr(0, colon), &row.primary);
        if (good && colon != std::string_view::npos) {
            std::stringstream members_in{std::string(view.substr(colon + 1))};
            std::string member;
            while (good && std::getline(members_in, member, ',')) {
                long id = 0;
                good = parse_long(member, &id);
                if (good) row.members.push_back(id);
            }
        }
        if (!good) {
            lum_error("auth -- secondary group row \"%s\" not understood, skipped", row_text.c_str());
            continue;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The table is built on the first call and kept for the life of the process, so later changes of
// the setting are not seen. The language makes the one-time initialisation of a function-local
// static safe across threads.
const std::vector<auth_group_row_t>& auth_secondary_groups() {
    static const std::vector<auth_group_row_t> table =
        auth_parse_secondary_groups(zel_setting_string("secondary_groups", kDefaultSecondaryGroups));
    return table;
}

long auth_all_read_group() {
    static const long group = zel_setting_long("all_read_group", kDefaultAllReadGroup);
    return group;
}

lum_boolean_t auth_user_in_group(gid_t group, const auth_user_t& user) {
    if (group == user.gid) return 1;
    for (const auto& row : auth_secondary_groups()) {
        // Only the first row whose primary is the user's primary group is consulted. A later row
        // with the same primary is never reached, and a miss within that row gives 0 without a
        // report.
        if (row.primary != static_cast<long>(user.gid)) continue;
        for (long member : row.members) {
            if (member == static_cast<long>(group)) return 1;
        }
        return 0;
    }
    // Reached only when the table has no row for the user's primary group. class_of calls this for
    // every path the user does not own, so such a user can cause this report on many checks.
    lum_error("Primary group %d not found in secondary group table", static_cast<int>(user.gid));
    return 0;
}

lum_boolean_t auth_directory_writable(const char* path, const auth_user_t& user) {
    return check(path, user, true, S_IWUSR, false);
}

lum_boolean_t auth_directory_readable(const char* path, const auth_user_t& user) {
    // Search (x) is required along with read, so a readable directory needs both bits in the
    // user's class.
    return check(path, user, true, S_IRUSR | S_IXUSR, true);
}

lum_boolean_t auth_file_writable(const char* path, const auth_user_t& user) {
    return check(path, user, false, S_IWUSR, false);
}

lum_boolean_t auth_file_readable(const char* path, const auth_user_t& user) {
    return check(path, user, false, S_IRUSR, true);
}

lum_boolean_t auth_status_directory_writable(const struct stat& status, const auth_user_t& user) {
    // The status is the caller's, so no stat is made, and a non-directory gives 0 without a
    // report.
    return S_ISDIR(status.st_mode) && has_bits(status, user, S_IWUSR) ? 1 : 0;
}
