// Image collection with the four-quadrant CCD end to end: the real zel with
// a private MariaDB, the detector simulator, and zel-kors playing KORS's side
// of the oscillations (start_oscillation answered with a transfer, and
// prepare_for_oscillation with an oscillation_ready).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "libimage.h"
#include "mariadb_fixture.h"
#include "quantum4_sim.h"
#include "test_support.h"
#include "xform_caltables.h"

namespace {

using zeltest::local_host_name;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The owner of the images, made for this test process alone: test cases run
// as parallel processes, and one removing a shared user would pull it from
// under the others.
const std::string kTestUser = "zelq4u" + std::to_string(getpid() % 1000000);
// Four values, indexed as the raw-frame checks below use them: element 1 is the pedestal at row
// 100, column 2000 and element 2 at row 2000, column 100 of a full-size frame.
constexpr int kPedestal[4] = {1000, 1020, 990, 1010};  // the simulator's test pattern

// Calibration tables without distortion and with unit gains, as SMV files of
// 32-bit words, so a corrected image can be predicted from the raw frames.
void write_identity_tables(const fs::path& directory) {
    // One set of tables per detector mode 0 to 3, since the CCD row below names a file of each
    // kind for every mode.
    for (int mode = 0; mode < 4; ++mode) {
        // Modes with bit 1 set (2 and 3) get 1152-pixel tables and the others 2304; for example
        // mode 3 gives 3 & 2 = 2, so the side is 1152.
        const std::uint32_t side = (mode & 2) ? 1152 : 2304;
        // A shift of 0.0 in both directions leaves every pixel in place, which is what lets
        // expect_test_pattern predict the corrected image.
        const auto tables = xform_generate_caltables(xform_caltables_shifted(side, side, 0.0, 0.0));
        const auto names = xform_caltables_file_names(mode);
        // A failed ASSERT_EQ inside this lambda returns only from the lambda, so the remaining
        // tables of the mode are still attempted.
        auto write = [&](std::string_view name, const std::vector<std::uint32_t>& words, int rows, int columns) {
            std::unique_ptr<img_object, img_object_deleter> image(img_open());
            img_set_dimensions(image.get(), rows, columns);
            auto pixels = img_pixels(image.get());
            // Each unsigned word goes into a signed pixel with its bit pattern kept, so the 32-bit
            // SMV file holds the table's words exactly.
            for (std::size_t i = 0; i < words.size(); ++i) pixels[i] = static_cast<std::int32_t>(words[i]);
            const std::string path = (directory / std::string(name)).string();
            ASSERT_EQ(img_write_smv(image.get(), path.c_str(), 32), 0) << path;
        };
        // The gain table is a full side-by-side image, while the distortion and post-nonuniformity
        // tables are written as one row as long as their word count.
        write(names.nonunf, tables.gain, static_cast<int>(side), static_cast<int>(side));
        write(names.calfil, tables.distortion, 1, static_cast<int>(tables.distortion.size()));
        write(names.postnuf, tables.postnuf, 1, static_cast<int>(tables.postnuf.size()));
    }
}

// KORS's side: zel-kors reading commands from a pipe the test writes.
class Kors {
public:
    // The FIFO must exist before the child starts, because it becomes the child's input and the
    // test's commands go through it.
    explicit Kors(const fs::path& dir) : fifo_(dir / "kors.in") {
        mkfifo(fifo_.c_str(), 0600);
        process_ = std::make_unique<zeltest::ChildProcess>(
            std::vector<std::string>{(zeltest::bin_dir() / "zel-kors").string(), "--listen", "127.0.0.1:0"},
            std::map<std::string, std::string>{}, dir / "kors.out", dir / "kors.err", fifo_);
        // Opening a FIFO for writing blocks until a reader opens it, so this has to follow the
        // child's launch; opened earlier, it would hang the test.
        input_ = open(fifo_.c_str(), O_WRONLY);
        // Port 0 makes zel-kors bind any free port, and the chosen one is only known from this log
        // line; if the regex below does not match, port_ stays 0.
        if (!process_->wait_for_output("listening on 127.0.0.1:", 10s)) throw std::runtime_error("zel-kors did not start");
        std::smatch match;
        const std::string out = process_->out();
        if (std::regex_search(out, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) port_ = std::stoi(match[1]);
    }
    // Closing the write end gives zel-kors end of file on its input before it is stopped.
    ~Kors() {
        if (input_ >= 0) close(input_);
        process_->stop();
    }
    [[nodiscard]] int port() const { return port_; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        // Each command is one newline-terminated line, and a short or failed write fails the test
        // at once.
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Waits until zel has sent `line` (a whole message) at least `count` times.
    bool wait(const std::string& line, std::size_t count = 1, std::chrono::milliseconds timeout = 60s) {
        // Wrapping the text in "<- {" and "}" makes only a whole message count, not a message that
        // merely starts with the same words.
        const std::string needle = "<- {" + line + "}";
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls the full log every 20 ms and counts all occurrences, so earlier matching
            // messages count toward `count` too.
            if (zeltest::count_occurrences(process_->out(), needle) >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    [[nodiscard]] std::size_t count(const std::string& line) const {
        return zeltest::count_occurrences(process_->out(), "<- {" + line + "}");
    }
    // Every message zel sent, in order.
    [[nodiscard]] std::vector<std::string> received() const {
        std::vector<std::string> lines;
        const std::string out = process_->out();
        // Takes each message up to its first closing brace; the capture drops the "<- {" prefix
        // and the brace.
        const std::regex pattern("<- \\{([^}]*)\\}");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it)
            lines.push_back((*it)[1]);
        return lines;
    }
    [[nodiscard]] std::string log() const { return process_->out(); }

private:
    fs::path fifo_;
    std::unique_ptr<zeltest::ChildProcess> process_;
    int input_ = -1;
    int port_ = 0;
};

// Its two strings are pasted verbatim into the CCD INSERT, so each must already be an SQL literal:
// "NULL" or a quoted value such as "'Y'".
struct CcdRow {
    std::string raw = "NULL";     // writeRawImages
    std::string chips = "NULL";
};

class Quantum4EndToEnd : public ::testing::Test {
protected:
    // The database and calibration tables are made once for the whole suite and shared by every
    // test case; each test case clears the configuration again in start.
    static void SetUpTestSuite() {
        database_ = std::make_unique<zeltest::MariaDbFixture>();
        calibration_ = std::make_unique<zeltest::TempDir>();
        write_identity_tables(calibration_->path());
        // A real user owns the images: created for the tests when missing.
        if (getpwnam(kTestUser.c_str()) == nullptr && geteuid() == 0) {
            // -M makes no home directory, -N no group of its own, -g puts the user in "users", and
            // a nologin shell keeps it from logging in.
            created_user_ = std::system(("useradd -M -N -g users -s /usr/sbin/nologin " + kTestUser +
                                         " >/dev/null 2>&1").c_str()) == 0;
        }
    }
    static void TearDownTestSuite() {
        database_.reset();
        calibration_.reset();
        // Runs after the fixtures are gone so that no file of the user is still being written.
        if (created_user_) (void)std::system(("userdel " + kTestUser + " >/dev/null 2>&1").c_str());
    }

    void SetUp() override {
        const passwd* user = getpwnam(kTestUser.c_str());
        // Without the user the ownership checks cannot pass, so each test case is skipped instead
        // of failed.
        if (user == nullptr) GTEST_SKIP() << "needs the test user " << kTestUser << " (run as root)";
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
        images_ = dir_.path() / "images";
        fs::create_directories(images_);
        // The image directory belongs to the test user so that writing there as that user
        // succeeds; the "locked" case relies on a directory that is not chowned.
        ASSERT_EQ(chown(images_.c_str(), uid_, gid_), 0);
        // Opens the per-test directory to others so the test user can reach the images directory
        // inside it.
        chmod(dir_.path().c_str(), 0755);
        // Only a path here; it is not created in SetUp.
        darks_ = dir_.path() / "darks";
    }

    // Starts the simulator, KORS and zel with one CCD row, and registers the
    // five operations.
    void start(std::vector<std::string> sim_options, const CcdRow& ccd = {}) {
        // The test pattern is what expect_test_pattern and the raw-frame checks compute against.
        sim_options.insert(sim_options.end(), {"--pattern", "test"});
        sim_ = std::make_unique<zeltest::Quantum4Sim>(sim_options);
        kors_ = std::make_unique<Kors>(dir_.path());
        // Rows left by an earlier test case would clash with the fixed ids inserted below.
        database_->clear_configuration();
        const std::string cal = calibration_->path().string();
        // kind 0 gives the nonunf name, 1 the calfil name and 2 the postnuf name, quoted for SQL;
        // for example file(2, 1) is the calfil table of mode 2.
        auto file = [](int mode, int kind) {
            const auto names = xform_caltables_file_names(mode);
            return "'" + std::string(kind == 0 ? names.nonunf : kind == 1 ? names.calfil : names.postnuf) + "'";
        };
        // The twelve calibration columns take modes 0 to 3 in Slow, Fast, SlowBin, FastBin order
        // within each table kind, matching the files write_identity_tables made; the KORS port and
        // the simulator's ports come from the processes just started.
        database_->execute(
            "INSERT INTO Beamlines (id, Name) VALUES (1, 'BL-1');"
            "INSERT INTO KORS (BeamlineID, HostName, ListeningPort) VALUES (1, '127.0.0.1', '" +
            std::to_string(kors_->port()) + "');" +
            "INSERT INTO ZEL (id, HostName, InstanceName, BeamlineID, LocalDatabaseFileName, WatchdogKickPeriod) "
            "VALUES (1, '" + local_host_name() + "', 'q4', 1, '" + (dir_.path() / "devices.db").string() + "', 60000);" +
            "INSERT INTO Controllers (id, ZEL_ID, Name) VALUES (1, 1, 'ccd');" +
            "INSERT INTO CCD (ControllerID, Hostname, CommandPort, DataPort, Chips, serialNumber, DarkImageDirectory, "
            "writeRawImages, j5_trigger, BeamCenterX, BeamCenterY, CalibrationDirectory, NonUniformitySlowFile, "
            "NonUniformityFastFile, NonUniformitySlowBinFile, NonUniformityFastBinFile, DistortionSlowFile, "
            "DistortionFastFile, DistortionSlowBinFile, DistortionFastBinFile, PostNonUniformitySlowFile, "
            "PostNonUniformityFastFile, PostNonUniformitySlowBinFile, PostNonUniformityFastBinFile) VALUES (1, "
            "'127.0.0.1', " + std::to_string(sim_->command_port()) + ", " + std::to_string(sim_->data_port()) + ", " +
            ccd.chips + ", 'Q4-TEST', '" + darks_.string() + "', " + ccd.raw + ", 'Y', 94.0, 93.0, '" + cal + "', " +
            file(0, 0) + "," + file(1, 0) + "," + file(2, 0) + "," + file(3, 0) + "," + file(0, 1) + "," + file(1, 1) +
            "," + file(2, 1) + "," + file(3, 1) + "," + file(0, 2) + "," + file(1, 2) + "," + file(2, 2) + "," +
            file(3, 2) + ")");
        std::vector<std::string> argv{(zeltest::bin_dir() / "zel").string(), "q4"};
        zel_ = std::make_unique<zeltest::ChildProcess>(argv, database_->zel_environment(), dir_.path() / "zel.out",
                                                       dir_.path() / "zel.err");
        // zel announces itself to KORS with htos_client_is_hardware once it has read its
        // configuration and reached the detector, so no command may be sent before that.
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (!kors_->wait("htos_client_is_hardware q4", 1, 200ms)) {
            // Each 200 ms round checks that zel is still alive, so a crash fails fast with its
            // output instead of waiting out the 90 s deadline.
            ASSERT_TRUE(zel_->running()) << "zel ended\n" << diagnostics();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << diagnostics();
        }
        // Registering these five operations is what lets KORS send zel the matching
        // stoh_start_operation commands used by the tests.
        for (const char* operation : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                      "detector_stop", "detector_reset_run"})
            kors_->send(std::string("stoh_register_operation ") + operation);
    }

    std::string diagnostics() const {
        // Every process pointer is checked, since a failure can come before the simulator, KORS or
        // zel has been started.
        return "--- zel out\n" + (zel_ ? tail(zel_->out()) : "") + "--- zel err\n" + (zel_ ? tail(zel_->err()) : "") +
               "--- kors\n" + (kors_ ? tail(kors_->log()) : "") + "--- sim\n" + (sim_ ? tail(sim_->log()) : "");
    }
    static std::string tail(const std::string& text) {
        // Keeps only the last 6000 characters, where the latest events are, so failure messages
        // stay readable.
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    std::string collect(const std::string& handle, int run, const std::string& name, double time, int mode,
                        int new_dark = 0, const std::string& user = kTestUser, std::string directory = "") {
        if (directory.empty()) directory = images_.string();
        char text[512];
        // The fields are handle, run, file name, directory, user, exposure time, axis, then fixed
        // values, the detector mode and the new-dark flag; 10.000000 and 150.000000 come back as
        // OSC_START and DISTANCE in the image header checked later.
        std::snprintf(text, sizeof text,
                      "stoh_start_operation detector_collect_image %s %d %s %s %s phi %f 10.000000 0.500000 "
                      "150.000000 0.979000 1.500000 -2.000000 %d %d",
                      handle.c_str(), run, name.c_str(), directory.c_str(), user.c_str(), time, mode, new_dark);
        kors_->send(text);
        // The text sent is returned so a caller can quote it in a failure.
        return text;
    }

    // Plays KORS through one collection: every start_oscillation is answered
    // with a transfer, every prepare_for_oscillation with a ready.  Returns
    // the names of the sub-frames in order.
    std::vector<std::string> run_collection(const std::string& handle, int subframes, double oscillation_time) {
        std::vector<std::string> names;
        char time_text[32];
        // Formatted with "%f" to match zel's message, for example 1.0 becomes "1.000000".
        std::snprintf(time_text, sizeof time_text, "%f", oscillation_time);
        for (int i = 0; i < subframes; ++i) {
            const std::string prefix = "htos_operation_update detector_collect_image " + handle + " start_oscillation ";
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            std::string line;
            while (line.empty() && std::chrono::steady_clock::now() < deadline) {
                std::size_t seen = 0;
                for (const auto& received : kors_->received())
                    if (received.rfind(prefix, 0) == 0 && seen++ == static_cast<std::size_t>(i)) line = received;
                if (line.empty()) std::this_thread::sleep_for(20ms);
            }
            if (line.empty()) {
                ADD_FAILURE() << "no start_oscillation " << i << " for " << handle << "\n" << diagnostics();
                return names;
            }
            // Word 4 is NULL or shutter, word 5 the time and word 6 the sub-frame's file name, as
            // in "... 1.1 start_oscillation NULL 1.000000 dark_2.im0".
            const auto words = split(line);
            EXPECT_EQ(words[5], time_text) << line;
            names.push_back(words[6]);
            // Transfers are named handle.t0, handle.t1, and so on, so their completions can be
            // told apart in the log.
            const std::string transfer = handle + ".t" + std::to_string(i);
            kors_->send("stoh_start_operation detector_transfer_image " + transfer);
            if (!kors_->wait("htos_operation_completed detector_transfer_image " + transfer + " normal")) {
                ADD_FAILURE() << "transfer " << transfer << " not completed\n" << diagnostics();
                return names;
            }
            // No prepare_for_oscillation follows the last sub-frame; the collection completes
            // instead.
            if (i + 1 < subframes) {
                // The wait has no count, so after the first sub-frame an earlier prepare message
                // already satisfies it.
                EXPECT_TRUE(kors_->wait("htos_operation_update detector_collect_image " + handle +
                                        " prepare_for_oscillation      10.0000"));
                // The ready answer lets zel go on to the next start_oscillation.
                kors_->send("stoh_start_operation detector_oscillation_ready " + handle + ".r" + std::to_string(i));
            }
        }
        EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image " + handle + " normal"))
            << diagnostics();
        return names;
    }

    // A trailing space is appended so the last word is flushed, and runs of spaces, as in
    // "prepare_for_oscillation      10.0000", give no empty words.
    static std::vector<std::string> split(const std::string& line) {
        std::vector<std::string> words;
        std::string word;
        for (char c : line + " ") {
            if (c == ' ') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        return words;
    }

    // The corrected image of the test pattern: the ramp, plus the transform's
    // offset, at exposed pixels away from the masked border and the centre seam.
    void expect_test_pattern(const fs::path& path, int side) {
        std::unique_ptr<img_object, img_object_deleter> image(img_open());
        ASSERT_EQ(img_read(image.get(), path.c_str()), 0) << path;
        ASSERT_EQ(img_get_dimension(image.get(), 1), side);
        ASSERT_EQ(img_get_dimension(image.get(), 2), side);
        int checked = 0, wrong = 0;
        std::string first_wrong;
        // Samples every 7th row and 5th column 64 pixels in from each edge; the 2304 image gives
        // over a hundred thousand samples and the 1152 image tens of thousands, both well over the
        // 1000 required below.
        for (int row = 64; row < side - 64; row += 7) {
            for (int column = 64; column < side - 64; column += 5) {
                // Pixels within 8 of the centre row or column are skipped.
                if (std::abs(row - side / 2) < 8 || std::abs(column - side / 2) < 8) continue;
                // For example row 64, column 64 on the 2304 image: (192 + 320) % 4000 + 10 = 522,
                // so the expected value is 542 after the 20 below; the 1152 image adds 7 more.
                const int ramp = (row * 3 + column * 5) % 4000 + 10 + (side == 2304 ? 0 : 7);
                const int value = img_get_pixel(image.get(), row, column);
                ++checked;
                if (value != ramp + 20) {
                    // Only the first mismatch is recorded, which keeps the failure message short
                    // while `wrong` still counts them all.
                    if (wrong++ == 0)
                        first_wrong = std::to_string(row) + "," + std::to_string(column) + ": " +
                                      std::to_string(value) + " expected " + std::to_string(ramp + 20);
                }
            }
        }
        EXPECT_GT(checked, 1000);
        EXPECT_EQ(wrong, 0) << first_wrong;
    }

    void expect_user_file(const fs::path& path) {
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, uid_) << path;
        EXPECT_EQ(status.st_gid, gid_) << path;
        // Images must belong to the collecting user and be readable and writable by that user
        // alone.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
    }

    static std::unique_ptr<zeltest::MariaDbFixture> database_;
    static std::unique_ptr<zeltest::TempDir> calibration_;
    static bool created_user_;
    zeltest::TempDir dir_;
    fs::path images_, darks_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<zeltest::Quantum4Sim> sim_;
    std::unique_ptr<Kors> kors_;
    std::unique_ptr<zeltest::ChildProcess> zel_;
};

// Static members need a definition outside the class; the suite-wide fixtures live here between
// SetUpTestSuite and TearDownTestSuite.
std::unique_ptr<zeltest::MariaDbFixture> Quantum4EndToEnd::database_;
std::unique_ptr<zeltest::TempDir> Quantum4EndToEnd::calibration_;
bool Quantum4EndToEnd::created_user_ = false;

TEST_F(Quantum4EndToEnd, CollectionsOfARunTakeDarksWhenTheyMust) {
    // The default CcdRow leaves writeRawImages NULL, so no raw frames are expected in this test.
    start({});
    // First collection of run 2 in mode 0: dark, dark, image.
    collect("1.1", 2, "lyso_001", 1.0, 0);
    // Three sub-frames: the first collection of a run takes two dark frames before the image.
    EXPECT_EQ(run_collection("1.1", 3, 1.0), (std::vector<std::string>{"dark_2.im0", "dark_2.im1", "lyso_001.img"}));
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/lyso_001.img")) << diagnostics();
    // The count covers the whole log, so 1 means only this first change to mode 0 so far.
    EXPECT_EQ(kors_->count("htos_note changing_detector_mode"), 1u);  // from no mode to mode 0
    expect_test_pattern(images_ / "lyso_001.img", 2304);
    expect_user_file(images_ / "lyso_001.img");
    // The darks are kept as one dark_2.imc in the dark directory; the frames themselves are not
    // kept.
    EXPECT_TRUE(fs::exists(darks_ / "dark_2.imc"));
    EXPECT_FALSE(fs::exists(darks_ / "dark_2.im0"));  // raw writing is off
    EXPECT_FALSE(fs::exists(images_ / "lyso_001.im0"));

    // The exact sequence KORS saw for the first collection.
    std::vector<std::string> sequence;
    for (const auto& line : kors_->received())
        if (line.rfind("htos_operation", 0) == 0) sequence.push_back(line);
    // The last start reports shutter where the darks report NULL, and the third transfer completes
    // after the collection itself.
    const std::vector<std::string> expected = {
        "htos_operation_update detector_collect_image 1.1 start_oscillation NULL 1.000000 dark_2.im0",
        "htos_operation_update detector_collect_image 1.1 prepare_for_oscillation      10.0000",
        "htos_operation_completed detector_transfer_image 1.1.t0 normal",
        "htos_operation_update detector_collect_image 1.1 start_oscillation NULL 1.000000 dark_2.im1",
        "htos_operation_update detector_collect_image 1.1 prepare_for_oscillation      10.0000",
        "htos_operation_completed detector_transfer_image 1.1.t1 normal",
        "htos_operation_update detector_collect_image 1.1 start_oscillation shutter 1.000000 lyso_001.img",
        "htos_operation_completed detector_collect_image 1.1 normal",
        "htos_operation_completed detector_transfer_image 1.1.t2 normal",
    };
    EXPECT_EQ(sequence, expected);

    // Second collection of the run: the image only; the existing file of the
    // name is moved aside first.
    collect("1.2", 2, "lyso_001", 1.0, 0);
    // Run 2 already has valid darks in mode 0, so only the image is taken.
    EXPECT_EQ(run_collection("1.2", 1, 1.0), (std::vector<std::string>{"lyso_001.img"}));
    EXPECT_TRUE(kors_->wait("htos_note movedExistingFile lyso_001 " + images_.string() +
                            "/OVERWRITTEN_FILES/lyso_001.img"));
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/lyso_001.img", 2)) << diagnostics();
    EXPECT_TRUE(fs::exists(images_ / "OVERWRITTEN_FILES" / "lyso_001.img"));

    // A new mode: a note, a flush, then darks again.
    collect("1.3", 2, "lyso_002", 1.0, 1);
    // The mode change voids the darks, so this collection of run 2 takes them again.
    EXPECT_EQ(run_collection("1.3", 3, 1.0), (std::vector<std::string>{"dark_2.im0", "dark_2.im1", "lyso_002.img"}));
    EXPECT_EQ(kors_->count("htos_note changing_detector_mode"), 2u);
    // The count of 2 covers every flush the simulator logged in this test.
    EXPECT_TRUE(sim_->wait_for_log("<- flush", 2));
    // The new-dark flag takes darks although the run has valid ones.
    collect("1.4", 2, "lyso_003", 1.0, 1, 1);
    // Same run, same mode as 1.3, yet two darks again because of the flag.
    EXPECT_EQ(run_collection("1.4", 3, 1.0), (std::vector<std::string>{"dark_2.im0", "dark_2.im1", "lyso_003.img"}));
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/lyso_003.img")) << diagnostics();

    // Dezingering in mode 5 (run 4): darks and two half-time images, each
    // start still asking the detector for the full time.
    collect("1.5", 4, "lyso_004", 2.0, 5);
    // KORS is told 1.0 per sub-frame while the request asked for 2.0, so run_collection checks the
    // half time; the simulator's log below still shows time=2.000000.
    EXPECT_EQ(run_collection("1.5", 4, 1.0),
              (std::vector<std::string>{"dark_4.im0", "dark_4.im1", "lyso_004.im0", "lyso_004.im1"}));
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/lyso_004.img")) << diagnostics();
    EXPECT_TRUE(sim_->wait_for_log("info=lyso_004.im1 adc=1 bin=1 time=2.000000 j5_trigger=1"));
    // Two frames summed: twice the ramp.
    {
        std::unique_ptr<img_object, img_object_deleter> image(img_open());
        ASSERT_EQ(img_read(image.get(), (images_ / "lyso_004.img").c_str()), 0);
        const int row = 300, column = 500;
        // At row 300, column 500 the ramp is (900 + 2500) % 4000 + 10 = 3410; two frames give
        // 6820, and the offset of 20 is added once, giving 6840.
        EXPECT_EQ(img_get_pixel(image.get(), row, column), 2 * ((row * 3 + column * 5) % 4000 + 10) + 20);
    }

    // Binned, mode 2 (run 6): a 1152 x 1152 image with its header.
    collect("1.6", 6, "lyso_005", 1.0, 2);
    EXPECT_EQ(run_collection("1.6", 3, 1.0), (std::vector<std::string>{"dark_6.im0", "dark_6.im1", "lyso_005.img"}));
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/lyso_005.img")) << diagnostics();
    expect_test_pattern(images_ / "lyso_005.img", 1152);
    std::unique_ptr<img_object, img_object_deleter> binned(img_open());
    ASSERT_EQ(img_read(binned.get(), (images_ / "lyso_005.img").c_str()), 0);
    // These header values are what the binned mode writes; the beam centre comes out as 95.5 and
    // 95.0 though the CCD row stores 94.0 and 93.0.
    EXPECT_STREQ(img_get_field(binned.get(), "PIXEL_SIZE"), "0.1632");
    EXPECT_STREQ(img_get_field(binned.get(), "BIN"), "2x2");
    EXPECT_STREQ(img_get_field(binned.get(), "DETECTOR_SN"), "Q4-TEST");
    EXPECT_STREQ(img_get_field(binned.get(), "BEAM_CENTER_X"), "95.500000");
    EXPECT_STREQ(img_get_field(binned.get(), "BEAM_CENTER_Y"), "95.000000");
    EXPECT_STREQ(img_get_field(binned.get(), "DISTANCE"), "150.000000");
    EXPECT_STREQ(img_get_field(binned.get(), "TIME"), "1.000000");
    EXPECT_STREQ(img_get_field(binned.get(), "OSC_START"), "10.000000");

    // Back to run 2, whose dark is on disk but not in memory.
    collect("1.7", 2, "lyso_006", 1.0, 1);
    // Run 2 has valid darks for mode 1 from 1.4, so only the image is taken, after runs 4 and 6
    // have been used in between.
    EXPECT_EQ(run_collection("1.7", 1, 1.0), (std::vector<std::string>{"lyso_006.img"}));
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/lyso_006.img")) << diagnostics();
    // zel's own log is the only sign that the dark came from dark_2.imc on disk.
    EXPECT_NE(zel_->out().find("ADSC_IMX: Loading dark image from disk. " + darks_.string() + "/dark_2.imc"),
              std::string::npos);
}

TEST_F(Quantum4EndToEnd, RequestsThatCannotBeServedAreRefused) {
    start({});
    // Made by the test process and never chowned, unlike the images directory.
    const fs::path locked = dir_.path() / "locked";
    fs::create_directories(locked);  // root's, not writable by the user
    collect("2.1", 1, "x", 1.0, 0, 0, kTestUser, locked.string());
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image 2.1 insufficient_file_privilege " +
                            kTestUser + " " + locked.string()))
        << diagnostics();
    // An unknown user is refused with the same status, naming the default image directory.
    collect("2.2", 1, "x", 1.0, 0, 0, "no_such_user_q4");
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image 2.2 insufficient_file_privilege "
                            "no_such_user_q4 " + images_.string()));
    // Each refusal here is a completion with a status and no start_oscillation.
    collect("2.3", 20, "x", 1.0, 0);
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image 2.3 invalid_run"));
    collect("2.4", 1, "x", 1.0, 8);
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image 2.4 invalid_mode"));
    collect("2.5", 1, "../escape", 1.0, 0);
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image 2.5 invalid_filename"));
    // The handle is 21 characters long.
    collect("a_handle_of_21_chars_", 1, "x", 1.0, 0);
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image a_handle_of_21_chars_ invalid_handle"));
    // A ready with no collection running is refused rather than ignored.
    kors_->send("stoh_start_operation detector_oscillation_ready 2.6");
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_oscillation_ready 2.6 no_collection_in_progress"));
    // A valid reset answers normal and echoes the run number.
    kors_->send("stoh_start_operation detector_reset_run 2.7 3");
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_reset_run 2.7 normal 3"));
    kors_->send("stoh_start_operation detector_reset_run 2.8 25");
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_reset_run 2.8 invalid_run"));
    // The simulator's status starting with "starts 0 " shows that none of the refused requests
    // reached the detector.
    EXPECT_EQ(sim_->control("status").rfind("starts 0 ", 0), 0u) << sim_->control("status");

