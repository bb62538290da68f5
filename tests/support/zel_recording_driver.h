// Test doubles around the device messages: a driver thread that records
// every message it takes and posts each semaphore exactly once, and a
// scoped local device database in a scratch folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lum.h"
#include "test_support.h"
#include "zel_database.h"
#include "zel_motor_messages.h"

namespace zeltest {

// Bytes of the record that goes with a message identifier (0 when the
// identifier carries no record this module knows).
[[nodiscard]] std::size_t zel_message_record_size(zel_message_id_t identifier);

struct RecordedMessage {
    zel_message_id_t identifier = 0;
    std::vector<std::byte> record;  // copy of the record taken before the post

    // The record as a message type (the copy must be at least that long).
    template <typename T>
    [[nodiscard]] T as() const {
        T value{};
        std::memcpy(&value, record.data(), record.size() < sizeof(T) ? record.size() : sizeof(T));
        return value;
    }
};

// A driver thread serving its mailbox: for each message it copies the
// record, runs the optional action (still before the post, as a driver
// would read the record), posts the semaphore once and remembers the
// message.  The destructor stops the thread and waits until it has ended.
class RecordingDriver {
public:
    using Action = std::function<void(const RecordedMessage&)>;

    RecordingDriver();
    ~RecordingDriver();
    RecordingDriver(const RecordingDriver&) = delete;
    RecordingDriver& operator=(const RecordingDriver&) = delete;

    [[nodiscard]] lum_thread_t* thread() { return &thread_; }
    // Runs on the driver thread for every message, before the post.
    void set_action(Action action);
    // Pause before each post (a slow driver).
    void set_post_delay(std::chrono::milliseconds delay);

    [[nodiscard]] std::vector<RecordedMessage> messages() const;
    [[nodiscard]] std::size_t count() const;
    void clear();
    // Waits until at least n messages were taken; false on time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    static void routine(void* self);
    void serve();

    lum_thread_t thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<RecordedMessage> messages_;
    Action action_;
    std::chrono::milliseconds post_delay_{0};
};

// A fresh local device database in a scratch folder, open for the life of
// the object (zel_database_initialize / zel_database_close).
class ScopedDeviceDatabase {
public:
    ScopedDeviceDatabase();
    // Opens the database at `path` (for restarts of the same file).
    explicit ScopedDeviceDatabase(const std::filesystem::path& path);
    ~ScopedDeviceDatabase();
    ScopedDeviceDatabase(const ScopedDeviceDatabase&) = delete;
    ScopedDeviceDatabase& operator=(const ScopedDeviceDatabase&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Adds a device owned by `thread`; returns its index (aborts the test
    // helper with ~0u on failure).
    unsigned add(const std::string& name, const std::string& type, lum_thread_t* thread);

private:
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path path_;
    bool ok_ = false;
};

}  // namespace zeltest
