// Helpers shared by the tests: scratch folders and paths of the build.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

namespace zeltest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes out of scope (also when a test fails).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Folder holding the project's executables (zel, tools, simulators).
[[nodiscard]] std::filesystem::path bin_dir();
// Root of the source tree.
[[nodiscard]] std::filesystem::path source_dir();

// This machine's host name, as the configuration rows name it.
[[nodiscard]] std::string local_host_name();
// text as a MySQL string literal, quotes and backslashes escaped.
[[nodiscard]] std::string sql_quote(const std::string& text);
// A TCP port free on the loopback address at the moment of asking and, when
// addresses are given, free on each of them too (simulators bound to
// 127.0.0.N); 0 when none was found.
[[nodiscard]] int free_port(std::initializer_list<const char*> also_free_on = {});

}  // namespace zeltest
