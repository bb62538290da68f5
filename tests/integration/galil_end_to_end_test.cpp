// Galil motion end to end: zel with its configuration in a private MariaDB
// server (two controllers with stepper and servo motors, a shutter, an
// encoder, the controller program), two zel-sim-galil controllers on
// 127.0.0.2 and 127.0.0.3, and zel-kors scripts as KORS.  Then a restart of
// zel that keeps positions and configuration, and a controller that drops
// its connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "galil_sim_fixture.h"
#include "mariadb_fixture.h"
#include "test_support.h"

namespace {

using zeltest::free_port;
using zeltest::local_host_name;
using zeltest::sql_quote;

using namespace std::chrono_literals;
using zeltest::ChildProcess;
using zeltest::GalilSimulator;

std::unique_ptr<ChildProcess> start_kors(const zeltest::TempDir& dir, const std::string& name, int port,
                                         const std::string& script) {
    std::ofstream(dir / (name + ".script")) << script;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen",
                                 "127.0.0.1:" + std::to_string(port), "--script", (dir / (name + ".script")).string()},
        std::map<std::string, std::string>{}, dir / (name + ".out"), dir / (name + ".err"));
}

// Index of the first command equal to `what` at or after `from`, or npos.
std::size_t find_command(const std::vector<std::string>& history, const std::string& what, std::size_t from = 0) {
    for (std::size_t i = from; i < history.size(); ++i)
        if (history[i] == what) return i;
    return std::string::npos;
}

class GalilEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        galil_port = free_port({"127.0.0.2", "127.0.0.3"});
        ASSERT_NE(galil_port, 0);
        // A watchdog check period longer than zel's delay before its first kick.
        sim_a = std::make_unique<GalilSimulator>("127.0.0.2", std::vector<std::string>{"--watchdog", "30"}, galil_port);
        sim_b = std::make_unique<GalilSimulator>("127.0.0.3", std::vector<std::string>{"--watchdog", "30"}, galil_port);
        kors_port = free_port({"127.0.0.1"});
        std::stringstream program;
        program << std::ifstream(zeltest::source_dir() / "sim" / "galil" / "beamline_program.dmc").rdbuf();
        database.execute(
            "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-GALIL');"
            "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" +
            std::to_string(kors_port) +
            "');"
            "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName, AutoFlushPeriod,"
            " DevicePollPeriod, WatchdogKickPeriod, privateNode) VALUES (5, " +
            sql_quote(local_host_name()) + ", 'bl_galil', 1, " + sql_quote((dir / "devices.db").string()) +
            ", 500, 100, 500, '127.0.0.1');"
            "INSERT INTO Controllers (id, ZEL_ID) VALUES (10, 5), (11, 5);"
            "INSERT INTO galil_scripts (id, script) VALUES (1, " +
            sql_quote(program.str()) +
            ");"
            "INSERT INTO dmc21x0 (ControllerID, hostname, scriptID) VALUES (10, '127.0.0.2', 1), (11, '127.0.0.3', 1);"
            "INSERT INTO Motors (controllerID, name, controller_axis, type, scale_factor, speed, acceleration,"
            " reverse_enabled, lock_enabled, PID_derivative, PID_proportional, PID_integrator) VALUES"
            " (10, 'm1', 'A', 'stepper', 1000, 1000, 10, '0', '0', NULL, NULL, NULL),"
            " (10, 'm2', 'B', 'stepper', 1, 1000, 10, '0', '0', NULL, NULL, NULL),"
            " (10, 'm3', 'c', 'dc', 1000, 1000, 10, '1', '0', 64, 6, 0.5),"
            " (11, 'm4', 'X', 'stepper', 1, 1000, 10, '0', '0', NULL, NULL, NULL),"
            " (11, 'm5', 'Y', 'stepper', 1, 1000, 10, '0', '0', NULL, NULL, NULL),"
            " (11, 'm6', 'Z', 'stepper', 1, 1000, 10, '0', '0', NULL, NULL, NULL);"
            "INSERT INTO Shutters (ControllerID, name, channel, low_voltage_is, shutdown_state) VALUES"
            " (10, 'shutter1', 2, 'closed', 'closed');"
            "INSERT INTO Encoders (ControllerID, name2, channel2, scale_factor) VALUES (10, 'enc1', 3, 1000);");
    }

    std::unique_ptr<ChildProcess> start_zel(const std::string& name) {
        auto environment = database.zel_environment();
        environment["ZEL_GALIL_PORT"] = std::to_string(galil_port);
        return std::make_unique<ChildProcess>(std::vector<std::string>{(zeltest::bin_dir() / "zel").string()},
                                              environment, dir / (name + ".out"), dir / (name + ".err"));
    }

    // Waits for the KORS script to end with status 0.
    void run_script(ChildProcess& kors, ChildProcess& zel, std::chrono::seconds limit) {
        const auto status = kors.wait_for(limit);
        ASSERT_TRUE(status.has_value()) << kors.out() << "\n--- zel\n" << zel.err();
        ASSERT_EQ(*status, 0) << kors.out() << "\n--- zel stderr\n" << zel.err();
    }

    zeltest::MariaDbFixture database;
    zeltest::TempDir dir;
    int galil_port = 0;
    int kors_port = 0;
    std::unique_ptr<GalilSimulator> sim_a, sim_b;
};

