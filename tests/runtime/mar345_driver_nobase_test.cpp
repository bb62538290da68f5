// The image-plate driver without its base against the scanner simulator:
// KORS runs the oscillation with the beamline shutter and asks for the
// transfer, which completes the stop and the collection and scans; a user
// who disappears before the scan gets "unknown_user".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "mar345_driver.h"
#include "zelMar345.h"

namespace {

using zeltest::Mar345Driver;

class Mar345NoBase : public ::testing::Test {
protected:
    // Without the base the driver has no phi or distance motors; 40.0 is the same speed factor as
    // in the base suite.
    static void SetUpTestSuite() { driver_ = std::make_unique<Mar345Driver>(false, 40.0); }
    static void TearDownTestSuite() { driver_.reset(); }

    // Mode 3 starts the oscillation at −5.0 with a 1.0 range and beam values of 0.
    static std::string collect(const std::string& handle, const std::string& file, const std::filesystem::path& dir,
                               const std::string& user) {
        return "detector_collect_image " + handle + " 1 " + file + " " + dir.string() + " " + user +
               " phi 1.000000 -5.0 1.0 150.0 1.0 0.0 0.0 3 0";
    }
    // The count covers the suite's whole simulator output, so expected totals depend on the tests
    // run earlier in this process.
    static int sim_count(const std::string& text) { return driver_->simulator().count_output(text); }

    static std::unique_ptr<Mar345Driver> driver_;
};

std::unique_ptr<Mar345Driver> Mar345NoBase::driver_;

// A system user made for one test and removed with it.
class ScratchUser {
public:
    // A scratch user is made only as root with both useradd and userdel present. Otherwise made()
    // stays false and the test using it skips.
    ScratchUser() {
        if (::geteuid() != 0 || std::system("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0)
            return;
        // The name ends in the process id reduced to at most five digits.
        name_ = "zelmar" + std::to_string(::getpid() % 100000);
        // The user gets no home directory, no own group, group nogroup and a nologin shell. The
        // user counts as made only when useradd exits with status 0.
        made_ = std::system(("useradd -M -N -g nogroup -s /usr/sbin/nologin " + name_ + " 2>/dev/null").c_str()) == 0;
    }
    ~ScratchUser() { remove(); }
    void remove() {
        // Clearing made_ after the first call makes the destructor a no-op when the test already
        // removed the user.
        if (made_) std::system(("userdel " + name_ + " 2>/dev/null").c_str());
        made_ = false;
    }
    [[nodiscard]] bool made() const { return made_; }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
};

TEST_F(Mar345NoBase, NoMotorsWithoutTheBase) {
    unsigned index = 0;
    EXPECT_NE(zel_database_get_device_index("gonio_phi", &index), 0);
    EXPECT_NE(zel_database_get_device_index("detector_z", &index), 0);
    // The operations are still registered without the base.
    EXPECT_EQ(zel_database_get_device_index("detector_transfer_image", &index), 0);
}

TEST_F(Mar345NoBase, OscillationByKorsThenTransferScans) {
    zeltest::TestUser user;
    const bool have_user = zeltest::find_test_user(&user) && ::geteuid() == 0;
    const std::filesystem::path data = driver_->root() / "data";
    std::filesystem::create_directory(data);
    const std::string user_name = have_user ? user.name : std::string(::getenv("USER") ? ::getenv("USER") : "root");
    if (have_user) {
        ASSERT_EQ(::chown(data.c_str(), user.uid, user.gid), 0);
    }

    std::size_t from = driver_->report_count();
    driver_->start_operation(collect("c1", "thau_001", data, user_name));
    // Without the base the driver does not expose itself. It asks KORS to run the oscillation with
    // the beamline shutter for 1.000000 s and names the file.
    const long oscillate = driver_->wait_for("start_oscillation", from);
    ASSERT_GE(oscillate, 0);
    EXPECT_EQ(driver_->reports(static_cast<std::size_t>(oscillate)).front(),
              "htos_operation_update detector_collect_image c1 start_oscillation shutter 1.000000 thau_001");
    EXPECT_EQ(sim_count("took command: COMMAND ERASE"), 1);  // the last erase time starts at 0
    EXPECT_EQ(sim_count("took command: COMMAND CHANGE"), 0);  // mode 3 is the start mode
    EXPECT_EQ(sim_count("took command: COMMAND EXPOSE"), 0);

    from = driver_->report_count();
    // The transfer reply completes a stop under the transfer's handle and then the collection,
    // before the scan begins, in that exact order.
    driver_->start_operation("detector_transfer_image t1");
    ASSERT_GE(driver_->wait_for("htos_note image_ready", from), 0);
    const std::vector<std::string> sent = driver_->reports(from);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "htos_operation_completed detector_stop t1 normal");
    EXPECT_EQ(sent[1], "htos_operation_completed detector_collect_image c1 normal");
    EXPECT_EQ(sent[2], "htos_operation_update detector_collect_image c1 scanning_plate 0");
    // Mode 3 writes a .mar1200 file.
    EXPECT_EQ(sent.back(), "htos_note image_ready " + (data / "thau_001.mar1200").string());
    // A negative start is scanned as its turn from 0 to 360.
    std::ifstream last((driver_->commands() / "lastmarcommand.com").string());
    const std::string scan((std::istreambuf_iterator<char>(last)), std::istreambuf_iterator<char>());
    // The start of −5 becomes −5 + 360 = 355, and the end is 355 + 1.0 = 356.
    EXPECT_NE(scan.find("\nPHI 355.000000 356.000000 1\n"), std::string::npos) << scan;
    struct stat status{};
    ASSERT_EQ(::stat((data / "thau_001.mar1200").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (have_user) {
        EXPECT_EQ(status.st_uid, user.uid);
    }

    // The scan counts as an erase: the next collection goes straight to the oscillation.
    from = driver_->report_count();
    driver_->start_operation(collect("c2", "thau_002", data, user_name));
    ASSERT_GE(driver_->wait_for("start_oscillation", from), 0);
    // The count is still 1: the scan of thau_001 counts as an erase, so thau_002 needs none.
    EXPECT_EQ(sim_count("took command: COMMAND ERASE"), 1);
    from = driver_->report_count();
    driver_->start_operation("detector_transfer_image t2");
    ASSERT_GE(driver_->wait_for("htos_note image_ready", from), 0);
}

TEST_F(Mar345NoBase, AUserWhoIsGoneByTheScanIsReportedUnknown) {
    ScratchUser user;
    if (!user.made()) GTEST_SKIP() << "needs root and useradd to make a scratch user";
    struct passwd* entry = ::getpwnam(user.name().c_str());
    ASSERT_NE(entry, nullptr);
    // The directory belongs to the scratch user with mode 0700, so only that user, or root, may
    // write in it.
    const std::filesystem::path data = driver_->root() / ("data_" + user.name());
    std::filesystem::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), entry->pw_uid, entry->pw_gid), 0);
    ::chmod(data.c_str(), 0700);

