// The Quantum 210 and 315 end to end: the real zel with its configuration in
// a private MariaDB, the modular detector simulator (test pattern: every
// pixel encodes its module, line and column) and zel-kors playing KORS
// through whole collections.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "child_process.h"
#include "libimage.h"
#include "mariadb_fixture.h"
#include "sim_process.h"
#include "test_support.h"

namespace {

using zeltest::local_host_name;

using namespace std::chrono_literals;

std::string current_user() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

class QuantumModularEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture_ = std::make_unique<zeltest::MariaDbFixture>(); }
    // The MariaDB fixture is shared by every test in the suite and lives until the last test ends,
    // so each test only clears the configuration tables in start_zel instead of starting a new
    // server.
    static void TearDownTestSuite() { fixture_.reset(); }

    // Starts the simulator of a model and reads its ports.
    void start_detector(int model, std::vector<std::string> extra = {}) {
        // Every port is given as 0, so the simulator picks its own ports; the real numbers come
        // back only in its banner line, which is parsed below.
        std::vector<std::string> arguments{"--model",        std::to_string(model), "--pattern", "test",
                                           "--command-port", "0",  "--data-port-base", "0", "--control-port", "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<zeltest::SimProcess>(zeltest::bin_dir() / "zel-sim-qmod", arguments);
        // Blocks up to 10 s for the banner. If the simulator dies or stays silent, the assertion
        // ends the test before any port is used.
        auto ports = sim_->wait_for_line("zel-sim-qmod: model", 10s);
        ASSERT_TRUE(ports);
        std::smatch match;
        // The data group is a comma-separated list. For example, "data 4001,4002" becomes
        // {"4001","4002"}, and start_zel turns entry m into the dataHostm/dataPortm columns.
        ASSERT_TRUE(std::regex_search(*ports, match, std::regex("command (\\d+) data ([\\d,]+) control (\\d+)")));
        // The command port stays a string because start_zel pastes it straight into SQL. The
        // control port is parsed to an int for control_request.
        command_port_ = match[1];
        control_port_ = std::stoi(match[3]);
        // Clearing the list first keeps a second start_detector in the same test from appending to
        // the old ports.
        data_ports_.clear();
        std::stringstream data(match[2].str());
        for (std::string port; std::getline(data, port, ',');) data_ports_.push_back(port);
    }

    // zel-kors with `script` (after the handshake and the registrations).
    void start_kors(const std::string& script) {
        // Every script opens with the same handshake: up to 60 s for zel to connect, then up to 10
        // s for it to announce itself as hardware client bl_q. That name must match the
        // InstanceName inserted by start_zel. The five operations are then registered, and the
        // test's own script runs after them.
        std::string full = "wait_connection 60\nexpect ^htos_client_is_hardware bl_q 10\n";
        for (const char* operation : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                      "detector_stop", "detector_reset_run"})
            full += std::string("stoh_register_operation ") + operation + "\n";
        // The temporary ofstream is closed at the end of this statement, so the script is fully on
        // disk before zel-kors is launched to read it.
        std::ofstream(dir_ / "script.txt") << full << script;
        // zel-kors listens on port 0, so its real port can only be learned from its stdout.
        kors_ = std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen", "127.0.0.1:0", "--script",
                                     (dir_ / "script.txt").string()},
            std::map<std::string, std::string>{}, dir_ / "kors.out", dir_ / "kors.err");
        ASSERT_TRUE(kors_->wait_for_output("listening on 127.0.0.1:", 10s)) << kors_->err();
        std::smatch listening;
        const std::string out = kors_->out();
        ASSERT_TRUE(std::regex_search(out, listening, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
        // kors_port_ goes into the KORS row written by start_zel, so start_kors must run before
        // start_zel. start_detector must also run first, because start_zel needs command_port_ and
        // data_ports_.
        kors_port_ = listening[1];
    }

    // Rewrites the whole configuration for one controller and launches zel. The ids chain
    // together: Beamline 1 is shared by the KORS and ZEL rows, ZEL 7 owns Controller 12, and the
    // model row refers to ControllerID 12.
    void start_zel(int model, bool raw, std::map<std::string, std::string> extra_environment = {}) {
        const std::string table = "Quantum" + std::to_string(model);
        std::string columns = "ControllerID, serialNumber, commandHost, commandPort, BeamCenterX, BeamCenterY, "
                              "writeRawImages";
        std::string values = "12, 'SN-" + std::to_string(model) + "', '127.0.0.1', " + command_port_ +
                             ", 150.5, 149.5, '" + (raw ? "Y" : "N") + "'";
        for (std::size_t m = 0; m < data_ports_.size(); ++m) {
            columns += ", dataHost" + std::to_string(m) + ", dataPort" + std::to_string(m);
            values += ", '127.0.0.1', " + data_ports_[m];
        }
        // Earlier tests left rows behind, so the tables are emptied before the inserts.
        fixture_->clear_configuration();
        fixture_->execute(
            "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-1');"
            "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" + kors_port_ +
            "');"
            "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName) VALUES (7, '" +
            local_host_name() + "', 'bl_q', 1, '" + (dir_ / "devices.db").string() +
            "');"
            "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (12, 7, 'detector');"
            "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ");");
        auto environment = fixture_->zel_environment();
        // Extra variables override the fixture's environment, for example ZEL_QMOD_WRITER_DELAY_MS
        // in the slow-writer test.
        for (const auto& [key, value] : extra_environment) environment[key] = value;
        // zel is not waited on here. It reads the tables and connects to zel-kors by itself, and
        // the script's wait_connection covers that delay.
        zel_ = std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel").string(), "bl_q"}, environment, dir_ / "zel.out",
            dir_ / "zel.err");
    }

    void expect_script_passes(std::chrono::seconds timeout = 120s) {
        // The script's exit status is its verdict. No value means zel-kors was still running when
        // the timeout ran out. Any non-zero status fails the test, and both outputs are shown.
        const auto status = kors_->wait_for(timeout);
        ASSERT_TRUE(status.has_value()) << "zel-kors did not finish\n" << kors_->out() << zel_->err();
        EXPECT_EQ(*status, 0) << kors_->out() << "\n--- zel errors\n" << zel_->err();
    }

    // One collection as KORS runs it: dark, dark, image (mode 0 to 3), or
    // only the image when the darks are valid.
    static std::string collection(const std::string& handle, const std::string& name, const std::string& directory,
                                  int mode, bool darks, const std::string& before_image = "") {
        // Operation handles for the later steps are made from the collect handle plus a suffix.
        // For example, "1.1" yields 1.1t1, 1.1r1, 1.1t2, 1.1r2 and 1.1t3, so every KORS reply has
        // its own handle.
        std::ostringstream s;
        s << "stoh_start_operation detector_collect_image " << handle << " 1 " << name << " " << directory << " "
          << current_user() << " phi 1.0 10.0 0.5 150.0 0.9795 0.0 0.0 " << mode << " 0\n";
        // Each dark goes through the same three steps: zel announces an unshuttered exposure
        // (dark_1.im0, then dark_1.im1), KORS answers with a transfer, and zel asks for
        // oscillation_ready before the next exposure.
        if (darks) {
            s << "expect ^htos_operation_update detector_collect_image " << handle
              << " start_oscillation NULL 1.000000 dark_1.im0 30\n"
              << "stoh_start_operation detector_transfer_image " << handle << "t1\n"
              << "expect ^htos_operation_update detector_collect_image " << handle << " prepare_for_oscillation 30\n"
              << "stoh_start_operation detector_oscillation_ready " << handle << "r1\n"
              << "expect start_oscillation NULL 1.000000 dark_1.im1 30\n"
              << "stoh_start_operation detector_transfer_image " << handle << "t2\n"
              << "expect ^htos_operation_update detector_collect_image " << handle << " prepare_for_oscillation 30\n"
              << "stoh_start_operation detector_oscillation_ready " << handle << "r2\n";
        }
        // The shuttered exposure of the image itself. before_image is placed between this expect
        // and the last transfer, so a caller can slip extra script lines into that gap.
        s << "expect start_oscillation shutter 1.000000 " << name << ".img 30\n"
          << before_image << "stoh_start_operation detector_transfer_image " << handle << "t3\n";
        return s.str();
    }

    // Sends "starts" to the simulator's control port and returns its log of starts. The tests
    // search that log for the kind, bin and save_raw fields.
    std::string starts() { return zeltest::control_request(control_port_, "starts", "end\n"); }

    static std::unique_ptr<zeltest::MariaDbFixture> fixture_;
    zeltest::TempDir dir_;
    std::unique_ptr<zeltest::SimProcess> sim_;
    std::unique_ptr<zeltest::ChildProcess> kors_;
    std::unique_ptr<zeltest::ChildProcess> zel_;
    std::string command_port_;
    std::vector<std::string> data_ports_;
    int control_port_ = 0;
    std::string kors_port_;
};

