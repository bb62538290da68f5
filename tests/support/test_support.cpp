// Helpers shared by the tests: scratch folders and paths of the build.
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zeltest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zeltest-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder with access for the owner only.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Removes the whole tree; errors are ignored so the destructor does not throw.
    std::filesystem::remove_all(path_, ignored);
}

// Both paths are macros, fixed when the tests are compiled.
std::filesystem::path bin_dir() { return ZEL_BIN_DIR; }
std::filesystem::path source_dir() { return ZEL_SOURCE_DIR; }

std::string local_host_name() {
    char name[256] = {};
    // One byte is held back so the name stays terminated even if gethostname truncates it.
    gethostname(name, sizeof name - 1);
    return name;
}

// Puts a backslash before each quote and backslash inside single quotes: it's becomes 'it\'s'.
std::string sql_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

namespace {

// Whether a stream socket can be bound to address:port just now.
bool bindable(const char* address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &where.sin_addr);
    // The socket is closed right away, so the answer only holds for this moment.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return free;
}

}  // namespace

// Binding port 0 on loopback lets the system pick a port, which getsockname then reads back.
int free_port(std::initializer_list<const char*> also_free_on) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        // The probe is closed so the caller can bind the same port itself.
        close(probe);
        if (!bound) continue;
        const int port = ntohs(address.sin_port);
        bool free = true;
        // Each extra address must also accept this port, or the next attempt starts; with an empty
        // list the first port picked is used.
        for (const char* other : also_free_on) free = free && bindable(other, port);
        if (free) return port;
    }
    // 0 after 50 failed attempts, as also when no socket can be made.
    return 0;
}

}  // namespace zeltest
