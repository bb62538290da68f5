// Command dispatch and the command handlers, against the local device
// database and a recording driver thread.
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "zel_database.h"
#include "zel_kor_messages.h"
#include "zel_monitor.h"
#include "zel_motor_messages.h"
#include "zel_recording_driver.h"

namespace {

using zeltest::RecordedMessage;
using zeltest::RecordingDriver;
using zeltest::ScopedDeviceDatabase;

// Each test gets a fresh recording driver and device database, and every device is added on that
// one driver thread, so the driver's record list holds every post a command produced, in order.
class Dispatch : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any test's SetUp; an assertion failure here fails
    // every test in the suite.
    static void SetUpTestSuite() { ASSERT_EQ(zel_kor_messages_initialize(), 0); }

    void SetUp() override {
        ASSERT_TRUE(db_.ok());
        // Indices 0..5 in this order.
        for (const auto& [name, type] : {std::pair{"m1", "motor"}, {"m2", "motor"}, {"s", "shutter"},
                                         {"op", "operation"}, {"enc", "encoder"}, {"m3", "motor"}}) {
            // All six devices share the recording driver's thread, and an index of ~0u means the
            // database refused the add.
            const unsigned index = db_.add(name, type, driver_.thread());
            ASSERT_NE(index, ~0u);
            // Devices start registered so commands pass the registration check; the rejection
            // cases show that clearing this flag alone stops a post.
            zel_database_device_set_registered(index, 1);
        }
    }

    // Dispatch returns 0 for commands it refuses at device level (wrong type, moving motor,
    // unknown device name, unknown command) and 1 only for a bad second device or shutter name and
    // for blank lines.
    static lum_result_t run(const std::string& line) { return zel_kor_message_dispatch(line.c_str()); }

    // True when another thread can take and give back every device lock
    // (a handler must release every lock it took on every way out).
    static bool all_device_locks_free() {
        // The promise lives in a shared_ptr so the detached thread still owns it if the wait times
        // out; a lock left held then blocks only that thread, and the test fails after five
        // seconds instead of hanging.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        std::thread([done] {
            for (unsigned i = 0; i < zel_database_get_device_count(); ++i) {
                zel_database_get_device_mutex(i);
                zel_database_release_device_mutex(i);
            }
            done->set_value();
        }).detach();
        return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }

    // On a count other than one this records a failure but still returns something, a default
    // record when empty, so the caller's checks can run.
    RecordedMessage only_message() {
        const auto messages = driver_.messages();
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? RecordedMessage{} : messages.front();
    }

    RecordingDriver driver_;
    ScopedDeviceDatabase db_;
    // These must match the insertion order in SetUp, since the database hands out indices in add
    // order.
    static constexpr unsigned m1 = 0, m2 = 1, s = 2, op = 3, enc = 4, m3 = 5;
};

