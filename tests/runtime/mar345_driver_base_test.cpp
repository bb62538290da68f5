// The image-plate driver with its base (phi and distance axes, own shutter)
// against the scanner simulator: moves, defines, collections with mode
// change, erase, exposure and scan, the erase policy, refused modes, aborts
// and a command the scanner software failed to read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>

#include "libimage.h"
#include "mar345_driver.h"
#include "zelMar345.h"

namespace {

using zeltest::Mar345Driver;

constexpr double kSpeed = 40.0;

class Mar345Base : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The second argument sets the scanner speed, and the stop test depends on it: a 200 s
        // exposure at 40 lasts 5 s. The last two arguments shift the requested beam values in the
        // scan command. With a request of 1.5 and 2.5, the command carries HORZ 1.5 + 0.5 = 2.0
        // and VERT 2.5 − 0.25 = 2.25.
        driver_ = std::make_unique<Mar345Driver>(true, kSpeed, 0.5, -0.25);
        // Changing a directory's owner needs root, so a test user counts only when the process
        // runs with effective uid 0.
        have_user_ = zeltest::find_test_user(&user_) && ::geteuid() == 0;
        data_ = driver_->root() / "data";
        std::filesystem::create_directory(data_);
        // With a test user, the data directory belongs to that user with mode 0700, so the
        // collections must write there as that user.
        if (have_user_) {
            (void)::chown(data_.c_str(), user_.uid, user_.gid);
            ::chmod(data_.c_str(), 0700);
        } else {
            // Without a test user, requests name the login from USER, or "root" when USER is
            // unset.
            user_.name = ::getenv("USER") != nullptr ? ::getenv("USER") : "root";
        }
    }
    static void TearDownTestSuite() { driver_.reset(); }

    // "detector_collect_image" operation text of one collection.
    static std::string collect(const std::string& handle, const std::string& file, int mode, double time = 1.0,
                               const std::string& user = "") {
        char text[600];
        std::snprintf(text, sizeof text,
                      "detector_collect_image %s 1 %s %s %s gonio_phi %f 10.0 1.0 200.0 0.979 1.5 2.5 %d 0",
                      handle.c_str(), file.c_str(), data_.c_str(), (user.empty() ? user_.name : user).c_str(),
                      time, mode);
        return text;
    }

    // The collect request with another directory word.
    static std::string relocate(std::string text, const std::string& directory) {
        // The collect text always contains data_, so find returns a valid index and the replace
        // swaps exactly the directory field.
        const std::size_t at = text.find(data_.string());
        return text.replace(at, data_.string().size(), directory);
    }

    // The count covers the simulator's whole output since the suite began, so it grows from test
    // to test. Tests either compare against a count taken before acting or expect suite-wide
    // totals.
    static int sim_count(const std::string& text) { return driver_->simulator().count_output(text); }

    // The suite shares one driver, so each test sees the mode, erase history and axis positions
    // left by the tests run before it in declaration order.
    static std::unique_ptr<Mar345Driver> driver_;
    static std::filesystem::path data_;
    static zeltest::TestUser user_;
    static bool have_user_;
};

std::unique_ptr<Mar345Driver> Mar345Base::driver_;
std::filesystem::path Mar345Base::data_;
zeltest::TestUser Mar345Base::user_;
bool Mar345Base::have_user_ = false;

TEST_F(Mar345Base, BaseMotorsAreDevicesAndStayInactive) {
    unsigned index = 0;
    // The phi axis is a motor device and the distance axis exists; both appear only when the
    // driver has its base.
    ASSERT_EQ(zel_database_get_device_index("gonio_phi", &index), 0);
    EXPECT_EQ(zel_database_get_device_type(index), KOR_DEV_TYPE_MOTOR);
    ASSERT_EQ(zel_database_get_device_index("detector_z", &index), 0);
    for (const char* operation : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                  "detector_stop", "detector_reset_run"}) {
        ASSERT_EQ(zel_database_get_device_index(operation, &index), 0) << operation;
        EXPECT_EQ(zel_database_get_device_type(index), KOR_DEV_TYPE_OPERATION);
    }
}