TEST_F(GalilEndToEnd, MotorsShuttersEncodersOscillationsVectorsRestartAndLostController) {
    ASSERT_EQ(sim_b->control("limit X fwd on"), "ok");  // m4 cannot go forward
    const std::string configure_slow = " x x 0 100000 -100000 1 200 10 100 0 0 0 1 0\n";
    auto kors = start_kors(
        dir, "kors1", kors_port,
        "wait_connection 120\n"
        "expect ^htos_client_is_hardware bl_galil$ 10\n"
        // Registered before and after its first configuration.
        "stoh_register_real_motor m1\n"
        "expect ^htos_send_configuration m1$ 20\n"
        "stoh_configure_real_motor m1 x x 1 1000 -1000 1000 20000 10 100 0 0 0 1 0\n"
        // A new link (every device unregistered) and the next registration.
        "disconnect\n"
        "wait_connection 30\n"
        "expect ^htos_client_is_hardware bl_galil$ 10\n"
        "stoh_register_real_motor m1\n"
        "expect ^htos_configure_device m1 1.000000 1000.000000 -1000.000000 1000.000000 20000 10 100 0 0 0 1 0$ 20\n"
        // Nothing to do: only the completion.
        "stoh_start_motor_move m1 1\n"
        "expect ^htos_motor_move_completed m1 1.000000 normal$ 20\n"
        // Against the backlash: two legs, one started and one completed line.
        "stoh_start_motor_move m1 0.5\n"
        "expect ^htos_motor_move_started m1 0.500000$ 20\n"
        "expect ^htos_motor_move_completed m1 0.500000 normal$ 30\n"
        // Aborted in the first leg: no second leg.
        "stoh_register_real_motor m2\n"
        "expect ^htos_send_configuration m2$ 20\n"
        "stoh_configure_real_motor m2" +
            configure_slow +
            "stoh_start_motor_move m2 -2000\n"
            "expect ^htos_motor_move_started m2 -2000.000000$ 20\n"
            "sleep 0.5\n"
            "stoh_abort_motor_move m2 soft\n"
            "expect ^htos_motor_move_completed m2 -?[0-9.]+ aborted$ 20\n"
            // A move refused by a limit switch.
            "stoh_register_real_motor m4\n"
            "expect ^htos_send_configuration m4$ 20\n"
            "stoh_configure_real_motor m4" +
            configure_slow +
            "stoh_start_motor_move m4 10\n"
            "expect ^htos_motor_move_completed m4 0.000000 cw_hw_limit$ 20\n"
            // Hard abort, then abort-all of two moving motors on two controllers.
            "stoh_register_real_motor m5\n"
            "expect ^htos_send_configuration m5$ 20\n"
            "stoh_configure_real_motor m5" +
            configure_slow +
            "stoh_start_motor_move m5 -5000\n"
            "expect ^htos_motor_move_started m5 -5000.000000$ 20\n"
            "stoh_abort_motor_move m5 hard\n"
            "expect ^htos_motor_move_completed m5 -?[0-9.]+ aborted$ 20\n"
            "stoh_start_motor_move m5 5000\n"
            "expect ^htos_motor_move_started m5 5000.000000$ 20\n"
            "stoh_start_motor_move m2 3000\n"
            "expect ^htos_motor_move_started m2 3000.000000$ 20\n"
            "sleep 0.3\n"
            "stoh_abort_all soft\n"
            "expect ^htos_motor_move_completed m[25] -?[0-9.]+ aborted$ 20\n"
            "expect ^htos_motor_move_completed m[25] -?[0-9.]+ aborted$ 20\n"
            // A reversed servo: "DP" with the negated counts.
            "stoh_register_real_motor m3\n"
            "expect ^htos_send_configuration m3$ 20\n"
            "stoh_configure_real_motor m3 x x 2 1000 -1000 1000 20000 10 0 0 0 0 0 1\n"
            // Shutter and an oscillation that drives it; a second one on the
            // same controller is refused while the first runs.
            "stoh_register_shutter shutter1 closed\n"
            "expect ^htos_report_shutter_state shutter1 closed$ 20\n"
            "stoh_start_oscillation m1 shutter1 0.2 0.5\n"
            "expect ^htos_motor_move_started m1 0.700000$ 20\n"
            "stoh_start_oscillation m2 NULL 1 1\n"
            "expect ^htos_report_shutter_state shutter1 open$ 20\n"
            "expect ^htos_report_shutter_state shutter1 closed$ 20\n"
            "expect ^htos_motor_move_completed m1 0.700000 normal$ 30\n"
            "stoh_set_shutter_state shutter1 open\n"
            "expect ^htos_report_shutter_state shutter1 open$ 20\n"
            // A two-axis vector move, a speed change and a stop.
            "stoh_register_real_motor m6\n"
            "expect ^htos_send_configuration m6$ 20\n"
            "stoh_configure_real_motor m6" +
            configure_slow +
            "stoh_start_vector_move m5 m6 900 400 100\n"
            "expect ^htos_motor_move_started m5 900.000000$ 20\n"
            "expect ^htos_motor_move_started m6 400.000000$ 20\n"
            "stoh_change_vector_speed m5 m6 50\n"
            "sleep 0.3\n"
            "stoh_stop_vector_move m5 m6\n"
            "expect ^htos_motor_move_completed m[56] -?[0-9.]+ aborted$ 20\n"
            "expect ^htos_motor_move_completed m[56] -?[0-9.]+ aborted$ 20\n"
            // Encoder register, set and get.
            "stoh_register_encoder enc1\n"
            "expect ^htos_configure_encoder enc1 0.000000 0.000000$ 20\n"
            "stoh_set_encoder enc1 2.5\n"
            "expect ^htos_set_encoder_completed enc1 2.500000 normal$ 20\n"
            "stoh_get_encoder enc1\n"
            "expect ^htos_get_encoder_completed enc1 2.500000 normal$ 20\n"
            // The controller's own ion-chamber line (the test sends it now).
            "expect ^htos_note ion_chamber dtoh_ion_chamber 3.5 4.5$ 20\n");
    auto zel = start_zel("zel1");

    bool reached = false;
    for (int waited = 0; waited < 240 && !reached && kors->running(); ++waited)
        reached = kors->wait_for_output("htos_get_encoder_completed enc1", 1s);
    ASSERT_TRUE(reached) << kors->out() << zel->err();
    ASSERT_EQ(sim_a->control("ion 3.5 4.5"), "ok");
    run_script(*kors, *zel, 60s);

    const auto a = sim_a->history();
    // Backlash: "PA" to 400, then to 500.
    const std::size_t first_leg = find_command(a, "PAX=400");
    ASSERT_NE(first_leg, std::string::npos);
    EXPECT_NE(find_command(a, "PAX=500", first_leg), std::string::npos);
    // Aborted in the first leg: -2000 is -1999 counts (+0.5, truncated toward
    // zero), so the first leg goes to -2099 and the second never starts.
    std::string moves;
    for (const auto& c : a)
        if (c.rfind("PA", 0) == 0) moves += c + " ";
    EXPECT_NE(find_command(a, "PAY=-2099"), std::string::npos) << moves;
    EXPECT_EQ(find_command(a, "PAY=-1999"), std::string::npos) << moves;
    EXPECT_NE(find_command(a, "DPZ=-2000"), std::string::npos);  // reversed servo
    EXPECT_NE(find_command(a, "XQ #ShutFWD,2"), std::string::npos);
    EXPECT_NE(find_command(a, "DEW=2500"), std::string::npos);
    const auto b = sim_b->history();
    EXPECT_NE(find_command(b, "VS 50"), std::string::npos);
    EXPECT_NE(find_command(b, "ST XYZWEFGH"), std::string::npos);
    EXPECT_NE(find_command(b, "VP 900,400"), std::string::npos);

    const std::string log = kors->out();
    EXPECT_EQ(zeltest::count_occurrences(log, "<- {htos_motor_move_started m1 0.500000}"), 1u);
    EXPECT_EQ(zeltest::count_occurrences(log, "<- {htos_motor_move_completed m1 0.500000 normal}"), 1u);
    EXPECT_EQ(zeltest::count_occurrences(log, "<- {htos_motor_move_started m2 "), 2u);  // not the refused oscillation
    EXPECT_EQ(zeltest::count_occurrences(log, " aborted}"), 6u) << log;
    EXPECT_NE(zel->err().find("Vector sequence already running on 127.0.0.2"), std::string::npos);

    // The watchdog kicks reach both controllers with growing values.
    std::string kick1 = sim_b->control("var Kick");
    for (int waited = 0; waited < 200 && kick1.rfind("ok ", 0) != 0; ++waited) {
        std::this_thread::sleep_for(100ms);  // the first kick comes some seconds after start-up
        kick1 = sim_b->control("var Kick");
    }
    std::this_thread::sleep_for(1200ms);
    const std::string kick2 = sim_b->control("var Kick");
    ASSERT_EQ(kick1.rfind("ok ", 0), 0u) << kick1;
    EXPECT_GT(std::stol(kick2.substr(3)), std::stol(kick1.substr(3)));

    // A restart keeps positions and configuration and tells the controllers.
    zel->stop();
    sim_a->clear_history();
    kors = start_kors(dir, "kors2", kors_port,
                      "wait_connection 120\n"
                      "expect ^htos_client_is_hardware bl_galil$ 10\n"
                      "stoh_register_real_motor m1\n"
                      "expect ^htos_configure_device m1 0.700000 1000.000000 -1000.000000 1000.000000 20000 10 100 "
                      "0 0 0 1 0$ 20\n"
                      "stoh_register_real_motor m3\n"
                      "expect ^htos_configure_device m3 2.000000 1000.000000 -1000.000000 1000.000000 20000 10 0 "
                      "0 0 0 0 1$ 20\n");
    zel = start_zel("zel2");
    run_script(*kors, *zel, 120s);
    const auto restarted = sim_a->history();
    EXPECT_NE(find_command(restarted, "DPX=700"), std::string::npos);
    EXPECT_NE(find_command(restarted, "DPZ=-2000"), std::string::npos);

    // A controller that drops its connection: the next exchange fails and the
    // driver ends the process.
    ASSERT_EQ(sim_b->control("drop"), "ok");
    const auto status = zel->wait_for(20s);
    ASSERT_TRUE(status.has_value()) << zel->err();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(zel->err().find("dmc2180--error handling messages"), std::string::npos) << zel->err();
}

}  // namespace