// For each line: exactly one post, with the expected identifier and the record fields parsed from
// the tokens.
TEST_F(Dispatch, DeviceCommandsPostTheirRecords) {
    struct Case {
        const char* line;
        zel_message_id_t identifier;
        std::function<void(const RecordedMessage&)> check;
    };
    // The shutter word is not strictly open or closed: "ajar" gives state 1, the same as "open".
    const Case cases[] = {
        {"stoh_start_motor_move m1 12.5", ZEL_MSG_MOTOR_START_MOVE,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_motor_start_move_message_t>();
             EXPECT_EQ(r.deviceIndex, m1);
             EXPECT_EQ(r.deviceType, KOR_DEV_TYPE_MOTOR);
             EXPECT_EQ(r.destination, 12.5);
         }},
        {"stoh_set_motor_position m2 -3", ZEL_MSG_MOTOR_SET,
         [](const RecordedMessage& m) {
             EXPECT_EQ(m.as<zel_motor_set_message_t>().deviceIndex, m2);
             EXPECT_EQ(m.as<zel_motor_set_message_t>().position, -3.0);
         }},
        {"stoh_set_shutter_state s open", ZEL_MSG_SHUTTER_SET,
         [](const RecordedMessage& m) { EXPECT_EQ(m.as<zel_motor_set_shutter_message_t>().state, 1); }},
        {"stoh_set_shutter_state s closed", ZEL_MSG_SHUTTER_SET,
         [](const RecordedMessage& m) { EXPECT_EQ(m.as<zel_motor_set_shutter_message_t>().state, 0); }},
        {"stoh_set_shutter_state s ajar", ZEL_MSG_SHUTTER_SET,
         [](const RecordedMessage& m) { EXPECT_EQ(m.as<zel_motor_set_shutter_message_t>().state, 1); }},
        {"stoh_start_oscillation m1 NULL 1.0 2.0", ZEL_MSG_MOTOR_START_OSCILLATION,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_motor_start_oscillation_message_t>();
             // The shutter name NULL gives index 9999, not a device index.
             EXPECT_EQ(r.shutterIndex, 9999u);
             EXPECT_EQ(r.oscillationRange, 1.0);
             EXPECT_EQ(r.oscillationTime, 2.0);
         }},
        {"stoh_start_oscillation m3 s 0.5 3", ZEL_MSG_MOTOR_START_OSCILLATION,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_motor_start_oscillation_message_t>();
             EXPECT_EQ(r.deviceIndex, m3);
             EXPECT_EQ(r.shutterIndex, s);
             EXPECT_EQ(r.oscillationRange, 0.5);
         }},
        {"stoh_start_vector_move m1 NULL 10 0 55.9", ZEL_MSG_MOTOR_START_VECTOR_MOVE,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_motor_start_vector_move_message_t>();
             EXPECT_EQ(r.secondDeviceIndex, 9999u);
             EXPECT_EQ(r.secondDeviceType, 0);
             // 55.9 arrives as 55 and -7.9 below as -7, so the speed is truncated toward zero.
             EXPECT_EQ(r.vectorSpeed, 55);
             EXPECT_EQ(r.destination, 10.0);
             EXPECT_EQ(r.secondDestination, 0.0);
         }},
        {"stoh_start_vector_move m1 m2 1 2 -7.9", ZEL_MSG_MOTOR_START_VECTOR_MOVE,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_motor_start_vector_move_message_t>();
             EXPECT_EQ(r.secondDeviceIndex, m2);
             EXPECT_EQ(r.secondDeviceType, KOR_DEV_TYPE_MOTOR);
             EXPECT_EQ(r.vectorSpeed, -7);
             EXPECT_EQ(r.secondDestination, 2.0);
         }},
        {"stoh_start_vector_move m1 NULL 1 2 1e30", ZEL_MSG_MOTOR_START_VECTOR_MOVE,
         [](const RecordedMessage& m) {
             // 1e30 is beyond int range and arrives as 2147483647, the int maximum.
             EXPECT_EQ(m.as<zel_motor_start_vector_move_message_t>().vectorSpeed, 2147483647);
         }},
        {"stoh_stop_vector_move m1 m2", ZEL_MSG_MOTOR_STOP_VECTOR_MOVE,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_motor_stop_vector_move_message_t>();
             EXPECT_EQ(r.secondDeviceIndex, m2);
             // Stop carries the second device's index but type 0, while start fills the second
             // type with motor.
             EXPECT_EQ(r.secondDeviceType, 0);
         }},
        {"stoh_change_vector_speed m1 NULL 12.7", ZEL_MSG_MOTOR_CHANGE_VECTOR_SPEED,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_motor_change_vector_speed_message_t>();
             EXPECT_EQ(r.secondDeviceIndex, 9999u);
             EXPECT_EQ(r.vectorSpeed, 12);
         }},
        {"stoh_get_encoder enc", ZEL_MSG_ENCODER_GET,
         [](const RecordedMessage& m) { EXPECT_EQ(m.as<zel_encoder_get_message_t>().deviceIndex, enc); }},
        {"stoh_set_encoder enc 3.25", ZEL_MSG_ENCODER_SET,
         [](const RecordedMessage& m) { EXPECT_EQ(m.as<zel_encoder_set_message_t>().position, 3.25); }},
        {"stoh_start_operation op 77 first   second", ZEL_MSG_OPERATION_START,
         [](const RecordedMessage& m) {
             const auto r = m.as<zel_operation_message_t>();
             EXPECT_EQ(r.deviceIndex, op);
             EXPECT_EQ(r.deviceType, KOR_DEV_TYPE_OPERATION);
             // The text is the whole input line, with its triple space kept, not the tokens joined
             // again.
             EXPECT_STREQ(r.text, "stoh_start_operation op 77 first   second");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared before each case so only_message sees this case's single post.
        driver_.clear();
        EXPECT_EQ(run(c.line), 0);
        const RecordedMessage message = only_message();
        EXPECT_EQ(message.identifier, c.identifier);
        c.check(message);
    }
    EXPECT_TRUE(all_device_locks_free());
}