std::unique_ptr<zeltest::MariaDbFixture> QuantumModularEndToEnd::fixture_;

// Every pixel where the simulator's test pattern puts it.
void expect_modules_in_place(const std::filesystem::path& path, int modules_per_side, int side) {
    img_object_ptr image(img_open());
    ASSERT_EQ(img_read_smv(image.get(), path.c_str()), IMG_OK) << path;
    // The image must be square, modules_per_side modules of side pixels each way. For example, 2 ×
    // 2048 gives a 4096 × 4096 image.
    const int columns = modules_per_side * side;
    ASSERT_EQ(img_get_dimension(image.get(), 1), columns);
    ASSERT_EQ(img_get_dimension(image.get(), 2), columns);
    const auto pixels = img_pixels(image.get());
    int wrong = 0;
    for (int row = 0; row < columns; ++row) {
        for (int column = 0; column < columns; ++column) {
            // Modules are numbered row by row. With 2 per side and side 2048, pixel (2050, 10)
            // lies in module (1 × 2) + 0 = 2.
            const int module = (row / side) * modules_per_side + column / side;
            const int expected = (module << 12) | ((3 * (row % side) + column % side) & 0xFFF);
            // wrong grows only when a pixel differs, and only the first three mismatches are
            // reported, so a badly shuffled image gives three failures rather than millions.
            if (pixels[static_cast<std::size_t>(row) * columns + column] != expected && ++wrong <= 3)
                ADD_FAILURE() << path << " pixel " << row << "," << column;
        }
    }
    struct stat status{};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The written file must carry permissions 0600 and belong to the test's user.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, getuid());
}

