// The image-plate command-file channel: command files, the message-file
// waits and their reports, against hand-made message files and against the
// scanner simulator with real files and processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libimage.h"
#include "mar345_sim.h"
#include "test_support.h"
#include "zelMar345.h"
#include "zel_database.h"

namespace {

// Reports the channel sends to KORS, recorded in order.
std::mutex gReportsLock;
// Every access goes through `gReportsLock`.
std::vector<std::string> gReports;

// Installed with `mar345_set_report_function`; keeps a copy of each text and returns 0.
lum_result_t record_report(const char* text) {
    std::lock_guard<std::mutex> guard(gReportsLock);
    gReports.emplace_back(text);
    return 0;
}

// Returns a copy, so callers iterate without holding the lock.
std::vector<std::string> reports() {
    std::lock_guard<std::mutex> guard(gReportsLock);
    return gReports;
}

// Reports containing `text` anywhere, kept in the order they were sent.
std::vector<std::string> reports_with(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& report : reports())
        if (report.find(text) != std::string::npos) found.push_back(report);
    return found;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number at the end of a report.
int last_number(const std::string& report) { return std::stoi(report.substr(report.rfind(' ') + 1)); }

// Truncates and writes the whole text; binary mode writes newlines unchanged.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class Mar345Channel : public ::testing::Test {
protected:
    // Each test starts with no reports and the recorder installed. The command directory is made
    // inside the temporary directory and handed to the channel. A fresh device database holds the
    // two motors `gonio_phi` and `detector_z`, whose ids land in `phi_` and `distance_`.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(gReportsLock);
            gReports.clear();
        }
        mar345_set_report_function(record_report);
        std::filesystem::create_directory(commands());
        // True on success; an over-long path returns false (see the directory test below).
        ASSERT_TRUE(mar345_channel_set_directory(commands().c_str()));
        // Tests set this to 1 to end a wait as an abort, so it has to start at 0.
        mCollectState = 0;
        // The database file lives in the temporary directory, so each test starts from an empty
        // database.
        ASSERT_EQ(zel_database_initialize((temp_ / "devices.db").c_str()), 0);
        kor_device_type_t type = 0;
        ASSERT_EQ(zel_database_add_device("gonio_phi", "motor", nullptr, &phi_, &type), 0);
        ASSERT_EQ(zel_database_add_device("detector_z", "motor", nullptr, &distance_, &type), 0);
    }
    void TearDown() override {
        // Removes the recorder, so later tests do not report into this test's state.
        mar345_set_report_function(nullptr);
        zel_database_close();
    }

    [[nodiscard]] std::filesystem::path commands() const { return temp_ / "commands"; }
    // The message file that the waits read lies inside the command directory.
    [[nodiscard]] std::filesystem::path message() const { return commands() / "mar.message"; }

    zeltest::TempDir temp_;
    // Filled with the device ids by `zel_database_add_device`.
    unsigned phi_ = 0;
    unsigned distance_ = 0;
};

// ---------------------------------------------------------------- texts

TEST(Mar345Texts, ProgressIsTheFourthWordWhenItIsANumber) {
    struct Case {
        const char* line;
        std::optional<double> value;
    };
    // The fourth word is found across runs of spaces and tabs, and a leading number is enough
    // ("40%" gives 40). Lines with fewer than four words, or whose fourth word is not numeric such
    // as a path, give no value.
    const Case cases[] = {
        {"ERASE in progress: 30 %", 30.0},
        {"PHI MOVE progress: 12.5 % at 3.000", 12.5},
        {"  SCAN   in\tprogress:   7", 7.0},
        {"SCAN writing image /data/x.mar1200", std::nullopt},
        {"Task ERASE STARTED", std::nullopt},
        {"", std::nullopt},
        {"ERASE in progress: 40% done", 40.0},
    };
    for (const Case& c : cases) EXPECT_EQ(mar345_progress_value(c.line), c.value) << c.line;
}

