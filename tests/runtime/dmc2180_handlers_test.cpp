// The Galil device message handlers, oscillations and vector moves against
// zel-sim-galil, with the local device database in a scratch file and a
// stand-in KORS on the real link code receiving the htos_ lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "galil_sim_fixture.h"
#include "zel_dmc2180.h"
#include "zel_network.h"

namespace {

using zeltest::GalilSimulator;
using namespace std::chrono_literals;

// KORS as the driver sees it: accepts the server's link, sends the
// handshake block and records every framed line it receives.
class FakeKors {
public:
    // The constructor opens a listener on a system-chosen port and starts the real KORS connection
    // loop on a thread aimed at it. It then accepts that connection, sends a handshake block, and
    // starts a reader thread that records every framed line. Finally it waits up to 5 s (500 × 10
    // ms) for the loop to dispatch something.
    FakeKors() {
        EXPECT_EQ(lum_socket_create_server(&server_, 0), 0);
        EXPECT_EQ(lum_socket_start_listening(&server_), 0);
        // The dispatch hook ignores the text and only sets ready_. The constructor's final wait
        // depends on that flag.
        hooks_.initialize = [] { return 0; };
        hooks_.dispatch = [this](const char*) {
            ready_ = true;
            return 0;
        };
        hooks_.unregister_all = [] {};
        hooks_.retry_ms = 20;
        hooks_.stop = &stop_;
        // The port is read back from the socket that was bound to port 0.
        const std::uint16_t port = lum_socket_get_local_port(&server_);
        loop_ = std::thread([this, port] { zel_run_kor_connection("127.0.0.1", port, hooks_); });
        // accept blocks until the loop thread connects, so the loop thread must already be
        // running.
        EXPECT_EQ(lum_socket_accept_connection(&server_, &connection_), 0);
        // The string fills the start of the block and the array initializer zero-fills the rest.
        // The whole kZelHandshakeBytes block is written.
        char block[kZelHandshakeBytes] = "stoh_hello";
        EXPECT_EQ(lum_socket_write(&connection_, block, sizeof block), 0);
        // The reader keeps receiving until a receive fails. The shutdown in the destructor causes
        // that failure.
        reader_ = std::thread([this] {
            lum_kor_message_t message;
            lum_initialize_kor_message(&message, 10, 10);
            while (lum_receive_kor_message(&connection_, &message) == 0) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(message.text.data());
                changed_.notify_all();
            }
        });
        // If ready_ never gets set, the constructor returns anyway after about 5 s. Later waits
        // for lines then time out instead of hanging.
        for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(10ms);
    }
    // stop_ is set first so the loop does not reconnect after the shutdown. The shutdown wakes
    // both threads from their reads. The sockets are destroyed only after both threads have
    // joined.
    ~FakeKors() {
        stop_ = true;
        lum_socket_shutdown(&connection_);
        loop_.join();
        reader_.join();
        lum_socket_destroy(&connection_);
        lum_socket_destroy(&server_);
    }
    // Returns a copy taken under the lock, so the caller can read it while the reader keeps
    // appending.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Waits until `count` lines arrived; returns them.
    std::vector<std::string> wait_lines(std::size_t count, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock lock(mutex_);
        // The wait also returns on timeout. The vector may then hold fewer than count lines, and
        // the caller's comparison reports that.
        changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
        return lines_;
    }
    // Waits for a line starting with `prefix`.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match at position
            // 0.
            return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
        });
    }

private:
    // server_ is the listening socket, and connection_ is the link accepted from zel's loop.
    lum_socket_t server_, connection_;
    zel_kor_link_hooks hooks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::thread loop_, reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Members are built in declaration order: the simulator and FakeKors are up before the controller