TEST_F(Mar345Base, ConfigureAndSetDefineThePositionInTheScanner) {
    // wait_for and reports look only at reports from this index on, so replies from earlier tests
    // cannot match.
    const std::size_t from = driver_->report_count();
    // Configuring defines the position in the scanner (PHI DEFINE) rather than moving the axis.
    driver_->configure("gonio_phi", 12.0);
    EXPECT_EQ(sim_count("took command: COMMAND PHI DEFINE 12.000000"), 1);
    driver_->set_position("detector_z", 250.0);
    EXPECT_EQ(sim_count("took command: COMMAND DISTANCE DEFINE 250.000000"), 1);
    // Setting the distance defines it in the scanner and also reports the new position as normal.
    EXPECT_GE(driver_->wait_for("htos_update_motor_position detector_z 250.000000 normal", from), 0);

    // Registration of a configured motor answers with its configuration.
    const std::size_t registered = driver_->report_count();
    driver_->register_motor("gonio_phi");
    const long at = driver_->wait_for("htos_configure_device gonio_phi", registered);
    ASSERT_GE(at, 0);
    // The reply carries the 12.0 defined above as the position, followed by the motor's remaining
    // configuration fields.
    EXPECT_EQ(driver_->reports(static_cast<std::size_t>(at)).front(),
              "htos_configure_device gonio_phi 12.000000 1000.000000 -1000.000000 1000.000000 2000 100 50 1 1 0 0 0");
    driver_->register_motor("detector_z");  // set, never configured: KORS is asked for its configuration
    EXPECT_GE(driver_->wait_for("htos_send_configuration detector_z", registered), 0);
}

TEST_F(Mar345Base, NegativePhiIsCommandedWrappedAndFollowedToTheEnd) {
    const std::size_t from = driver_->report_count();
    // A target of −30 wraps into the scanner's range as −30 + 360 = 330. Both the scanner command
    // and the final report carry 330.
    driver_->start_move("gonio_phi", -30.0);
    const long done = driver_->wait_for("htos_motor_move_completed gonio_phi", from);
    ASSERT_GE(done, 0);
    EXPECT_EQ(driver_->reports(static_cast<std::size_t>(done)).front(),
              "htos_motor_move_completed gonio_phi 330.000000 normal\n");
    EXPECT_EQ(sim_count("took command: COMMAND PHI MOVE 330.000000"), 1);
    unsigned index = 0;
    ASSERT_EQ(zel_database_get_device_index("gonio_phi", &index), 0);
    EXPECT_DOUBLE_EQ(zel_database_get_position(index), 330.0);
    EXPECT_EQ(zel_database_get_status(index), KOR_DEV_STATUS_INACTIVE);
    // Progress on the way, inside the move's span.
    for (const std::string& report : driver_->reports(from)) {
        // rfind with a start of 0 is a prefix test: it succeeds only for position updates of this
        // motor.
        if (report.rfind("htos_update_motor_position gonio_phi ", 0) != 0) continue;
        // 37 is the length of the prefix "htos_update_motor_position gonio_phi " including the
        // trailing space, so the rest parses as the position.
        const double position = std::stod(report.substr(37));
        // The axis starts at the 12.0 defined in the earlier test and moves up to 330, so every
        // progress value lies in that span.
        EXPECT_GE(position, 12.0 - 1e-9);
        EXPECT_LE(position, 330.0 + 1e-9);
    }
}

TEST_F(Mar345Base, DistanceMoveAndACommandTheSoftwareMissedIsIssuedAgain) {
    // After this control the simulator logs one "Task NULL STARTED". The distance move must still
    // be taken exactly once and reach its end.
    driver_->simulator().control("null 1");
    const std::size_t from = driver_->report_count();
    driver_->start_move("detector_z", 300.0);
    // The longer timeout leaves room for the command to be issued a second time.
    const long done = driver_->wait_for("htos_motor_move_completed detector_z", from, std::chrono::seconds(30));
    ASSERT_GE(done, 0);
    EXPECT_EQ(driver_->reports(static_cast<std::size_t>(done)).front(),
              "htos_motor_move_completed detector_z 300.000000 normal\n");
    EXPECT_EQ(sim_count("Task NULL STARTED"), 1);
    EXPECT_EQ(sim_count("took command: COMMAND DISTANCE MOVE 300.000000"), 1);
}

