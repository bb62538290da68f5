// Failures across several parts of a running beamline: the real zel program
// configured from a private MariaDB server, zel-kors scripts as KORS, and the
// simulators killed and started again, or KORS going away, in the middle of
// the work.  Each test asserts what zel does about it: reports the failure as
// such, never reports an image that was not written whole, and serves the
// next request once the equipment or KORS is back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "galil_sim_fixture.h"
#include "libimage.h"
#include "mariadb_fixture.h"
#include "quantum4_sim.h"
#include "sim_process.h"
#include "test_support.h"

namespace {

using zeltest::local_host_name;
using zeltest::sql_quote;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kQ210Modules = 4;
constexpr int kQ210Side = 4096;  // pixels per side of the assembled, unbinned image
constexpr int kModuleSide = 2048;

std::string current_user() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

// A run of `count` consecutive TCP ports free on 127.0.0.1, so that a
// simulator started again takes the very ports zel was configured with.
int free_port_run(int count) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> start(20000, 50000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int first = start(random);
        std::vector<int> held;
        for (int port = first; port < first + count; ++port) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(fd);
                break;
            }
            held.push_back(fd);
        }
        const bool all = static_cast<int>(held.size()) == count;
        for (int fd : held) close(fd);
        if (all) return first;
    }
    throw std::runtime_error("no run of free ports");
}

// True when `path` is a whole 4096 x 4096 image of the simulator's test
// pattern (every pixel encodes its module, line and column); checks every
// pixel of the first and last line of each module and a grid in between.
::testing::AssertionResult whole_q210_image(const fs::path& path) {
    img_object_ptr image(img_open());
    if (img_read_smv(image.get(), path.c_str()) != IMG_OK) return ::testing::AssertionFailure() << path << " unreadable";
    if (img_get_dimension(image.get(), 1) != kQ210Side || img_get_dimension(image.get(), 2) != kQ210Side)
        return ::testing::AssertionFailure() << path << " has other dimensions";
    const auto pixels = img_pixels(image.get());
    for (int row = 0; row < kQ210Side; ++row) {
        const bool edge = row % kModuleSide == 0 || row % kModuleSide == kModuleSide - 1;
        for (int column = 0; column < kQ210Side; column += edge ? 1 : 61) {
            const int module = (row / kModuleSide) * 2 + column / kModuleSide;
            const int expected = (module << 12) | ((3 * (row % kModuleSide) + column % kModuleSide) & 0xFFF);
            if (pixels[static_cast<std::size_t>(row) * kQ210Side + column] != expected)
                return ::testing::AssertionFailure() << path << " pixel " << row << "," << column << " is wrong";
        }
    }
    return ::testing::AssertionSuccess();
}