// Every case must leave the driver untouched and every lock free; the expected result tells the
// refused-but-0 cases from the 1 cases.
TEST_F(Dispatch, RejectedCommandsNeverReachTheDriverAndFreeTheirLocks) {
    struct Case {
        const char* line;
        lum_result_t result;
        std::function<void()> setup;
    };
    // Builds a setup closure that marks one device as moving, so one table row can refuse a
    // command because its motor is already moving.
    const auto moving = [](unsigned index) { return [index] { zel_database_set_status(index, KOR_DEV_STATUS_MOVING); }; };
    const auto nothing = [] {};
    const Case cases[] = {
        {"stoh_start_motor_move m1 5", 0, moving(m1)},
        {"stoh_start_motor_move s 5", 0, nothing},
        {"stoh_start_oscillation m1 NULL 1 2", 0, moving(m1)},
        {"stoh_start_oscillation m1 no_such_shutter 1 2", 1, nothing},
        {"stoh_start_oscillation s NULL 1 2", 0, nothing},
        {"stoh_start_vector_move m1 nobody 1 2 3", 1, nothing},
        {"stoh_start_vector_move m1 NULL 1 2 3", 0, moving(m1)},
        {"stoh_start_vector_move s NULL 1 2 3", 0, nothing},
        {"stoh_start_vector_move m1 m2 1 2 3", 0, moving(m2)},
        {"stoh_start_vector_move m1 s 1 2 3", 0, nothing},
        {"stoh_start_vector_move m1 m1 1 2 3", 0, nothing},
        {"stoh_stop_vector_move m1 nobody", 1, nothing},
        {"stoh_stop_vector_move m1 m1", 0, nothing},
        {"stoh_change_vector_speed m2 m2 4", 0, nothing},
        {"stoh_set_motor_position m1 1", 0, moving(m1)},
        {"stoh_correct_motor_position m1 1", 0, moving(m1)},
        {"stoh_set_shutter_state m1 open", 0, nothing},
        {"stoh_start_operation m1 7", 0, nothing},
        {"stoh_get_encoder m1", 0, nothing},
        {"stoh_set_encoder s 1", 0, nothing},
        {"stoh_register_real_motor m1", 0, nothing},  // already registered
        {"stoh_start_motor_move m1 5", 0, [] { zel_database_device_set_registered(m1, 0); }},
        {"stoh_start_motor_move ghost 5", 0, nothing},
        {"stoh_fly_away m1", 0, nothing},
        {"   ", 1, nothing},
        {"", 1, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Every device goes back to inactive and registered before each case, so one case's setup,
        // such as unregistering m1, never carries into the next.
        for (unsigned i = 0; i < zel_database_get_device_count(); ++i) {
            zel_database_set_status(i, KOR_DEV_STATUS_INACTIVE);
            zel_database_device_set_registered(i, 1);
        }
        c.setup();
        EXPECT_EQ(run(c.line), c.result);
        EXPECT_EQ(driver_.count(), 0u);
        EXPECT_TRUE(all_device_locks_free());
    }
}

// The refused oscillation must not keep m1's lock; if it did, the poll pass below would block, and
// wait_for(1) would fail instead of seeing a poll.
TEST_F(Dispatch, OscillationOfAMovingMotorLeavesItsLockFreeForThePoller) {
    zel_database_set_status(m1, KOR_DEV_STATUS_MOVING);
    EXPECT_EQ(run("stoh_start_oscillation m1 NULL 1.0 2.0"), 0);
    EXPECT_EQ(driver_.count(), 0u);
    // The poll pass takes the same lock; it completes and polls the motor.
    lum_semaphore_t semaphore;
    ASSERT_EQ(lum_semaphore_create(&semaphore, 0), 0);
    std::thread poller([&] { zel_device_poll_pass(zel_database_get_device_count(), &semaphore); });
    ASSERT_TRUE(driver_.wait_for(1));
    poller.join();
    // The single message the driver gets is a motor poll.
    EXPECT_EQ(only_message().identifier, ZEL_MSG_MOTOR_POLL);
    lum_semaphore_close(&semaphore);
}

// 10.0 stored plus 0.5 given is sent as a set to 10.5, not as a move.
TEST_F(Dispatch, CorrectMotorPositionAddsToTheStoredPosition) {
    zel_database_set_position(m1, 10.0);
    EXPECT_EQ(run("stoh_correct_motor_position m1 0.5"), 0);
    const auto message = only_message();
    EXPECT_EQ(message.identifier, ZEL_MSG_MOTOR_SET);
    EXPECT_EQ(message.as<zel_motor_set_message_t>().position, 10.5);
}

// The action marks a device registered when its register message arrives, so the second register
// of m1 finds it registered and posts nothing, leaving four messages.
TEST_F(Dispatch, RegistrationsPassOnlyForUnregisteredDevices) {
    zel_database_unregister_all();
    // Like a real driver, mark the device registered when the message comes.
    driver_.set_action([](const RecordedMessage& m) {
        zel_database_device_set_registered(m.as<zel_generic_message_t>().deviceIndex, 1);
    });
    EXPECT_EQ(run("stoh_register_real_motor m1"), 0);
    EXPECT_EQ(run("stoh_register_real_motor m1"), 0);  // second: refused
    EXPECT_EQ(run("stoh_register_shutter s open"), 0);
    EXPECT_EQ(run("stoh_register_operation op"), 0);
    EXPECT_EQ(run("stoh_register_encoder enc"), 0);
    const auto messages = driver_.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].identifier, ZEL_MSG_MOTOR_REGISTER);
    EXPECT_EQ(messages[0].as<zel_generic_message_t>().deviceIndex, m1);
    EXPECT_EQ(messages[1].identifier, ZEL_MSG_SHUTTER_REGISTER);
    // "open" registers the shutter with state 1; below, "shut" gives 0.
    EXPECT_EQ(messages[1].as<zel_shutter_register_message_t>().state, 1);
    EXPECT_EQ(messages[2].identifier, ZEL_MSG_OPERATION_REGISTER);
    EXPECT_EQ(messages[3].identifier, ZEL_MSG_ENCODER_REGISTER);

    // Registration is cleared again so the shutter can register a second time.
    zel_database_unregister_all();
    driver_.clear();
    EXPECT_EQ(run("stoh_register_shutter s shut"), 0);
    EXPECT_EQ(only_message().as<zel_shutter_register_message_t>().state, 0);
}