// exists. SetUp then opens the device database in the scratch directory and connects the
// controller's socket to the simulator's command port.
class Dmc2180Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zel_database_initialize((dir / "local.db").c_str()), 0);
        controller.set_hostname("127.0.0.1");
        lum_socket_address_t address;
        lum_socket_address_init(&address);
        ASSERT_EQ(lum_socket_address_set_ip_by_name(&address, "127.0.0.1"), 0);
        lum_socket_address_set_port(&address, static_cast<std::uint16_t>(sim.command_port()));
        ASSERT_EQ(lum_socket_create_client(&controller.controllerSocket), 0);
        ASSERT_EQ(lum_socket_make_connection(&controller.controllerSocket, &address), 0);
        // The semaphore starts at 0 so handle can tell whether a handler posted exactly once.
        ASSERT_EQ(lum_semaphore_create(&semaphore, 0), 0);
    }
    void TearDown() override {
        lum_semaphore_close(&semaphore);
        zel_database_close();
    }

    // A motor as configuration sets it up: claimed axis, links, defaults.
    unsigned add_motor(const char* name, const char* axis, bool stepper = true) {
        unsigned index = 0;
        kor_device_type_t type = 0;
        EXPECT_EQ(zel_database_add_device(name, "motor", nullptr, &index, &type), 0);
        int axis_index = 0;
        EXPECT_EQ(controller.motor_store_configuration(axis, &axis_index, stepper ? "stepper" : "dc", "1", "1", "0"),
                  0);
        zel_database_set_card_data(index, &controller);
        zel_database_set_volatile_data(index, &controller.motors[axis_index]);
        controller.motors[axis_index].deviceIndex = index;
        return index;
    }
    unsigned add_shutter(const char* name, int bit, int low_voltage_is_open) {
        unsigned index = 0;
        kor_device_type_t type = 0;
        EXPECT_EQ(zel_database_add_device(name, "shutter", nullptr, &index, &type), 0);
        // Shutter bits count from 1, so bit 2 uses shutters[1].
        Dmc2180_shutter& s = controller.shutters[bit - 1];
        s.used = 1;
        s.lowVoltageIsOpen = low_voltage_is_open;
        s.deviceIndex = index;
        zel_database_set_card_data(index, &controller);
        zel_database_set_volatile_data(index, &s);
        return index;
    }
    unsigned add_encoder(const char* name, int channel, double scale) {
        unsigned index = 0;
        kor_device_type_t type = 0;
        EXPECT_EQ(zel_database_add_device(name, "encoder", nullptr, &index, &type), 0);
        // Encoder channels index encoders directly. Channel 3 is later commanded with the W letter
        // ("DEW").
        Dmc2180_encoder& e = controller.encoders[channel];
        e.used = 1;
        e.scaleFactor = scale;
        e.deviceIndex = index;
        zel_database_set_card_data(index, &controller);
        zel_database_set_volatile_data(index, &e);
        return index;
    }

    // Runs one message on this thread as the driver would and checks that
    // its semaphore was posted exactly once.
    lum_result_t handle(zel_message_id_t id, void* record) {
        const lum_result_t result = dmc2180_handle_message(&controller, id, &semaphore, record);
        EXPECT_EQ(semaphore.count, 1) << "message " << id;
        if (semaphore.count > 0) lum_semaphore_wait(&semaphore, 0);
        return result;
    }
    void configure(unsigned index, double position, double scale, int speed, int acceleration, int backlash = 0,
                   int backlash_flag = 0, int reverse = 0) {
        // Value-initialization zeroes every field the test does not set. The limits of ±1e6 keep
        // all moves in these tests in range.
        zel_motor_configure_message_t m{};
        m.deviceIndex = index;
        m.deviceType = KOR_DEV_TYPE_MOTOR;
        m.position = position;
        m.upperLimit = 1e6;
        m.lowerLimit = -1e6;
        m.scaleFactor = scale;
        m.speed = speed;
        m.acceleration = acceleration;
        m.backlash = backlash;
        m.backlashFlag = backlash_flag;
        m.reverseFlag = reverse;
        EXPECT_EQ(handle(ZEL_MSG_MOTOR_CONFIGURE, &m), 0);
    }
    void move(unsigned index, double destination) {
        zel_motor_start_move_message_t m{index, KOR_DEV_TYPE_MOTOR, destination};
        EXPECT_EQ(handle(ZEL_MSG_MOTOR_START_MOVE, &m), 0);
    }
    void abort(unsigned index, int hard) {
        zel_motor_abort_move_message_t m{index, KOR_DEV_TYPE_MOTOR, hard};
        EXPECT_EQ(handle(ZEL_MSG_MOTOR_ABORT_MOVE, &m), 0);
    }
    // Polls like the poll thread until every motor given is inactive.
    void poll_to_end(std::initializer_list<unsigned> indices) {
        for (int pass = 0; pass < 2000; ++pass) {
            bool active = false;
            for (unsigned i : indices) {
                if (zel_database_get_status(i) == KOR_DEV_STATUS_INACTIVE) continue;
                active = true;
                zel_generic_message_t m{i, KOR_DEV_TYPE_MOTOR};
                EXPECT_EQ(handle(ZEL_MSG_MOTOR_POLL, &m), 0);
            }
            if (!active) return;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "motors did not stop";
    }
    // Collects the simulator's received commands that start with prefix, in the order they
    // arrived.
    std::vector<std::string> commands_starting(const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& c : sim.history())
            if (c.rfind(prefix, 0) == 0) found.push_back(c);
        return found;
    }
    static long count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }

    zeltest::TempDir dir;
    GalilSimulator sim;
    FakeKors kors;
    Dmc2180 controller;
    lum_semaphore_t semaphore;
};

