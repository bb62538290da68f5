// lum: mutexes, semaphores, threads with mailboxes, message queues, sleeps,
// clocks and error reporting over POSIX threads.
#include "lum.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------- errors

std::size_t lum_format_error_line(std::span<char> line, lum_boolean_t with_system_error, int saved_errno,
                                  const char* format, va_list arguments) {
    // An empty span has no room even for the NUL, so nothing is written and 0 is returned.
    if (line.empty()) return 0;
    const std::size_t capacity = line.size();
    int written = std::vsnprintf(line.data(), capacity, format, arguments);
    // vsnprintf returns the length it wanted, so it is clamped to what fits. Example: capacity 16
    // and a 40-character text give used 15.
    std::size_t used = written < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(written), capacity - 1);
    // The system error text is appended only if at least one character of room is left after the
    // message.
    if (with_system_error && used < capacity - 1) {
        char text[128];
        // The returned pointer is used, which is the GNU form of strerror_r: the message may be a
        // static string rather than text.
        const char* message = strerror_r(saved_errno, text, sizeof text);
        written = std::snprintf(line.data() + used, capacity - used, ": %s (%d)", message, saved_errno);
        if (written > 0) used = std::min(used + static_cast<std::size_t>(written), capacity - 1);
    }
    // The newline always ends the line, even when the text had to be cut.
    if (used >= capacity - 1) used = capacity - 2;
    // Example: capacity 16 and used 15 become 14, so the newline lands at index 14 and the NUL at
    // 15. The return value, 15, excludes the NUL.
    line[used++] = '\n';
    line[used] = '\0';
    return used;
}

void lum_vprint_error(lum_boolean_t with_system_error, const char* format, va_list arguments) {
    // errno is saved before anything else, because formatting and stdio calls may change it before
    // it is printed.
    const int saved_errno = errno;
    char line[kLumErrorLineBytes];
    std::size_t length = lum_format_error_line(line, with_system_error, saved_errno, format, arguments);
    // stdout is flushed before the write to stderr, so earlier ordinary output appears ahead of
    // the error line; everything is flushed afterwards.
    std::fflush(stdout);
    std::fwrite(line, 1, length, stderr);
    std::fflush(nullptr);
}

// Expands only inside a variadic function whose last named parameter is format, since va_start
// needs that name.
#define LUM_REPORT(with_system_error)                       \
    do {                                                    \
        va_list arguments;                                  \
        va_start(arguments, format);                        \
        lum_vprint_error(with_system_error, format, arguments); \
        va_end(arguments);                                  \
    } while (0)

void lum_error(const char* format, ...) { LUM_REPORT(0); }
void lum_error_sys(const char* format, ...) { LUM_REPORT(1); }
// The process ends at once, every stream flushed, without running the
// destructors of static objects or atexit handlers: the other threads are
// still running and use those objects (thread list, device records, locks)
// until the very end.
[[noreturn]] void lum_end_process(int status) {
    // std::_Exit flushes no stdio buffers itself, which is why every stream is flushed just before
    // it.
    std::fflush(nullptr);
    std::_Exit(status);
}

void lum_error_exit(const char* format, ...) {
    LUM_REPORT(0);
    lum_end_process(1);
}
void lum_error_sys_exit(const char* format, ...) {
    LUM_REPORT(1);
    lum_end_process(1);
}
// Ends only the calling thread after reporting; the process and its other threads go on.
void lum_error_thread_exit(const char* format, ...) {
    LUM_REPORT(0);
    pthread_exit(nullptr);
}
void lum_error_sys_thread_exit(const char* format, ...) {
    LUM_REPORT(1);
    pthread_exit(nullptr);
}
// After the report the process ends through SIGABRT, without lum_end_process's flush of every
// stream.
void lum_error_abort(const char* format, ...) {
    LUM_REPORT(0);
    std::abort();
}
void lum_error_sys_abort(const char* format, ...) {
    LUM_REPORT(1);
    std::abort();
}

// ------------------------------------------------------- bounded copies

bool lum_copy_string(char* destination, std::size_t capacity, std::string_view source) {
    // With no destination or no room nothing is written, and the result is true only when nothing
    // was lost, that is, when the source is empty. Example: capacity 4 and "abcdef" store "abc"
    // and return false.
    if (destination == nullptr || capacity == 0) return source.empty();
    const std::size_t n = std::min(source.size(), capacity - 1);
    std::memcpy(destination, source.data(), n);
    destination[n] = '\0';
    return n == source.size();
}