class BeamlineFailures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { database_ = std::make_unique<zeltest::MariaDbFixture>(); }
    static void TearDownTestSuite() { database_.reset(); }
    void SetUp() override {
        database_->clear_configuration();
        kors_port_ = free_port_run(1);
    }

    // The ZEL row of instance bl_fail, its KORS, and the rows in `devices`.
    void configure(const std::string& devices) {
        database_->execute(
            "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-FAIL');"
            "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" +
            std::to_string(kors_port_) +
            "');"
            "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName, AutoFlushPeriod,"
            " DevicePollPeriod, WatchdogKickPeriod, privateNode) VALUES (3, " +
            sql_quote(local_host_name()) + ", 'bl_fail', 1, " + sql_quote((dir_ / "devices.db").string()) +
            ", 1000, 100, 500, '127.0.0.1');" + devices);
        environment_ = database_->zel_environment();
    }

    std::unique_ptr<zeltest::ChildProcess> start_zel(const std::string& name = "zel") {
        return std::make_unique<zeltest::ChildProcess>(std::vector<std::string>{(zeltest::bin_dir() / "zel").string()},
                                                       environment_, dir_ / (name + ".out"), dir_ / (name + ".err"));
    }

    std::unique_ptr<zeltest::ChildProcess> start_kors(const std::string& script, const std::string& name = "kors") {
        std::ofstream(dir_ / (name + ".script")) << script;
        return std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen",
                                     "127.0.0.1:" + std::to_string(kors_port_), "--script",
                                     (dir_ / (name + ".script")).string()},
            std::map<std::string, std::string>{}, dir_ / (name + ".out"), dir_ / (name + ".err"));
    }

    // Waits until KORS has printed `text`; false at once when zel has ended.
    static bool wait_kors(zeltest::ChildProcess& kors, zeltest::ChildProcess& zel, const std::string& text,
                          std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (kors.wait_for_output(text, 200ms)) return true;
            if (!zel.running() || !kors.running()) return kors.wait_for_output(text, 0ms);
        }
        return false;
    }

    // Waits for the KORS script to end and expects it passed.
    static void expect_script_passes(zeltest::ChildProcess& kors, zeltest::ChildProcess& zel,
                                     std::chrono::seconds timeout = 120s) {
        const auto status = kors.wait_for(timeout);
        ASSERT_TRUE(status.has_value()) << "zel-kors did not finish\n" << kors.out() << "\n--- zel\n" << zel.err();
        EXPECT_EQ(*status, 0) << kors.out() << "\n--- zel errors\n" << zel.err();
    }

    // ------------------------------------------------ modular detector
    // The Quantum 210 simulator on the ports chosen for this test.
    void start_q210(std::vector<std::string> extra = {}) {
        if (q210_command_port_ == 0) q210_command_port_ = free_port_run(1 + kQ210Modules);
        std::vector<std::string> arguments{"--model", "210", "--pattern", "test", "--command-port",
                                           std::to_string(q210_command_port_), "--data-port-base",
                                           std::to_string(q210_command_port_ + 1), "--control-port", "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        q210_ = std::make_unique<zeltest::SimProcess>(zeltest::bin_dir() / "zel-sim-qmod", arguments);
        const auto ports = q210_->wait_for_line("zel-sim-qmod: model", 10s);
        ASSERT_TRUE(ports);
        std::smatch control;
        ASSERT_TRUE(std::regex_search(*ports, control, std::regex("control (\\d+)")));
        q210_control_port_ = std::stoi(control[1]);
    }

    std::string q210_rows() const {
        std::string columns = "ControllerID, serialNumber, commandHost, commandPort, BeamCenterX, BeamCenterY, "
                              "writeRawImages";
        std::string values =
            "12, 'SN-FAIL', '127.0.0.1', " + std::to_string(q210_command_port_) + ", 102.4, 102.4, 'N'";
        for (int m = 0; m < kQ210Modules; ++m) {
            columns += ", dataHost" + std::to_string(m) + ", dataPort" + std::to_string(m);
            values += ", '127.0.0.1', " + std::to_string(q210_command_port_ + 1 + m);
        }
        return "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (12, 3, 'detector');"
               "INSERT INTO Quantum210 (" + columns + ") VALUES (" + values + ");";
    }

    // The handshake and the detector's operations, as KORS does on each connection.
    static std::string greeting(int seconds = 90) {
        std::string text = "wait_connection " + std::to_string(seconds) + "\nexpect ^htos_client_is_hardware bl_fail$ 10\n";
        for (const char* operation : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                      "detector_stop", "detector_reset_run"})
            text += std::string("stoh_register_operation ") + operation + "\n";
        return text;
    }

    std::string collect(const std::string& handle, const std::string& name) const {
        return "stoh_start_operation detector_collect_image " + handle + " 1 " + name + " " + images().string() + " " +
               current_user() + " phi 1.0 10.0 0.5 150.0 0.9795 0.0 0.0 0 0\n";
    }

    // KORS's side of the two darks of a collection in mode 0.
    static std::string darks(const std::string& handle) {
        std::string text;
        for (int dark = 0; dark < 2; ++dark) {
            const std::string n = std::to_string(dark);
            text += "expect ^htos_operation_update detector_collect_image " + handle +
                    " start_oscillation NULL [0-9.]+ dark_1\\.im" + n + " 30\n"
                    "stoh_start_operation detector_transfer_image " + handle + ".d" + n + "\n"
                    "expect ^htos_operation_update detector_collect_image " + handle + " prepare_for_oscillation 30\n"
                    "stoh_start_operation detector_oscillation_ready " + handle + ".r" + n + "\n";
        }
        return text;
    }

    // The image of a collection: its exposure, the transfer, the completion
    // and the note that the file is written.
    std::string exposure(const std::string& handle, const std::string& name) const {
        return "expect ^htos_operation_update detector_collect_image " + handle + " start_oscillation shutter [0-9.]+ " +
               name + "\\.img 30\n"
               "stoh_start_operation detector_transfer_image " + handle + ".t\n"
               "expect ^htos_operation_completed detector_collect_image " + handle + " normal 30\n"
               "expect ^htos_note image_ready " + (images() / (name + ".img")).string() + " 60\n";
    }

    [[nodiscard]] fs::path images() const { return dir_ / "images"; }

    static std::unique_ptr<zeltest::MariaDbFixture> database_;
    zeltest::TempDir dir_;
    int kors_port_ = 0;
    int q210_command_port_ = 0;
    int q210_control_port_ = 0;
    std::unique_ptr<zeltest::SimProcess> q210_;
    std::map<std::string, std::string> environment_;
};