// Registering before configuration makes the driver ask KORS for configuration. Once configured,
// the same message sends the configuration instead.
TEST_F(Dmc2180Handlers, RegisterAsksForConfigurationUntilConfigured) {
    const unsigned m1 = add_motor("m1", "a");
    zel_generic_message_t reg{m1, KOR_DEV_TYPE_MOTOR};
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_REGISTER, &reg), 0);
    EXPECT_TRUE(kors.wait_for("htos_send_configuration m1"));
    EXPECT_TRUE(zel_database_device_is_registered(m1));

    configure(m1, 2.0, 1000, 5000, 100, 25, 1, 1);
    // Position 2.0 at scale 1000 is 2000 steps, and the reverse flag negates it: DPX=-2000.
    EXPECT_EQ(commands_starting("DPX"), std::vector<std::string>{"DPX=-2000"});  // reversed
    EXPECT_EQ(commands_starting("ACX"), std::vector<std::string>{"ACX=50000"});
    kors.clear();
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_REGISTER, &reg), 0);
    EXPECT_TRUE(kors.wait_for("htos_configure_device"));
    EXPECT_EQ(kors.lines().at(0),
              "htos_configure_device m1 2.000000 1000000.000000 -1000000.000000 1000.000000 5000 100 25 0 0 0 1 1");
    EXPECT_EQ(controller.motors[0].reverse, 1);
    // The stored position is 2.0 × 1000 = 2000 steps, without the sign sent to the controller.
    EXPECT_EQ(controller.motors[0].currentPosition, 2000);
}

// An acceleration of 0 is stored but not sent, and no speed command is sent either.
TEST_F(Dmc2180Handlers, ConfigureWithAccelerationZeroStoresButCommandsNothing) {
    const unsigned m1 = add_motor("m1", "X");
    sim.clear_history();
    configure(m1, 0, 1, 1000, 0);
    EXPECT_TRUE(commands_starting("AC").empty());
    EXPECT_TRUE(commands_starting("SP").empty());
    EXPECT_EQ(zel_database_get_acceleration(m1), 0);
    // An oscillation or vector move of that motor is refused, and reported as ended.
    zel_motor_start_oscillation_message_t osc{m1, KOR_DEV_TYPE_MOTOR, kZelNoDevice, 1.0, 1.0};
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_START_OSCILLATION, &osc), 0);
    zel_motor_start_vector_move_message_t vec{m1, KOR_DEV_TYPE_MOTOR, kZelNoDevice, 0, 100, 5.0, 0};
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_START_VECTOR_MOVE, &vec), 0);
    // Both refused motions are reported to KORS as completed at position 0 with the reason
    // "unknown".
    const auto lines = kors.wait_lines(2);
    EXPECT_EQ(lines, (std::vector<std::string>{"htos_motor_move_completed m1 0.000000 unknown",
                                                "htos_motor_move_completed m1 0.000000 unknown"}));
    EXPECT_TRUE(commands_starting("BGS").empty());
    EXPECT_EQ(zel_database_get_status(m1), KOR_DEV_STATUS_INACTIVE);
}

