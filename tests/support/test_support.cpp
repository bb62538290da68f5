// Helpers shared by the tests: scratch folders and paths of the build.
#include "test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zeltest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zeltest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path bin_dir() { return ZEL_BIN_DIR; }
std::filesystem::path source_dir() { return ZEL_SOURCE_DIR; }

}  // namespace zeltest
