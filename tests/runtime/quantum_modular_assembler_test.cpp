// The modular detectors' image assembler against the detector simulator over
// real TCP: module placement in the assembled image, raw frames, binning, a
// module that closes mid-image or speaks too early, and the writer banner.
// This program plays the control thread: it starts and stops exposures on
// the simulator's command server and announces the images.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "libimage.h"
#include "lum_socket.h"
#include "sim_process.h"
#include "test_support.h"
#include "zel_Quantum_modular.h"

namespace {

using namespace std::chrono_literals;

std::string current_user() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

struct StartRecord {
    qmod_detector_t* detector;
    lum_semaphore_t* started;
};

void assembler_entry(void* argument) {
    auto* start = static_cast<StartRecord*>(argument);
    qmod_assembler_thread(*start->detector, start->started);
}

// One simulator and one assembler per model for the whole program.
class Rig {
public:
    explicit Rig(const qmod_model_t& model)
        : model_(model),
          sim_(zeltest::bin_dir() / "zel-sim-qmod",
               {"--model", std::to_string(model.number), "--pattern", "test", "--command-port", "0",
                "--data-port-base", "0", "--control-port", "0"}) {
        auto ports = sim_.wait_for_line("zel-sim-qmod: model", 10s);
        if (!ports) throw std::runtime_error("zel-sim-qmod did not start");
        std::smatch match;
        if (!std::regex_search(*ports, match, std::regex("command (\\d+) data ([\\d,]+) control (\\d+)")))
            throw std::runtime_error("no ports in " + *ports);
        command_port_ = std::stoi(match[1]);
        control_port_ = std::stoi(match[3]);
        qmod_detector_t& d = qmod_detector(model);
        std::stringstream data(match[2].str());
        std::string port;
        for (int m = 0; std::getline(data, port, ','); ++m) {
            lum_copy_string(d.mDataHostname[m], "127.0.0.1");
            d.mDataPort[m] = static_cast<std::uint16_t>(std::stoi(port));
        }
        lum_copy_string(d.mSerialNumber, "Q-SIM-7");
        d.mStartTime = std::time(nullptr);
        lum_semaphore_t started;
        lum_semaphore_create(&started, 0);
        StartRecord start{&d, &started};
        static lum_thread_t threads[2];
        lum_thread_create(&threads[model.number == 315 ? 1 : 0], assembler_entry, &start);
        lum_semaphore_wait(&started, 0);
        lum_semaphore_close(&started);
        ccd_ = zeltest_connect(command_port_);
        lum_initialize_kor_message(&message_, 64, 0);
    }

    // Connects as the control thread and waits for the assembler's "ready!".
    bool connect_control() {
        if (control_.created.load()) lum_socket_destroy(&control_);
        const auto port = qmod_detector(model_).mAssemblerQueueListeningPort.load();
        if (lum_socket_create_and_connect(&control_, "localhost", port) != 0) return false;
        return lum_receive_kor_message(&control_, &message_) == 0 && std::string(message_.text.data()) == "ready!";
    }

    // True while the assembler keeps our connection (it closes it when its
    // cycle ends).
    bool control_closed(std::chrono::milliseconds within) {
        return lum_socket_wait_until_readable(&control_, within.count()) == 0;
    }

    // Exposes and reads out one sub-frame on the simulator.  As the control
    // thread does, tests announce a frame before they expose it: data that
    // reaches the assembler before its announcement is out of turn.
    void expose(const std::string& info, int kind, bool raw, int binning) {
        frameData_t frame;
        lum_copy_string(frame.filename, info);
        frame.exposureTime = 1.0;
        command(qmod_format_start_command(frame, binning, raw, kind, qmod_create_header()));
        command("stop\nend_of_det\n");
    }

    void announce(const std::string& name, int type, int binning, const std::filesystem::path& directory) {
        frameData_t frame;
        lum_copy_string(frame.directory, directory.string());
        lum_copy_string(frame.userName, current_user());
        frame.oscillationStart = 12.5;
        frame.oscillationRange = 1.0;
        frame.distance = 150.0;
        frame.wavelength = 0.9795;
        frame.exposureTime = 1.0;
        const std::string text = adsc_format_xform_message(name, frame, binning, type, 101.5, 99.25, 1.0);
        ASSERT_EQ(lum_send_kor_text_message(&control_, text.c_str()), 0);
    }

