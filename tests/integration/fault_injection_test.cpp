// Faults injected end to end: the real zel program against a private MariaDB
// server, a simulated Galil controller and zel-kors, with the equipment or
// the files misbehaving on purpose.  zel must do what its design says for
// each fault (end with a clear line, report the move as it really ended,
// reconnect) and never lose the stored device configuration.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "galil_sim_fixture.h"
#include "mariadb_fixture.h"
#include "test_support.h"
#include "zel_database.h"

namespace {

using zeltest::free_port;
using zeltest::local_host_name;
using zeltest::sql_quote;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FaultInjection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { database_ = new zeltest::MariaDbFixture(); }
    static void TearDownTestSuite() {
        delete database_;
        database_ = nullptr;
    }
    void SetUp() override { database_->clear_configuration(); }

    // The ZEL row of instance bl_fault with its device file, and KORS on a
    // free port; `controller` adds one Galil controller with motor m1.
    void add_zel(const fs::path& devices, bool controller = false, int galil_port = 0) {
        kors_port_ = free_port();
        std::string sql =
            "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-FAULT');"
            "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" +
            std::to_string(kors_port_) +
            "');"
            "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName, AutoFlushPeriod,"
            " DevicePollPeriod, WatchdogKickPeriod, privateNode) VALUES (5, " +
            sql_quote(local_host_name()) + ", 'bl_fault', 1, " + sql_quote(devices.string()) +
            ", 1000, 100, 500, '127.0.0.1');";
        if (controller) {
            std::stringstream program;
            program << std::ifstream(zeltest::source_dir() / "sim" / "galil" / "beamline_program.dmc").rdbuf();
            sql += "INSERT INTO Controllers (id, ZEL_ID) VALUES (10, 5);"
                   "INSERT INTO galil_scripts (id, script) VALUES (1, " +
                   sql_quote(program.str()) +
                   ");"
                   "INSERT INTO dmc21x0 (ControllerID, hostname, scriptID) VALUES (10, '127.0.0.1', 1);"
                   "INSERT INTO Motors (controllerID, name, controller_axis, type, scale_factor, speed,"
                   " acceleration, reverse_enabled, lock_enabled) VALUES (10, 'm1', 'A', 'stepper', 1000, 4000,"
                   " 100, '0', '0');";
        }
        database_->execute(sql);
        environment_ = database_->zel_environment();
        if (galil_port != 0) environment_["ZEL_GALIL_PORT"] = std::to_string(galil_port);
    }

    std::unique_ptr<zeltest::ChildProcess> start_zel(std::vector<std::string> prefix = {}) {
        prefix.push_back((zeltest::bin_dir() / "zel").string());
        return std::make_unique<zeltest::ChildProcess>(prefix, environment_, dir_ / "zel.out", dir_ / "zel.err");
    }

    std::unique_ptr<zeltest::ChildProcess> start_kors(const std::string& script) {
        std::ofstream(dir_ / "kors.script") << script;
        return std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen",
                                     "127.0.0.1:" + std::to_string(kors_port_), "--script",
                                     (dir_ / "kors.script").string()},
            std::map<std::string, std::string>{}, dir_ / "kors.out", dir_ / "kors.err");
    }

    static zeltest::MariaDbFixture* database_;
    zeltest::TempDir dir_;
    int kors_port_ = 0;
    std::map<std::string, std::string> environment_;
};

zeltest::MariaDbFixture* FaultInjection::database_ = nullptr;

