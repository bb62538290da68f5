// The Quantum 4 driver's three threads in one process with the real KORS
// link, against the detector simulator: a KORS stand-in on a local socket
// plays the oscillations.  Runs under ThreadSanitizer too, so the threads'
// sharing (darks, exposure flag, restriction of the KORS link, recovery)
// is checked for races.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libimage.h"
#include "lum_socket.h"
#include "quantum4_sim.h"
#include "test_support.h"
#include "xform_caltables.h"
#include "zel_Quantum4.h"
#include "zel_database.h"
#include "zel_network.h"

namespace {

namespace fs = std::filesystem;

// KORS's end of the link.
class KorsPeer {
public:
    KorsPeer() {
        EXPECT_EQ(lum_socket_create_server(&listener_, 0), 0);
        EXPECT_EQ(lum_socket_start_listening(&listener_), 0);
        lum_initialize_kor_message(&message_, 10, 10);
    }
    [[nodiscard]] std::uint16_t port() const { return lum_socket_get_local_port(&listener_); }
    // Accepts the server and answers its handshake.
    void accept() {
        if (kors_.created) lum_socket_destroy(&kors_);
        ASSERT_EQ(lum_socket_accept_connection(&listener_, &kors_), 0);
        char block[200] = "stoc_send_client_type";
        ASSERT_EQ(lum_socket_write(&kors_, block, sizeof block), 0);
        ASSERT_EQ(lum_socket_read(&kors_, block, sizeof block), 0);
        for (const char* name : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                 "detector_stop", "detector_reset_run"})
            send(std::string("stoh_register_operation ") + name);
    }
    void send(const std::string& text) { ASSERT_EQ(lum_send_kor_text_message(&kors_, text.c_str()), 0); }
    // The next line from the server; empty when the link went down.
    // A server that says nothing for two minutes has hung: fail, do not wait on.
    std::string receive() {
        pollfd ready{kors_.client_socket.load(), POLLIN, 0};
        if (::poll(&ready, 1, 120'000) <= 0) {
            ADD_FAILURE() << "no line from the server for 120 s";
            return "";
        }
        if (lum_receive_kor_message(&kors_, &message_) != 0) return "";
        lines_.push_back(message_.text.data());
        return lines_.back();
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    lum_socket_t listener_, kors_;
    lum_kor_message_t message_;
    std::vector<std::string> lines_;
};

class Quantum4Driver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the threads' lines survive a hang
        dir_ = new zeltest::TempDir();  // kept: the driver threads outlive the tests
        sim_ = new zeltest::Quantum4Sim({"--pattern", "test"});
        const fs::path cal = dir_->path() / "cal";
        fs::create_directories(cal);
        fs::create_directories(dir_->path() / "images");
        static std::string names[kQ4CalibrationColumns];
        for (int mode = 0; mode < kQ4ReadoutModes; ++mode) {
            const std::uint32_t side = (mode & 2) ? 1152 : 2304;
            const auto tables = xform_generate_caltables(xform_caltables_shifted(side, side, 0.0, 0.0));
            const auto file = xform_caltables_file_names(mode);
            ASSERT_EQ(xform_caltables_write(cal.string(), mode, tables), 0) << "tables of mode " << mode;
            names[mode] = file.nonunf;
            names[4 + mode] = file.calfil;
            names[8 + mode] = file.postnuf;
        }
        static std::string command = std::to_string(sim_->command_port()), data = std::to_string(sim_->data_port()),
                           darks = (dir_->path() / "darks").string(), cal_text = cal.string();
        q4_configuration_row_t row{};
        row.hostname = "127.0.0.1";
        row.commandPort = command.c_str();
        row.dataPort = data.c_str();
        row.serialNumber = "RT-1";
        row.darkImageDirectory = darks.c_str();
        row.calibrationDirectory = cal_text.c_str();
        row.beamCenterX = "94";
        row.beamCenterY = "93";
        row.writeRawImages = "N";
        row.j5Trigger = "N";
        for (std::size_t i = 0; i < kQ4CalibrationColumns; ++i) row.calibrationFiles[i] = names[i].c_str();
        ASSERT_EQ(quantum4ApplyConfiguration(row), 0);
        ASSERT_EQ(zel_database_initialize((dir_->path() / "devices.db").c_str()), 0);
        static lum_thread_t driver;
        mThreadHandle = &driver;
        for (const char* name : {"detector_collect_image", "detector_transfer_image", "detector_oscillation_ready",
                                 "detector_stop", "detector_reset_run"}) {
            unsigned index = 0;
            kor_device_type_t type = 0;
            ASSERT_EQ(zel_database_add_device(name, "operation", &driver, &index, &type), 0);
        }
        for (int run = 0; run < kQ4RunCount; ++run) detector_reset_run(run);
        ASSERT_EQ(lum_semaphore_create(&mOkToStartExposure, kQ4OkToStartInitial), 0);

        kors_ = new KorsPeer();
        const std::uint16_t port = kors_->port();
        std::thread([port] { zel_handle_kor_connection("127.0.0.1", port); }).detach();
        static lum_semaphore_t started;
        lum_semaphore_create(&started, 0);
        auto run_driver = [](void* semaphore) { quantum4RunDriver(static_cast<lum_semaphore_t*>(semaphore)); };
        ASSERT_EQ(lum_thread_create(&driver, run_driver, &started), 0);
        lum_semaphore_wait(&started, 0);
        kors_->accept();
    }

