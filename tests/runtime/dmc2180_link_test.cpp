// The Galil controller link and axis devices against zel-sim-galil over
// real TCP: replies and "TC 1", refused long lines, the watchdog kick, the
// connection procedure with its unsolicited channel, and the motor,
// encoder and shutter operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "galil_sim_fixture.h"
#include "zel_dmc2180.h"
#include "zel_main.h"

namespace {

using zeltest::GalilSimulator;

// Stand-in for the driver thread's mailbox: records every message it takes
// and posts its semaphore, like the driver does.
class Mailbox {
public:
    // The receiving thread starts as soon as the object exists and runs `run` with this object, so
    // messages sent to `thread()` are recorded from then on. A failed creation marks the test
    // failed but does not stop it.
    Mailbox() { EXPECT_EQ(lum_thread_create(&thread_, &Mailbox::run, this), 0); }
    // Sends the private stop id together with a local semaphore and waits for it. The receiver
    // posts that semaphore only as its last step, so it is no longer touching the mutex or the
    // vector when they are destroyed.
    ~Mailbox() {
        lum_semaphore_t done;
        lum_semaphore_create(&done, 0);
        lum_thread_message_send(&thread_, kStop, &done, nullptr);
        lum_semaphore_wait(&done, 0);
        lum_semaphore_close(&done);
    }
    lum_thread_t* thread() { return &thread_; }

