// lum: runtime primitives every thread of zel is built on (mutexes, counting
// semaphores, detached threads with mailboxes, fixed-slot message queues,
// sleeps, clocks and the error-reporting family), over POSIX threads.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

typedef int lum_result_t;   // 0 success, 1 failure
typedef int lum_boolean_t;  // 0 or 1

// ---------------------------------------------------------------- errors

// Length of the buffer an error line is formatted into; longer lines are cut.
inline constexpr std::size_t kLumErrorLineBytes = 220;

// Reports one line to the error stream (after flushing standard output).
void lum_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As lum_error, with ": <system text> (<errno>)" appended.
void lum_error_sys(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Report, then end the process with status 1 (lum_end_process).
[[noreturn]] void lum_error_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void lum_error_sys_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Report, then end the calling thread.
[[noreturn]] void lum_error_thread_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void lum_error_sys_thread_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Report, then abort the process.
[[noreturn]] void lum_error_abort(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void lum_error_sys_abort(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the process with `status` after flushing every stream, without the
// destructors of static objects: other threads may still be using them.
[[noreturn]] void lum_end_process(int status);
// The formatter behind all of the above (errno is saved before anything else).
void lum_vprint_error(lum_boolean_t with_system_error, const char* format, va_list arguments);

// Formats the error line into `line` exactly as lum_vprint_error would write
// it (without writing it); returns the number of bytes used.  Exposed so the
// line format can be checked without capturing the error stream.
std::size_t lum_format_error_line(std::span<char> line, lum_boolean_t with_system_error, int saved_errno,
                                  const char* format, va_list arguments);

// ------------------------------------------------------- bounded copies

// Copies `source` into the fixed buffer `destination` of `capacity` bytes,
// always NUL-terminated, never past the buffer.  Returns true when all of
// `source` fitted, false when it was cut.  Every copy into a fixed-size
// buffer of the system goes through this helper.
bool lum_copy_string(char* destination, std::size_t capacity, std::string_view source);

template <std::size_t N>
bool lum_copy_string(char (&destination)[N], std::string_view source) {
    return lum_copy_string(destination, N, source);
}

// Formats like snprintf into a fixed buffer; returns true when the whole
// text fitted.
bool lum_format_string(char* destination, std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------- mutex

struct lum_mutex_t {
    pthread_mutex_t mutex;
    lum_boolean_t valid = 0;
};

lum_result_t lum_mutex_create(lum_mutex_t* mutex);
lum_result_t lum_mutex_lock(lum_mutex_t* mutex);
lum_result_t lum_mutex_unlock(lum_mutex_t* mutex);
lum_result_t lum_mutex_close(lum_mutex_t* mutex);

// Holds a lum_mutex_t for the life of the scope.
class lum_lock_guard {
public:
    explicit lum_lock_guard(lum_mutex_t& mutex) : mutex_(&mutex), locked_(lum_mutex_lock(mutex_) == 0) {}
    ~lum_lock_guard() {
        if (locked_) lum_mutex_unlock(mutex_);
    }
    lum_lock_guard(const lum_lock_guard&) = delete;
    lum_lock_guard& operator=(const lum_lock_guard&) = delete;
    [[nodiscard]] bool locked() const { return locked_; }

private:
    lum_mutex_t* mutex_;
    bool locked_;
};

// ------------------------------------------------------------ semaphore

struct lum_semaphore_t {
    int count = 0;
    lum_mutex_t mutex;
    pthread_cond_t condition;
    lum_boolean_t valid = 0;
};

lum_result_t lum_semaphore_create(lum_semaphore_t* semaphore, int initial_count);
// Waits until the semaphore is posted.  The time-out is accepted and never
// applied: a sender's message record lives in its frame until the receiver
// posts, so a wait must never end early.
lum_result_t lum_semaphore_wait(lum_semaphore_t* semaphore, int timeout_ms);
lum_result_t lum_semaphore_post(lum_semaphore_t* semaphore);
lum_result_t lum_semaphore_close(lum_semaphore_t* semaphore);

// ------------------------------------------------------ threads, mailboxes

typedef std::int32_t lum_message_id_t;
typedef void (*lum_thread_routine_t)(void* argument);

// One queued mailbox message.  Allocated by the sender, freed by the receiver.
struct lum_message_node_t {
    lum_message_id_t identifier = 0;
    lum_semaphore_t* semaphore = nullptr;
    void* record = nullptr;
    std::unique_ptr<lum_message_node_t> next;
};

// A detached thread and its mailbox.  The caller owns the object and keeps
// it for the thread's life; any thread may send, only the owner receives.
struct lum_thread_t {
    pthread_t thread{};
    std::unique_ptr<lum_message_node_t> head;  // oldest message
    lum_message_node_t* tail = nullptr;        // newest message, under mailbox_lock
    lum_semaphore_t message_semaphore;         // count = queued messages
    lum_mutex_t mailbox_lock;
    lum_boolean_t valid = 0;
};

lum_result_t lum_thread_create(lum_thread_t* thread, lum_thread_routine_t routine, void* argument);
lum_result_t lum_thread_message_send(lum_thread_t* thread, lum_message_id_t identifier, lum_semaphore_t* semaphore,
                                     void* record);
lum_result_t lum_thread_message_receive(lum_thread_t* thread, lum_message_id_t* identifier,
                                        lum_semaphore_t** semaphore, void** record);
lum_result_t lum_thread_sleep(long milliseconds);
[[noreturn]] void lum_thread_exit();
lum_result_t lum_thread_wait(lum_thread_t* thread);
lum_result_t lum_thread_close(lum_thread_t* thread);

// --------------------------------------------------------- message queues

// A ring of fixed-size slots; whole messages are copied in and out.
struct lum_message_queue_t {
    std::vector<std::byte> buffer;
    std::size_t write_position = 0;
    std::size_t read_position = 0;
    lum_semaphore_t used_slots;  // starts at 0
    lum_semaphore_t free_slots;  // starts at slot_count
    int slot_count = 0;
    std::size_t slot_size = 0;
    lum_mutex_t write_lock;
    lum_mutex_t read_lock;
    lum_boolean_t valid = 0;
};

lum_result_t lum_message_queue_create(lum_message_queue_t* queue, int slot_count, std::size_t slot_size);
// Copies exactly slot_size bytes from data into the next slot; waits (holding
// the write lock) while the queue is full.
lum_result_t lum_message_queue_write(lum_message_queue_t* queue, const void* data);
// Copies exactly slot_size bytes of the oldest slot into data.
lum_result_t lum_message_queue_read(lum_message_queue_t* queue, void* data);
lum_result_t lum_message_queue_destroy(lum_message_queue_t* queue);

// ----------------------------------------------------------------- clocks

struct lum_clock_t {
    std::clock_t cpu_ticks = 0;
    std::time_t wall_seconds = 0;
};

lum_result_t lum_clock_reset(lum_clock_t* clock);
long double lum_clock_get_cpu_time(const lum_clock_t* clock);
long lum_clock_get_real_time(const lum_clock_t* clock);