    std::string control(const std::string& line) { return zeltest::control_request(control_port_, line); }
    zeltest::SimProcess& sim() { return sim_; }

private:
    static int zeltest_connect(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(port));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) throw std::runtime_error("no ccd");
        return fd;
    }

    // Sends a command block and reads its reply up to end_of_det.
    void command(const std::string& block) {
        ASSERT_EQ(send(ccd_, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
        std::string reply;
        char c;
        while (reply.find("end_of_det\n") == std::string::npos && recv(ccd_, &c, 1, 0) == 1) reply += c;
        ASSERT_EQ(reply, "OK\nend_of_det\n");
    }

    const qmod_model_t& model_;
    zeltest::SimProcess sim_;
    int command_port_ = 0;
    int control_port_ = 0;
    int ccd_ = -1;
    lum_socket_t control_;
    lum_kor_message_t message_;
};

std::unique_ptr<Rig> gRigs[2];

Rig& rig(const qmod_model_t& model) {
    auto& slot = gRigs[model.number == 315 ? 1 : 0];
    if (!slot) slot = std::make_unique<Rig>(model);
    return *slot;
}

// The assembler and its writers run until the process ends: stop the
// simulators, then end the process without running static destructors that
// those threads may still be using.
class EndWithoutDestructors : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto& r : gRigs) r.reset();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    }
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EndWithoutDestructors);

// Waits until `path` holds a complete SMV image and reads it.
bool read_image(const std::filesystem::path& path, img_object* image, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path) && img_read_smv(image, path.c_str()) == IMG_OK) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Every pixel as the simulator's test pattern puts it: module number in the
// top four bits, (3 x line + column) mod 4096 below.
void expect_modules_in_place(const img_object* image, int modules_per_side, int side) {
    const int columns = modules_per_side * side;
    ASSERT_EQ(img_get_dimension(image, 1), columns);
    ASSERT_EQ(img_get_dimension(image, 2), columns);
    const auto pixels = img_pixels(image);
    int wrong = 0;
    for (int row = 0; row < columns && wrong < 5; ++row) {
        for (int column = 0; column < columns; ++column) {
            const int module = (row / side) * modules_per_side + column / side;
            const int expected = (module << 12) | ((3 * (row % side) + column % side) & 0xFFF);
            if (pixels[static_cast<std::size_t>(row) * columns + column] != expected && ++wrong <= 5) {
                ADD_FAILURE() << "pixel " << row << "," << column << " is "
                              << pixels[static_cast<std::size_t>(row) * columns + column] << ", expected " << expected;
            }
        }
    }
}