// A destination equal to the current position sends no command to the controller and completes at
// once.
TEST_F(Dmc2180Handlers, MoveToTheCurrentPositionOnlyCompletes) {
    const unsigned m1 = add_motor("m1", "X");
    configure(m1, 3.0, 100, 20000, 10);
    sim.clear_history();
    move(m1, 3.0);
    EXPECT_EQ(kors.wait_lines(1), std::vector<std::string>{"htos_motor_move_completed m1 3.000000 normal"});
    EXPECT_TRUE(sim.history().empty());
    EXPECT_EQ(zel_database_get_status(m1), KOR_DEV_STATUS_INACTIVE);
}

// With backlash 100 and the flag set, a move down from 1000 to 500 first goes to 500 − 100 = 400
// and then up to 500. KORS still sees a single started and completed pair.
TEST_F(Dmc2180Handlers, BacklashAddsASecondLegInTheCorrectingDirection) {
    const unsigned m1 = add_motor("m1", "X");
    configure(m1, 1000, 1, 50000, 10, 100, 1);
    sim.clear_history();
    move(m1, 500);
    poll_to_end({m1});
    EXPECT_EQ(commands_starting("PAX"), (std::vector<std::string>{"PAX=400", "PAX=500"}));
    const auto lines = kors.lines();
    EXPECT_EQ(count_prefix(lines, "htos_motor_move_started m1 500.000000"), 1);
    EXPECT_EQ(count_prefix(lines, "htos_motor_move_completed"), 1);
    EXPECT_EQ(lines.back(), "htos_motor_move_completed m1 500.000000 normal");
    EXPECT_GE(count_prefix(lines, "htos_update_motor_position m1"), 2);

    // Moving the other way needs no correction.
    sim.clear_history();
    kors.clear();
    move(m1, 1500);
    poll_to_end({m1});
    // Moving up from 500 to 1500 needs no correcting leg, so only PAX=1500 is sent.
    EXPECT_EQ(commands_starting("PAX"), (std::vector<std::string>{"PAX=1500"}));
    EXPECT_EQ(kors.lines().back(), "htos_motor_move_completed m1 1500.000000 normal");
}

// From 100000 toward 400 at speed 2000, the first leg is still running after 100 ms. A soft abort
// leaves the motor in the aborting state until a poll sees it stop.
TEST_F(Dmc2180Handlers, AbortInTheFirstLegEndsWithoutTheSecond) {
    const unsigned m1 = add_motor("m1", "X");
    configure(m1, 100000, 1, 2000, 10, 100, 1);
    sim.clear_history();
    move(m1, 500);
    std::this_thread::sleep_for(100ms);
    abort(m1, 0);
    EXPECT_EQ(zel_database_get_status(m1), KOR_DEV_STATUS_ABORTING);
    poll_to_end({m1});
    // Only the first leg was commanded. The abort prevented the second leg.
    EXPECT_EQ(commands_starting("PAX"), std::vector<std::string>{"PAX=400"});
    const std::string last = kors.lines().back();
    EXPECT_EQ(last.rfind("htos_motor_move_completed m1 ", 0), 0u);
    EXPECT_NE(last.find(" aborted"), std::string::npos);
    // An idle motor takes the abort commands and stays inactive.
    abort(m1, 1);
    EXPECT_EQ(zel_database_get_status(m1), KOR_DEV_STATUS_INACTIVE);
}

// With the forward switch set, the move is refused immediately. It is reported as completed at
// position 0 with the reason cw_hw_limit.
TEST_F(Dmc2180Handlers, LimitSwitchRefusalIsReportedAsCompleted) {
    const unsigned m1 = add_motor("m1", "Y");
    configure(m1, 0, 1, 1000, 10);
    ASSERT_EQ(sim.control("limit Y fwd on"), "ok");
    move(m1, 10);
    EXPECT_EQ(kors.wait_lines(1), std::vector<std::string>{"htos_motor_move_completed m1 0.000000 cw_hw_limit"});
    EXPECT_EQ(zel_database_get_status(m1), KOR_DEV_STATUS_INACTIVE);
}

