// Helpers shared by the tests: scratch folders and paths of the build.
#pragma once

#include <filesystem>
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

}  // namespace zeltest