TEST(Mar345Texts, CommandTexts) {
    // Numbers are printed with six decimals; the move and define texts end without a newline,
    // unlike erase, change and expose.
    EXPECT_EQ(mar345_format_phi_move_command(12.5), "COMMAND PHI MOVE 12.500000");
    EXPECT_EQ(mar345_format_distance_move_command(250), "COMMAND DISTANCE MOVE 250.000000");
    EXPECT_EQ(mar345_format_phi_define_command(-3.25), "COMMAND PHI DEFINE -3.250000");
    EXPECT_EQ(mar345_format_distance_define_command(100), "COMMAND DISTANCE DEFINE 100.000000");
    EXPECT_EQ(mar345_format_erase_command(), "COMMAND ERASE\n");
    EXPECT_EQ(mar345_format_change_command(1), "COMMAND CHANGE\nMODE 1\n");
    EXPECT_EQ(mar345_format_expose_command(1.0, 30.0), "COMMAND EXPOSE 1.000000 30.000000 1\n");
    EXPECT_STREQ(mar345_file_extension(0), "2300");
    EXPECT_STREQ(mar345_file_extension(4), "3450");
    EXPECT_STREQ(mar345_file_extension(7), "1800");
    // A mode past the table gives an empty extension.
    EXPECT_STREQ(mar345_file_extension(8), "");
}

TEST(Mar345Texts, CommandDirectoryIsCutToFiftyCharacters) {
    // 61 characters, more than the 50 kept.
    const std::string long_directory = "/" + std::string(60, 'd');
    // Returns false, but keeps the first 50 characters and builds the message file name from the
    // cut directory.
    EXPECT_FALSE(mar345_channel_set_directory(long_directory.c_str()));
    EXPECT_EQ(std::string(mCommandDirectory), long_directory.substr(0, 50));
    EXPECT_EQ(std::string(mMessageFilename), long_directory.substr(0, 50) + "/mar.message");
}

// ------------------------------------------------- hand-made message files

TEST_F(Mar345Channel, UnusedWaitsAreRefused) {
    // These wait codes are refused with 1.
    EXPECT_EQ(handle_message_file(5), 1);
    EXPECT_EQ(handle_message_file(7), 1);
    EXPECT_EQ(handle_message_file(11), 1);
}

TEST_F(Mar345Channel, EraseIfExistDeletesTheMessageFile) {
    write_file(message(), "Task SCAN ENDED\n");
    // The file is deleted; a second call with no file still returns 0.
    EXPECT_EQ(handle_message_file(ERASE_IF_EXIST), 0);
    EXPECT_FALSE(std::filesystem::exists(message()));
    EXPECT_EQ(handle_message_file(ERASE_IF_EXIST), 0);  // nothing there: still 0
}

TEST_F(Mar345Channel, EraseProgressOnlyRisesAndAnEndedEraseEndsTheFirstPass) {
    // 10 is reported, 5 is skipped as lower, "bad" is skipped as not a number and 30 is reported.
    // The ENDED line ends the wait.
    write_file(message(), "Task ERASE STARTED\nERASE in progress: 10 %\nERASE in progress: 5 %\n"
                          "ERASE in progress: bad %\nERASE in progress: 30 %\nTask ERASE ENDED\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handle_message_file(WAIT_ERASE_COMPLETE), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));  // one pass
    EXPECT_EQ(reports(), (std::vector<std::string>{"htos_operation_update detector_collect_image 0.0 erasing_plate 10",
                                                   "htos_operation_update detector_collect_image 0.0 erasing_plate 30"}));
}

TEST_F(Mar345Channel, ScanOfHundredIsReportedOnlyByTheEndLine) {
    // The 100 % line is not reported as progress. The wait keeps polling until the ENDED line
    // written 1.5 s later, which reports 100 once.
    write_file(message(), "Task SCAN STARTED\nSCAN in progress: 50 %\nSCAN in progress: 100 %\n");
    std::thread ender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        write_file(message(), "Task SCAN STARTED\nSCAN in progress: 50 %\nSCAN in progress: 100 %\n"
                              "Task SCAN ENDED\n");
    });
    EXPECT_EQ(handle_message_file(WAIT_SCAN_COMPLETE), 0);
    ender.join();
    EXPECT_EQ(reports(), (std::vector<std::string>{"htos_operation_update detector_collect_image 0.0 scanning_plate 50",
                                                   "htos_operation_update detector_collect_image 0.0 scanning_plate 100"}));
}