std::unique_ptr<zeltest::MariaDbFixture> BeamlineFailures::database_;

// The detector's control computer dies in the middle of an exposure and
// comes back on the same ports: the collection ends ccd_offline, zel leaves
// KORS, and once the detector answers again it is back with new darks.
TEST_F(BeamlineFailures, DetectorSimulatorKilledMidExposureAndStartedAgain) {
    start_q210();
    configure(q210_rows());
    auto kors = start_kors(greeting() + collect("1.1", "before") + darks("1.1") + exposure("1.1", "before") +
                           collect("2.1", "lost") +
                           "expect ^htos_operation_update detector_collect_image 2.1 start_oscillation shutter 30\n"
                           "say kill\n"
                           "expect ^htos_operation_completed detector_collect_image 2.1 ccd_offline 60\n" +
                           greeting() + collect("3.1", "after") + darks("3.1") + exposure("3.1", "after"));
    auto zel = start_zel();
    ASSERT_TRUE(wait_kors(*kors, *zel, "== kill", 120s)) << kors->out() << zel->err();
    q210_->signal(SIGKILL);
    ASSERT_TRUE(q210_->wait_exit(10s));
    ASSERT_TRUE(wait_kors(*kors, *zel, "ccd_offline", 60s)) << kors->out() << zel->err();
    // zel stays away from KORS while the detector is gone (its reconnection
    // with KORS is tried again every 5 s).
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(zeltest::count_occurrences(kors->out(), "handshake <-"), 1u) << kors->out();
    start_q210();
    expect_script_passes(*kors, *zel);
    EXPECT_TRUE(whole_q210_image(images() / "before.img"));
    EXPECT_TRUE(whole_q210_image(images() / "after.img"));
    EXPECT_FALSE(fs::exists(images() / "lost.img"));
    EXPECT_TRUE(zel->running());
}

