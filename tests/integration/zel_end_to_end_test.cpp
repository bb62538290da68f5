// The zel program end to end: its row in a private MariaDB server, one
// simulated Galil controller, and zel-kors as KORS.  zel must find its row,
// start the driver, answer the handshake, log what it receives, and survive
// KORS going away and coming back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "child_process.h"
#include "galil_sim_fixture.h"
#include "mariadb_fixture.h"
#include "test_support.h"

namespace {

using zeltest::free_port;
using zeltest::local_host_name;
using zeltest::sql_quote;

using namespace std::chrono_literals;

std::unique_ptr<zeltest::ChildProcess> start_kors(const zeltest::TempDir& dir, const std::string& name, int port,
                                                  const std::string& script) {
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the script file before zel-kors is started and reads it.
    std::ofstream(dir / (name + ".script")) << script;
    return std::make_unique<zeltest::ChildProcess>(
        std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen",
                                 "127.0.0.1:" + std::to_string(port), "--script", (dir / (name + ".script")).string()},
        std::map<std::string, std::string>{}, dir / (name + ".out"), dir / (name + ".err"));
}

// One zel process outlives two KORS processes on the same port, so a restart of KORS must not need
// a restart of zel.
TEST(ZelEndToEnd, FindsItsRowServesKorsAndSurvivesKorsRestarting) {
    zeltest::MariaDbFixture database;
    zeltest::GalilSimulator galil("127.0.0.1");
    zeltest::TempDir dir;
    // The port is chosen before the rows are written because it goes into the KORS row's
    // ListeningPort, the place zel connects to.
    const int kors_port = free_port();
    // The ZEL row is keyed on this name, since zel run without arguments selects its configuration
    // by the local host name.
    const std::string host = local_host_name();

    std::stringstream program;
    // The whole controller program file is read into memory so it can be stored as galil_scripts
    // row 1, which the dmc21x0 row points to through scriptID.
    program << std::ifstream(zeltest::source_dir() / "sim" / "galil" / "beamline_program.dmc").rdbuf();
    database.execute(
        "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-E2E');"
        "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" +
        std::to_string(kors_port) +
        "');"
        "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName, AutoFlushPeriod,"
        " DevicePollPeriod, WatchdogKickPeriod, privateNode) VALUES (5, " +
        sql_quote(host) + ", 'bl_e2e', 1, " + sql_quote((dir / "devices.db").string()) +
        ", 1000, 200, 500, '127.0.0.1');"
        "INSERT INTO Controllers (id, ZEL_ID) VALUES (10, 5);"
        "INSERT INTO galil_scripts (id, script) VALUES (1, " +
        sql_quote(program.str()) +
        ");"
        "INSERT INTO dmc21x0 (ControllerID, hostname, scriptID) VALUES (10, '127.0.0.1', 1);"
        "INSERT INTO Motors (controllerID, name, controller_axis, type, scale_factor, speed, acceleration,"
        " reverse_enabled, lock_enabled) VALUES (10, 'm1', 'A', 'stepper', 1000, 10000, 100000, '0', '0');");

    // The first KORS: handshake, one command and its answer, then it ends.
    auto kors = start_kors(dir, "kors1", kors_port,
                           "wait_connection 90\n"
                           "expect ^htos_client_is_hardware bl_e2e$ 10\n"
                           "stoh_register_real_motor m1\n"
                           "expect ^htos_send_configuration m1$ 30\n");

    // The dmc21x0 row gives only the controller's host name, so ZEL_GALIL_PORT sends zel's driver
    // to the simulator's command port.
    auto environment = database.zel_environment();
    environment["ZEL_GALIL_PORT"] = std::to_string(galil.command_port());
    // zel runs with no arguments, so the single ZEL row for this host must be found by host name
    // alone.
    zeltest::ChildProcess zel({(zeltest::bin_dir() / "zel").string()}, environment, dir / "zel.out", dir / "zel.err");

    // The 120 s limit covers the script's 90 s wait for zel's first connection plus its two
    // expects. An empty result means the script never ended.
    auto status = kors->wait_for(120s);
    ASSERT_TRUE(status.has_value()) << kors->out() << "\n--- zel\n" << zel.out() << zel.err();
    ASSERT_EQ(*status, 0) << kors->out() << "\n--- zel\n" << zel.out() << zel.err();
    // KORS has ended and closed the link, yet zel must keep running.
    EXPECT_TRUE(zel.running()) << zel.err();

    std::string log = zel.out();
    EXPECT_NE(log.find("main -- using " + (dir / "devices.db").string() + " as local database\n"), std::string::npos);
    // ESC ]2; ... BEL is the terminal escape sequence that sets a window title, here built from
    // the instance name and the host.
    EXPECT_NE(log.find("\033]2;zel bl_e2e on " + host + "\007"), std::string::npos);
    EXPECT_NE(log.find("main -- start message processing loop\n"), std::string::npos);
    // Lines marked "in <-" are what zel logged on receipt, and lines marked "zel ->" are what it
    // sent back.
    EXPECT_NE(log.find("in <- {stoh_register_real_motor m1}\n"), std::string::npos) << log;
    EXPECT_NE(log.find("zel -> {htos_send_configuration m1}"), std::string::npos) << log;

    // KORS comes back on the same port: zel, which kept trying every 5 s,
    // connects again and says who it is.
    kors = start_kors(dir, "kors2", kors_port,
                      "wait_connection 30\n"
                      "expect ^htos_client_is_hardware bl_e2e$ 10\n"
                      "stoh_register_real_motor m1\n"
                      "expect ^htos_send_configuration m1$ 30\n");
    // 60 s covers the second script's 30 s wait for zel's reconnect plus its expects.
    status = kors->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << kors->out() << "\n--- zel\n" << zel.out() << zel.err();
    EXPECT_EQ(*status, 0) << kors->out() << "\n--- zel\n" << zel.out() << zel.err();
    EXPECT_TRUE(zel.running()) << zel.err();
    log = zel.out();
    // Two copies of the received command in one zel log show that both KORS sessions reached the
    // same zel process.
    EXPECT_EQ(zeltest::count_occurrences(log, "in <- {stoh_register_real_motor m1}\n"), 2u) << log;
    // This line on zel's stderr comes from the first KORS closing its end of the link.
    EXPECT_NE(zel.err().find("zel_handle_kor_connection: Error reading message from KOR server."), std::string::npos);
    // zel does not end by itself when a KORS session ends, so the test stops it here.
    zel.stop();
}

}  // namespace