// No message file exists at first; the wait polls until it appears after 700 ms and reports 0
// once.
TEST_F(Mar345Channel, ScanStartReportsZeroOnceAndWaitsForTheFile) {
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        write_file(message(), "Task SCAN STARTED\n");
    });
    EXPECT_EQ(handle_message_file(WAIT_SCAN_START), 0);
    writer.join();
    EXPECT_EQ(reports(), (std::vector<std::string>{"htos_operation_update detector_collect_image 0.0 scanning_plate 0"}));
}

// Phi starts at 10 and the move goes to 20. 50 % of the way is 10 + 0.5 × (20 − 10) = 15, the
// position the line also carries. The abort after 300 ms ends the wait, which still returns 0, and
// leaves 15 in the database.
TEST_F(Mar345Channel, MoveProgressIsInterpolatedAndAnAbortEndsTheWait) {
    zel_database_set_position(phi_, 10.0);
    write_file(message(), "Task PHI MOVE STARTED\nPHI MOVE progress: 50.0 % at 15.000\n");
    std::thread aborter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mCollectState = 1;
    });
    EXPECT_EQ(waitMotorMoveMar("gonio_phi", 20.0), 0);
    aborter.join();
    const std::vector<std::string> sent = reports();
    ASSERT_GE(sent.size(), 2u);
    // Motor reports end in a newline, unlike the operation updates.
    EXPECT_EQ(sent.front(), "htos_update_motor_position gonio_phi 15.000000 normal\n");
    EXPECT_EQ(sent.back(), "htos_motor_move_completed gonio_phi 15.000000 abort\n");
    EXPECT_DOUBLE_EQ(zel_database_get_position(phi_), 15.0);
}

TEST_F(Mar345Channel, AMotorOutsideTheDatabaseIsRefused) {
    // A motor not in the database makes the wait return 1.
    EXPECT_EQ(waitMotorMoveMar("no_such_motor", 1.0), 1);
}

// ------------------------------------------------------- with the simulator

TEST_F(Mar345Channel, CommandIsHandedOverAndTheEraseFollowedToItsEnd) {
    zeltest::Mar345Simulator sim(commands(), 20.0);
    ASSERT_FALSE(std::filesystem::exists(message()));  // old time taken as 0
    // The command is handed over and a copy kept in lastmarcommand.com; mar.temp is not left
    // behind. Erase reports then rise strictly to 100, and the simulator takes the command once.
    EXPECT_EQ(sendCommandToMar345("COMMAND ERASE\n"), 0);
    EXPECT_EQ(read_file(commands() / "lastmarcommand.com"), "COMMAND ERASE\n");
    EXPECT_FALSE(std::filesystem::exists(commands() / "mar.temp"));
    EXPECT_EQ(handle_message_file(WAIT_ERASE_START), 0);
    EXPECT_EQ(handle_message_file(WAIT_ERASE_COMPLETE), 0);
    const std::vector<std::string> erasing = reports_with("erasing_plate");
    ASSERT_FALSE(erasing.empty());
    EXPECT_EQ(erasing.back(), "htos_operation_update detector_collect_image 0.0 erasing_plate 100");
    for (std::size_t i = 1; i < erasing.size(); ++i) EXPECT_LT(last_number(erasing[i - 1]), last_number(erasing[i]));
    EXPECT_EQ(sim.count_output("took command: COMMAND ERASE"), 1);
}