    // A stop during the first dark forgets the run's dark: the next
    // collection of the run starts with darks again.
    collect("2.9", 1, "after_stop", 1.0, 0);
    // The stop is sent while the first dark of run 1 is in progress.
    ASSERT_TRUE(kors_->wait("htos_operation_update detector_collect_image 2.9 start_oscillation NULL 1.000000 "
                            "dark_1.im0"))
        << diagnostics();
    kors_->send("stoh_start_operation detector_stop 2.10");
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_stop 2.10 normal"));
    // Same run and mode after the stop, yet the darks are taken again.
    collect("2.11", 1, "after_stop", 1.0, 0);
    EXPECT_EQ(run_collection("2.11", 3, 1.0),
              (std::vector<std::string>{"dark_1.im0", "dark_1.im1", "after_stop.img"}));
    EXPECT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/after_stop.img")) << diagnostics();
}

TEST_F(Quantum4EndToEnd, RawFramesAreWrittenBesideTheImages) {
    // writeRawImages is 'Y' here, so raw frames are kept beside the images and the dark frames
    // stay in the dark directory.
    start({}, CcdRow{"'Y'", "NULL"});
    // Mode 4 with the collect time 1.0 is run below as four sub-frames of 0.5: two darks and two
    // image frames.
    collect("3.1", 3, "raw", 1.0, 4);  // dezingering: two image frames
    run_collection("3.1", 4, 0.5);
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/raw.img")) << diagnostics();
    for (const char* name : {"dark_3.im0", "dark_3.im1", "dark_3.imc"}) EXPECT_TRUE(fs::exists(darks_ / name)) << name;
    for (const char* name : {"raw.im0", "raw.im1", "raw.img"}) expect_user_file(images_ / name);
    // A raw frame is the detector's frame as read: pedestal plus ramp.
    std::unique_ptr<img_object, img_object_deleter> raw(img_open());
    ASSERT_EQ(img_read(raw.get(), (images_ / "raw.im0").c_str()), 0);
    // (300 + 10000) % 4000 + 10 = 2310 above the pedestal kPedestal[1].
    EXPECT_EQ(img_get_pixel(raw.get(), 100, 2000), kPedestal[1] + (100 * 3 + 2000 * 5) % 4000 + 10);
    // (6000 + 500) % 4000 + 10 = 2510 above the pedestal kPedestal[2].
    EXPECT_EQ(img_get_pixel(raw.get(), 2000, 100), kPedestal[2] + (2000 * 3 + 100 * 5) % 4000 + 10);

    // A single image in mode 0 leaves its raw frame as name.im0.
    collect("3.2", 3, "single", 1.0, 0);
    // Run 3 has darks only for mode 4, so the change to mode 0 takes them again: three sub-frames.
    run_collection("3.2", 3, 1.0);
    ASSERT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/single.img")) << diagnostics();
    expect_user_file(images_ / "single.im0");
    expect_test_pattern(images_ / "single.img", 2304);
}

