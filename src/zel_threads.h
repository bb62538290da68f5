// zel_threads: the list of controller threads (one per controller), through
// which one message is sent to every controller thread and answered by all.
#pragma once

#include "lum.h"
#include "lum_semaphore_set.h"
#include "zel_motor_messages.h"

// The list holds at most this many controller threads.
inline constexpr unsigned kZelMaxControllerThreads = 64;

// Filled on the start-up thread (addThread, under the lock) while driver
// threads already run; sendMessage runs on the watchdog thread only, after
// start-up, and reads the list without the lock.  The semaphore set belongs
// to the watchdog thread.
class threadList {
public:
    threadList() = default;
    ~threadList();
    threadList(const threadList&) = delete;
    threadList& operator=(const threadList&) = delete;

    // n is the number of controllers.  More than kZelMaxControllerThreads is
    // refused with a line and result 1; failing to create the lock or the
    // semaphore set ends the process.
    lum_result_t initialize(unsigned n);
    // Appends a thread; refused (result 1, nothing written) when the list
    // already holds `size` (or kZelMaxControllerThreads) threads.
    lum_result_t addThread(lum_thread_t* thread);
    // Posts (identifier, one semaphore of the set, record) to every thread
    // in list order and waits until every one has posted.
    lum_result_t sendMessage(zel_message_id_t identifier, void* record, int timeout_ms);

    [[nodiscard]] unsigned count() const { return count_; }
    [[nodiscard]] unsigned size() const { return size_; }
    [[nodiscard]] lum_thread_t* item(unsigned i) const { return i < count_ ? items_[i] : nullptr; }

private:
    lum_thread_t* items_[kZelMaxControllerThreads] = {};
    lum_mutex_t lock_;
    unsigned count_ = 0;
    lum_semaphore_set_t semaphores_;
    unsigned size_ = 0;
};
