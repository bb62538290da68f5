// zel_monitor: the device poll thread and the watchdog thread.
#include "zel_monitor.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "zel_database.h"
#include "zel_motor_messages.h"

// Time-out argument of a poll wait (never applied).
static constexpr int kPollWaitMs = 10000;

// Handles devices in index order, one at a time. Each eligible motor gets the same record, and the
// pass waits on the semaphore before moving on, so the record is rewritten only after that wait
// returns.
void zel_device_poll_pass(unsigned count, lum_semaphore_t* semaphore) {
    zel_generic_message_t record{};
    for (unsigned index = 0; index < count; ++index) {
        kor_device_status_t status = KOR_DEV_STATUS_INACTIVE;
        // If the device mutex cannot be taken, the status stays inactive, so the device is skipped
        // for this pass.
        if (zel_database_get_device_mutex(index) == 0) {
            status = zel_database_get_status(index);
            zel_database_release_device_mutex(index);
        }
        const kor_device_type_t type = zel_database_get_device_type(index);
        record.deviceIndex = index;
        record.deviceType = type;
        // Only motors are polled; a motor whose status is inactive, and any other device type, is
        // passed over.
        if (type != KOR_DEV_TYPE_MOTOR || status == KOR_DEV_STATUS_INACTIVE) continue;
        lum_thread_t* thread = nullptr;
        // A motor with no thread stored in the database is skipped instead of treated as an error.
        if (zel_database_get_device_thread(index, &thread) != 0 || thread == nullptr) continue;
        if (lum_thread_message_send(thread, ZEL_MSG_MOTOR_POLL, semaphore, &record) != 0) {
            lum_error_exit("zel_device_polling_thread_routine -- error sending message to thread.");
        }
        if (lum_semaphore_wait(semaphore, kPollWaitMs) != 0) {
            lum_error("zel_device_polling_thread_routine -- error waiting for semaphore.");
        }
    }
}

void zel_device_polling_thread_routine(void* period_ms) {
    // The period comes packed in the pointer value: a period of 500 is passed as
    // reinterpret_cast<void*>(intptr_t{500}), and this line gives back 500.
    const long period = static_cast<long>(reinterpret_cast<std::intptr_t>(period_ms));
    // Every driver has added its devices before start-up starts this thread.
    const unsigned count = zel_database_get_device_count();
    lum_semaphore_t semaphore;
    // The semaphore is created with count 0, so each wait in a pass blocks until the receiving
    // thread posts it. Every pass reuses this one semaphore.
    if (lum_semaphore_create(&semaphore, 0) != 0) {
        lum_error_exit("zel_device_polling_thread_routine -- error creating semaphore");
    }
    for (;;) {
        // The sleep comes before each pass, so the first poll happens one period after the thread
        // starts.
        lum_thread_sleep(period);
        zel_device_poll_pass(count, &semaphore);
    }
}

lum_result_t zel_monitor_start_poll_thread(long period_ms) {
    static lum_thread_t poll_thread;  // lives for the process, like the thread
    if (lum_thread_create(&poll_thread, zel_device_polling_thread_routine,
                          reinterpret_cast<void*>(static_cast<std::intptr_t>(period_ms))) != 0) {
        lum_error("zel_monitor_start_poll_thread -- error creating the poll thread");
        return 1;
    }
    return 0;
}

lum_result_t zel_watchdog_kick_loop(threadList* list, long kick_period_ms, unsigned long max_kicks) {
    // One record for every thread of a kick; nobody writes it until all posted.
    auto record = std::make_unique<zel_watchdog_kick_message_t>();
    record->kickCount = 0;
    // With max_kicks 3 the loop delivers kicks carrying kickCount 0, 1 and 2, then returns 0. With
    // 0 it leaves only through a failed kick.
    for (unsigned long kicks = 0; max_kicks == 0 || kicks < max_kicks; ++kicks) {
        record->subIdentifier = ZEL_MSG_WATCHDOG_KICK;
        // A kick that sendMessage does not deliver ends the loop with 1, before kickCount is
        // advanced.
        if (list->sendMessage(ZEL_MSG_CONTROLLER, record.get(), kZelWatchdogKickTimeoutMs) != 0) return 1;
        ++record->kickCount;
        lum_thread_sleep(kick_period_ms);
    }
    return 0;
}

namespace {

struct watchdog_start_t {
    threadList* list;
    long kick_period_ms;
};

// Kept at namespace scope so the pointer given to the watchdog thread stays valid after the start
// function returns.
watchdog_start_t mWatchdogStart;

}  // namespace

void zel_watchdog_thread_routine(void* argument) {
    const auto* start = static_cast<const watchdog_start_t*>(argument);
    lum_thread_sleep(kZelWatchdogFirstKickDelayMs);
    // A max_kicks of 0 means this call returns only on a failed kick, so the two lines below run
    // only then.
    zel_watchdog_kick_loop(start->list, start->kick_period_ms, 0);
    std::printf("watchdog_thread timed out waiting for semaphore from one or more controller threads.\n");
    lum_error_exit("USER MUST RESTART ZEL.\n");
}

lum_result_t zel_monitor_start_watchdog_thread(threadList* list, long kick_period_ms) {
    static lum_thread_t watchdog_thread;  // lives for the process, like the thread
    mWatchdogStart = {list, kick_period_ms};
    if (lum_thread_create(&watchdog_thread, zel_watchdog_thread_routine, &mWatchdogStart) != 0) {
        lum_error("zel_monitor_start_watchdog_thread -- error creating the watchdog thread");
        return 1;
    }
    return 0;
}