bool lum_format_string(char* destination, std::size_t capacity, const char* format, ...) {
    if (destination == nullptr || capacity == 0) return false;
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(destination, capacity, format, arguments);
    va_end(arguments);
    // False on an encoding error or on truncation. Example: capacity 4 and "%d" with 12345 store
    // "123"; written is 5, so the result is false.
    return written >= 0 && static_cast<std::size_t>(written) < capacity;
}

// ---------------------------------------------------------------- mutex

lum_result_t lum_mutex_create(lum_mutex_t* mutex) {
    // pthread functions return their error instead of setting errno, so it is copied into errno
    // for lum_error_sys to print.
    if (int rc = pthread_mutex_init(&mutex->mutex, nullptr); rc != 0) {
        mutex->valid = 0;
        errno = rc;
        lum_error_sys("lum_mutex_create -- error creating mutex");
        return 1;
    }
    mutex->valid = 1;
    return 0;
}

lum_result_t lum_mutex_lock(lum_mutex_t* mutex) {
    if (int rc = pthread_mutex_lock(&mutex->mutex); rc != 0) {
        errno = rc;
        lum_error_sys("lum_mutex_lock -- error locking mutex");
        return 1;
    }
    return 0;
}

lum_result_t lum_mutex_unlock(lum_mutex_t* mutex) {
    if (int rc = pthread_mutex_unlock(&mutex->mutex); rc != 0) {
        errno = rc;
        lum_error_sys("lum_mutex_unlock -- error unlocking mutex");
        return 1;
    }
    return 0;
}