// A configure message during a move leaves the old scale and speed in place. The hard abort and
// the polls stop the motor before the test ends.
TEST_F(Dmc2180Handlers, ConfigureOfAMovingMotorIsRefused) {
    const unsigned m1 = add_motor("m1", "X");
    configure(m1, 0, 1, 1000, 10);
    move(m1, 100000);
    ASSERT_EQ(zel_database_get_status(m1), KOR_DEV_STATUS_MOVING);
    configure(m1, 5, 2, 7, 7);
    EXPECT_DOUBLE_EQ(zel_database_get_scale_factor(m1), 1.0);
    EXPECT_EQ(zel_database_get_speed(m1), 1000);
    abort(m1, 1);
    poll_to_end({m1});
}

// The oscillation uses shutter bit 2 with low voltage meaning closed. Amplitude 1.0 at scale 1000
// gives "VP 1000,0". KORS hears a start toward 10 + 1.0 = 11.
TEST_F(Dmc2180Handlers, OscillationRunsOnceAtATimeAndEndsThroughThePoll) {
    const unsigned m1 = add_motor("m1", "Z");
    const unsigned s1 = add_shutter("shutter1", 2, 0);
    configure(m1, 10, 1000, 5000, 50);
    sim.clear_history();
    zel_motor_start_oscillation_message_t osc{m1, KOR_DEV_TYPE_MOTOR, s1, 1.0, 0.5};
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_START_OSCILLATION, &osc), 0);
    const auto h = sim.history();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front(), "Shutter=1");
    // The controller program's ShutFWD routine is run for bit 2.
    EXPECT_NE(std::find(h.begin(), h.end(), "XQ #ShutFWD,2"), h.end());
    EXPECT_NE(std::find(h.begin(), h.end(), "VP 1000,0"), h.end());
    EXPECT_TRUE(kors.wait_for("htos_motor_move_started m1 11.000000"));
    EXPECT_EQ(controller.vectorActive, 1);

    // A second one while the first runs is refused without a word to KORS.
    kors.clear();
    sim.clear_history();
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_START_OSCILLATION, &osc), 0);
    EXPECT_TRUE(sim.history().empty());

    // The oscillation ends through the motor poll, which clears the vector state of both the
    // controller and the axis.
    poll_to_end({m1});
    EXPECT_EQ(kors.lines().back(), "htos_motor_move_completed m1 11.000000 normal");
    EXPECT_EQ(controller.vectorActive, 0);
    EXPECT_EQ(controller.motors[2].inVector, 0);
    EXPECT_EQ(sim.axis_value('Z', "sc"), 101);
}

// Both motors use scale 10, and the second is reversed. Distances 500 and 300 become 5000 and
// -3000 steps. Speed 100 goes out as VS 101.
TEST_F(Dmc2180Handlers, TwoAxisVectorMoveSpeedChangeAndStop) {
    const unsigned m1 = add_motor("m1", "X");
    const unsigned m2 = add_motor("m2", "Y");
    configure(m1, 0, 10, 1000, 10);
    configure(m2, 0, 10, 1000, 10, 0, 0, 1);
    sim.clear_history();
    zel_motor_start_vector_move_message_t vec{m1, KOR_DEV_TYPE_MOTOR, m2, KOR_DEV_TYPE_MOTOR, 100, 500.0, 300.0};
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_START_VECTOR_MOVE, &vec), 0);
    EXPECT_EQ(commands_starting("VP"), std::vector<std::string>{"VP 5000,-3000"});
    EXPECT_EQ(commands_starting("VS"), std::vector<std::string>{"VS 101"});
    EXPECT_EQ(commands_starting("VA"), std::vector<std::string>{"VA 10000000"});
    EXPECT_TRUE(kors.wait_for("htos_motor_move_started m2 300.000000"));
    // The start is reported for m1 first and then for m2.
    EXPECT_EQ(kors.lines().at(0), "htos_motor_move_started m1 500.000000");
    EXPECT_EQ(controller.numVectorComponents, 2);

    zel_motor_change_vector_speed_message_t speed{m1, KOR_DEV_TYPE_MOTOR, m2, 0, 500};
    // A speed change sends the new speed unchanged, VS 500, without the +1 that the start adds.
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_CHANGE_VECTOR_SPEED, &speed), 0);
    EXPECT_EQ(commands_starting("VS"), (std::vector<std::string>{"VS 101", "VS 500"}));
    std::this_thread::sleep_for(50ms);
    zel_motor_stop_vector_move_message_t stop{m1, KOR_DEV_TYPE_MOTOR, m2, 0};
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_STOP_VECTOR_MOVE, &stop), 0);
    // The stop is sent for all eight axis letters, not just the two in the vector.
    EXPECT_EQ(commands_starting("ST"), std::vector<std::string>{"ST XYZWEFGH"});
    poll_to_end({m1, m2});
    const auto lines = kors.lines();
    EXPECT_EQ(count_prefix(lines, "htos_motor_move_completed m1 "), 1);
    EXPECT_EQ(count_prefix(lines, "htos_motor_move_completed m2 "), 1);
    // A stopped vector move reports every component motor as aborted.
    for (const auto& l : lines) {
        if (l.rfind("htos_motor_move_completed", 0) == 0) {
            EXPECT_NE(l.find(" aborted"), std::string::npos) << l;
        }
    }
    EXPECT_EQ(controller.vectorActive, 0);
    // The reversed second motor is reported in user units with its sign.
    EXPECT_LT(sim.axis_value('Y', "tp"), 0);
    EXPECT_GT(zel_database_get_position(m2), 0);
}