// Abort-all posts to m1, m2, op and m3 whatever their status, here with only m2 moving; shutter
// and encoder get nothing.
TEST_F(Dispatch, AbortAllPostsToEveryMotorAndOperationInIndexOrder) {
    zel_database_set_status(m2, KOR_DEV_STATUS_MOVING);
    EXPECT_EQ(run("stoh_abort_all soft"), 0);
    const auto messages = driver_.messages();
    ASSERT_EQ(messages.size(), 4u);
    const std::pair<zel_message_id_t, unsigned> expected[] = {
        {ZEL_MSG_MOTOR_ABORT_MOVE, m1}, {ZEL_MSG_MOTOR_ABORT_MOVE, m2},
        {ZEL_MSG_OPERATION_ABORT, op},  {ZEL_MSG_MOTOR_ABORT_MOVE, m3}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i].identifier, expected[i].first) << i;
        // All four records, the operation's too, are read through the motor abort layout for index
        // and mode.
        const auto record = messages[i].as<zel_motor_abort_move_message_t>();
        EXPECT_EQ(record.deviceIndex, expected[i].second) << i;
        EXPECT_EQ(record.hardAbort, 0) << i;
    }

    driver_.clear();
    // Any mode word other than soft gives a hard abort, hardAbort 1.
    EXPECT_EQ(run("stoh_abort_all sideways"), 0);  // unknown mode: hard
    const auto hard = driver_.messages();
    ASSERT_EQ(hard.size(), 4u);
    for (const auto& message : hard) EXPECT_EQ(message.as<zel_motor_abort_move_message_t>().hardAbort, 1);
}