    static std::string user() {
        const passwd* entry = getpwuid(geteuid());
        return entry ? entry->pw_name : "root";
    }
    static std::string images() { return (dir_->path() / "images").string(); }

    // Plays one collection to its end; returns the lines it brought.
    static std::vector<std::string> collect(const std::string& handle, int run, const std::string& name, int mode,
                                            int new_dark) {
        const std::size_t first = kors_->lines().size();
        kors_->send("stoh_start_operation detector_collect_image " + handle + " " + std::to_string(run) + " " + name +
                    " " + images() + " " + user() + " phi 1.0 5.0 1.0 100.0 1.0 0.0 0.0 " + std::to_string(mode) +
                    " " + std::to_string(new_dark));
        int transfers = 0, readies = 0;
        bool completed = false, ready = false;
        while (!(completed && ready)) {
            const std::string line = kors_->receive();
            if (line.empty() || line.find("ccd_offline") != std::string::npos) break;
            if (line.find(" start_oscillation ") != std::string::npos)
                kors_->send("stoh_start_operation detector_transfer_image t" + std::to_string(transfers++));
            else if (line.find(" prepare_for_oscillation ") != std::string::npos)
                kors_->send("stoh_start_operation detector_oscillation_ready r" + std::to_string(readies++));
            completed = completed || line == "htos_operation_completed detector_collect_image " + handle + " normal";
            ready = ready || line == "htos_note image_ready " + images() + "/" + name + ".img";
        }
        EXPECT_TRUE(completed && ready) << handle;
        return {kors_->lines().begin() + static_cast<long>(first), kors_->lines().end()};
    }

public:
    static zeltest::Quantum4Sim* simulator() { return sim_; }
    static zeltest::TempDir* directory() { return dir_; }

protected:
    static zeltest::TempDir* dir_;
    static zeltest::Quantum4Sim* sim_;
    static KorsPeer* kors_;
};

// The driver threads, the KORS loop and the simulator's fixture live until
// the process ends: leave without running static destructors under their
// feet (the result is the tests' own).
class LeaveWithThreadsRunning : public ::testing::Environment {
public:
    void TearDown() override {
        const bool failed = ::testing::UnitTest::GetInstance()->Failed();
        delete Quantum4DriverSimulator();
        delete Quantum4DriverDirectory();  // removes the folder
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(failed ? 1 : 0);
    }
    static zeltest::Quantum4Sim* Quantum4DriverSimulator();
    static zeltest::TempDir* Quantum4DriverDirectory();
};
[[maybe_unused]] auto* const gLeave = ::testing::AddGlobalTestEnvironment(new LeaveWithThreadsRunning);

zeltest::TempDir* Quantum4Driver::dir_ = nullptr;
zeltest::Quantum4Sim* Quantum4Driver::sim_ = nullptr;
KorsPeer* Quantum4Driver::kors_ = nullptr;

zeltest::Quantum4Sim* LeaveWithThreadsRunning::Quantum4DriverSimulator() { return Quantum4Driver::simulator(); }
zeltest::TempDir* LeaveWithThreadsRunning::Quantum4DriverDirectory() { return Quantum4Driver::directory(); }

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(part) != std::string::npos;
    return count;
}

TEST_F(Quantum4Driver, CollectionsAndTheDetectorComingBack) {
    // Binned frames keep the test quick under the sanitizers.
    auto lines = collect("1.1", 5, "first", 2, 0);
    EXPECT_EQ(count_with(lines, "start_oscillation NULL 1.000000 dark_5.im0"), 1u);
    EXPECT_EQ(count_with(lines, "start_oscillation NULL 1.000000 dark_5.im1"), 1u);
    EXPECT_EQ(count_with(lines, "start_oscillation shutter 1.000000 first.img"), 1u);
    EXPECT_EQ(count_with(lines, "prepare_for_oscillation       5.0000"), 2u);
    EXPECT_TRUE(sim_->wait_for_log("info=first.img adc=0 bin=2 time=1.000000 j5_trigger=0"));
    std::unique_ptr<img_object, img_object_deleter> image(img_open());
    ASSERT_EQ(img_read(image.get(), (fs::path(images()) / "first.img").c_str()), 0);
    EXPECT_EQ(img_get_pixel(image.get(), 300, 700), (300 * 3 + 700 * 5) % 4000 + 10 + 7 + 20);

    // A new mode (dezingering pair) for the run: new darks at half time.
    lines = collect("1.2", 5, "second", 6, 0);
    EXPECT_EQ(count_with(lines, "htos_note changing_detector_mode"), 1u);
    EXPECT_EQ(count_with(lines, "start_oscillation NULL 0.500000 dark_5.im"), 2u);
    EXPECT_EQ(count_with(lines, "start_oscillation shutter 0.500000 second.im"), 2u);
    // The same mode again: the run's dark is kept.
    lines = collect("1.3", 5, "again", 6, 0);
    EXPECT_EQ(count_with(lines, "dark_5"), 0u);

    // The detector drops its command link while idle: the server leaves
    // KORS and comes back once the control thread is connected again.
    EXPECT_EQ(sim_->control("drop_command"), "ok");
    EXPECT_EQ(kors_->receive(), "");  // the server dropped the link
    kors_->accept();
    lines = collect("1.4", 5, "third", 6, 1);
    EXPECT_EQ(count_with(lines, "dark_5.im0"), 1u);
}

}  // namespace
