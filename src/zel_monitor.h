// zel_monitor: the device poll thread (asks the driver of every moving or
// aborting motor to poll it) and the watchdog thread (kicks every
// controller thread at a fixed period; the process ends when a kick cannot
// be delivered).
#pragma once

#include "lum.h"
#include "zel_threads.h"

// Pause before the watchdog's first kick.
inline constexpr long kZelWatchdogFirstKickDelayMs = 5000;
// Time-out argument of the kick (never applied: waits last until the post).
inline constexpr int kZelWatchdogKickTimeoutMs = 3000;

// One pass of the poll thread over devices 0..count-1: a motor whose status
// is not inactive gets ZEL_MSG_MOTOR_POLL, posted with `semaphore` and waited
// for.  A refused post ends the process.
void zel_device_poll_pass(unsigned count, lum_semaphore_t* semaphore);

// Poll thread routine: the pause between passes in ms is carried in the
// pointer value (reinterpret_cast<void*>(std::intptr_t{period})).
void zel_device_polling_thread_routine(void* period_ms);
lum_result_t zel_monitor_start_poll_thread(long period_ms);

// The kick loop: kick every thread of `list`, then sleep kick_period_ms, for
// ever when max_kicks is 0, else at most max_kicks kicks.  Returns 1 when a
// kick could not be delivered, 0 after max_kicks kicks.
lum_result_t zel_watchdog_kick_loop(threadList* list, long kick_period_ms, unsigned long max_kicks);

// Watchdog thread routine (argument: the record zel_monitor_start_watchdog_thread
// keeps: the list and the kick period): sleeps
// kZelWatchdogFirstKickDelayMs, then kicks every gWatchdogKickPeriod ms (the
// period given to zel_monitor_start_watchdog_thread) until a kick fails, and
// then ends the process.
void zel_watchdog_thread_routine(void* start);
lum_result_t zel_monitor_start_watchdog_thread(threadList* list, long kick_period_ms);