// KORS goes away twice during collections: in the middle of an exposure,
// before it asked for the transfer, and while the modules are read out.  The
// collection KORS starts next replaces the abandoned one (which is never
// completed); its open exposure is ended and written under its own name, and
// the later images keep theirs.  Every image reported ready is whole.
TEST_F(BeamlineFailures, KorsGoneDuringCollections) {
    start_q210({"--readout-ms", "2000"});
    configure(q210_rows());
    auto kors = start_kors(greeting() + collect("1.1", "first") + darks("1.1") +
                           "expect ^htos_operation_update detector_collect_image 1.1 start_oscillation shutter 30\n"
                           "disconnect\n" +
                           greeting() + "sleep 1\n" + collect("2.1", "second") +
                           "expect ^htos_operation_update detector_collect_image 2.1 start_oscillation shutter 30\n"
                           "stoh_start_operation detector_transfer_image 2.1.t\n"
                           "expect ^htos_operation_completed detector_collect_image 2.1 normal 30\n"
                           "disconnect\n" +
                           greeting() + "sleep 4\n" + collect("3.1", "third") + exposure("3.1", "third"));
    auto zel = start_zel();
    expect_script_passes(*kors, *zel);
    const std::string log = kors->out();
    EXPECT_EQ(log.find("htos_operation_completed detector_collect_image 1.1"), std::string::npos) << log;
    const std::regex ready("image_ready (\\S+)\\}");
    int reported = 0;
    for (std::sregex_iterator i(log.begin(), log.end(), ready), end; i != end; ++i, ++reported)
        EXPECT_TRUE(whole_q210_image((*i)[1].str()));
    EXPECT_GE(reported, 2) << log;
    for (const char* name : {"first.img", "second.img", "third.img"}) EXPECT_TRUE(whole_q210_image(images() / name));
    // One start per exposure (two darks, three images), and one image read
    // out for each of the three image starts.
    EXPECT_EQ(zeltest::control_request(q210_control_port_, "status"),
              "starts 5 headers_ok 5 headers_bad 0 images 3 dropped 0\n");
}

// The motion controller's process ends under a running zel (a controller
// power cycle): zel's next exchange fails and it ends with status 1 rather
// than serve moves it cannot follow.  Started again against the controller,
// which came back with its positions at zero, zel restores the position it
// kept in its local device file, and moves go on from there.
TEST_F(BeamlineFailures, MotionControllerLostAndBackWithPositionsRestored) {
    const int galil_port = free_port_run(1);
    auto galil = std::make_unique<zeltest::GalilSimulator>("127.0.0.1", std::vector<std::string>{}, galil_port);
    std::stringstream program;
    program << std::ifstream(zeltest::source_dir() / "sim" / "galil" / "beamline_program.dmc").rdbuf();
    configure("INSERT INTO Controllers (id, ZEL_ID) VALUES (10, 3);"
              "INSERT INTO galil_scripts (id, script) VALUES (1, " + sql_quote(program.str()) + ");"
              "INSERT INTO dmc21x0 (ControllerID, hostname, scriptID) VALUES (10, '127.0.0.1', 1);"
              "INSERT INTO Motors (controllerID, name, controller_axis, type, scale_factor, speed, acceleration,"
              " reverse_enabled, lock_enabled) VALUES (10, 'm1', 'A', 'stepper', 1000, 4000, 100, '0', '0');");
    environment_["ZEL_GALIL_PORT"] = std::to_string(galil_port);
    const std::string hello = "wait_connection 90\nexpect ^htos_client_is_hardware bl_fail$ 10\n";
    auto kors = start_kors(hello +
                           "stoh_register_real_motor m1\n"
                           "expect ^htos_(send_configuration|configure_device) m1 30\n"
                           "stoh_configure_real_motor m1 x x 0 1000 -1000 1000 4000 100 0 1 1 0 0 0\n"
                           "stoh_start_motor_move m1 0.7\n"
                           "expect ^htos_motor_move_completed m1 0.700000 normal$ 30\n");
    auto zel = start_zel();
    expect_script_passes(*kors, *zel);
    ASSERT_EQ(galil->axis_value('A', "td"), 700);

    galil.reset();
    const auto status = zel->wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "zel kept running without its controller\n" << zel->err();
    EXPECT_EQ(*status, 1) << zel->err();

    galil = std::make_unique<zeltest::GalilSimulator>("127.0.0.1", std::vector<std::string>{}, galil_port);
    ASSERT_EQ(galil->axis_value('A', "td"), 0);
    kors = start_kors(hello +
                      "stoh_register_real_motor m1\n"
                      "expect ^htos_configure_device m1 0.700000 1000.000000 -1000.000000 1000.000000 4000 100 0 "
                      "1 1 0 0 0$ 20\n"
                      "stoh_start_motor_move m1 1.2\n"
                      "expect ^htos_motor_move_completed m1 1.200000 normal$ 30\n",
                      "kors2");
    zel = start_zel("zel2");
    expect_script_passes(*kors, *zel);
    // The stepper's commanded position, which zel set before moving.
    const auto history = galil->history();
    EXPECT_NE(std::find(history.begin(), history.end(), "DPX=700"), history.end());
    EXPECT_EQ(galil->axis_value('A', "td"), 1200);
    EXPECT_TRUE(zel->running()) << zel->err();
}

