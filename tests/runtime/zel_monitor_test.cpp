// Controller thread list, the poll pass and the watchdog kicks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "zel_database.h"
#include "zel_monitor.h"
#include "zel_recording_driver.h"
#include "zel_threads.h"

namespace {

using zeltest::RecordingDriver;
using zeltest::ScopedDeviceDatabase;

// Three motors and an encoder share one recording driver thread, so the order of recorded messages
// shows the order the pass visits devices; the test expects moving before aborting, the order they
// were added in.
TEST(PollPass, PollsOnlyMotorsThatMoveOrAbort) {
    RecordingDriver driver;
    ScopedDeviceDatabase db;
    const unsigned idle = db.add("idle", "motor", driver.thread());
    const unsigned moving = db.add("moving", "motor", driver.thread());
    const unsigned aborting = db.add("aborting", "motor", driver.thread());
    const unsigned encoder = db.add("enc", "encoder", driver.thread());
    zel_database_set_status(moving, KOR_DEV_STATUS_MOVING);
    zel_database_set_status(aborting, KOR_DEV_STATUS_ABORTING);
    zel_database_set_status(encoder, KOR_DEV_STATUS_MOVING);  // not a motor: never polled
    (void)idle;

    // Created with an initial count of zero, handed to each poll pass, and closed when the test
    // ends.
    lum_semaphore_t semaphore;
    ASSERT_EQ(lum_semaphore_create(&semaphore, 0), 0);
    // The pass gets the full device count, so the encoder is within range and can only be skipped
    // because of its type.
    zel_device_poll_pass(zel_database_get_device_count(), &semaphore);
    auto messages = driver.messages();
    // Exactly two polls: the idle motor and the moving encoder add none.
    ASSERT_EQ(messages.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(messages[i].identifier, ZEL_MSG_MOTOR_POLL);
        EXPECT_EQ(messages[i].as<zel_generic_message_t>().deviceType, KOR_DEV_TYPE_MOTOR);
    }
    EXPECT_EQ(messages[0].as<zel_generic_message_t>().deviceIndex, moving);
    EXPECT_EQ(messages[1].as<zel_generic_message_t>().deviceIndex, aborting);

    // Nothing moves: the pass only reads statuses.
    driver.clear();
    // With both motors back to inactive, no motor is moving or aborting, so a second pass must
    // post nothing.
    zel_database_set_status(moving, KOR_DEV_STATUS_INACTIVE);
    zel_database_set_status(aborting, KOR_DEV_STATUS_INACTIVE);
    zel_device_poll_pass(zel_database_get_device_count(), &semaphore);
    EXPECT_EQ(driver.count(), 0u);
    lum_semaphore_close(&semaphore);
}

// Three drivers and three kicks: each driver must see kick counts 0, 1 and 2 in order, so the
// count advances once per round, not once per thread.
TEST(ThreadList, EveryKickReachesEveryThreadWithTheSameCount) {
    std::vector<std::unique_ptr<RecordingDriver>> drivers;
    threadList list;
    ASSERT_EQ(list.initialize(3), 0);
    for (int i = 0; i < 3; ++i) {
        drivers.push_back(std::make_unique<RecordingDriver>());
        ASSERT_EQ(list.addThread(drivers.back()->thread()), 0);
    }
    // The kick record is shared: each driver reads it before posting.
    std::vector<std::vector<std::uint32_t>> counts(3);
    // The messages are read right after this returns, with no waiting, so every post of every kick
    // must already be recorded when it returns 0.
    ASSERT_EQ(zel_watchdog_kick_loop(&list, 1, 3), 0);
    for (int i = 0; i < 3; ++i) {
        const auto messages = drivers[i]->messages();
        ASSERT_EQ(messages.size(), 3u) << i;
        for (std::uint32_t kick = 0; kick < 3; ++kick) {
            EXPECT_EQ(messages[kick].identifier, ZEL_MSG_CONTROLLER);
            const auto record = messages[kick].as<zel_watchdog_kick_message_t>();
            EXPECT_EQ(record.subIdentifier, ZEL_MSG_WATCHDOG_KICK);
            EXPECT_EQ(record.kickCount, kick);
        }
    }
}

// The slow driver holds its post for 100 ms, well inside the 3000 ms limit; both counts being 1 on
// return shows sendMessage waited for every thread, not just the first.
TEST(ThreadList, SendMessageReturnsOnlyAfterTheSlowestThreadPosted) {
    RecordingDriver fast;
    RecordingDriver slow;
    slow.set_post_delay(std::chrono::milliseconds(100));
    threadList list;
    ASSERT_EQ(list.initialize(2), 0);
    ASSERT_EQ(list.addThread(slow.thread()), 0);
    ASSERT_EQ(list.addThread(fast.thread()), 0);
    zel_watchdog_kick_message_t record{ZEL_MSG_WATCHDOG_KICK, 0};
    ASSERT_EQ(list.sendMessage(ZEL_MSG_CONTROLLER, &record, 3000), 0);
    EXPECT_EQ(slow.count(), 1u);
    EXPECT_EQ(fast.count(), 1u);
}

// 65 is refused with 1; a list initialized for two takes two threads, and the third addThread
// returns 1 without changing the count.
TEST(ThreadList, RefusesMoreThreadsThanItHolds) {
    threadList too_many;
    EXPECT_EQ(too_many.initialize(65), 1);

    threadList list;
    ASSERT_EQ(list.initialize(2), 0);
    lum_thread_t threads[3];  // never started: only their addresses are stored
    EXPECT_EQ(list.addThread(&threads[0]), 0);
    EXPECT_EQ(list.addThread(&threads[1]), 0);
    EXPECT_EQ(list.addThread(&threads[2]), 1);
    EXPECT_EQ(list.count(), 2u);
    // An index equal to the count gives nullptr.
    EXPECT_EQ(list.item(2), nullptr);

    threadList full;
    // A capacity of exactly kZelMaxControllerThreads is accepted and fills completely; one thread
    // more is refused.
    ASSERT_EQ(full.initialize(kZelMaxControllerThreads), 0);
    std::vector<lum_thread_t> many(kZelMaxControllerThreads + 1);
    for (unsigned i = 0; i < kZelMaxControllerThreads; ++i) EXPECT_EQ(full.addThread(&many[i]), 0);
    EXPECT_EQ(full.addThread(&many[kZelMaxControllerThreads]), 1);
    EXPECT_EQ(full.count(), kZelMaxControllerThreads);
}

}  // namespace