// Opening of the local device database: a file zel cannot use as it is ends
// the start-up with the reason, and is left byte for byte as it was.
TEST_F(FaultInjection, UnusableLocalDeviceFileEndsTheStartUpAndIsLeftAsItWas) {
    struct Case {
        std::string name;
        std::string bytes;
        mode_t mode;
        std::string line;
    };
    std::string foreign(kZelDatabaseFileBytes, '\x5a');  // right size, count 0x5a5a5a5a
    std::string unwritable(kZelDatabaseFileBytes, '\0');
    unwritable[0] = 1;
    std::memcpy(unwritable.data() + 4, "m_stored", 8);
    const std::vector<Case> cases = {
        {"short", "stored configuration", 0600,
         "holds 20 bytes, " + std::to_string(kZelDatabaseFileBytes) + " expected; left untouched"},
        {"longer", std::string(kZelDatabaseFileBytes + 4096, '\x11'), 0600,
         "holds " + std::to_string(kZelDatabaseFileBytes + 4096) + " bytes"},
        {"foreign", foreign, 0600, "counts 1515870810 devices, at most 1000 fit; file left untouched"},
        {"unwritable", unwritable, 0400, "could not be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        database_->clear_configuration();
        const fs::path devices = dir_ / (c.name + ".db");
        std::ofstream(devices, std::ios::binary) << c.bytes;
        chmod(devices.c_str(), c.mode);
        add_zel(devices);
        // Root opens any file: the unwritable case drops the override for zel.
        std::vector<std::string> prefix;
        if (c.mode == 0400 && geteuid() == 0) {
            if (access("/usr/bin/setpriv", X_OK) != 0) continue;
            prefix = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                      "--bounding-set=-dac_override,-dac_read_search", "--"};
        }
        auto zel = start_zel(prefix);
        const auto status = zel->wait_for(30s);
        ASSERT_TRUE(status.has_value()) << zel->out();
        EXPECT_NE(*status, 0);
        EXPECT_NE(zel->err().find(c.line), std::string::npos) << zel->err();
        EXPECT_NE(zel->err().find("main -- error opening local database"), std::string::npos) << zel->err();
        EXPECT_EQ(file_bytes(devices), c.bytes);
    }
}

// A driver whose configuration query fails ends the start-up (the design
// retries only the controller link); the devices stored before survive.
TEST_F(FaultInjection, FailingDriverQueryEndsTheStartUpAndKeepsTheStoredDevices) {
    const fs::path devices = dir_ / "devices.db";
    ASSERT_EQ(zel_database_initialize(devices.c_str()), 0);
    unsigned index = 0;
    kor_device_type_t type = 0;
    ASSERT_EQ(zel_database_add_device("m1", "motor", nullptr, &index, &type), 0);
    zel_database_set_scale_factor(index, 1234.0);
    ASSERT_EQ(zel_database_flush(), 0);
    zel_database_close();

    add_zel(devices, true, 1);
    database_->execute("RENAME TABLE Motors TO Motors_away;");
    auto zel = start_zel();
    const auto status = zel->wait_for(30s);
    database_->execute("RENAME TABLE Motors_away TO Motors;");
    ASSERT_TRUE(status.has_value()) << zel->out();
    EXPECT_NE(*status, 0);
    EXPECT_NE(zel->err().find("dmc2180_get_configuration -- Could not query configuration database."),
              std::string::npos)
        << zel->err();
    EXPECT_NE(zel->err().find("dmc2180--initialization failed"), std::string::npos) << zel->err();

    ASSERT_EQ(fs::file_size(devices), kZelDatabaseFileBytes);
    ASSERT_EQ(zel_database_initialize(devices.c_str()), 0);
    EXPECT_EQ(zel_database_get_device_count(), 1u);
    EXPECT_STREQ(zel_database_get_name(0), "m1");
    EXPECT_DOUBLE_EQ(zel_database_get_scale_factor(0), 1234.0);
    zel_database_close();
}

// The KORS script for one configured motor m1 (1000 counts per unit).
const std::string kRegisterM1 =
    "wait_connection 90\n"
    "expect ^htos_client_is_hardware bl_fault$ 10\n"
    "stoh_register_real_motor m1\n"
    "expect ^htos_(send_configuration|configure_device) m1 30\n"
    "stoh_configure_real_motor m1 x x 0 1000 -1000 1000 4000 100 0 1 1 0 0 0\n"
    "stoh_start_motor_move m1 0.5\n"
    "expect ^htos_motor_move_completed m1 0.500000 normal$ 30\n";

