// zel_settings: settings file plus ZEL_* environment overrides.
#include "zel_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "lum.h"

namespace {

// Used when ZEL_SETTINGS is unset or set to an empty string.
constexpr const char* kDefaultSettingsFile = "/etc/zel/zel.conf";

std::mutex gSettingsLock;  // guards gFileSettings and gLoaded
// Keys are stored trimmed and in lower case. When a key appears on several lines, the last line
// wins.
std::map<std::string, std::string, std::less<>> gFileSettings;
bool gLoaded = false;

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reads "key = value" lines; '#' starts a comment line.  A missing file is
// not an error: every setting has a default.
void load_file_locked() {
    gFileSettings.clear();
    // Marked loaded before the file is opened, so a missing or unreadable file is not tried again
    // on every lookup. Only zel_settings_reload clears the mark.
    gLoaded = true;
    const char* name = std::getenv("ZEL_SETTINGS");
    std::ifstream in(name != nullptr && *name != '\0' ? name : kDefaultSettingsFile);
    if (!in) {
        // Only a file named explicitly through ZEL_SETTINGS is reported. A missing default file is
        // silent.
        if (name != nullptr && *name != '\0') lum_error("zel_settings -- cannot read settings file %s", name);
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        auto equals = text.find('=');
        // Lines without '=' are skipped. The split is at the first '=', so "a = b=c" gives key "a"
        // and value "b=c".
        if (equals == std::string_view::npos) continue;
        gFileSettings[lower(trim(text.substr(0, equals)))] = std::string(trim(text.substr(equals + 1)));
    }
}

}  // namespace

std::optional<std::string> zel_setting(std::string_view key) {
    std::string environment_name = "ZEL_";
    // The key is upper-cased into the variable name, so "db_host" becomes ZEL_DB_HOST. The
    // environment is read on every call, outside the lock, and an empty variable yields an empty
    // string rather than nullopt.
    for (char c : key) environment_name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* value = std::getenv(environment_name.c_str()); value != nullptr) return std::string(value);

    std::scoped_lock lock(gSettingsLock);
    if (!gLoaded) load_file_locked();
    // Lowering the key lets "DB_Host" find the stored "db_host".
    if (auto found = gFileSettings.find(lower(key)); found != gFileSettings.end()) return found->second;
    return std::nullopt;
}

std::string zel_setting_string(std::string_view key, std::string_view default_value) {
    auto value = zel_setting(key);
    return value ? *value : std::string(default_value);
}

long zel_setting_long(std::string_view key, long default_value) {
    auto value = zel_setting(key);
    // An empty value counts as unset.
    if (!value || value->empty()) return default_value;
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(value->c_str(), &end, 10);
    // errno catches overflow. Only whitespace may follow the digits, so "42  " gives 42, while
    // "42x" or "abc" logs the error and returns the default.
    if (errno != 0 || *trim(end).data() != '\0') {
        lum_error("zel_settings -- setting %.*s is not a whole number", static_cast<int>(key.size()), key.data());
        return default_value;
    }
    return number;
}

double zel_setting_double(std::string_view key, double default_value) {
    auto value = zel_setting(key);
    if (!value || value->empty()) return default_value;
    errno = 0;
    char* end = nullptr;
    double number = std::strtod(value->c_str(), &end);
    // Same rule as for whole numbers: "2.5 " gives 2.5, and "2.5s" gives the default.
    if (errno != 0 || *trim(end).data() != '\0') {
        lum_error("zel_settings -- setting %.*s is not a number", static_cast<int>(key.size()), key.data());
        return default_value;
    }
    return number;
}

void zel_settings_reload() {
    std::scoped_lock lock(gSettingsLock);
    // The next zel_setting rereads the file. Environment overrides are unaffected.
    gLoaded = false;
    gFileSettings.clear();
}
