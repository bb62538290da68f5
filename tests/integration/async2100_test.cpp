// The monochromator encoder end to end: the real zel with a private MariaDB
// configuration, the serial-port server simulator with the encoder on port 3,
// and zel-kors reading "mono_encoder" through move requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "mariadb_fixture.h"
#include "sim_process.h"
#include "test_support.h"

namespace {

using zeltest::local_host_name;

using namespace std::chrono_literals;

// Fixture that shares one MariaDB server across the suite's tests, while each test gets its own
// temporary directory for its script, logs and device file.
class MonoEncoderEndToEnd : public ::testing::Test {
protected:
    // The database server is started once for the whole suite, so each test clears the
    // configuration itself before it inserts its own rows.
    static void SetUpTestSuite() { fixture_ = std::make_unique<zeltest::MariaDbFixture>(); }
    static void TearDownTestSuite() { fixture_.reset(); }

    static std::unique_ptr<zeltest::MariaDbFixture> fixture_;
    zeltest::TempDir dir_;
};

// The static member is declared in the class and defined here.
std::unique_ptr<zeltest::MariaDbFixture> MonoEncoderEndToEnd::fixture_;

// The simulator returns 1234.5 with no drift, so the first move must report exactly 1234.500000.
// Once the encoder is silenced, the second move must report -1.
TEST_F(MonoEncoderEndToEnd, MoveRequestsAnswerTheValueThenMinusOneWhenSilent) {
    zeltest::SimProcess serial(zeltest::bin_dir() / "zel-sim-serial",
                               {"--auto-ports", "--encoder-port", "3", "--value", "1234.5", "--drift", "0"});
    // On start-up the simulator prints its ports. The "encoder" line carries the command and data
    // base ports that zel is given through its environment, and the "control" line carries the
    // port used to steer the simulator.
    auto ports = serial.wait_for_line("encoder", 10s);
    auto control = serial.wait_for_line("control", 10s);
    ASSERT_TRUE(ports && control);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*ports, match, std::regex("command_base (\\d+) data_base (\\d+)")));
    const std::string command_base = match[1], data_base = match[2];
    // The control port is the last space-separated word of its line, so "control 40123" gives
    // 40123.
    const int control_port = std::stoi(control->substr(control->rfind(' ') + 1));

    // The 1.5 s pause after registration comes before the first move asks for the encoder value.
    // The 4 s pause leaves room for the test to silence the encoder before the second move.
    std::ofstream(dir_ / "script.txt") << "wait_connection 60\n"
                                          "expect ^htos_client_is_hardware bl_serial 10\n"
                                          "stoh_register_real_motor mono_encoder\n"
                                          "sleep 1.5\n"
                                          "stoh_start_motor_move mono_encoder 0\n"
                                          "expect ^htos_motor_move_completed mono_encoder 1234.500000 normal 10\n"
                                          "sleep 4\n"
                                          "stoh_start_motor_move mono_encoder 17\n"
                                          "expect ^htos_motor_move_completed mono_encoder -1 normal 10\n";
    // Listening on port 0 lets the system choose a free port. The chosen port is read back from
    // the "listening on" line and stored in the KORS row, which is how zel finds it.
    zeltest::ChildProcess kors({(zeltest::bin_dir() / "zel-kors").string(), "--listen", "127.0.0.1:0", "--script",
                                (dir_ / "script.txt").string()},
                               {}, dir_ / "kors.out", dir_ / "kors.err");
    ASSERT_TRUE(kors.wait_for_output("listening on 127.0.0.1:", 10s)) << kors.err();
    std::smatch listening;
    const std::string kors_out = kors.out();
    ASSERT_TRUE(std::regex_search(kors_out, listening, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));

    // The KORS row needs the port found above, so the configuration can only be written after
    // zel-kors is listening.
    fixture_->clear_configuration();
    fixture_->execute(
        "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-1');"
        "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" + listening[1].str() +
        "');"
        "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName) VALUES (7, '" +
        local_host_name() + "', 'bl_serial', 1, '" + (dir_ / "devices.db").string() +
        "');"
        "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (12, 7, 'mono');"
        "INSERT INTO ASYNC2100 (ControllerID, name) VALUES (12, 'cn2000');"
        // 19200 baud in the table: the port still runs at 9600 (code 6).
        "INSERT INTO SerialDevice (controllerID, baudRate, parity, bits, stopbits, handShake, port) "
        "VALUES (12, 19200, 'none', 8, 1, 'none', 3);");

    // These variables point zel's serial server connection at the simulator's host and its command
    // and data base ports.
    auto environment = fixture_->zel_environment();
    environment["ZEL_ASYNC_SERVER"] = "127.0.0.1";
    environment["ZEL_ASYNC_COMMAND_BASE"] = command_base;
    environment["ZEL_ASYNC_DATA_BASE"] = data_base;
    zeltest::ChildProcess zel({(zeltest::bin_dir() / "zel").string(), "bl_serial"}, environment, dir_ / "zel.out",
                              dir_ / "zel.err");

    // Once the first answer is in, the encoder goes silent: the next move,
    // four seconds later, finds the poll thread stalled.
    ASSERT_TRUE(kors.wait_for_output("mono_encoder 1234.500000 normal", 60s)) << kors.out() << zel.out() << zel.err();
    // The encoder is silenced only after the first answer has been seen, so the first move reads a
    // live value and the second move meets a silent encoder.
    ASSERT_EQ(zeltest::control_request(control_port, "silent on"), "ok\n");
    // zel-kors exits when its script ends, and status 0 means every expect line matched in time.
    const auto status = kors.wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << kors.out() << zel.err();

    const std::string log = zel.out();
    // Each fragment is a line zel prints while opening and setting up port 3. All of them must
    // appear, through to the start of the poll thread.
    for (const char* line : {"parity: none bits: 8  stopbits: 1  Async port: 3\n", "Command port  3 opened OK.",
                             "Port reset OK.\n", "Port ioctl OK. \n", "Port flow control OK.\n", "Port flush OK.\n",
                             "DSR ON CTS ON DCD ON \n", "Data port  3 opened OK.", "pollEncoderThread: enter\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The simulator lists the commands it received on each port, up to "end". The expected block
    // must appear contiguously and in this order.
    const std::string commands = zeltest::control_request(control_port, "commands", "end\n");
    EXPECT_NE(commands.find("port 3: 32 3 49 54 97\nport 3: 16 2 6 14\nport 3: 17 4 0 0 1 1\nport 3: 20 1 2\n"
                            "port 3: 19 0\n"),
              std::string::npos)
        << commands;
}

// Port 17 is outside the accepted range, so start-up must fail with status 1 and log the range
// check, the failed open and the driver's initialization failure.
TEST_F(MonoEncoderEndToEnd, PortOutsideOneToSixteenFailsTheStart) {
    fixture_->clear_configuration();
    // No simulator or zel-kors is started here, so the KORS row only has to exist.
    fixture_->execute(
        "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-1');"
        "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '1');"
        "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName) VALUES (7, '" +
        local_host_name() + "', 'bl_serial', 1, '" + (dir_ / "devices.db").string() +
        "');"
        "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (12, 7, 'mono');"
        "INSERT INTO ASYNC2100 (ControllerID, name) VALUES (12, 'cn2000');"
        "INSERT INTO SerialDevice (controllerID, baudRate, parity, bits, stopbits, handShake, port) "
        "VALUES (12, 9600, 'none', 8, 1, 'none', 17);");
    auto environment = fixture_->zel_environment();
    environment["ZEL_ASYNC_SERVER"] = "127.0.0.1";
    zeltest::ChildProcess zel({(zeltest::bin_dir() / "zel").string(), "bl_serial"}, environment, dir_ / "zel.out",
                              dir_ / "zel.err");
    // zel is expected to end on its own, so a missing status means it kept running past 30 s.
    const auto status = zel.wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(zel.err().find("ASYNC2100_initialize -- serial port 17 is outside 1 to 16"), std::string::npos)
        << zel.err();
    EXPECT_NE(zel.out().find("Command port 17 open fail.(port Mode may wrong)"), std::string::npos) << zel.out();
    EXPECT_NE(zel.err().find("ASYNC2100--initialization failed"), std::string::npos) << zel.err();
}

}  // namespace
