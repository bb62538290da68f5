// zel_threads: the controller thread list and its one-to-all messages.
#include "zel_threads.h"

threadList::~threadList() {
    // The valid flags skip destruction when initialize never created the set or the lock.
    if (semaphores_.valid && lum_semaphore_set_destroy(&semaphores_) != 0) {
        lum_error("threadList destructor:  error destroying semaphore set");
    }
    if (lock_.valid) lum_mutex_close(&lock_);
}

lum_result_t threadList::initialize(unsigned n) {
    // items_ is a fixed array of kZelMaxControllerThreads slots, so a larger n could not be held.
    if (n > kZelMaxControllerThreads) {
        lum_error("threadList::initialize -- %u controllers configured, at most %u are supported", n,
                  kZelMaxControllerThreads);
        return 1;
    }
    // The count is reset, so any threads added before a repeated initialize are forgotten.
    count_ = 0;
    size_ = n;
    if (lum_mutex_create(&lock_) != 0) {
        lum_error_exit("zel_threadlist constructor:  Could not create the threadList critical section mutex.");
    }
    // A set needs at least one semaphore; with no controller it is never used.
    if (lum_semaphore_set_create(&semaphores_, n == 0 ? 1 : static_cast<int>(n)) != 0) {
        lum_error_exit("zel_threadList Constructor:  error creating semaphore set");
    }
    return 0;
}

lum_result_t threadList::addThread(lum_thread_t* thread) {
    lum_lock_guard guard(lock_);
    if (!guard.locked()) return 1;
    // size_ may be smaller than the array, and both limits must hold before a slot is written.
    if (count_ >= size_ || count_ >= kZelMaxControllerThreads) {
        lum_error("threadList::addThread -- list full (%u threads); thread not added", count_);
        return 1;
    }
    items_[count_] = thread;
    ++count_;
    return 0;
}

lum_result_t threadList::sendMessage(zel_message_id_t identifier, void* record, int timeout_ms) {
    // The set is initialized at the start of every round, before any thread is sent the message.
    if (lum_semaphore_set_initialize(&semaphores_) != 0) {
        lum_error("threadList:  error initializing semaphore set.");
        return 1;
    }
    // count_ is read without the lock, which relies on start-up having finished. Each thread
    // receives its own semaphore from the set, and the set holds at least count_ of them because
    // addThread stops at size_.
    for (unsigned i = 0; i < count_; ++i) {
        lum_semaphore_t* semaphore = nullptr;
        if (lum_semaphore_set_get_next(&semaphores_, &semaphore) != 0) {
            lum_error("threadList:sendMessage:  cannot get semaphore.");
            return 1;
        }
        if (lum_thread_message_send(items_[i], identifier, semaphore, record) != 0) {
            lum_error("threadList.sendMessage:  error waiting for threads to respond.");
            return 1;
        }
    }
    // Waits up to timeout_ms for the threads messaged above to post; a timeout or error gives
    // result 1.
    if (lum_semaphore_set_wait(&semaphores_, timeout_ms) != 0) {
        lum_error("threadList Object:  error waiting for threads to respond.");
        return 1;
    }
    return 0;
}
