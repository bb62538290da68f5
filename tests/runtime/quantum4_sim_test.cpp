// The CCD command protocol and frame stream against the detector simulator,
// over real TCP: reply reading, quadrant geometry, binning, chips and the
// simulator's fault controls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "quantum4_sim.h"
#include "zel_Quantum4.h"
#include "zel_adsc.h"

namespace {

using zeltest::Quantum4Sim;

// Pedestals and ramp of the simulator's test pattern (its own definition is
// independent of the driver's code; these are the documented values).  The
// outer 48 pixels (24 binned) are masked: pedestal only.
constexpr int kPedestal[4] = {1000, 1020, 990, 1010};
std::uint32_t ramp(int row, int column, int side) {
    const int border = 48 * side / 2304;
    if (row < border || column < border || row >= side - border || column >= side - border) return 0;
    return static_cast<std::uint32_t>((row * 3 + column * 5) % 4000 + 10 + (side == 2304 ? 0 : 7));
}

class Link {
public:
    explicit Link(int port) : fd_(zeltest::connect_local(port)) {}
    ~Link() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool good() const { return fd_ >= 0; }
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    lum_result_t wait_for_ok() {
        return adsc_wait_for_ok([this](char& byte) { return ::recv(fd_, &byte, 1, MSG_WAITALL) == 1; });
    }
    // Reads exactly `size` bytes; returns how many arrived before the peer closed.
    std::size_t read(std::vector<std::uint8_t>& buffer, std::size_t size) {
        buffer.resize(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd_, buffer.data() + got, size - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

private:
    int fd_;
};

// Runs one start/stop pair and reads the frame the data server sends, placed
// with the driver's quadrant geometry.
std::vector<std::int32_t> expose(Link& command, Link& data, const std::string& info, int binning, int quadrants = 4) {
    EXPECT_TRUE(command.send(adsc_format_start_block(info, 0, binning, true, 1.0)));
    EXPECT_EQ(command.wait_for_ok(), 0);
    EXPECT_TRUE(command.send(std::string(kAdscStopBlock)));
    EXPECT_EQ(command.wait_for_ok(), 0);
    const int n = kQ4QuadrantSide / binning;
    std::vector<std::int32_t> frame(static_cast<std::size_t>(4) * n * n, -1);
    std::vector<std::uint8_t> line;
    for (int quadrant = 0; quadrant < quadrants; ++quadrant)
        for (int j = 0; j < n; ++j) {
            if (data.read(line, static_cast<std::size_t>(2 * n)) != static_cast<std::size_t>(2 * n)) {
                ADD_FAILURE() << "frame ended in quadrant " << quadrant << " line " << j;
                return frame;
            }
            q4_place_line(frame, n, quadrant, j, line);
        }
    return frame;
}

int count_mismatches(const std::vector<std::int32_t>& frame, int side, bool dark, int quadrants = 4) {
    int wrong = 0;
    const int n = side / 2;
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            const int quadrant = (row < n ? 0 : 2) + (column < n ? 0 : 1);
            if (quadrant >= quadrants) continue;
            const std::int32_t expected = kPedestal[quadrant] + (dark ? 0 : static_cast<std::int32_t>(ramp(row, column, side)));
            if (frame[static_cast<std::size_t>(row) * side + column] != expected) ++wrong;
        }
    return wrong;
}

TEST(Quantum4Simulator, FramesArriveInQuadrantOrderAndOrientation) {
    Quantum4Sim sim({"--pattern", "test"});
    Link data(sim.data_port());
    Link command(sim.command_port());
    ASSERT_TRUE(data.good() && command.good());

    const auto dark = expose(command, data, "dark_2.im0", 1);
    EXPECT_EQ(count_mismatches(dark, 2304, true), 0);
    const auto image = expose(command, data, "x.img", 1);
    EXPECT_EQ(count_mismatches(image, 2304, false), 0);
    const auto binned = expose(command, data, "y.img", 2);
    EXPECT_EQ(count_mismatches(std::vector<std::int32_t>(binned.begin(), binned.begin() + 1152 * 1152), 1152, false), 0);

    // Flush and commands it does not know: OK and an error reply.
    EXPECT_TRUE(command.send(std::string(kAdscFlushBlock)));
    EXPECT_EQ(command.wait_for_ok(), 0);
    EXPECT_TRUE(command.send("expose\nend_of_det\n"));
    EXPECT_EQ(command.wait_for_ok(), 1);
    EXPECT_TRUE(sim.wait_for_log("info=dark_2.im0 adc=0 bin=1 time=1.000000 j5_trigger=1"));
    EXPECT_EQ(sim.control("status").rfind("starts 3 stops 3 flushes 1", 0), 0u) << sim.control("status");
}

TEST(Quantum4Simulator, OneChipSendsOnlyQuadrantA) {
    Quantum4Sim sim({"--pattern", "test", "--chips", "1"});
    Link data(sim.data_port());
    Link command(sim.command_port());
    const auto frame = expose(command, data, "x.img", 1, 1);
    EXPECT_EQ(count_mismatches(frame, 2304, false, 1), 0);
    // Nothing else follows quadrant A: the next frame starts with its own A.
    const auto next = expose(command, data, "dark_1.im0", 1, 1);
    EXPECT_EQ(count_mismatches(next, 2304, true, 1), 0);
}

TEST(Quantum4Simulator, NaturalFramesGiveTheCorrectionsWork) {
    Quantum4Sim sim({"--seed", "5"});
    Link data(sim.data_port());
    Link command(sim.command_port());
    const auto dark0 = expose(command, data, "dark_0.im0", 2);
    const auto dark1 = expose(command, data, "dark_0.im1", 2);
    const auto image = expose(command, data, "x.img", 2);
    const std::size_t pixels = 1152 * 1152;
    double dark_sum = 0, image_sum = 0;
    std::size_t differ = 0, zinger_like = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        dark_sum += dark0[i];
        image_sum += image[i];
        const int diff = std::abs(dark0[i] - dark1[i]);
        if (diff > 0) ++differ;
        if (diff > 1000) ++zinger_like;
    }
    EXPECT_NEAR(dark_sum / pixels, 1005.0, 15.0);  // pedestal level
    EXPECT_GT(differ, pixels / 2);                  // read noise differs everywhere
    EXPECT_GT(zinger_like, 5u);                     // and zingers hit each frame elsewhere
    EXPECT_LT(zinger_like, pixels / 1000);
    EXPECT_GT(image_sum / pixels, dark_sum / pixels + 50.0);  // diffraction under the shutter
}

TEST(Quantum4Simulator, FaultControls) {
    Quantum4Sim sim({"--pattern", "test", "--reject", "flush", "--drop-command-on-start", "2", "--end-frame-early",
                     "2:1000"});
    Link data(sim.data_port());
    {
        Link command(sim.command_port());
        EXPECT_TRUE(command.send(std::string(kAdscFlushBlock)));
        EXPECT_EQ(command.wait_for_ok(), 1);  // rejected
        EXPECT_TRUE(command.send(std::string(kAdscStopBlock)));
        EXPECT_EQ(command.wait_for_ok(), 1);  // nothing to stop
        expose(command, data, "a.img", 2);
        // The second start is answered, then the command connection goes.
        EXPECT_TRUE(command.send(adsc_format_start_block("b.img", 0, 2, false, 1.0)));
        EXPECT_EQ(command.wait_for_ok(), 0);
        EXPECT_EQ(command.wait_for_ok(), 1);  // the link is closed
    }
    // The detector is back at once; the second frame ends after 1000 bytes
    // and the data connection is dropped.
    Link command(sim.command_port());
    EXPECT_TRUE(command.send(adsc_format_start_block("c.img", 0, 2, false, 1.0)));
    EXPECT_EQ(command.wait_for_ok(), 0);
    EXPECT_TRUE(command.send(std::string(kAdscStopBlock)));
    EXPECT_EQ(command.wait_for_ok(), 0);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(data.read(bytes, 1152 * 1152 * 2), 1000u);

    // Control port: reject everything, then nothing; refuse connections.
    EXPECT_EQ(sim.control("reject all"), "ok");
    EXPECT_TRUE(command.send(adsc_format_start_block("d.img", 0, 2, false, 1.0)));
    EXPECT_EQ(command.wait_for_ok(), 1);
    EXPECT_EQ(sim.control("reject none"), "ok");
    EXPECT_TRUE(command.send(std::string(kAdscFlushBlock)));
    EXPECT_EQ(command.wait_for_ok(), 0);
    EXPECT_EQ(sim.control("refuse on"), "ok");
    EXPECT_FALSE(Link(sim.command_port()).good());
    EXPECT_EQ(sim.control("refuse off"), "ok");
    EXPECT_TRUE(Link(sim.command_port()).good());
}

TEST(Quantum4Simulator, RefusesConnectionsAtFirst) {
    Quantum4Sim sim({"--refuse-ms", "300"});
    EXPECT_FALSE(Link(sim.command_port()).good());
    EXPECT_TRUE(sim.wait_for_log("accepting connections"));
    EXPECT_TRUE(Link(sim.command_port()).good());
    EXPECT_TRUE(Link(sim.data_port()).good());
}

}  // namespace