TEST_F(Quantum4EndToEnd, LosingTheDetectorTakesTheServerOffKors) {
    // The darks are the first two starts and the image the third, where the simulator drops its
    // command link.
    start({"--drop-command-on-start", "3"});
    collect("4.1", 2, "lost", 1.0, 0);
    // Darks go through; the detector drops its command link after the image's start.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kors_->wait("htos_operation_update detector_collect_image 4.1 start_oscillation NULL 1.000000 "
                                "dark_2.im" + std::to_string(i))) << diagnostics();
        kors_->send("stoh_start_operation detector_transfer_image 4.1.t" + std::to_string(i));
        // Counts i + 1 because the earlier prepare messages of this collection stay in the log.
        ASSERT_TRUE(kors_->wait("htos_operation_update detector_collect_image 4.1 prepare_for_oscillation      10.0000",
                                static_cast<std::size_t>(i + 1)));
        kors_->send("stoh_start_operation detector_oscillation_ready 4.1.r" + std::to_string(i));
    }
    ASSERT_TRUE(kors_->wait("htos_operation_update detector_collect_image 4.1 start_oscillation shutter 1.000000 "
                            "lost.img")) << diagnostics();
    // The collection ends with ccd_offline instead of normal.
    EXPECT_TRUE(kors_->wait("htos_operation_completed detector_collect_image 4.1 ccd_offline")) << diagnostics();
    // The server leaves KORS and comes back once the detector answers again.
    EXPECT_TRUE(kors_->wait("htos_client_is_hardware q4", 2, 60s)) << diagnostics();
    // Registrations are sent again once zel has rejoined.
    for (const char* operation : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                  "detector_stop", "detector_reset_run"})
        kors_->send(std::string("stoh_register_operation ") + operation);
    collect("4.2", 2, "back", 1.0, 0);
    // Run 2's darks from before the drop are still used, so only the image is taken.
    run_collection("4.2", 1, 1.0);
    EXPECT_TRUE(kors_->wait("htos_note image_ready " + images_.string() + "/back.img")) << diagnostics();
    // zel's log shows its queue was flushed after the lost link.
    EXPECT_NE(zel_->out().find("Flushed the queue!"), std::string::npos);
    // The lost image's frame never came: no later frame is filed under its name.
    EXPECT_FALSE(fs::exists(images_ / "lost.img"));
    // The new image holds its own frame and the test pattern still comes out exactly.
    expect_test_pattern(images_ / "back.img", 2304);
}

}  // namespace