lum_result_t lum_mutex_close(lum_mutex_t* mutex) {
    // valid is cleared before the destroy, so the mutex counts as closed even when the destroy
    // fails.
    mutex->valid = 0;
    if (int rc = pthread_mutex_destroy(&mutex->mutex); rc != 0) {
        errno = rc;
        lum_error_sys("lum_mutex_close -- error closing mutex");
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------ semaphore

lum_result_t lum_semaphore_create(lum_semaphore_t* semaphore, int initial_count) {
    // A counting semaphore built from a mutex and a condition variable; valid is set only once
    // both exist.
    semaphore->valid = 0;
    semaphore->count = initial_count;
    if (lum_mutex_create(&semaphore->mutex) != 0) {
        lum_error("lum_semaphore_create -- error creating mutex");
        return 1;
    }
    if (int rc = pthread_cond_init(&semaphore->condition, nullptr); rc != 0) {
        errno = rc;
        lum_error("lum_semaphore_create -- error creating condition variable");
        // The mutex is closed again when the condition variable fails, so a failed create leaves
        // nothing half built.
        lum_mutex_close(&semaphore->mutex);
        return 1;
    }
    semaphore->valid = 1;
    return 0;
}

// Waits with no limit. It locks the inner pthread mutex directly, not through lum_mutex_lock,
// because pthread_cond_wait needs that mutex.
lum_result_t lum_semaphore_wait(lum_semaphore_t* semaphore, int /*timeout_ms: never applied*/) {
    if (int rc = pthread_mutex_lock(&semaphore->mutex.mutex); rc != 0) {
        errno = rc;
        lum_error_sys("lum_semaphore_wait -- error locking mutex");
        return 1;
    }
    // A loop rather than one check: after a spurious wakeup, or when another waiter took the count
    // first, the count is tested again.
    while (semaphore->count <= 0) {
        if (int rc = pthread_cond_wait(&semaphore->condition, &semaphore->mutex.mutex); rc != 0) {
            errno = rc;
            lum_error_sys("lum_semaphore_wait -- error waiting for condition variable");
            pthread_mutex_unlock(&semaphore->mutex.mutex);
            return 1;
        }
    }
    --semaphore->count;
    if (int rc = pthread_mutex_unlock(&semaphore->mutex.mutex); rc != 0) {
        errno = rc;
        lum_error_sys("lum_semaphore_wait -- error unlocking mutex");
        return 1;
    }
    return 0;
}

lum_result_t lum_semaphore_post(lum_semaphore_t* semaphore) {
    if (int rc = pthread_mutex_lock(&semaphore->mutex.mutex); rc != 0) {
        errno = rc;
        lum_error_sys("lum_semaphore_post -- error locking mutex");
        return 1;
    }
    // The count is raised under the lock before the signal, so one waiter wakes to a positive
    // count for each post.
    ++semaphore->count;
    lum_result_t result = 0;
    if (int rc = pthread_cond_signal(&semaphore->condition); rc != 0) {
        errno = rc;
        lum_error_sys("lum_semaphore_post -- error signaling condition variable");
        result = 1;
    }
    // The unlock is attempted even if the signal failed; either failure makes the result 1.
    if (int rc = pthread_mutex_unlock(&semaphore->mutex.mutex); rc != 0) {
        errno = rc;
        lum_error_sys("lum_semaphore_post -- error unlocking mutex");
        result = 1;
    }
    return result;
}

lum_result_t lum_semaphore_close(lum_semaphore_t* semaphore) {
    semaphore->valid = 0;
    lum_result_t result = 0;
    // The condition variable is destroyed even when closing the mutex fails.
    if (lum_mutex_close(&semaphore->mutex) != 0) {
        lum_error("lum_semaphore_close -- error closing mutex");
        result = 1;
    }
    if (int rc = pthread_cond_destroy(&semaphore->condition); rc != 0) {
        errno = rc;
        lum_error("lum_semaphore_close -- error destroying condition variable");
        result = 1;
    }
    return result;
}

// ------------------------------------------------------ threads, mailboxes

namespace {

// Heap-allocated start payload for a new thread, because lum_thread_create may return before the
// thread has read it.
struct thread_start_t {
    lum_thread_routine_t routine;
    void* argument;
};

void* lum_thread_trampoline(void* start_argument) {
    // The payload is deleted once the routine returns; the routine's result is not kept.
    std::unique_ptr<thread_start_t> start(static_cast<thread_start_t*>(start_argument));
    start->routine(start->argument);
    return nullptr;
}

}  // namespace

lum_result_t lum_thread_create(lum_thread_t* thread, lum_thread_routine_t routine, void* argument) {
    // The mailbox is emptied first, so a failed create leaves it empty.
    thread->valid = 0;
    thread->head.reset();
    thread->tail = nullptr;
    // Starts at 0: a receiver blocks until the first send.
    if (lum_semaphore_create(&thread->message_semaphore, 0) != 0) {
        lum_error("lum_thread_create -- error creating thread message semaphore");
        return 1;
    }
    if (lum_mutex_create(&thread->mailbox_lock) != 0) {
        lum_error("lum_thread_create -- error creating thread message mutex");
        return 1;
    }
    auto start = std::make_unique<thread_start_t>(thread_start_t{routine, argument});
    if (int rc = pthread_create(&thread->thread, nullptr, lum_thread_trampoline, start.get()); rc != 0) {
        errno = rc;
        lum_error_sys("lum_thread_create -- error creating thread");
        return 1;
    }
    // Until pthread_create succeeds, start still owns the payload and frees it on a failed create.
    start.release();  // the new thread owns it now
    if (int rc = pthread_detach(thread->thread); rc != 0) {
        errno = rc;
        lum_error_sys("lum_thread_create -- could not detach thread");
        return 1;
    }
    thread->valid = 1;
    return 0;
}

// Appends to the tail of a FIFO mailbox and posts once, so each node matches one post. The record
// pointer is stored as given; it is neither copied nor freed here.
lum_result_t lum_thread_message_send(lum_thread_t* thread, lum_message_id_t identifier, lum_semaphore_t* semaphore,
                                     void* record) {
    if (lum_mutex_lock(&thread->mailbox_lock) != 0) {
        lum_error("lum_thread_message_send -- error locking mutex");
        return 1;
    }
    // nothrow new, so an allocation failure becomes a return of 1 rather than an exception.
    std::unique_ptr<lum_message_node_t> node(new (std::nothrow) lum_message_node_t);
    if (!node) {
        lum_mutex_unlock(&thread->mailbox_lock);
        lum_error("lum_thread_message_send -- error allocating memory");
        return 1;
    }
    node->identifier = identifier;
    node->semaphore = semaphore;
    node->record = record;
    // The raw pointer is taken before the node is moved into the list, so tail can still point at
    // it afterwards.
    lum_message_node_t* raw = node.get();
    // A null tail means the mailbox is empty, so the node becomes the head.
    if (thread->tail == nullptr) {
        thread->head = std::move(node);
    } else {
        thread->tail->next = std::move(node);
    }
    thread->tail = raw;
    lum_result_t result = 0;
    if (lum_semaphore_post(&thread->message_semaphore) != 0) {
        lum_error("lum_thread_message_send -- error posting semaphore");
        result = 1;
    }
    if (lum_mutex_unlock(&thread->mailbox_lock) != 0) {
        lum_error("lum_thread_message_send -- error unlocking mutex");
        return 1;
    }
    return result;
}

lum_result_t lum_thread_message_receive(lum_thread_t* thread, lum_message_id_t* identifier,
                                        lum_semaphore_t** semaphore, void** record) {
    // The wait comes first and outside the mailbox lock, so a blocked receiver does not hold the
    // lock a sender needs.
    if (lum_semaphore_wait(&thread->message_semaphore, 0) != 0) {
        lum_error("lum_thread_message_receive -- error waiting for semaphore");
        return 1;
    }
    if (lum_mutex_lock(&thread->mailbox_lock) != 0) {
        lum_error("lum_thread_message_receive -- error locking mutex");
        return 1;
    }
    std::unique_ptr<lum_message_node_t> node = std::move(thread->head);
    if (node) {
        thread->head = std::move(node->next);
        // Removing the last node also clears tail, so the next send starts the list again at head.
        if (!thread->head) thread->tail = nullptr;
        // Null output pointers are skipped, so a caller can take only the fields it wants.
        if (identifier != nullptr) *identifier = node->identifier;
        if (semaphore != nullptr) *semaphore = node->semaphore;
        if (record != nullptr) *record = node->record;
    }
    if (lum_mutex_unlock(&thread->mailbox_lock) != 0) {
        lum_error("lum_thread_message_receive -- error unlocking mutex");
        return 1;
    }
    // The node is freed when it goes out of scope; the record it carried is not. An empty head
    // after a successful wait returns 1.
    return node ? 0 : 1;
}

lum_result_t lum_thread_sleep(long milliseconds) {
    // A negative delay becomes 0. Example: 2500 ms gives 2 s and 500000000 ns.
    if (milliseconds < 0) milliseconds = 0;
    timespec request{};
    request.tv_sec = milliseconds / 1000;
    request.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&request, nullptr);  // a sleep cut short by a signal is not resumed
    return 0;
}

void lum_thread_exit() { pthread_exit(nullptr); }

lum_result_t lum_thread_wait(lum_thread_t* thread) {
    if (int rc = pthread_join(thread->thread, nullptr); rc != 0) {
        errno = rc;
        lum_error_sys("lum_thread_wait -- error joining thread");
        return 1;
    }
    return 0;
}

// Only clears valid: the thread keeps running, and its mailbox, semaphore and lock are left as
// they are.
lum_result_t lum_thread_close(lum_thread_t* thread) {
    thread->valid = 0;
    return 0;
}

// --------------------------------------------------------- message queues

lum_result_t lum_message_queue_create(lum_message_queue_t* queue, int slot_count, std::size_t slot_size) {
    queue->valid = 0;
    // A ring of slot_count fixed slots; free_slots starts at slot_count and used_slots at 0.
    // Example: 4 slots of 16 bytes give a 64-byte buffer.
    if (slot_count <= 0 || slot_size == 0) {
        lum_error("lum_message_queue_create -- error allocating memory");
        return 1;
    }
    try {
        // assign may throw std::bad_alloc for a large request; it is caught and reported as a
        // failure.
        queue->buffer.assign(static_cast<std::size_t>(slot_count) * slot_size, std::byte{0});
    } catch (const std::bad_alloc&) {
        lum_error("lum_message_queue_create -- error allocating memory");
        return 1;
    }
    if (lum_mutex_create(&queue->read_lock) != 0) {
        lum_error("lum_message_queue_create -- error initializing read mutex");
        return 1;
    }
    if (lum_mutex_create(&queue->write_lock) != 0) {
        lum_error("lum_message_queue_create -- error initializing write mutex");
        return 1;
    }
    if (lum_semaphore_create(&queue->used_slots, 0) != 0 || lum_semaphore_create(&queue->free_slots, slot_count) != 0) {
        lum_error("lum_message_queue_create -- error creating slots used semaphore");
        return 1;
    }
    queue->slot_count = slot_count;
    queue->slot_size = slot_size;
    queue->write_position = 0;
    queue->read_position = 0;
    queue->valid = 1;
    return 0;
}

lum_result_t lum_message_queue_write(lum_message_queue_t* queue, const void* data) {
    if (lum_mutex_lock(&queue->write_lock) != 0) {
        lum_error("lum_message_queue_write -- error locking write mutex");
        return 1;
    }
    // A writer facing a full queue waits here holding the write lock, so
    // other writers queue behind it.
    if (lum_semaphore_wait(&queue->free_slots, 0) != 0) {
        lum_error("lum_message_queue_write -- error waiting for empty slot");
        lum_mutex_unlock(&queue->write_lock);
        return 1;
    }
    // Exactly slot_size bytes are copied from data, so the caller's buffer must be at least that
    // long.
    std::memcpy(queue->buffer.data() + queue->write_position, data, queue->slot_size);
    queue->write_position += queue->slot_size;
    // Wraps at the end of the buffer. Example: 16-byte slots in 64 bytes go 48, then 64, which
    // becomes 0.
    if (queue->write_position >= queue->buffer.size()) queue->write_position = 0;
    lum_result_t result = 0;
    if (lum_semaphore_post(&queue->used_slots) != 0) {
        lum_error("lum_message_queue_write -- error posting slots used semaphore");
        result = 1;
    }
    if (lum_mutex_unlock(&queue->write_lock) != 0) {
        lum_error("lum_message_queue_write -- error unlocking write mutex");
        result = 1;
    }
    return result;
}

// A separate read lock, so one reader and one writer can run at once; they touch different
// positions, and the semaphores keep them apart.
lum_result_t lum_message_queue_read(lum_message_queue_t* queue, void* data) {
    if (lum_mutex_lock(&queue->read_lock) != 0) {
        lum_error("lum_message_queue_read -- error locking read mutex");
        return 1;
    }
    if (lum_semaphore_wait(&queue->used_slots, 0) != 0) {
        lum_error("lum_message_queue_read -- error waiting for a message");
        lum_mutex_unlock(&queue->read_lock);
        return 1;
    }
    std::memcpy(data, queue->buffer.data() + queue->read_position, queue->slot_size);
    queue->read_position += queue->slot_size;
    if (queue->read_position >= queue->buffer.size()) queue->read_position = 0;
    lum_result_t result = 0;
    // Freeing a slot releases a writer that is waiting on a full queue.
    if (lum_semaphore_post(&queue->free_slots) != 0) {
        lum_error("lum_message_queue_read -- error posting slots free semaphore");
        result = 1;
    }
    if (lum_mutex_unlock(&queue->read_lock) != 0) {
        lum_error("lum_message_queue_read -- error unlocking read mutex");
        result = 1;
    }
    return result;
}

// Every lock and semaphore is closed even when one fails; the results are ORed, so the return is 1
// if any close failed.
lum_result_t lum_message_queue_destroy(lum_message_queue_t* queue) {
    queue->valid = 0;
    queue->buffer.clear();
    queue->buffer.shrink_to_fit();
    lum_result_t result = 0;
    result |= lum_mutex_close(&queue->read_lock);
    result |= lum_mutex_close(&queue->write_lock);
    result |= lum_semaphore_close(&queue->used_slots);
    result |= lum_semaphore_close(&queue->free_slots);
    return result;
}

// ----------------------------------------------------------------- clocks

lum_result_t lum_clock_reset(lum_clock_t* clock) {
    // std::clock measures the CPU time of the whole process, all threads included, not of the
    // calling thread.
    clock->cpu_ticks = std::clock();
    if (clock->cpu_ticks == static_cast<std::clock_t>(-1)) {
        lum_error("lum_clock_reset -- error in clock()");
        return 1;
    }
    clock->wall_seconds = std::time(nullptr);
    if (clock->wall_seconds == static_cast<std::time_t>(-1)) {
        lum_error("lum_clock_reset -- error in time()");
        return 1;
    }
    return 0;
}

long double lum_clock_get_cpu_time(const lum_clock_t* clock) {
    std::clock_t now = std::clock();
    if (now == static_cast<std::clock_t>(-1)) {
        lum_error("lum_clock_get_cpu_time -- error in clock()");
        return -1;
    }
    // Dividing by 1000000 turns ticks into seconds, since POSIX fixes CLOCKS_PER_SEC at one
    // million; an error returns -1.
    return static_cast<long double>(now - clock->cpu_ticks) / 1000000.0L;
}

long lum_clock_get_real_time(const lum_clock_t* clock) {
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) {
        lum_error("lum_clock_get_real_time -- error in time()");
        return 1;
    }
    // Whole seconds only, as time() has a resolution of one second; on failure the result is 1.
    return static_cast<long>(now - clock->wall_seconds);
}
