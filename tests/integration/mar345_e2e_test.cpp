// The image plate end to end: the real zel program configured from a private
// MariaDB server, a zel-kors script in the place of KORS over TCP, and
// zel-sim-mar345 in the place of the scanner's control software.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mar345_sim.h"
#include "mariadb_fixture.h"
#include "test_support.h"

namespace {

using zeltest::local_host_name;

using namespace std::chrono_literals;

// Handed to every Mar345Simulator that run_session makes, together with the commands directory.
constexpr double kSpeed = 40.0;

// The owner of the image files: "nobody" when the tests run as root (the
// server gives files away), else the user running the tests.
struct ImageUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool other = false;  // not the user running zel
};

// As root, the owner is "nobody" if that account exists, else the effective user; otherwise it is
// the effective user. other is true only when the uid found differs from geteuid: root with nobody
// present gives true, a normal user gives false.
ImageUser image_user() {
    ImageUser user;
    const struct passwd* entry = ::geteuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::geteuid());
    if (entry == nullptr) entry = ::getpwuid(::geteuid());
    user.name = entry->pw_name;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.other = user.uid != ::geteuid();
    return user;
}

// The MariaDB server lives for the whole suite and is cleared in each run_session; every test gets
// its own TempDir holding commands, handed to the simulator, and data, where images are written.
class Mar345EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { database_ = std::make_unique<zeltest::MariaDbFixture>(); }
    static void TearDownTestSuite() { database_.reset(); }

    // When the image owner is another user, the data directory is given to that user with mode
    // 0700, and the tests later check that the images carry that user's uid and gid.
    void SetUp() override {
        std::filesystem::create_directory(commands());
        std::filesystem::create_directory(data());
        user_ = image_user();
        if (user_.other) {
            ASSERT_EQ(::chown(data().c_str(), user_.uid, user_.gid), 0);
            ::chmod(data().c_str(), 0700);
        }
    }

    [[nodiscard]] std::filesystem::path commands() const { return dir_ / "commands"; }
    [[nodiscard]] std::filesystem::path data() const { return dir_ / "data"; }

    // "stoh_start_operation detector_collect_image ..." for one collection.
    [[nodiscard]] std::string collect(const std::string& handle, const std::string& file, int mode,
                                      double seconds = 1.0, const std::string& user = "") const {
        // The fields are, in order: handle, 1, file root, data directory, user, gonio_phi,
        // exposure seconds, fixed numbers, then mode. collect("h1", "lyso_001", 1) gives "... h1 1
        // lyso_001 <data> <user> gonio_phi 1.000000 330.0 ... 1 0"; an empty user means the image
        // user, and snprintf cuts any line beyond 699 characters.
        char line[700];
        std::snprintf(line, sizeof line,
                      "stoh_start_operation detector_collect_image %s 1 %s %s %s gonio_phi %f 330.0 1.0 200.0 "
                      "0.979 0.0 0.0 %d 0",
                      handle.c_str(), file.c_str(), data().c_str(), (user.empty() ? user_.name : user).c_str(),
                      seconds, mode);
        return line;
    }

    // Runs a whole session: the scanner simulator, zel-kors with `script`,
    // then zel configured for an image plate with or without its base.
    // Returns zel-kors's exit status; the processes stay for inspection.
    int run_session(bool has_base, const std::string& script, std::vector<std::string> simulator_arguments = {},
                    const std::function<void()>& during = {}) {
        // The simulator is started first, on the commands directory, so that it is already running
        // before zel is configured to use that directory.
        simulator_ = std::make_unique<zeltest::Mar345Simulator>(commands(), kSpeed, std::move(simulator_arguments));
        // Every script begins by waiting for zel's connection and its hardware handshake, so the
        // caller's lines run only after the handshake.
        std::ofstream(dir_ / "script.txt") << "wait_connection 60\nexpect ^htos_client_is_hardware 10\n" << script;
        // Port 0 lets the system pick the listening port; zel-kors prints it, and it is read back
        // from that output below.
        kors_ = std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen", "127.0.0.1:0",
                                     "--script", (dir_ / "script.txt").string()},
            std::map<std::string, std::string>{}, dir_ / "kors.out", dir_ / "kors.err");
        EXPECT_TRUE(kors_->wait_for_output("listening on 127.0.0.1:", 10s)) << kors_->err();
        std::smatch found;
        const std::string out = kors_->out();
        // Without a port in the output there is nothing to configure, so -1 is returned, the same
        // value a timed-out session gives.
        if (!std::regex_search(out, found, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return -1;

        // Rows from an earlier test in the suite would still be there, so the configuration is
        // cleared first; the KORS row then carries the port just found.
        database_->clear_configuration();
        database_->execute("INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-MAR');"
                           "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" +
                           std::string(found[1]) + "');");
        // Offset x is 0.5 and offset y NULL, which WithTheBase reads back as HORZ 0.500000 VERT
        // 0.000000 in the scanner command; hasBase takes Y or N from has_base.
        database_->execute("INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName) VALUES "
                           "(1, '" + local_host_name() + "', 'bl_mar', 1, '" + (dir_ / "devices.db").string() +
                           "');"
                           "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (7, 1, 'image plate');"
                           "INSERT INTO MAR345 (ControllerID, commandDirectory, detector_offset_x, "
                           "detector_offset_y, hasBase) VALUES (7, '" + commands().string() + "', 0.5, NULL, '" +
                           (has_base ? "Y" : "N") + "');");
        // zel gets the instance name bl_mar, the InstanceName of the ZEL row just inserted, and
        // the fixture's environment.
        zel_ = std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel").string(), "bl_mar"}, database_->zel_environment(),
            dir_ / "zel.out", dir_ / "zel.err");
        // The callback runs on this thread while both programs run; the 240 seconds for zel-kors
        // count only from its return.
        if (during) during();
        const auto status = kors_->wait_for(240s);
        // zel is stopped in every case, a timeout included, and a missing exit status becomes -1.
        zel_->stop();
        return status.value_or(-1);
    }

    [[nodiscard]] std::string diagnostics() const {
        return "--- kors\n" + kors_->out() + "--- zel stderr\n" + zel_->err() + "--- simulator\n" +
               simulator_->output();
    }
    // Counts occurrences of "took command: " followed by the given command in the simulator's
    // output.
    [[nodiscard]] int scanner_commands(const std::string& command) const {
        return simulator_->count_output("took command: " + command);
    }

    static std::unique_ptr<zeltest::MariaDbFixture> database_;
    zeltest::TempDir dir_;
    ImageUser user_;
    std::unique_ptr<zeltest::Mar345Simulator> simulator_;
    std::unique_ptr<zeltest::ChildProcess> kors_;
    std::unique_ptr<zeltest::ChildProcess> zel_;
};