TEST_F(Mar345Base, CollectionsChangeModeAndEraseOnlyWhenNeeded) {
    // First collection in mode 1: the scanner starts in mode 3.
    std::size_t from = driver_->report_count();
    driver_->start_operation(collect("h1", "lyso_1_001", 1));
    const long ready = driver_->wait_for("htos_note image_ready", from);
    ASSERT_GE(ready, 0);
    const std::vector<std::string> first = driver_->reports(from);
    // Mode 1 writes a .mar2000 file; the 2000-pixel size is checked below.
    const std::string image = (data_ / "lyso_1_001.mar2000").string();
    std::vector<std::string> expected_order = {
        "htos_note changing_detector_mode",
        "htos_operation_update detector_collect_image h1 erasing_plate 0",
        "htos_operation_update detector_collect_image 0.0 erasing_plate 100",
        "htos_note exposing lyso_1_001\n",
        "htos_report_shutter_state shutter open\n",
        "htos_report_shutter_state shutter closed\n",
        "htos_image_collected",
        "htos_operation_update detector_collect_image h1 scanning_plate 0",
        "htos_operation_update detector_collect_image 0.0 scanning_plate 100",
        "htos_note image_ready " + image,
    };
    // position is never reset, so each expected line must appear at or after the previous match.
    // One missing line pushes position to the end and fails every line after it.
    std::size_t position = 0;
    for (const std::string& want : expected_order) {
        while (position < first.size() && first[position] != want) ++position;
        EXPECT_LT(position, first.size()) << "missing or out of order: " << want;
    }
    // These counts are suite-wide, so 1 means this collection issued the first change and the
    // first erase.
    EXPECT_EQ(sim_count("took command: COMMAND CHANGE"), 1);
    EXPECT_EQ(sim_count("took command: COMMAND ERASE"), 1);
    const std::string scan = driver_->simulator().output();
    EXPECT_NE(scan.find("took command: COMMAND EXPOSE 1.000000 1.000000 1"), std::string::npos);
    // The exposure moved phi by the oscillation range.
    EXPECT_NE(driver_->wait_for("htos_motor_move_completed gonio_phi", from), -1);

    // The scan command carries the request with the configured offsets.
    std::ifstream last((driver_->commands() / "lastmarcommand.com").string());
    std::stringstream text;
    text << last.rdbuf();
    // PHI 10 to 11 is the start plus the 1.0 range. HORZ 2.0 and VERT 2.25 are the requested 1.5
    // and 2.5 shifted by the driver's 0.5 and −0.25.
    EXPECT_EQ(text.str(), "COMMAND SCAN\nMODE 1\nFORMAT MAR345\nDIRECTORY " + data_.string() +
                              "\nROOT lyso_1_001\nTIME 1.000000\nPHI 10.000000 11.000000 1\nDISTANCE 200.000000\n"
                              "WAVELENGTH 0.979000\nREMARK DETECTOR HORZ 2.000000 VERT 2.250000\n");

    struct stat status{};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    // Masking with 07777 drops the file-type bits, leaving only the permission bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (have_user_) {
        EXPECT_EQ(status.st_uid, user_.uid);
        EXPECT_EQ(status.st_gid, user_.gid);
    }
    img_object_ptr plate(img_open());
    ASSERT_EQ(img_read(plate.get(), image.c_str()), 0);
    EXPECT_EQ(plate->size[0], 2000);

    // Second collection in mode 1 within the erase period: neither change nor erase.
    from = driver_->report_count();
    driver_->start_operation(collect("h2", "lyso_1_002", 1));
    ASSERT_GE(driver_->wait_for("htos_note image_ready", from), 0);
    // Both counts are still 1: a second collection in the same mode, soon after the erase, issues
    // neither command.
    EXPECT_EQ(sim_count("took command: COMMAND CHANGE"), 1);
    EXPECT_EQ(sim_count("took command: COMMAND ERASE"), 1);
    // A zero timeout checks only reports already received, without waiting for new ones.
    EXPECT_EQ(driver_->wait_for("changing_detector_mode", from, std::chrono::milliseconds(0)), -1);
    EXPECT_EQ(driver_->wait_for("erasing_plate", from, std::chrono::milliseconds(0)), -1);

    // The same name again: the earlier file is moved aside first.
    from = driver_->report_count();
    // Collection h2 already wrote lyso_1_002, so the driver moves the old file into
    // OVERWRITTEN_FILES and reports where it went.
    driver_->start_operation(collect("h3", "lyso_1_002", 1));
    ASSERT_GE(driver_->wait_for("htos_note image_ready", from), 0);
    EXPECT_GE(driver_->wait_for("htos_note movedExistingFile lyso_1_002 " + (data_ / "OVERWRITTEN_FILES").string() +
                                    "/lyso_1_002.mar2000",
                                from, std::chrono::milliseconds(0)),
              0);
}