// The same on the Quantum 4: KORS goes away in the middle of an exposure and
// the next collection replaces the abandoned one, whose frame is read out
// and written under its own name before the new one starts.
TEST_F(BeamlineFailures, KorsGoneDuringAQuantum4Exposure) {
    zeltest::Quantum4Sim sim({"--readout-ms", "300"});
    zeltest::ChildProcess tables({(zeltest::bin_dir() / "zel-caltables").string(), "--unit-gain",
                                  (dir_ / "calibration").string()},
                                 {}, dir_ / "caltables.out", dir_ / "caltables.err");
    ASSERT_EQ(tables.wait_for(60s), 0) << tables.err();
    std::string columns, files;
    for (const char* kind : {"NonUniformity", "Distortion", "PostNonUniformity"})
        for (const char* mode : {"Slow", "Fast", "SlowBin", "FastBin"}) columns += std::string(", ") + kind + mode + "File";
    for (const char* kind : {"nonunf", "calfil", "postnuf"})
        for (const char* mode : {"slow", "fast", "slowbin", "fastbin"}) files += std::string(", '") + kind + "_" + mode + ".smv'";
    configure("INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (14, 3, 'ccd');"
              "INSERT INTO CCD (ControllerID, Hostname, CommandPort, DataPort, serialNumber, DarkImageDirectory,"
              " writeRawImages, j5_trigger, BeamCenterX, BeamCenterY, CalibrationDirectory" + columns +
              ") VALUES (14, '127.0.0.1', " + std::to_string(sim.command_port()) + ", " +
              std::to_string(sim.data_port()) + ", 'Q4-FAIL', " + sql_quote((dir_ / "darks").string()) +
              ", 'N', 'Y', 94.0, 93.0, " + sql_quote((dir_ / "calibration").string()) + files + ");");
    auto kors = start_kors(greeting() + collect("1.1", "first") + darks("1.1") +
                           "expect ^htos_operation_update detector_collect_image 1.1 start_oscillation shutter 30\n"
                           "disconnect\n" +
                           greeting() + "sleep 1\n" + collect("2.1", "second") + exposure("2.1", "second"));
    auto zel = start_zel();
    expect_script_passes(*kors, *zel);
    EXPECT_EQ(kors->out().find("htos_operation_completed detector_collect_image 1.1"), std::string::npos);
    for (const char* name : {"first.img", "second.img"}) {
        img_object_ptr image(img_open());
        ASSERT_EQ(img_read(image.get(), (images() / name).c_str()), 0) << name;
        EXPECT_EQ(img_get_dimension(image.get(), 1), 2304) << name;
        EXPECT_EQ(img_get_dimension(image.get(), 2), 2304) << name;
    }
    EXPECT_NE(zel->out().find("ending the open exposure of the replaced collection"), std::string::npos);
}

}  // namespace