// The controller refusing a command and dropping its connection, and KORS
// dropping the link in the middle of a frame and during a move.
TEST_F(FaultInjection, ControllerAndKorsFaultsDuringMoves) {
    zeltest::GalilSimulator galil("127.0.0.1");
    add_zel(dir_ / "devices.db", true, galil.command_port());
    auto kors = start_kors(kRegisterM1 +
                           // A begin the controller rejects: the axis stays where it was and the
                           // completion says so, it does not claim the target.
                           "say reject\n"
                           "sleep 1\n"
                           "stoh_start_motor_move m1 2\n"
                           "expect ^htos_motor_move_completed m1 0.500000 30\n"
                           "stoh_start_motor_move m1 0.25\n"
                           "expect ^htos_motor_move_completed m1 0.250000 normal$ 30\n"
                           // KORS goes away half-way through a frame: zel reconnects.
                           "raw " + std::string(10, ' ') + "40 " + std::string(11, ' ') + "0 stoh_regis\n" +
                           "disconnect\n"
                           "wait_connection 20\n"
                           "expect ^htos_client_is_hardware bl_fault$ 10\n"
                           // KORS goes away during a move: the move ends on the controller
                           // all the same, and the new registration reports where.
                           "stoh_register_real_motor m1\n"
                           "expect ^htos_configure_device m1 0.250000 30\n"
                           "stoh_start_motor_move m1 1\n"
                           "disconnect\n"
                           "wait_connection 20\n"
                           "expect ^htos_client_is_hardware bl_fault$ 10\n"
                           "sleep 2\n"
                           "stoh_register_real_motor m1\n"
                           "expect ^htos_configure_device m1 1.000000 30\n"
                           // The controller drops its command connection: the next move
                           // cannot be followed and ends as unknown, not normal.
                           "say drop\n"
                           "sleep 1\n"
                           "stoh_start_motor_move m1 0\n"
                           "expect ^htos_motor_move_completed m1 [-0-9.]+ unknown$ 30\n");
    auto zel = start_zel();
    ASSERT_TRUE(kors->wait_for_output("== reject", 120s)) << kors->out() << zel->err();
    galil.control("reject 7 BG");
    ASSERT_TRUE(kors->wait_for_output("== drop", 60s)) << kors->out() << zel->err();
    galil.control("drop");
    const auto status = kors->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << kors->out() << "\n--- zel\n" << zel->err();
    EXPECT_EQ(*status, 0) << kors->out() << "\n--- zel\n" << zel->err();
    EXPECT_TRUE(zel->running()) << zel->err();
    EXPECT_NE(zel->err().find("Dmc2180::getresponse: Error reading controller."), std::string::npos) << zel->err();
    zel->stop();
}

// A controller that goes silent holds its own driver (replies are awaited
// without limit), but zel's link with KORS keeps working.
TEST_F(FaultInjection, SilentControllerDoesNotStopTheKorsLink) {
    zeltest::GalilSimulator galil("127.0.0.1");
    add_zel(dir_ / "devices.db", true, galil.command_port());
    auto kors = start_kors(kRegisterM1 +
                           "say silent\n"
                           "sleep 1\n"
                           "stoh_start_motor_move m1 1\n"
                           "sleep 2\n"
                           "disconnect\n"
                           "wait_connection 20\n"
                           "expect ^htos_client_is_hardware bl_fault$ 10\n");
    auto zel = start_zel();
    ASSERT_TRUE(kors->wait_for_output("== silent", 120s)) << kors->out() << zel->err();
    galil.control("silent on");
    const auto status = kors->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << kors->out() << "\n--- zel\n" << zel->err();
    EXPECT_EQ(*status, 0) << kors->out() << "\n--- zel\n" << zel->out();
    EXPECT_TRUE(zel->running()) << zel->err();
    EXPECT_EQ(kors->out().find("htos_motor_move_completed m1 1.000000"), std::string::npos) << kors->out();
    zel->stop();
}

}  // namespace