// The one definition of the suite's static server.
std::unique_ptr<zeltest::MariaDbFixture> Mar345EndToEnd::database_;

// The script configures phi, defines detector_z, reconnects, moves phi, refuses two modes, then
// runs collections in mode 1, one of them stopped during its exposure.
TEST_F(Mar345EndToEnd, WithTheBase) {
    const std::string image = (data() / "lyso_001.mar2000").string();
    const std::string script =
        "stoh_register_operation detector_collect_image\n"
        "stoh_register_operation detector_transfer_image\n"
        "stoh_register_operation detector_stop\n"
        "stoh_register_real_motor gonio_phi\n"
        "expect ^htos_send_configuration gonio_phi$ 10\n"
        "stoh_register_real_motor detector_z\n"
        "expect ^htos_send_configuration detector_z$ 10\n"
        "# configure and set define the positions in the scanner\n"
        "stoh_configure_real_motor gonio_phi gonio_phi 0 12.0 1000 -1000 1000 2000 100 50 1 1 0 0 0\n"
        "stoh_set_motor_position detector_z 250\n"
        "expect ^htos_update_motor_position detector_z 250.000000 normal 30\n"
        "# after a reconnection the configured motor answers its registration with its configuration\n"
        "disconnect\n"
        "wait_connection 30\n"
        "expect ^htos_client_is_hardware 10\n"
        "stoh_register_operation detector_collect_image\n"
        "stoh_register_operation detector_transfer_image\n"
        "stoh_register_operation detector_stop\n"
        "stoh_register_real_motor detector_z\n"
        "stoh_register_real_motor gonio_phi\n"
        "expect ^htos_configure_device gonio_phi 12.000000 1000.000000 -1000.000000 1000.000000 2000 100 50 1 1 0 0 "
        "0$ 10\n"
        "# phi -30 is commanded as 330\n"
        "stoh_start_motor_move gonio_phi -30\n"
        "expect ^htos_update_motor_position gonio_phi 30\n"
        "expect ^htos_motor_move_completed gonio_phi 330.000000 normal 30\n"
        "# modes the scanner does not have\n" +
        collect("m9", "bad_001", 9) +
        "\n"
        "expect ^htos_operation_completed detector_collect_image m9 unknown_detector_mode 9$ 10\n" +
        collect("m-1", "bad_001", -1) +
        "\n"
        "expect ^htos_operation_completed detector_collect_image m-1 unknown_detector_mode -1$ 10\n"
        "# a collection in mode 1: change, erase, exposure, scan\n" +
        collect("h1", "lyso_001", 1) +
        "\n"
        "expect ^htos_note changing_detector_mode 60\n"
        "expect ^htos_operation_update detector_collect_image h1 erasing_plate 0$ 60\n"
        "expect ^htos_operation_update detector_collect_image 0.0 erasing_plate [1-9] 60\n"
        "expect ^htos_note exposing lyso_001 60\n"
        "expect ^htos_report_shutter_state shutter open 60\n"
        "expect ^htos_report_shutter_state shutter closed 60\n"
        "expect ^htos_image_collected 60\n"
        "expect ^htos_operation_update detector_collect_image h1 scanning_plate 0$ 60\n"
        "expect ^htos_operation_update detector_collect_image 0.0 scanning_plate [1-9] 60\n"
        "expect ^htos_operation_update detector_collect_image 0.0 scanning_plate 100$ 60\n"
        "expect ^htos_note image_ready " + image + "$ 60\n"
        "# the second collection in mode 1 within the erase period neither changes nor erases\n" +
        collect("h2", "lyso_002", 1) +
        "\n"
        "expect ^htos_note image_ready " + (data() / "lyso_002.mar2000").string() + "$ 60\n"
        "# a stop during the exposure aborts it, closes the shutter and skips the scan\n" +
        collect("s1", "stopped_001", 1, 200.0) +
        "\n"
        "expect ^htos_report_shutter_state shutter open 60\n"
        "stoh_start_operation detector_stop stop1\n"
        "expect ^htos_motor_move_completed gonio_phi [0-9.]+ abort 30\n"
        "expect ^htos_report_shutter_state shutter closed 30\n"
        "sleep 1\n"
        "# the next collection erases first\n" +
        collect("h3", "lyso_003", 1) +
        "\n"
        "expect ^htos_operation_update detector_collect_image h3 erasing_plate 0$ 60\n"
        "expect ^htos_note image_ready " + (data() / "lyso_003.mar2000").string() + "$ 90\n";
    // A slow phi axis, so that the move reports its way (the channel looks once a second).
    ASSERT_EQ(run_session(true, script, {"--phi-rate", "2"}), 0) << diagnostics();

    // The configure sets phi to 12.0, and the scanner gets one DEFINE for it, although gonio_phi
    // is registered again after the reconnection.
    EXPECT_EQ(scanner_commands("COMMAND PHI DEFINE 12.000000"), 1) << diagnostics();
    EXPECT_EQ(scanner_commands("COMMAND DISTANCE DEFINE 250.000000"), 1);
    EXPECT_EQ(scanner_commands("COMMAND PHI MOVE 330.000000"), 1);
    // Only h1 changes the mode; the later collections in mode 1 find it already set.
    EXPECT_EQ(scanner_commands("COMMAND CHANGE"), 1);
    EXPECT_EQ(scanner_commands("COMMAND ERASE"), 2);   // first collection and after the stop
    // One exposure each for h1, h2, s1 and h3.
    EXPECT_EQ(scanner_commands("COMMAND EXPOSE"), 4);
    EXPECT_EQ(scanner_commands("COMMAND SCAN"), 3);    // none for the stopped collection
    // Two defines, a move, a change, two erases, four exposures, three
    // scans: nothing for modes 9 and -1.
    EXPECT_EQ(simulator_->count_output("took command:"), 13);
    // The last command was h3's scan, with the configured offset added.
    const std::string last = zeltest::read_file(commands() / "lastmarcommand.com");
    // lastmarcommand.com holds the latest command: ROOT names h3's file root and REMARK carries
    // offset x 0.5 and the NULL offset y as 0.000000.
    EXPECT_NE(last.find("ROOT lyso_003\n"), std::string::npos) << last;
    EXPECT_NE(last.find("REMARK DETECTOR HORZ 0.500000 VERT 0.000000\n"), std::string::npos) << last;

    struct stat status{};
    // The image is readable and writable by its owner alone, and its uid and gid are the image
    // user's, which differ from the runner's when run as root.
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, user_.uid);
    EXPECT_EQ(status.st_gid, user_.gid);
    // The stopped collection was never scanned, so no file by its name appears.
    EXPECT_FALSE(std::filesystem::exists(data() / "stopped_001.mar2000"));
}

