// mariadb_fixture: private MariaDB server for integration tests.
#include "mariadb_fixture.h"

#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zeltest {

namespace {

std::string fixture_script() { return (source_dir() / "scripts" / "mariadb-fixture").string(); }

// Output of a command, and whether it ended with status 0.
std::pair<std::string, bool> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {output, false};
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    return {output, status == 0};
}

}  // namespace

MariaDbFixture::MariaDbFixture() {
    // A short folder: the server's socket path must stay under 108 bytes.
    std::string pattern = (std::filesystem::temp_directory_path() / "zeldb-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    owner_ = getpid();
    const std::string dir = dir_.string();
    // The guardian waits for the pipe to close, which happens when this object
    // goes away or when the test process dies, then stops the server.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string script = fixture_script();
    const pid_t parent = getpid();
    guardian_ = fork();
    if (guardian_ < 0) throw std::runtime_error("fork failed");
    if (guardian_ == 0) {
        close(fds[1]);
        setpgid(0, 0);  // not hit by signals aimed at the test's process group
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        if (getppid() == parent) {
            char byte;
            while (read(fds[0], &byte, 1) > 0) {
            }
        }
        execl("/bin/bash", "bash", "-c", "\"$0\" stop \"$1\"; rm -rf \"$1\"", script.c_str(), dir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    guardian_pipe_ = fds[1];

    const auto [output, ok] = run_command("'" + script + "' start '" + dir + "' 2>&1");
    if (!ok) {
        close(guardian_pipe_);
        waitpid(guardian_, nullptr, 0);
        throw std::runtime_error("mariadb-fixture start failed:\n" + output);
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "ZEL_DB_HOST") host_ = value;
        if (key == "ZEL_DB_PORT") port_ = static_cast<unsigned>(std::stoul(value));
        if (key == "ZEL_DB_SOCKET") socket_ = value;
    }
    if (host_.empty() || port_ == 0 || socket_.empty())
        throw std::runtime_error("mariadb-fixture printed no settings:\n" + output);
    std::ofstream(dir_ / "empty.conf").flush();  // no installed settings leak into tests
}

MariaDbFixture::~MariaDbFixture() {
    // Closing the pipe lets the guardian stop the server and remove the
    // folder; wait for it so nothing is left when the test program ends.
    if (getpid() != owner_) return;
    if (guardian_pipe_ >= 0) close(guardian_pipe_);
    if (guardian_ > 0) waitpid(guardian_, nullptr, 0);
}

std::map<std::string, std::string> MariaDbFixture::zel_environment() const {
    return {{"ZEL_DB_HOST", host_},
            {"ZEL_DB_PORT", std::to_string(port_)},
            {"ZEL_DB_SOCKET", socket_},
            {"ZEL_SETTINGS", (dir_ / "empty.conf").string()}};
}

void MariaDbFixture::execute(const std::string& sql) const {
    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr) throw std::runtime_error("mysql_init failed");
    if (mysql_real_connect(handle, "localhost", "root", "", "beamline_configuration", 0, socket_.c_str(),
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
        const std::string error = mysql_error(handle);
        mysql_close(handle);
        throw std::runtime_error("fixture connect: " + error);
    }
    std::string error;
    if (mysql_query(handle, sql.c_str()) != 0) {
        error = mysql_error(handle);
    } else {
        // Drain every statement's result; a later statement's error surfaces here.
        int status;
        do {
            if (MYSQL_RES* result = mysql_store_result(handle); result != nullptr) mysql_free_result(result);
            status = mysql_next_result(handle);
        } while (status == 0);
        if (status > 0) error = mysql_error(handle);
    }
    mysql_close(handle);
    if (!error.empty()) throw std::runtime_error("fixture SQL failed: " + error + "\n" + sql);
}

void MariaDbFixture::clear_configuration() const {
    execute(
        "DELETE FROM ZEL; DELETE FROM Beamlines; DELETE FROM KORS; DELETE FROM Controllers; DELETE FROM dmc21x0;"
        "DELETE FROM galil_scripts; DELETE FROM Motors; DELETE FROM Shutters; DELETE FROM Encoders;"
        "DELETE FROM SerialDevice; DELETE FROM ASYNC2100; DELETE FROM CCD; DELETE FROM Quantum210;"
        "DELETE FROM Quantum315; DELETE FROM MAR345;");
}

}  // namespace zeltest
