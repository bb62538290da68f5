// mariadb_fixture: a private MariaDB server with the configuration schema,
// for integration tests (scripts/mariadb-fixture underneath).  Start one per
// test program (for example from SetUpTestSuite); it is stopped and its
// folder removed when the object goes away, and also when the test process
// dies in any other way (a guardian process watches it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "test_support.h"

namespace zeltest {

class MariaDbFixture {
public:
    // Starts the server; throws std::runtime_error when it cannot.
    MariaDbFixture();
    ~MariaDbFixture();
    MariaDbFixture(const MariaDbFixture&) = delete;
    MariaDbFixture& operator=(const MariaDbFixture&) = delete;

    // Environment for zel: ZEL_DB_HOST, ZEL_DB_PORT, ZEL_DB_SOCKET, and
    // ZEL_SETTINGS pointing at an empty file so no installed settings leak in.
    [[nodiscard]] std::map<std::string, std::string> zel_environment() const;
    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] unsigned port() const { return port_; }
    [[nodiscard]] const std::string& socket() const { return socket_; }

    // Runs statements (several allowed, ';'-separated) as the administrator
    // in database beamline_configuration; throws with the server's error text.
    void execute(const std::string& sql) const;
    // Empties every table of the configuration schema.
    void clear_configuration() const;

private:
    std::filesystem::path dir_;
    pid_t owner_ = -1;  // a forked child (death test) must not stop the server
    std::string host_;
    unsigned port_ = 0;
    std::string socket_;
    pid_t guardian_ = -1;
    int guardian_pipe_ = -1;
};

}  // namespace zeltest