TEST_F(Dmc2180Handlers, VectorMoveRefusedByALimitReadsTheSwitchesReversed) {
    const unsigned m1 = add_motor("m1", "X");
    configure(m1, 0, 1, 1000, 10);
    ASSERT_EQ(sim.control("limit X fwd on"), "ok");
    zel_motor_start_vector_move_message_t vec{m1, KOR_DEV_TYPE_MOTOR, kZelNoDevice, 0, 0, 50.0, 0};
    EXPECT_EQ(handle(ZEL_MSG_MOTOR_START_VECTOR_MOVE, &vec), 0);
    EXPECT_EQ(commands_starting("VS"), std::vector<std::string>{"VS 2"});  // speed 0 becomes 1, sent + 1
    // Forward switch active: bit 3 clear, bit 2 set, read here as "ccw_hw_limit".
    EXPECT_EQ(kors.wait_lines(1), std::vector<std::string>{"htos_motor_move_completed m1 0.000000 ccw_hw_limit"});
    EXPECT_EQ(zel_database_get_status(m1), KOR_DEV_STATUS_INACTIVE);
    EXPECT_EQ(controller.vectorActive, 0);
}

// Encoder channel 3 has scale 1000. The set reply repeats the requested -2.5, while get and
// register report -2.499, the value read back from the controller.
TEST_F(Dmc2180Handlers, EncodersShuttersAndTheControllersOwnLines) {
    const unsigned e1 = add_encoder("enc1", 3, 1000);
    zel_encoder_set_message_t set{e1, KOR_DEV_TYPE_ENCODER, -2.5};
    EXPECT_EQ(handle(ZEL_MSG_ENCODER_SET, &set), 0);
    EXPECT_EQ(commands_starting("DEW"), std::vector<std::string>{"DEW=-2499"});
    zel_encoder_get_message_t get{e1, KOR_DEV_TYPE_ENCODER};
    EXPECT_EQ(handle(ZEL_MSG_ENCODER_GET, &get), 0);
    zel_generic_message_t reg{e1, KOR_DEV_TYPE_ENCODER};
    EXPECT_EQ(handle(ZEL_MSG_ENCODER_REGISTER, &reg), 0);
    EXPECT_EQ(kors.wait_lines(3), (std::vector<std::string>{"htos_set_encoder_completed enc1 -2.500000 normal",
                                                             "htos_get_encoder_completed enc1 -2.499000 normal",
                                                             "htos_configure_encoder enc1 -2.499000 -2.499000"}));
    // A rejected "DE" is an error for KORS and for the driver.
    ASSERT_EQ(sim.control("reject 6 DE"), "ok");
    kors.clear();
    // The rejected command makes the handler return 1, and KORS receives the same request
    // completed with "error".
    EXPECT_EQ(handle(ZEL_MSG_ENCODER_SET, &set), 1);
    EXPECT_TRUE(kors.wait_for("htos_set_encoder_completed enc1 -2.500000 error"));

    const unsigned s1 = add_shutter("shutter3", 3, 0);
    kors.clear();
    zel_shutter_register_message_t sreg{s1, KOR_DEV_TYPE_SHUTTER, 1};
    // The shutter is registered with state 1 and reported as open. Setting it to 0 reports it as
    // closed, since lowVoltageIsOpen is 0.
    EXPECT_EQ(handle(ZEL_MSG_SHUTTER_REGISTER, &sreg), 0);
    EXPECT_EQ(sim.control("outputs").substr(5, 1), "1");
    zel_motor_set_shutter_message_t sset{s1, KOR_DEV_TYPE_SHUTTER, 0};
    EXPECT_EQ(handle(ZEL_MSG_SHUTTER_SET, &sset), 0);
    EXPECT_EQ(sim.control("outputs").substr(5, 1), "0");
    EXPECT_EQ(kors.wait_lines(2), (std::vector<std::string>{"htos_report_shutter_state shutter3 open",
                                                             "htos_report_shutter_state shutter3 closed"}));

    // The controller's lines, as the listener hands them over.
    kors.clear();
    char open3[] = "dtoh_shutter_open 3";
    char closed9[] = "dtoh_shutter_closed 9";
    char open5[] = "dtoh_shutter_open 5";
    char ion[] = "dtoh_ion_chamber 1.25 7";
    // Only shutter bit 3 is configured, so bits 9 and 5 produce no line. The ion chamber line is
    // passed to KORS inside an htos_note.
    EXPECT_EQ(handle(ZEL_MSG_SHUTTER_OPENED, open3), 0);
    EXPECT_EQ(handle(ZEL_MSG_SHUTTER_CLOSED, closed9), 0);
    EXPECT_EQ(handle(ZEL_MSG_SHUTTER_OPENED, open5), 0);
    EXPECT_EQ(handle(ZEL_MSG_ION_CHAMBER, ion), 0);
    EXPECT_EQ(kors.wait_lines(2), (std::vector<std::string>{"htos_report_shutter_state shutter3 open",
                                                             "htos_note ion_chamber dtoh_ion_chamber 1.25 7"}));
}