TEST_F(QuantumModularEndToEnd, Q210CollectionsRawOffThenABinnedModeChange) {
    start_detector(210);
    const std::string images = (dir_ / "images").string();
    start_kors(collection("1.1", "lyso_001", images, 0, true) +
               "expect ^htos_operation_completed detector_collect_image 1.1 normal 30\n"
               "expect ^htos_note image_ready " + images + "/lyso_001.img 60\n" +
               // The same run in mode 6: a note, new darks, no flush; binning 2.
               "stoh_start_operation detector_collect_image 2.1 1 lyso_002 " + images + " " + current_user() +
               " phi 1.0 10.0 0.5 150.0 0.9795 0.0 0.0 6 0\n"
               "expect ^htos_note changing_detector_mode 30\n"
               "expect start_oscillation NULL 0.500000 dark_1.im0 30\n"
               "stoh_start_operation detector_transfer_image 2.2\n"
               "expect prepare_for_oscillation 30\n"
               "stoh_start_operation detector_oscillation_ready 2.3\n"
               "expect start_oscillation NULL 0.500000 dark_1.im1 30\n"
               "stoh_start_operation detector_transfer_image 2.4\n"
               "expect prepare_for_oscillation 30\n"
               "stoh_start_operation detector_oscillation_ready 2.5\n"
               "expect start_oscillation shutter 0.500000 lyso_002.im0 30\n"
               "stoh_start_operation detector_transfer_image 2.6\n"
               "expect prepare_for_oscillation 30\n"
               "stoh_start_operation detector_oscillation_ready 2.7\n"
               "expect start_oscillation shutter 0.500000 lyso_002.im1 30\n"
               "stoh_start_operation detector_transfer_image 2.8\n"
               "expect ^htos_operation_completed detector_collect_image 2.1 normal 30\n"
               "expect ^htos_note image_ready " + images + "/lyso_002.img 60\n");
    start_zel(210, false);
    expect_script_passes();

    // Mode 0 gives 2048-pixel modules. The binned mode 6 halves them to 1024, which matches bin=2
    // in the start log.
    expect_modules_in_place(dir_ / "images" / "lyso_001.img", 2, 2048);
    expect_modules_in_place(dir_ / "images" / "lyso_002.img", 2, 1024);
    // Raw writing is off ('N'), so no .im0 sub-frame file may remain next to the image.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "images" / "lyso_001.im0"));
    const std::string log = starts();
    // Three starts with kinds 0, 1, 5, then four with 0, 1, 4, 5 at binning 2;
    // every header block checked by the simulator.
    const std::regex kind(" kind=(\\d) save_raw=0 bin=(\\d) .* header=ok");
    std::string kinds;
    // Each start in the log adds its kind digit and bin digit. For example, kind 5 at binning 1
    // adds "51 ", so the expected string lists the seven starts in order.
    for (std::sregex_iterator i(log.begin(), log.end(), kind), end; i != end; ++i) kinds += (*i)[1].str() + (*i)[2].str() + " ";
    EXPECT_EQ(kinds, "01 11 51 02 12 42 52 ") << log;
    // A mode change must not be followed by a flush, so zel's output must never show "flush"
    // directly before "end_of_det".
    EXPECT_EQ(zel_->out().find("flush\nend_of_det"), std::string::npos);
    // The simulator must have printed at least one line, so the flush check below cannot pass on
    // an empty list.
    EXPECT_NE(sim_->lines().size(), 0u);
    for (const auto& line : sim_->lines()) EXPECT_EQ(line.find("flush"), std::string::npos) << line;
}