TEST_F(Mar345Base, UnknownModesAndUnsafeNamesAreRefusedBeforeTheScanner) {
    struct Case {
        std::string text;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {collect("m9", "x_001", 9), "htos_operation_completed detector_collect_image m9 unknown_detector_mode 9"},
        {collect("m-1", "x_001", -1), "htos_operation_completed detector_collect_image m-1 unknown_detector_mode -1"},
        {collect("m8", "x_001", 8), "htos_operation_completed detector_collect_image m8 unknown_detector_mode 8"},
        {collect("f1", "../x_001", 3), "htos_operation_completed detector_collect_image f1 invalid_filename"},
        {collect("u1", "x_001", 3, 1.0, "no_such_user_zel"),
         "htos_operation_completed detector_collect_image u1 insufficient_file_privilege no_such_user_zel " +
             data_.string()},
        // Hostile names: absolute, too long for the scanner's fields, a
        // directory relative to wherever the server runs.
        {collect("f2", "/etc/x_001", 3), "htos_operation_completed detector_collect_image f2 invalid_filename"},
        {collect("f3", std::string(300, 'x'), 3), "htos_operation_completed detector_collect_image f3 invalid_filename"},
        {collect("u2", "x_001", 3, 1.0, std::string(300, 'u')),
         "htos_operation_completed detector_collect_image u2 invalid_argument"},
        {relocate(collect("d1", "x_001", 3), "relative/data"),
         "htos_operation_completed detector_collect_image d1 insufficient_file_privilege " + user_.name +
             " relative/data"},
    };
    // Each case must be refused before any command reaches the scanner, so the scanner's command
    // count must not change across all cases.
    const int commands_before = sim_count("took command:");
    for (const Case& c : cases) {
        const std::size_t from = driver_->report_count();
        driver_->start_operation(c.text);
        // Each case must end in htos_operation_completed whose text is exactly that case's
        // refusal.
        const long at = driver_->wait_for("htos_operation_completed", from, std::chrono::seconds(10));
        ASSERT_GE(at, 0) << c.text;
        EXPECT_EQ(driver_->reports(static_cast<std::size_t>(at)).front(), c.answer);
    }
    EXPECT_EQ(sim_count("took command:"), commands_before);
}

TEST_F(Mar345Base, StopDuringTheExposureClosesTheShutterSkipsTheScanAndForcesAnErase) {
    const int scans = sim_count("took command: COMMAND SCAN");
    std::size_t from = driver_->report_count();
    driver_->start_operation(collect("s1", "stopped_001", 1, 200.0));  // 5 s at the test speed
    ASSERT_GE(driver_->wait_for("htos_report_shutter_state shutter open", from), 0);
    // The stop arrives after the shutter has opened, partway through the 5 s exposure.
    driver_->start_operation("detector_stop stop1");
    // The exposure's phi move ends with an abort status instead of normal.
    const long aborted = driver_->wait_for("htos_motor_move_completed gonio_phi", from, std::chrono::seconds(10));
    ASSERT_GE(aborted, 0);
    EXPECT_NE(driver_->reports(static_cast<std::size_t>(aborted)).front().find(" abort"), std::string::npos);
    EXPECT_GE(driver_->wait_for("htos_report_shutter_state shutter closed", from, std::chrono::seconds(10)), 0);
    // The wait gives the detector thread time to handle the stop before its state is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(mCollectState.load(), 0);  // the stop command has reached the detector thread
    // No image was collected and no scan was started, so the plate still holds the interrupted
    // exposure.
    EXPECT_EQ(driver_->wait_for("htos_image_collected", from, std::chrono::milliseconds(0)), -1);
    EXPECT_EQ(sim_count("took command: COMMAND SCAN"), scans);

    // The next collection erases first although the mode stays.
    const int erases = sim_count("took command: COMMAND ERASE");
    from = driver_->report_count();
    driver_->start_operation(collect("s2", "after_stop_001", 1));
    ASSERT_GE(driver_->wait_for("htos_note image_ready", from), 0);
    // The stopped exposure forces an erase, although mode 1 is unchanged and the erase period has
    // not passed.
    EXPECT_EQ(sim_count("took command: COMMAND ERASE"), erases + 1);
}

}  // namespace