// A post happens only for a moving motor; "soft" gives 0 and any other word, "fast" included,
// gives hard 1.
TEST_F(Dispatch, AbortMotorMoveOnlyForMovingMotors) {
    struct Case {
        const char* line;
        kor_device_status_t status;
        // -1 marks a case that must post nothing.
        int hard;  // -1: no post
    };
    const Case cases[] = {
        {"stoh_abort_motor_move m1 soft", KOR_DEV_STATUS_MOVING, 0},
        {"stoh_abort_motor_move m1 hard", KOR_DEV_STATUS_MOVING, 1},
        {"stoh_abort_motor_move m1 fast", KOR_DEV_STATUS_MOVING, 1},
        {"stoh_abort_motor_move m1 hard", KOR_DEV_STATUS_INACTIVE, -1},
        {"stoh_abort_motor_move m1 hard", KOR_DEV_STATUS_ABORTING, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        driver_.clear();
        zel_database_set_status(m1, c.status);
        EXPECT_EQ(run(c.line), 0);
        if (c.hard < 0) {
            EXPECT_EQ(driver_.count(), 0u);
        } else {
            const auto message = only_message();
            EXPECT_EQ(message.identifier, ZEL_MSG_MOTOR_ABORT_MOVE);
            EXPECT_EQ(message.as<zel_motor_abort_move_message_t>().hardAbort, c.hard);
            EXPECT_EQ(message.as<zel_motor_abort_move_message_t>().deviceType, KOR_DEV_TYPE_MOTOR);
        }
    }
    EXPECT_TRUE(all_device_locks_free());
}

// Token positions map to fields: 4 position, 5 upper limit, 6 lower limit, 7 scale, 8 speed, 9
// acceleration, 10 backlash, 11 to 15 the flags. The first line has 16 tokens, and the second has
// only 10.
TEST_F(Dispatch, ConfigureWithTenTokensKeepsThePreviousTokens) {
    EXPECT_EQ(run("stoh_configure_real_motor m1 x y 1.5 20 -20 100 500 1000 3 1 0 1 1 0"), 0);
    EXPECT_EQ(run("stoh_configure_real_motor m2 x y 2.5 30 -30 200 600 2000"), 0);
    const auto messages = driver_.messages();
    ASSERT_EQ(messages.size(), 2u);
    const auto full = messages[0].as<zel_motor_configure_message_t>();
    EXPECT_EQ(full.position, 1.5);
    EXPECT_EQ(full.upperLimit, 20.0);
    EXPECT_EQ(full.lowerLimit, -20.0);
    EXPECT_EQ(full.scaleFactor, 100.0);
    EXPECT_EQ(full.speed, 500);
    EXPECT_EQ(full.acceleration, 1000);
    EXPECT_EQ(full.backlash, 3);
    EXPECT_EQ(full.lowerLimitFlag, 1);
    EXPECT_EQ(full.upperLimitFlag, 0);
    EXPECT_EQ(full.lockFlag, 1);
    EXPECT_EQ(full.backlashFlag, 1);
    EXPECT_EQ(full.reverseFlag, 0);
    EXPECT_EQ(full.pollPeriod, 0);
    EXPECT_EQ(full.pollFlag, 0);
    // Short line: tokens 4 to 9 are its own (2.5, 30, -30, 200, 600, 2000), but backlash 3 and the
    // flags 1, 0, 1, 1 are the first line's leftover tokens 10 to 15.
    const auto short_line = messages[1].as<zel_motor_configure_message_t>();
    EXPECT_EQ(short_line.deviceIndex, m2);
    EXPECT_EQ(short_line.position, 2.5);
    EXPECT_EQ(short_line.speed, 600);
    EXPECT_EQ(short_line.acceleration, 2000);
    // Tokens 10 to 15 are the previous line's.
    EXPECT_EQ(short_line.backlash, 3);
    EXPECT_EQ(short_line.lowerLimitFlag, 1);
    EXPECT_EQ(short_line.lockFlag, 1);
    EXPECT_EQ(short_line.backlashFlag, 1);
}

// The line has 25 tokens: command, m1, "4", then w3 to w24, so token i is named wi.
TEST_F(Dispatch, LongLinesKeepTwentyTokensAndTheWholeLine) {
    std::string line = "stoh_start_motor_move m1 4";
    for (int i = 3; i < 25; ++i) line += " w" + std::to_string(i);
    EXPECT_EQ(run(line), 0);
    // Only 20 tokens are kept: the count stops at 20, and the last kept one is w19.
    EXPECT_EQ(gTokenCount, 20);
    EXPECT_STREQ(gToken[19], "w19");
    // The full line is kept whole even though its tokens were cut.
    EXPECT_STREQ(gFullMessage, line.c_str());
    EXPECT_EQ(only_message().as<zel_motor_start_move_message_t>().destination, 4.0);
}

// A device read back from a stored database, but not added by any running driver, gets no post for
// a move, a registration or an abort-all, even when marked registered.
TEST(DispatchOffline, StoredDeviceThatNoDriverAddedIsRefused) {
    // This test has no fixture, so the message tables are set up here.
    ASSERT_EQ(zel_kor_messages_initialize(), 0);
    zeltest::TempDir dir;
    RecordingDriver driver;
    {
        // The inner scope closes this database so the reopen below reads the stored file.
        ScopedDeviceDatabase db(dir / "devices.db");
        db.add("m_old", "motor", driver.thread());
    }
    ScopedDeviceDatabase db(dir / "devices.db");
    zel_database_device_set_registered(0, 1);
    EXPECT_EQ(zel_kor_message_dispatch("stoh_start_motor_move m_old 1"), 0);
    EXPECT_EQ(zel_kor_message_dispatch("stoh_register_real_motor m_old"), 0);
    // Abort-all, which reaches every motor in the fixture tests, skips this stored motor too.
    EXPECT_EQ(zel_kor_message_dispatch("stoh_abort_all hard"), 0);
    EXPECT_EQ(driver.count(), 0u);
}

}  // namespace