TEST_F(QuantumModularEndToEnd, Q315RawWritingWritesEveryFrameFirst) {
    start_detector(315);
    const std::string images = (dir_ / "images").string();
    start_kors(collection("1.1", "prot_001", images, 0, true) +
               "expect ^htos_operation_completed detector_collect_image 1.1 normal 30\n"
               "expect ^htos_note image_ready " + images + "/prot_001.img 90\n");
    // raw is true here, so save_raw=1 is expected in every start and each sub-frame is written as
    // an .im0/.im1 file.
    start_zel(315, true);
    expect_script_passes(180s);
    // Raw frames (type 0, 2160-pixel modules) of every sub-frame, then the final image.
    expect_modules_in_place(dir_ / "images" / "dark_1.im0", 3, 2160);
    expect_modules_in_place(dir_ / "images" / "prot_001.im0", 3, 2160);
    expect_modules_in_place(dir_ / "images" / "prot_001.img", 3, 2048);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "images" / "dark_1.im1"));
    EXPECT_NE(starts().find("save_raw=1"), std::string::npos);
    // starts() asks the simulator again; no start in its log may show save_raw=0.
    EXPECT_EQ(starts().find("save_raw=0"), std::string::npos);
    // Raw frames are not reported.
    EXPECT_EQ(kors_->out().find("image_ready " + images + "/prot_001.im0"), std::string::npos);
}

TEST_F(QuantumModularEndToEnd, Q210ModuleClosingMidImageThenEverythingReconnects) {
    start_detector(210);
    const std::string images = (dir_ / "images").string();
    // With raw writing the first dark is read while the collection is in
    // progress; a module closes during it: no file, the collection ends
    // ccd_offline, zel leaves KORS and comes back, and the next collection
    // takes darks again.
    start_kors("stoh_start_operation detector_collect_image 1.1 1 broken " + images + " " + current_user() +
               " phi 1.0 10.0 0.5 150.0 0.9795 0.0 0.0 0 0\n"
               "expect start_oscillation NULL 1.000000 dark_1.im0 30\n"
               "sleep 1\n"
               "stoh_start_operation detector_transfer_image 1.1t1\n"
               "expect ^htos_operation_completed detector_collect_image 1.1 ccd_offline 60\n"
               "wait_connection 60\n"
               "expect ^htos_client_is_hardware bl_q 10\n"
               "stoh_register_operation detector_collect_image\n"
               "stoh_register_operation detector_transfer_image\n"
               "stoh_register_operation detector_oscillation_ready\n" +
               collection("2.1", "after", images, 0, true) +
               "expect ^htos_operation_completed detector_collect_image 2.1 normal 30\n"
               "expect ^htos_note image_ready " + images + "/after.img 60\n");
    // Raw writing makes zel read the first dark during the collection, which gives the module
    // fault below a read to break.
    start_zel(210, true);
    // Arm the fault once the first dark's exposure has started.
    ASSERT_TRUE(kors_->wait_for_output("dark_1.im0", 90s)) << kors_->out();
    // The simulator confirms the close with exactly "ok\n". The script then expects ccd_offline, a
    // fresh handshake and a second collection with darks.
    ASSERT_EQ(zeltest::control_request(control_port_, "close_module 2"), "ok\n");
    expect_script_passes(180s);
    expect_modules_in_place(dir_ / "images" / "after.img", 2, 2048);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "images" / "broken.img"));
    // zel must report the failed read of the closed module's data.
    EXPECT_NE(zel_->out().find("Socket error while reading data."), std::string::npos);
}

TEST_F(QuantumModularEndToEnd, Q210ImagesInQuickSuccessionAgainstASlowWriter) {
    start_detector(210);
    const std::string images = (dir_ / "images").string();
    // Only the first collection takes darks; the next two reuse them, so three images follow one
    // another closely.
    start_kors(collection("1.1", "fast_001", images, 0, true) +
               "expect ^htos_operation_completed detector_collect_image 1.1 normal 30\n" +
               collection("2.1", "fast_002", images, 0, false) +
               "expect ^htos_operation_completed detector_collect_image 2.1 normal 30\n" +
               collection("3.1", "fast_003", images, 0, false) +
               "expect ^htos_operation_completed detector_collect_image 3.1 normal 30\n"
               "expect ^htos_note image_ready " + images + "/fast_003.img 90\n");
    // The writer is delayed 4000 ms per image, so later images arrive while earlier ones are still
    // being written.
    start_zel(210, false, {{"ZEL_QMOD_WRITER_DELAY_MS", "4000"}});
    expect_script_passes(180s);
    for (const char* name : {"fast_001.img", "fast_002.img", "fast_003.img"})
        expect_modules_in_place(dir_ / "images" / name, 2, 2048);
    // zel must report that it waited for the writer, and every image must still be complete.
    EXPECT_NE(zel_->out().find("LOSING TIME WAITING FOR IMAGE TO BE WRITTEN OUT"), std::string::npos);
}

}  // namespace