TEST(QuantumModularAssembler, Q210CorrectedImageModulesInPlaceWithHeader) {
    Rig& r = rig(kQuantum210Model);
    ASSERT_TRUE(r.connect_control());
    zeltest::TempDir dir;
    r.announce("place.img", 5, 1, dir.path());
    r.expose("place", 5, false, 1);
    img_object_ptr image(img_open());
    ASSERT_TRUE(read_image(dir / "place.img", image.get(), 30s));
    expect_modules_in_place(image.get(), 2, 2048);
    // Module 3's first line starts at row 2048, column 2048.
    EXPECT_EQ(img_get_pixel(image.get(), 2048, 2048), 3 << 12);
    EXPECT_STREQ(img_get_field(image.get(), "PIXEL_SIZE"), "0.0512");
    EXPECT_STREQ(img_get_field(image.get(), "BIN"), "none");
    EXPECT_STREQ(img_get_field(image.get(), "DETECTOR_SN"), "Q-SIM-7");
    EXPECT_STREQ(img_get_field(image.get(), "OSC_START"), "12.500000");
    EXPECT_STREQ(img_get_field(image.get(), "PHI"), "12.500000");
    EXPECT_STREQ(img_get_field(image.get(), "BEAM_CENTER_X"), "101.500000");
    EXPECT_STREQ(img_get_field(image.get(), "WAVELENGTH"), "0.979500");
    struct stat status{};
    ASSERT_EQ(stat((dir / "place.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, getuid());
}

TEST(QuantumModularAssembler, Q210RawFrameThenFinalImage) {
    Rig& r = rig(kQuantum210Model);
    ASSERT_TRUE(r.connect_control());
    zeltest::TempDir dir;
    // With raw writing the detector sends the raw frame first, then the
    // corrected image; the announcements come in that order.
    r.announce("both.im0", 0, 1, dir.path());
    r.announce("both.img", 5, 1, dir.path());
    r.expose("both", 5, true, 1);
    img_object_ptr raw(img_open()), final_image(img_open());
    ASSERT_TRUE(read_image(dir / "both.img", final_image.get(), 30s));
    ASSERT_TRUE(read_image(dir / "both.im0", raw.get(), 30s));
    expect_modules_in_place(raw.get(), 2, 2160);
    expect_modules_in_place(final_image.get(), 2, 2048);
}

TEST(QuantumModularAssembler, Q315BinnedImage) {
    Rig& r = rig(kQuantum315Model);
    ASSERT_TRUE(r.connect_control());
    zeltest::TempDir dir;
    r.announce("binned.img", 5, 2, dir.path());
    r.expose("binned", 5, false, 2);
    img_object_ptr image(img_open());
    ASSERT_TRUE(read_image(dir / "binned.img", image.get(), 30s));
    expect_modules_in_place(image.get(), 3, 1024);
    // Module 5 fills rows 1024..2047, columns 2048..3071.
    EXPECT_EQ(img_get_pixel(image.get(), 1024, 2048) >> 12, 5);
    EXPECT_EQ(img_get_pixel(image.get(), 2047, 3071) >> 12, 5);
    EXPECT_STREQ(img_get_field(image.get(), "PIXEL_SIZE"), "0.102588");
    EXPECT_STREQ(img_get_field(image.get(), "BIN"), "2x2");
}

TEST(QuantumModularAssembler, ModuleClosingMidImageDropsItAndReconnects) {
    Rig& r = rig(kQuantum210Model);
    ASSERT_TRUE(r.connect_control());
    zeltest::TempDir dir;
    ASSERT_EQ(r.control("close_module 1"), "ok\n");
    r.announce("broken.img", 5, 1, dir.path());
    r.expose("broken", 5, false, 1);
    // The cycle ends: our connection is closed, no file is written.
    EXPECT_TRUE(r.control_closed(30s));
    // Everything reconnects, and the next image is whole.
    ASSERT_TRUE(r.connect_control());
    EXPECT_FALSE(std::filesystem::exists(dir / "broken.img"));
    r.announce("after.img", 5, 1, dir.path());
    r.expose("after", 5, false, 1);
    img_object_ptr image(img_open());
    ASSERT_TRUE(read_image(dir / "after.img", image.get(), 30s));
    expect_modules_in_place(image.get(), 2, 2048);
    EXPECT_FALSE(std::filesystem::exists(dir / "broken.img"));
}

TEST(QuantumModularAssembler, ModuleSpeakingOutOfTurn) {
    Rig& r = rig(kQuantum210Model);
    ASSERT_TRUE(r.connect_control());
    // While connecting: a module that speaks at once is dropped and
    // connected again (armed first: the reconnection follows at once).
    ASSERT_EQ(r.control("early_byte 3 connect"), "ok\n");
    // While serving: a byte with no announcement ends the cycle.
    ASSERT_EQ(r.control("early_byte 2 now"), "ok\n");
    EXPECT_TRUE(r.control_closed(10s));
    ASSERT_TRUE(r.connect_control());
    EXPECT_TRUE(r.sim().wait_for_line("module 3: sent a byte too early", 10s));
    zeltest::TempDir dir;
    r.announce("clean.img", 5, 1, dir.path());
    r.expose("clean", 5, false, 1);
    img_object_ptr image(img_open());
    ASSERT_TRUE(read_image(dir / "clean.img", image.get(), 30s));
    expect_modules_in_place(image.get(), 2, 2048);
}

}  // namespace