    std::size_t from = driver_->report_count();
    driver_->start_operation(collect("g1", "gone_001", data, user.name()));
    ASSERT_GE(driver_->wait_for("start_oscillation", from), 0);
    // The user disappears after the oscillation has started but before the transfer asks for the
    // scan.
    user.remove();
    from = driver_->report_count();
    driver_->start_operation("detector_transfer_image t3");
    const long gone = driver_->wait_for("unknown_user", from);
    ASSERT_GE(gone, 0);
    EXPECT_EQ(driver_->reports(static_cast<std::size_t>(gone)).front(),
              "htos_operation_completed detector_collect_image g1 unknown_user " + user.name());
    // Without the user the collection ends as unknown_user and no image_ready note is sent.
    EXPECT_EQ(driver_->wait_for("image_ready", from, std::chrono::milliseconds(0)), -1);
    struct stat status{};
    ASSERT_EQ(::stat((data / "gone_001.mar1200").c_str(), &status), 0);
    // The ownership change to the vanished user cannot happen, so the file stays with the server's
    // effective uid.
    EXPECT_EQ(status.st_uid, ::geteuid());  // kept by the server
}

TEST_F(Mar345NoBase, QueuedWorkIsDiscardedUntilTheStopArrives) {
    const std::filesystem::path data = driver_->root() / "data_stop";
    std::filesystem::create_directory(data);
    const std::string user = ::getenv("USER") ? ::getenv("USER") : "root";
    const int scans = sim_count("took command: COMMAND SCAN");
    // A motor abort sets the flag at once; the transfer queued behind it is dropped.
    mCollectState = 1;
    const std::size_t from = driver_->report_count();
    driver_->start_operation("detector_transfer_image t9");
    driver_->start_operation("detector_stop s9");
    driver_->start_operation(collect("c9", "after_001", data, user));
    ASSERT_GE(driver_->wait_for("start_oscillation", from, std::chrono::seconds(30)), 0);
    // A dropped transfer completes no stop under its own handle, and no scan is issued for it.
    EXPECT_EQ(driver_->wait_for("detector_stop t9", from, std::chrono::milliseconds(0)), -1);
    EXPECT_EQ(sim_count("took command: COMMAND SCAN"), scans);
    EXPECT_EQ(mCollectState.load(), 0);
}

}  // namespace