TEST_F(Mar345Channel, LinksPlantedInTheCommandDirectoryAreNeverWrittenThrough) {
    // Whoever may write into the scanner's command directory must not make
    // the server overwrite a file elsewhere through a link.
    const auto victim_command = temp_ / "victim_command";
    const auto victim_last = temp_ / "victim_last";
    write_file(victim_command, "keep me");
    write_file(victim_last, "keep me too");
    // Links named mar.com and lastmarcommand.com point outside the directory. After a full erase
    // the targets keep their text, yet the simulator still took the command once.
    std::filesystem::create_symlink(victim_command, commands() / "mar.com");
    std::filesystem::create_symlink(victim_last, commands() / "lastmarcommand.com");
    zeltest::Mar345Simulator sim(commands(), 20.0);
    EXPECT_EQ(sendCommandToMar345("COMMAND ERASE\n"), 0);
    EXPECT_EQ(handle_message_file(WAIT_ERASE_START), 0);
    EXPECT_EQ(handle_message_file(WAIT_ERASE_COMPLETE), 0);
    EXPECT_EQ(read_file(victim_command), "keep me");
    EXPECT_EQ(read_file(victim_last), "keep me too");
    EXPECT_EQ(sim.count_output("took command: COMMAND ERASE"), 1);
}

TEST_F(Mar345Channel, PhiMoveAndDefineKeepTheDatabaseAndKorsInformed) {
    // The simulator and the database both start with phi at 10.
    zeltest::Mar345Simulator sim(commands(), 10.0, {"--phi", "10"});
    zel_database_set_position(phi_, 10.0);
    EXPECT_EQ(sendCommandToMar345(mar345_format_phi_move_command(20.0).c_str()), 0);
    // The copy holds the command text exactly, with no newline added.
    EXPECT_EQ(read_file(commands() / "lastmarcommand.com"), "COMMAND PHI MOVE 20.000000");
    EXPECT_EQ(handle_message_file(WAIT_MOTOR_MOVE_START), 0);
    EXPECT_EQ(waitMotorMoveMar("gonio_phi", 20.0), 0);
    EXPECT_EQ(reports().back(), "htos_motor_move_completed gonio_phi 20.000000 normal\n");
    EXPECT_DOUBLE_EQ(zel_database_get_position(phi_), 20.0);
    for (const std::string& update : reports_with("htos_update_motor_position")) {
        // `stod` reads the number after the fixed prefix and stops at " normal"; every update lies
        // between the start and target positions.
        const double position = std::stod(update.substr(std::string("htos_update_motor_position gonio_phi ").size()));
        EXPECT_GE(position, 10.0);
        EXPECT_LE(position, 20.0);
    }
    // A define right after is taken although it comes within the same second.
    EXPECT_EQ(sendCommandToMar345(mar345_format_phi_define_command(5.0).c_str()), 0);
    // Taken exactly once, right after the move.
    EXPECT_EQ(sim.count_output("took command: COMMAND PHI DEFINE 5.000000"), 1);
}

// The exposure sweeps phi over 10 from 0. The abort at 4.5 s lands partway through, so the final
// aborted position lies strictly between 0 and 10 and matches the database. The whole wait stays
// under 8 s.
TEST_F(Mar345Channel, ExposureAbortEndsWithTheInterpolatedPosition) {
    zeltest::Mar345Simulator sim(commands(), 1.0);
    zel_database_set_position(phi_, 0.0);
    EXPECT_EQ(sendCommandToMar345(mar345_format_expose_command(10.0, 20.0).c_str()), 0);
    EXPECT_EQ(handle_message_file(WAIT_EXPOSE_START), 0);
    std::thread aborter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        mCollectState = 1;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitExposureMar("gonio_phi", 10.0), 0);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    const std::string last = reports().back();
    // `rfind` from position 0 is a starts-with check.
    ASSERT_EQ(last.rfind("htos_motor_move_completed gonio_phi ", 0), 0u) << last;
    EXPECT_NE(last.find(" abort\n"), std::string::npos);
    const double position = std::stod(last.substr(std::string("htos_motor_move_completed gonio_phi ").size()));
    EXPECT_GT(position, 0.0);
    EXPECT_LT(position, 10.0);
    EXPECT_DOUBLE_EQ(zel_database_get_position(phi_), position);
}