// In mode 3 without the base the exposure is asked of KORS as a start_oscillation update, not as
// an EXPOSE to the scanner, and ends when KORS sends detector_transfer_image; the image ends in
// .mar1200.
TEST_F(Mar345EndToEnd, WithoutTheBaseAndAMissedCommand) {
    const std::string script =
        "stoh_register_operation detector_collect_image\n"
        "stoh_register_operation detector_transfer_image\n"
        "stoh_register_operation detector_stop\n" +
        collect("c1", "thau_001", 3) +
        "\n"
        "expect ^htos_operation_update detector_collect_image c1 erasing_plate 0$ 60\n"
        "expect ^htos_operation_update detector_collect_image c1 start_oscillation shutter 1.000000 thau_001$ 60\n"
        "stoh_start_operation detector_transfer_image t1\n"
        "expect ^htos_operation_completed detector_stop t1 normal$ 30\n"
        "expect ^htos_operation_completed detector_collect_image c1 normal$ 30\n"
        "expect ^htos_operation_update detector_collect_image c1 scanning_plate 0$ 30\n"
        "expect ^htos_note image_ready " + (data() / "thau_001.mar1200").string() + "$ 60\n";
    // The scanner software fails to read the first command: it is issued again.
    ASSERT_EQ(run_session(false, script, {"--fault", "null 1"}), 0) << diagnostics();
    // Even with the first command issued again, the simulator reports a single started NULL task
    // and a single ERASE.
    EXPECT_EQ(simulator_->count_output("Task NULL STARTED"), 1);
    EXPECT_NE(zel_->out().find("handleMar345Scan: FAILED TO READ FILE. REISSUING COMMAND"), std::string::npos);
    EXPECT_EQ(scanner_commands("COMMAND ERASE"), 1);
    EXPECT_EQ(scanner_commands("COMMAND EXPOSE"), 0);
    EXPECT_NE(zel_->out().find("MAR345 without base"), std::string::npos);
    struct stat status{};
    ASSERT_EQ(::stat((data() / "thau_001.mar1200").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user_.uid);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// The scanner software stops writing its message file after the exposure:
// the scan command is never seen to start, so neither the scan nor an image
// may be reported however long zel waits (the image the software may have
// written is not known to be whole); zel says what it waits for, and the
// rest of the server goes on serving KORS (a reconnection, registrations).
TEST_F(Mar345EndToEnd, ScannerSoftwareStopsItsMessageFile) {
    const std::string image = (data() / "quiet_001.mar1200").string();
    const std::string script =
        "stoh_register_operation detector_collect_image\n"
        "stoh_register_operation detector_transfer_image\n"
        "stoh_register_operation detector_stop\n" +
        collect("q1", "quiet_001", 3) +
        "\n"
        "expect ^htos_operation_update detector_collect_image q1 start_oscillation 60\n"
        "# the test silences the scanner software now\n"
        "sleep 3\n"
        "stoh_start_operation detector_transfer_image t1\n"
        "expect ^htos_operation_completed detector_collect_image q1 normal$ 30\n"
        "sleep 6\n"
        "disconnect\n"
        "wait_connection 30\n"
        "expect ^htos_client_is_hardware 10\n"
        "stoh_register_operation detector_collect_image\n"
        "stoh_register_operation detector_transfer_image\n"
        "say served again\n"
        "sleep 3\n";
    // Both flags are set by the callback that run_session calls after starting zel; they stay
    // false if an awaited line never appears.
    bool silenced = false, running_after = false;
    const int status = run_session(false, script, {}, [&] {
        if (kors_->wait_for_output("start_oscillation", 60s)) {
            // The scanner software is silenced as soon as start_oscillation is seen, within the
            // seconds the script sleeps before asking for the transfer, so the scan that follows
            // never shows progress.
            simulator_->control("silent");
            silenced = true;
        }
        // "== served again" is zel-kors's output for the script's say line after the second
        // handshake; zel must still be running at that point.
        if (kors_->wait_for_output("== served again", 90s)) running_after = zel_->running();
    });
    ASSERT_TRUE(silenced) << diagnostics();
    EXPECT_TRUE(running_after) << diagnostics();
    ASSERT_EQ(status, 0) << diagnostics();
    EXPECT_EQ(kors_->out().find("image_ready"), std::string::npos) << diagnostics();
    EXPECT_EQ(kors_->out().find("scanning_plate"), std::string::npos) << diagnostics();
    // The scan command was written exactly once: it was not issued again, and nothing about it
    // reached KORS.
    EXPECT_EQ(scanner_commands("COMMAND SCAN"), 1) << diagnostics();
    // What zel waits for, said while it waits.
    EXPECT_NE(zel_->out().find("sendCommandToMar345--message.mar file is old."), std::string::npos);
    // A second handshake: the connection loop kept serving.
    const std::string kors = kors_->out();
    // Different first and last positions mean the handshake appears at least twice.
    EXPECT_NE(kors.find("htos_client_is_hardware"), kors.rfind("htos_client_is_hardware")) << diagnostics();
}

// Needs root and useradd: a scratch user is made to own the data directory and is removed during
// the collection.
TEST_F(Mar345EndToEnd, AUserWhoIsGoneByTheScan) {
    if (::geteuid() != 0 || std::system("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0)
        GTEST_SKIP() << "needs root and useradd to make a scratch user";
    // The pid in the name keeps concurrent runs apart; -M makes no home directory and -N no group
    // of its own, so the user joins nogroup.
    const std::string name = "zele2e" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(std::system(("useradd -M -N -g nogroup -s /usr/sbin/nologin " + name).c_str()), 0);
    const struct passwd* entry = ::getpwnam(name.c_str());
    ASSERT_NE(entry, nullptr);
    // The data directory belongs to the scratch user, who is also the user named in the collect
    // request.
    ASSERT_EQ(::chown(data().c_str(), entry->pw_uid, entry->pw_gid), 0);
    bool removed = false;
    const std::string script =
        "stoh_register_operation detector_collect_image\n"
        "stoh_register_operation detector_transfer_image\n" +
        collect("g1", "gone_001", 3, 1.0, name) +
        "\n"
        "expect start_oscillation 60\n"
        "# the test removes the user now\n"
        "sleep 2\n"
        "stoh_start_operation detector_transfer_image t1\n"
        "expect ^htos_operation_completed detector_collect_image g1 unknown_user " + name + "$ 60\n";
    // The user is deleted once the exposure starts, before the script asks for the transfer; the
    // collection then ends with unknown_user and the name.
    const int status = run_session(false, script, {}, [&] {
        if (kors_->wait_for_output("start_oscillation", 60s))
            removed = std::system(("userdel " + name).c_str()) == 0;
    });
    // If the deletion failed or never ran, the scratch user is removed here, before the assertions
    // can end the test.
    if (!removed) std::system(("userdel " + name + " 2>/dev/null").c_str());
    ASSERT_TRUE(removed);
    ASSERT_EQ(status, 0) << diagnostics();
    EXPECT_EQ(kors_->out().find("image_ready"), std::string::npos);
    struct stat file{};
    ASSERT_EQ(::stat((data() / "gone_001.mar1200").c_str(), &file), 0);
    // The scan still wrote the file, but its owner could no longer be looked up, so it keeps the
    // uid of the running program.
    EXPECT_EQ(file.st_uid, ::geteuid());  // kept by the server
}

}  // namespace