TEST_F(Dmc2180Handlers, KickAndUnhandledMessages) {
    // The kick count 0x2c is 44, and the simulator's Kick variable must hold exactly that value.
    zel_watchdog_kick_message_t kick{ZEL_MSG_WATCHDOG_KICK, 0x2c};
    EXPECT_EQ(handle(ZEL_MSG_CONTROLLER, &kick), 0);
    EXPECT_EQ(sim.control("var Kick"), "ok 44");
    ASSERT_EQ(sim.control("corrupt-echo"), "ok");
    kick.kickCount = 0x2d;
    // Once the simulator corrupts its echo, the kick handler returns 1.
    EXPECT_EQ(handle(ZEL_MSG_CONTROLLER, &kick), 1);

    // Unhandled messages end the loop (and the process) without a post.
    const unsigned m1 = add_motor("m1", "X");
    zel_generic_message_t generic{m1, KOR_DEV_TYPE_MOTOR};
    // These three calls skip handle because none of them posts. The zero count at the end checks
    // that.
    EXPECT_EQ(dmc2180_handle_message(&controller, ZEL_MSG_SHUTTER_SET, &semaphore, &generic), 1);
    generic.deviceType = KOR_DEV_TYPE_DETECTOR;
    EXPECT_EQ(dmc2180_handle_message(&controller, ZEL_MSG_MOTOR_POLL, &semaphore, &generic), 1);
    zel_watchdog_kick_message_t other{ZEL_MSG_WATCHDOG_KICK + 5, 0};
    EXPECT_EQ(dmc2180_handle_message(&controller, ZEL_MSG_CONTROLLER, &semaphore, &other), 1);
    EXPECT_EQ(semaphore.count, 0);
}

}  // namespace
