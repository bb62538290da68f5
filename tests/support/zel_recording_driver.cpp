// Test doubles around the device messages: recording driver thread and a
// scoped local device database.
#include "zel_recording_driver.h"

#include <thread>

namespace zeltest {

namespace {
// Private identifier that ends the recording thread.
constexpr zel_message_id_t kStopRecording = -1;
}  // namespace

// Maps each message identifier to the size of its record struct, so serve() knows how many bytes
// to copy. Several identifiers share one struct: the five register or poll messages use the
// generic record, and motor abort-move and operation abort share one. Any other identifier,
// kStopRecording included, gives 0, and serve() then records an empty copy.
std::size_t zel_message_record_size(zel_message_id_t identifier) {
    switch (identifier) {
        case ZEL_MSG_CONTROLLER: return sizeof(zel_watchdog_kick_message_t);
        case ZEL_MSG_MOTOR_REGISTER:
        case ZEL_MSG_MOTOR_ABORT_OSCILLATION:
        case ZEL_MSG_MOTOR_POLL:
        case ZEL_MSG_OPERATION_REGISTER:
        case ZEL_MSG_ENCODER_REGISTER: return sizeof(zel_generic_message_t);
        case ZEL_MSG_MOTOR_CONFIGURE: return sizeof(zel_motor_configure_message_t);
        case ZEL_MSG_MOTOR_START_MOVE: return sizeof(zel_motor_start_move_message_t);
        case ZEL_MSG_MOTOR_ABORT_MOVE:
        case ZEL_MSG_OPERATION_ABORT: return sizeof(zel_motor_abort_move_message_t);
        case ZEL_MSG_MOTOR_START_OSCILLATION: return sizeof(zel_motor_start_oscillation_message_t);
        case ZEL_MSG_MOTOR_START_VECTOR_MOVE: return sizeof(zel_motor_start_vector_move_message_t);
        case ZEL_MSG_MOTOR_STOP_VECTOR_MOVE: return sizeof(zel_motor_stop_vector_move_message_t);
        case ZEL_MSG_MOTOR_CHANGE_VECTOR_SPEED: return sizeof(zel_motor_change_vector_speed_message_t);
        case ZEL_MSG_MOTOR_SET: return sizeof(zel_motor_set_message_t);
        case ZEL_MSG_SHUTTER_REGISTER: return sizeof(zel_shutter_register_message_t);
        case ZEL_MSG_SHUTTER_SET: return sizeof(zel_motor_set_shutter_message_t);
        case ZEL_MSG_OPERATION_START: return sizeof(zel_operation_message_t);
        case ZEL_MSG_ENCODER_SET: return sizeof(zel_encoder_set_message_t);
        case ZEL_MSG_ENCODER_GET: return sizeof(zel_encoder_get_message_t);
        default: return 0;
    }
}

// The driver thread runs routine with this object as its argument. If it cannot be created, the
// process aborts, because no test could go on without a thread to serve the mailbox.
RecordingDriver::RecordingDriver() {
    if (lum_thread_create(&thread_, &RecordingDriver::routine, this) != 0) std::abort();
}

// Stops the thread through its own mailbox and blocks on a local semaphore until serve() posts it.
// Only then may the mutex, condition variable and vectors be destroyed, since serve() no longer
// touches them after that post.
RecordingDriver::~RecordingDriver() {
    lum_semaphore_t done;
    lum_semaphore_create(&done, 0);
    lum_thread_message_send(&thread_, kStopRecording, &done, nullptr);
    lum_semaphore_wait(&done, 0);
    lum_semaphore_close(&done);
}

// Static trampoline with the signature lum_thread_create expects; it forwards to the member loop.
void RecordingDriver::routine(void* self) { static_cast<RecordingDriver*>(self)->serve(); }

void RecordingDriver::serve() {
    for (;;) {
        zel_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        // A failed receive leaves nothing to serve or report, so the process aborts rather than
        // spinning.
        if (lum_thread_message_receive(&thread_, &identifier, &semaphore, &record) != 0) std::abort();
        if (identifier == kStopRecording) {
            // Nothing of this object may be touched after this post.
            lum_semaphore_post(semaphore);
            return;
        }
        RecordedMessage message;
        message.identifier = identifier;
        // A null record, or an identifier with no known size, yields an empty copy. The copy is
        // taken here, before the post, so the sender may reuse or free its record once its wait
        // returns.
        const std::size_t size = record == nullptr ? 0 : zel_message_record_size(identifier);
        const auto* bytes = static_cast<const std::byte*>(record);
        message.record.assign(bytes, bytes + size);
        Action action;
        std::chrono::milliseconds delay{0};
        {
            // The action and delay are copied under the lock, so set_action and set_post_delay can
            // change them at any time. The action then runs without the lock, so it may call
            // count() or messages() without deadlocking on the non-recursive mutex.
            std::scoped_lock guard(lock_);
            action = action_;
            delay = post_delay_;
        }
        if (action) action(message);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        {
            // The message is stored and waiters are woken before the post. When a sender's
            // semaphore wait returns, count() already includes its message.
            std::scoped_lock guard(lock_);
            messages_.push_back(std::move(message));
        }
        changed_.notify_all();
        // Messages sent without a semaphore are still recorded; only those that carry one get the
        // single post.
        if (semaphore != nullptr) lum_semaphore_post(semaphore);
    }
}

void RecordingDriver::set_action(Action action) {
    std::scoped_lock guard(lock_);
    action_ = std::move(action);
}

void RecordingDriver::set_post_delay(std::chrono::milliseconds delay) {
    std::scoped_lock guard(lock_);
    post_delay_ = delay;
}

std::vector<RecordedMessage> RecordingDriver::messages() const {
    std::scoped_lock guard(lock_);
    return messages_;
}

std::size_t RecordingDriver::count() const {
    std::scoped_lock guard(lock_);
    return messages_.size();
}

void RecordingDriver::clear() {
    std::scoped_lock guard(lock_);
    messages_.clear();
}

bool RecordingDriver::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // The predicate form copes with spurious wake-ups and returns at once when n messages are
    // already there; n of 0 is always true. The result is false only if the time runs out with
    // fewer than n.
    return changed_.wait_for(guard, timeout, [&] { return messages_.size() >= n; });
}

// dir_ is declared before path_, so the scratch folder exists before the file path is built inside
// it. ok_ is true only when initialize returned 0.
ScopedDeviceDatabase::ScopedDeviceDatabase() : dir_(std::make_unique<TempDir>()), path_(*dir_ / "devices.db") {
    ok_ = zel_database_initialize(path_.c_str()) == 0;
}

// dir_ stays null here, so this object removes no folder, and the same file can be opened again
// after a restart.
ScopedDeviceDatabase::ScopedDeviceDatabase(const std::filesystem::path& path) : path_(path) {
    ok_ = zel_database_initialize(path_.c_str()) == 0;
}

// dir_ is destroyed after this body runs, so the database is closed before its scratch folder is
// removed.
ScopedDeviceDatabase::~ScopedDeviceDatabase() { zel_database_close(); }

// Returns the index the database assigned; the device type it reports is discarded. A failing add
// gives ~0u, which callers can compare against.
unsigned ScopedDeviceDatabase::add(const std::string& name, const std::string& type, lum_thread_t* thread) {
    unsigned index = 0;
    kor_device_type_t device_type = 0;
    if (zel_database_add_device(name.c_str(), type.c_str(), thread, &index, &device_type) != 0) return ~0u;
    return index;
}

}  // namespace zeltest