TEST_F(Mar345Channel, ACommandTheSoftwareFailedToReadIsIssuedAgain) {
    // With this fault the simulator runs one NULL task. The send then lasts at least the reissue
    // pause, and the erase is still taken exactly once.
    zeltest::Mar345Simulator sim(commands(), 20.0, {"--fault", "null 1"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendCommandToMar345("COMMAND ERASE\n"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kMar345ReissuePauseMs));
    EXPECT_EQ(sim.count_output("Task NULL STARTED"), 1);
    EXPECT_EQ(sim.count_output("took command: COMMAND ERASE"), 1);
    EXPECT_EQ(handle_message_file(WAIT_ERASE_COMPLETE), 0);
}

TEST_F(Mar345Channel, WaitsSurviveAMessageFileThatGoesAwayForAWhile) {
    zeltest::Mar345Simulator sim(commands(), 10.0);
    EXPECT_EQ(sendCommandToMar345("COMMAND ERASE\n"), 0);
    // Asks the simulator to make the message file vanish for a while; both waits still succeed and
    // the last erase report is 100.
    sim.control("vanish 1.5");
    EXPECT_EQ(handle_message_file(WAIT_ERASE_START), 0);
    EXPECT_EQ(handle_message_file(WAIT_ERASE_COMPLETE), 0);
    EXPECT_EQ(reports_with("erasing_plate").back(), "htos_operation_update detector_collect_image 0.0 erasing_plate 100");
}

TEST_F(Mar345Channel, ScanWritesAnImageTheReaderAccepts) {
    zeltest::Mar345Simulator sim(commands(), 20.0);
    // The image is written into DIRECTORY as the ROOT name plus ".mar1200".
    const std::string scan = "COMMAND SCAN\nMODE 3\nFORMAT MAR345\nDIRECTORY " + temp_.path().string() +
                             "\nROOT lyso_1_001\nTIME 2.000000\nPHI 30.000000 31.000000 1\nDISTANCE 200.000000\n"
                             "WAVELENGTH 0.979000\nREMARK DETECTOR HORZ 0.000000 VERT 0.000000\n";
    EXPECT_EQ(sendCommandToMar345(scan.c_str()), 0);
    EXPECT_EQ(handle_message_file(WAIT_SCAN_START), 0);
    EXPECT_EQ(handle_message_file(WAIT_SCAN_COMPLETE), 0);
    const std::vector<std::string> scanning = reports_with("scanning_plate");
    ASSERT_GE(scanning.size(), 3u);
    EXPECT_EQ(scanning.front(), "htos_operation_update detector_collect_image 0.0 scanning_plate 0");
    EXPECT_EQ(scanning.back(), "htos_operation_update detector_collect_image 0.0 scanning_plate 100");
    // 100 appears only once, although scan progress lines can themselves reach 100.
    EXPECT_EQ(reports_with("scanning_plate 100").size(), 1u);

    img_object_ptr image(img_open());
    ASSERT_EQ(img_read(image.get(), (temp_ / "lyso_1_001.mar1200").c_str()), 0);
    EXPECT_EQ(image->size[0], 1200);
    EXPECT_EQ(image->size[1], 1200);
    EXPECT_STREQ(img_get_field(image.get(), "DISTANCE"), "200");
    EXPECT_STREQ(img_get_field(image.get(), "PHI"), "30");
    // The header carries the command's values: distance 200, the start phi of 30 and a range of 31
    // − 30 = 1.
    EXPECT_STREQ(img_get_field(image.get(), "OSCILLATION RANGE"), "1");
}

}  // namespace