    // Waits until a message with `id` arrived; returns its line text.
    std::optional<std::string> wait_for(zel_message_id_t id, int ms = 5000) {
        // With a predicate, the condition-variable wait checks the messages before blocking, so a
        // message that is already recorded returns at once. Asking twice for the same id returns
        // the earliest match both times. After a timeout the optional stays empty.
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const auto& [got, text] : messages_)
                if (got == id) {
                    found = text;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Returns a copy taken under the lock, so callers can inspect it while the receiver keeps
    // appending.
    std::vector<std::pair<zel_message_id_t, std::string>> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // An id reserved for the destructor; `run` treats it as the order to exit rather than as a
    // message to record.
    static constexpr zel_message_id_t kStop = -1;
    static void run(void* self) {
        auto* box = static_cast<Mailbox*>(self);
        for (;;) {
            lum_message_id_t id = 0;
            lum_semaphore_t* semaphore = nullptr;
            void* record = nullptr;
            // A failing receive ends the loop without posting anything, so a sender waiting on its
            // semaphore would not be released.
            if (lum_thread_message_receive(&box->thread_, &id, &semaphore, &record) != 0) return;
            if (id == kStop) {
                lum_semaphore_post(semaphore);
                return;
            }
            {
                std::lock_guard lock(box->mutex_);
                // The record is read as a NUL-terminated line, and a null record becomes empty
                // text. The text is copied into the vector before the sender's semaphore is
                // posted.
                box->messages_.emplace_back(id, record ? static_cast<const char*>(record) : "");
            }
            // Notifying after the lock is released lets a waiter in `wait_for` take the lock
            // straight away and rescan.
            box->changed_.notify_all();
            lum_semaphore_post(semaphore);
        }
    }
    lum_thread_t thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<zel_message_id_t, std::string>> messages_;
};

// Reads the controller program from the source tree; if the file cannot be opened the result is an
// empty string, which the download tests would then see as a script without its routines.
std::string program_text() {
    std::ifstream in(zeltest::source_dir() / "sim/galil/beamline_program.dmc");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Connects the command link directly, without the connection procedure.
void connect(Dmc2180& controller, GalilSimulator& sim) {
    // Sets the controller's hostname and opens `controllerSocket` to the simulator's command port.
    // An ASSERT failure here returns only from this helper, and the calling test goes on with an
    // unconnected socket.
    controller.set_hostname(sim.address().c_str());
    lum_socket_address_t address;
    lum_socket_address_init(&address);
    ASSERT_EQ(lum_socket_address_set_ip_by_name(&address, sim.address().c_str()), 0);
    lum_socket_address_set_port(&address, static_cast<std::uint16_t>(sim.command_port()));
    ASSERT_EQ(lum_socket_create_client(&controller.controllerSocket), 0);
    ASSERT_EQ(lum_socket_make_connection(&controller.controllerSocket, &address), 0);
}

class Dmc2180Link : public ::testing::Test {
protected:
    // Each test gets a fresh simulator and controller, and the reply buffer starts zeroed.
    void SetUp() override { connect(controller, sim); }
    std::vector<std::string> history() { return sim.history(); }

    GalilSimulator sim;
    Dmc2180 controller;
    char reply[kDmc2180ReplyBytes] = {};
    int error = 0;
};

TEST_F(Dmc2180Link, OneReplyPerCommandAndOneTcAfterErrors) {
    // The simulator rejects BG with error 22. The four commands reach it one at a time, and a
    // single "TC 1" follows because one of them failed.
    ASSERT_EQ(sim.control("reject 22 BG"), "ok");
    EXPECT_EQ(controller.execute("TPX;FOO;BGX;TPY", reply, &error, 0), 0);
    EXPECT_EQ(error, 22);  // the last error, as "TC 1" reports it
    EXPECT_EQ(history(), (std::vector<std::string>{"TPX", "FOO", "BGX", "TPY", "TC 1"}));

    sim.clear_history();
    // With no error there is no "TC 1", and the reply buffer holds the last command's reply with
    // the ":" prompt.
    EXPECT_EQ(controller.execute("TPX;TPY", reply, &error, 0), 0);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(reply, "0\r\n:");
    EXPECT_EQ(history(), (std::vector<std::string>{"TPX", "TPY"}));
}

TEST_F(Dmc2180Link, ReplyOfTwoHundredCharactersWithoutTerminator) {
    // 198 characters plus CR LF give 200. The first `get_response` returns them without the colon,
    // and the second returns the colon alone.
    const std::string text(198, 'k');  // echoed with CR LF: 200 characters before the ":"
    EXPECT_EQ(controller.send_message("MG \"" + text + "\"", 0), 0);
    EXPECT_EQ(controller.get_response(reply, &error, 0), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(reply), text + "\r\n");
    EXPECT_EQ(controller.get_response(reply, &error, 0), 0);  // the ":" left over
    EXPECT_STREQ(reply, ":");
}

TEST_F(Dmc2180Link, LinesLongerThanTheBufferAreRefusedNotCut) {
    // 4 characters for `MG "`, 208 letters and the closing quote make 213, exactly the maximum, so
    // this line is still sent.
    const std::string longest = "MG \"" + std::string(208, 'a') + "\"";  // 213 characters
    ASSERT_EQ(longest.size(), kDmc2180MaxCommandCharacters);
    EXPECT_EQ(controller.send_message(longest, 1), 0);
    EXPECT_EQ(controller.get_response(reply, &error, 1), 0);
    EXPECT_EQ(controller.get_response(reply, &error, 1), 0);
    sim.clear_history();
    // One more character makes 214, and `execute` refuses it with a nonzero error. A line with an
    // embedded CR LF is refused too, and the empty history shows that neither reached the
    // simulator.
    EXPECT_EQ(controller.execute(longest + "b", reply, &error, 0), 1);
    EXPECT_NE(error, 0);
    EXPECT_EQ(controller.execute("TPX\r\nRS", reply, &error, 0), 1);
    EXPECT_TRUE(history().empty());
}

TEST_F(Dmc2180Link, WatchdogKickChecksTheEcho) {
    // 0x1a is 26, and the controller program stores it in Kick. After a corrupted echo the kick
    // fails: only the `MG "1b"` was sent, and Kick keeps 26.
    EXPECT_EQ(controller.kick_watchdog(0x1a), 0);
    EXPECT_EQ(sim.control("var Kick"), "ok 26");
    sim.clear_history();
    ASSERT_EQ(sim.control("corrupt-echo"), "ok");
    EXPECT_EQ(controller.kick_watchdog(0x1b), 1);
    EXPECT_EQ(history(), (std::vector<std::string>{"MG \"1b\""}));
    EXPECT_EQ(sim.control("var Kick"), "ok 26");
}

TEST_F(Dmc2180Link, BrokenLinkFailsTheExchange) {
    // The simulator closes the connection; the pause gives the close time to reach the client
    // before the exchange is tried.
    ASSERT_EQ(sim.control("drop"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(controller.execute("TPX", reply, &error, 0), 1);
    EXPECT_EQ(error, kDmc2180ErrorNoReply);
    long counts = 77;
    // Without `init`, the motor has no controller pointer of its own, so it is set here before any
    // position is read.
    controller.motors[0].controller = &controller;
    // On a broken link the position read fails and leaves the caller's 77 unchanged, while the
    // stop-code read sets its dedicated unreadable value.
    EXPECT_EQ(controller.motors[0].get_current_position(&counts), 1);
    EXPECT_EQ(counts, 77);
    int code = 0;
    EXPECT_EQ(controller.motors[0].get_stop_code(&code), 1);
    EXPECT_EQ(code, kDmc2180StopCodeUnreadable);
    EXPECT_EQ(controller.kick_watchdog(3), 1);
}

TEST_F(Dmc2180Link, DownloadRefusedWithoutTheRequiredRoutines) {
    // A script holding only #ShutAll and #W_Dog is refused. The full beamline program is accepted,
    // and the stored program contains the #ShutFWD line and no "//".
    controller.downloadText = dmc2180_format_script("#ShutAll\nEN\n#W_Dog\nEN\n");
    EXPECT_EQ(controller.download(reply, &error), 1);
    controller.downloadText = dmc2180_format_script(program_text());
    EXPECT_EQ(controller.download(reply, &error), 0);
    EXPECT_EQ(error, 0);
    const std::string program = sim.control("program");
    EXPECT_NE(program.find("line #ShutFWD"), std::string::npos);
    EXPECT_EQ(program.find("//"), std::string::npos);
    // The link is still in step after the download.
    EXPECT_EQ(controller.execute("XQ #ShutAll,1", reply, &error, 0), 0);
    EXPECT_EQ(error, 0);
}

// ------------------------------------------------------------------ motors

class Dmc2180Axes : public Dmc2180Link {
protected:
    // Marks the axis used and a stepper, with speed 20000 and acceleration 10, then requires
    // `init` to succeed.
    Dmc2180_motor& stepper(int axis) {
        Dmc2180_motor& m = controller.motors[axis];
        m.used = 1;
        m.isStepper = 1;
        m.speed = 20000;
        m.acceleration = 10;
        EXPECT_EQ(m.init(), 0);
        return m;
    }
};

// Traced in the expected history below. Stepper X sends MTX=2.5 and DPX=-40 from `initPosition`;
// its speed 1000 with acceleration 300 gives ACX and DCX of 3000. Servo Y sends the three gains as
// given, ITY=0.1 and MOY, and its speed 500 with acceleration 10 gives 50000.
TEST_F(Dmc2180Axes, StepperAndServoInitialisation) {
    Dmc2180_motor& x = controller.motors[0];
    x.isStepper = 1;
    x.initPosition = -40;
    x.speed = 1000;
    x.acceleration = 300;
    Dmc2180_motor& y = controller.motors[1];
    y.isStepper = 0;
    y.derivativeGain = "64";
    y.proportionalGain = "6";
    y.integratorGain = "0.5";
    y.speed = 500;
    y.acceleration = 10;
    EXPECT_EQ(x.init(), 0);
    EXPECT_EQ(y.init(), 0);
    EXPECT_EQ(x.currentPosition, -40);
    EXPECT_EQ(history(), (std::vector<std::string>{"CEX=0", "MTX=2.5", "DPX=-40", "SPX=1000", "ACX=3000", "DCX=3000",
                                                    "CEY=0", "MTY=1", "KDY=64", "KPY=6", "KIY=0.5", "ITY=0.1", "MOY",
                                                    "DPY=0", "SPY=500", "ACY=50000", "DCY=50000"}));
    // The servo stays off after `init`. An acceleration of 0 then makes `set_acceleration` return
    // 1 without sending any command.
    EXPECT_EQ(sim.axis_value('Y', "on"), 0);
    y.acceleration = 0;
    sim.clear_history();
    EXPECT_EQ(y.set_acceleration(), 1);
    EXPECT_TRUE(history().empty());
}

TEST_F(Dmc2180Axes, ReversedMotorNegatesTargetsAndPositions) {
    Dmc2180_motor& x = stepper(0);
    // With direction 1, `commandedTarget` keeps the caller's 500 while the controller moves to
    // -500. Positions read back negated: DPX=1200 reads as -1200 from both current and reference
    // position.
    x.set_motor_direction(1);
    char reason[kDmc2180ReasonBytes] = {};
    EXPECT_EQ(x.start_move(500, reason), 0);
    EXPECT_EQ(x.commandedTarget, 500);
    ASSERT_TRUE(sim.wait_idle('X'));
    EXPECT_EQ(sim.axis_value('X', "td"), -500);
    ASSERT_EQ(controller.execute("DPX=1200", reply, &error, 0), 0);
    long counts = 0;
    EXPECT_EQ(x.get_current_position(&counts), 0);
    EXPECT_EQ(counts, -1200);
    EXPECT_EQ(x.get_reference_position(&counts), 0);
    EXPECT_EQ(counts, -1200);
}

TEST_F(Dmc2180Axes, LimitSwitchRefusalsGiveTheirReasonWords) {
    struct Case {
        const char* setup[3];
        long target;
        const char* reason;
    };
    // Each case sets both switch states and uses a third setup line, a history clear or a BG
    // rejection, so that every case has three. An active forward switch with a positive target
    // gives cw_hw_limit. With no switch active but BG rejected with 22, the reason is no_limits.
    // Every case sets `kDmc2180ErrorLimitSwitch` and leaves the axis still.
    const Case cases[] = {
        {{"limit X fwd on", "limit X rev off", "clear-history"}, 1000, "cw_hw_limit"},
        {{"limit X fwd off", "limit X rev on", "clear-history"}, -1000, "ccw_hw_limit"},
        {{"limit X fwd on", "limit X rev on", "clear-history"}, 1000, "both_hw_limits"},
        {{"limit X fwd off", "limit X rev off", "reject 22 BG"}, 1000, "no_limits"},
    };
    Dmc2180_motor& x = stepper(0);
    for (const Case& c : cases) {
        for (const char* line : c.setup) ASSERT_EQ(sim.control(line), "ok");
        char reason[kDmc2180ReasonBytes] = {};
        EXPECT_EQ(x.start_move(c.target, reason), 1) << c.reason;
        EXPECT_EQ(x.errorCode, kDmc2180ErrorLimitSwitch);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(sim.axis_value('X', "moving"), 0);
    }
    // The switch query failing after error 22 gives "unknown".
    ASSERT_EQ(sim.control("reject 22 BG"), "ok");
    // When the TS query used to read the switches is also rejected, the reason cannot be found and
    // becomes "unknown".
    ASSERT_EQ(sim.control("reject 1 TS"), "ok");
    char reason[kDmc2180ReasonBytes] = {};
    EXPECT_EQ(x.start_move(1000, reason), 1);
    EXPECT_STREQ(reason, "unknown");
}

TEST_F(Dmc2180Axes, NormalStopsAtTheTargetAndAtTheEndOfAVector) {
    // A move to 3000 ends with stop code 1. The polling allows 1000 checks 5 ms apart before the
    // test counts it as hung.
    Dmc2180_motor& x = stepper(0);
    char reason[kDmc2180ReasonBytes] = {};
    ASSERT_EQ(x.start_move(3000, reason), 0);
    EXPECT_EQ(x.isMoving(), 1);
    int checks = 0;
    while (x.isMoving() && ++checks < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LT(checks, 1000);
    EXPECT_EQ(sim.axis_value('X', "sc"), 1);
    EXPECT_EQ(sim.axis_value('X', "td"), 3000);
    EXPECT_EQ(x.get_stop_reason(reason), 0);
    EXPECT_STREQ(reason, "normal");

    // A vector move in coordinated mode drives X to 4000 and ends with stop code 101, which
    // `get_stop_reason` also reports as "normal".
    ASSERT_EQ(controller.execute("CS;VM XN;VP 4000,0;VE;VS 20000;VA 1000000;VD 1000000;BGS", reply, &error, 0), 0);
    ASSERT_EQ(error, 0);
    checks = 0;
    while (x.isMoving() && ++checks < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sim.axis_value('X', "sc"), 101);
    EXPECT_EQ(sim.axis_value('X', "td"), 4000);
    EXPECT_EQ(x.get_stop_reason(reason), 0);
    EXPECT_STREQ(reason, "normal");
}

TEST_F(Dmc2180Axes, StoppedAxisIsDeclaredStoppedAtTheSecondCheck) {
    // At speed 2000, the 100000-count move is still running after 100 ms, so the soft abort really
    // interrupts it and leaves stop code 4.
    Dmc2180_motor& x = stepper(0);
    x.speed = 2000;
    ASSERT_EQ(x.set_speed(), 0);
    char reason[kDmc2180ReasonBytes] = {};
    ASSERT_EQ(x.start_move(100000, reason), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(x.abort_move_soft(), 0);
    ASSERT_TRUE(sim.wait_idle('X'));
    const long stopped_at = sim.axis_value('X', "td");
    EXPECT_EQ(sim.axis_value('X', "sc"), 4);
    // The first check after the stop still reports moving and records the position. Only the
    // second check reports stopped, and after it `lastStopPosition` is the stopped position plus
    // 999.
    EXPECT_EQ(x.isMoving(), 1);
    EXPECT_EQ(x.lastStopPosition, stopped_at);
    EXPECT_EQ(x.isMoving(), 0);
    EXPECT_EQ(x.lastStopPosition, stopped_at + 999);
    EXPECT_EQ(x.get_stop_reason(reason), 0);
    EXPECT_STREQ(reason, "aborted");
    EXPECT_EQ(sim.control("var StopOsc"), "ok 1");
}

TEST_F(Dmc2180Axes, ServoIsSwitchedOnForAMoveAndOffWhenStopped) {
    // A servo axis with all gains "1". `start_move` first switches the servo on (SHY), then sends
    // the absolute target and BGY, and `handleStop` switches it off again.
    Dmc2180_motor& y = controller.motors[1];
    y.derivativeGain = y.proportionalGain = y.integratorGain = "1";
    y.speed = 50000;
    y.acceleration = 10;
    ASSERT_EQ(y.init(), 0);
    sim.clear_history();
    char reason[kDmc2180ReasonBytes] = {};
    ASSERT_EQ(y.start_move(2000, reason), 0);
    EXPECT_EQ(sim.axis_value('Y', "on"), 1);
    int checks = 0;
    while (y.isMoving() && ++checks < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    y.handleStop();
    EXPECT_EQ(sim.axis_value('Y', "on"), 0);
    EXPECT_EQ(sim.axis_value('Y', "tp"), 2000);
    const auto h = history();
    EXPECT_EQ(std::vector<std::string>(h.begin(), h.begin() + 3), (std::vector<std::string>{"SHY", "PAY=2000", "BGY"}));
    // A hard abort switches the servo off and aborts every axis.
    sim.clear_history();
    // A hard abort sends MOY, aborts all axes with "AB 1" and sets StopOsc.
    EXPECT_EQ(y.abort_move_hard(), 0);
    EXPECT_EQ(history(), (std::vector<std::string>{"MOY", "AB 1", "StopOsc=1"}));
}

TEST_F(Dmc2180Axes, EncoderScalingAndShutterBits) {
    // With scale factor 1000, position 2.5 is sent as DEX=2500 and reads back as 2.5. Position
    // -2.5 is sent as DEX=-2499 and reads back as -2.499.
    Dmc2180_encoder& e = controller.encoders[0];
    e.scaleFactor = 1000;
    EXPECT_EQ(e.set_position(2.5), 0);
    double value = 0;
    EXPECT_EQ(e.get_current_position(&value), 0);
    EXPECT_DOUBLE_EQ(value, 2.5);
    EXPECT_EQ(e.set_position(-2.5), 0);
    EXPECT_EQ(e.get_current_position(&value), 0);
    EXPECT_DOUBLE_EQ(value, -2.499);
    EXPECT_EQ(history(), (std::vector<std::string>{"DEX=2500", "TPX", "DEX=-2499", "TPX"}));

    struct Case {
        int low_voltage_is_open, state;
        const char* command;
        char output;
    };
    // `lowVoltageIsOpen` swaps the commands: state 1 gives SB 3 normally and CB 3 when it is set.
    // The character at index 3+2 of the "outputs" reply, just after the "ok " prefix, shows output
    // 3.
    const Case cases[] = {{0, 1, "SB 3", '1'}, {0, 0, "CB 3", '0'}, {1, 1, "CB 3", '0'}, {1, 0, "SB 3", '1'}};
    Dmc2180_shutter& s = controller.shutters[2];
    ASSERT_EQ(s.bit, 3);
    for (const Case& c : cases) {
        sim.clear_history();
        s.lowVoltageIsOpen = c.low_voltage_is_open;
        EXPECT_EQ(s.set_state(c.state), 0);
        EXPECT_EQ(history(), std::vector<std::string>{c.command});
        EXPECT_EQ(sim.control("outputs").substr(3 + 2, 1), std::string(1, c.output));
    }
    // When the simulator rejects SB with error 6, `set_state` returns 1.
    ASSERT_EQ(sim.control("reject 6 SB"), "ok");
    s.lowVoltageIsOpen = 0;
    EXPECT_EQ(s.set_state(1), 1);
}

// ------------------------------------------------------- connection procedure

TEST(Dmc2180Connection, ConnectsDownloadsAndHandsUnsolicitedLinesToTheDriver) {
    GalilSimulator sim("127.0.0.1", {"--watchdog", "0.3"});
    lum_copy_string(mZelPrivateNode, "127.0.0.1");
    Mailbox mailbox;
    {
        Dmc2180 controller;
        controller.port = sim.command_port();
        controller.set_hostname("127.0.0.1");
        controller.driverThread = mailbox.thread();
        controller.downloadText = dmc2180_format_script(program_text());
        controller.encoders[1].used = 1;
        controller.encoders[1].scaleFactor = 10;
        {
            // An encoder position the reset must not lose.
            Dmc2180 before;
            // A second link sets encoder Y to 1234 and position X to 55 before the connection
            // procedure runs.
            connect(before, sim);
            char reply[kDmc2180ReplyBytes];
            int error = 0;
            ASSERT_EQ(before.execute("DEY=1234;DPX=55", reply, &error, 0), 0);
        }
        sim.clear_history();
        // As the expected history shows, `init_connection` reads TPY for the used encoder and
        // resets the controller. It then restores only that encoder with DEY=1234, downloads the
        // program and starts #ShutAll. Next it queries handle F2, points IHF at the unsolicited
        // port and checks the other handles before sending CN 1.
        ASSERT_EQ(controller.init_connection(), 0);
        EXPECT_EQ(sim.axis_value('Y', "tp"), 1234);
        EXPECT_EQ(sim.axis_value('X', "tp"), 0);  // the reset cleared what was not restored
        EXPECT_EQ(sim.control("handle"), "ok connected");
        const auto h = sim.history();
        const std::vector<std::string> expected = {"TPY", "RS", "AB 0", "DEY=1234", "DL", "XQ #ShutAll,1",
                                                   "MG _IHF2",
                                                   "IHF=127,0,0,1 <" +
                                                       std::to_string(dmc2180_unsolicited_port(controller)) + " >2",
                                                   "MG _IHF0", "MG _IHF1", "MG _IHF3", "CN 1"};
        EXPECT_EQ(h, expected);

        int error = 0;
        ASSERT_EQ(controller.start_watchdog(&error), 0);
        // Lines arrive on the unsolicited channel. The unknown word is dropped, while the
        // ion-chamber line and the LF-terminated shutter line reach the mailbox with their full
        // text.
        ASSERT_EQ(sim.control("send bogus_word 1 2"), "ok");
        ASSERT_EQ(sim.control("ion 1.5 2.5"), "ok");
        ASSERT_EQ(sim.control("send-lf dtoh_shutter_open 3"), "ok");
        EXPECT_EQ(mailbox.wait_for(ZEL_MSG_ION_CHAMBER).value_or(""), "dtoh_ion_chamber 1.5 2.5");
        EXPECT_EQ(mailbox.wait_for(ZEL_MSG_SHUTTER_OPENED).value_or(""), "dtoh_shutter_open 3");
        // No kick: the controller program reports the time-out.
        EXPECT_EQ(mailbox.wait_for(ZEL_MSG_WATCHDOG_TIMEOUT).value_or(""), "dtoh_watchdog_timeout");

        // Closing the handle yields exactly one unsolicited-channel message, and the first
        // recorded message is the ion chamber line.
        ASSERT_EQ(sim.control("close-handle"), "ok");
        EXPECT_TRUE(mailbox.wait_for(ZEL_MSG_UNSOLICITED));
        const auto messages = mailbox.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const auto& m) { return m.first == ZEL_MSG_UNSOLICITED; }),
                  1);
        EXPECT_EQ(messages.front().first, ZEL_MSG_ION_CHAMBER);  // the unknown word was dropped
    }
}

TEST(Dmc2180Connection, RefusedConnectionIsRetriedByTheCaller) {
    GalilSimulator sim;
    Dmc2180 controller;
    controller.port = sim.control_port() == 1 ? 2 : 1;  // nothing listens there
    controller.set_hostname("127.0.0.1");
    // The refused connection makes `init_connection` return 1, and retrying is left to the caller.
    EXPECT_EQ(controller.init_connection(), 1);
}

}  // namespace
