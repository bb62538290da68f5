// zel_database: the memory-mapped local device database, its accessors and
// the flush thread.
#include "zel_database.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "lum_hash.h"

// Records are used straight from the mapping with no byte swapping, so their integer and floating
// fields read correctly only on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "the database file is little-endian");

// ============================================================ mapped files

lum_result_t lum_mapped_file_open(lum_mapped_file_t* file, const char* path, void** address, int mode,
                                  std::size_t size) {
    // The three fields are reset first so any failed open leaves file invalid, which close and
    // flush then respect.
    file->valid = 0;
    file->address = nullptr;
    file->size = 0;
    int fd = -1;
    // Mode 0 opens an existing file and mode 1 creates a new one; any other value maps nothing.
    if (mode == 0) {
        fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            lum_error_sys("lum_mapped_file_open -- file %s could not be opened", path);
            return 1;
        }
        // A file of any other size (short, or written by another layout) is
        // refused rather than extended, replaced or written into: its
        // records are someone's stored configuration.
        struct stat status {};
        if (fstat(fd, &status) != 0) {
            lum_error_sys("lum_mapped_file_open -- file %s could not be examined", path);
            close(fd);
            return 1;
        }
        // Anything but a regular file of exactly size bytes is refused; a file one byte longer
        // fails just as a short one does.
        if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != size) {
            lum_error("lum_mapped_file_open -- file %s holds %lld bytes, %zu expected; left untouched", path,
                      static_cast<long long>(status.st_size), size);
            close(fd);
            return 1;
        }
    } else if (mode == 1) {
        // O_EXCL: creating never truncates a file that appeared meanwhile.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            lum_error_sys("lum_mapped_file_open -- file %s could not be opened", path);
            return 1;
        }
        // Seeking to size - 1 and writing one byte grows the new file to exactly size bytes, every
        // earlier byte reading as zero; a size of 0 gives offset -1, which lseek rejects.
        if (lseek(fd, static_cast<off_t>(size) - 1, SEEK_SET) < 0) {
            lum_error_sys("lum_mapped_file_open -- error setting size of database file (lseek)");
            close(fd);
            return 1;
        }
        if (write(fd, "", 1) != 1) {
            lum_error_sys("lum_mapped_file_open -- error setting size of database file (write)");
            close(fd);
            return 1;
        }
    } else {
        lum_error("lum_mapped_file_open -- unsupported open mode");
        return 1;
    }
    // MAP_SHARED sends stores through the mapping to the file; the mapping stays usable after the
    // descriptor is closed below.
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        lum_error_sys("lum_mapped_file_open -- error mapping database to memory");
        close(fd);
        return 1;
    }
    close(fd);
    file->address = mapping;
    file->size = size;
    file->valid = 1;
    *address = mapping;
    return 0;
}

lum_result_t lum_mapped_file_flush(lum_mapped_file_t* file) {
    // Flushing a file that is not open is reported as an error, not ignored; MS_SYNC returns only
    // once the pages are written.
    if (!file->valid || msync(file->address, file->size, MS_SYNC) != 0) {
        lum_error_sys("lum_mapped_file_flush -- error flushing to disk");
        return 1;
    }
    return 0;
}

lum_result_t lum_mapped_file_close(lum_mapped_file_t* file) {
    // A second close returns 0 without touching memory, and valid is cleared before munmap so a
    // failed unmap is not retried.
    if (!file->valid) return 0;
    file->valid = 0;
    if (munmap(file->address, file->size) != 0) {
        lum_error_sys("lum_mapped_file_close -- error unmapping memory map");
        return 1;
    }
    file->address = nullptr;
    file->size = 0;
    return 0;
}

// =============================================================== database

namespace {

// Type names KORS uses, in table order.
const lum_hash_pair_t mDeviceTypesTable[] = {
    {"motor", KOR_DEV_TYPE_MOTOR},
    {"ion_chamber", KOR_DEV_TYPE_ION_CHAMBER},
    {"counter", KOR_DEV_TYPE_COUNTER},
    {"timer", KOR_DEV_TYPE_TIMER},
    {"shutter", KOR_DEV_TYPE_SHUTTER},
    {"io_register", KOR_DEV_TYPE_IO_REGISTER},
    {"digital_io", KOR_DEV_TYPE_DIGITAL_IO},
    {"analog_io", KOR_DEV_TYPE_ANALOG_IO},
    {"serial_port", KOR_DEV_TYPE_SERIAL_PORT},
    {"detector", KOR_DEV_TYPE_DETECTOR},
    {"operation", KOR_DEV_TYPE_OPERATION},
    {"encoder", KOR_DEV_TYPE_ENCODER},
    {nullptr, 0},
};

// The values of a record that have meaning only in this process.  Written
// by additions (thread, mutex) and by the owning driver (card and volatile
// data); read by every thread that handles the device.
struct zel_device_local_t {
    // Set by every add_device call, including re-adds of a stored name, so it names the thread of
    // the latest addition.
    lum_thread_t* thread = nullptr;
    // Created when a record is loaded or added; zel_database_close closes only those marked valid.
    lum_mutex_t mutex;
    // Opaque to this module; reset to null when a new record is added, but kept when a stored name
    // is added again.
    void* cardData = nullptr;
    void* volatileData = nullptr;
};

// Filled by lum_mapped_file_open; its valid flag decides whether close and flush act.
lum_mapped_file_t mDatabaseFile;
// The file starts with this count and the records follow at offset 4, so the count is also the
// next free record index.
std::uint32_t* mDatabase = nullptr;        // the count word at the start of the mapping
zel_device_record_t* mDevice = nullptr;    // the first record
// Taken only by zel_database_add_device in this file; lookups and accessors run without it.
lum_mutex_t mDatabaseMutex;
// Maps each stored name to its record index; filled from the file at initialise and by each
// addition.
lum_hash_t mDeviceNames;
lum_hash_t mDeviceTypes;
// Sized for kZelMaxDevices rather than the stored count, so additions never need to grow it;
// indexed in step with mDevice.
std::unique_ptr<zel_device_local_t[]> mLocal;  // one per record, beside the mapping

// The record of an index in use, or null after reporting the misuse.
zel_device_record_t* record_for(const char* accessor, unsigned index) {
    // The bound is the live count word, so an index becomes usable only once add_device has raised
    // the count.
    if (mDatabase == nullptr || index >= *mDatabase) {
        lum_error("%s -- device index %u out of range (%u devices)", accessor, index,
                  mDatabase == nullptr ? 0U : *mDatabase);
        return nullptr;
    }
    return &mDevice[index];
}

// As record_for, and the device must be of one of the two types given.
zel_device_record_t* typed_record_for(const char* accessor, unsigned index, kor_device_type_t type,
                                      kor_device_type_t other = -1) {
    zel_device_record_t* record = record_for(accessor, index);
    if (record == nullptr) return nullptr;
    // A record passes if its type equals either argument; motor-only callers leave other at -1.
    if (record->deviceType != type && record->deviceType != other) {
        lum_error("%s -- device %s has type %d, not allowed here", accessor, record->name, record->deviceType);
        return nullptr;
    }
    return record;
}

// The stored count, never above what the file can hold (a corrupt count
// word must not make the records run past the mapping).
unsigned stored_count() {
    // Used by close, where the count word may have been altered in the mapping since it was
    // checked at initialise.
    return *mDatabase > kZelMaxDevices ? kZelMaxDevices : *mDatabase;
}

}  // namespace

lum_result_t zel_database_open(const char* path, lum_boolean_t* existing) {
    void* address = nullptr;
    struct stat status {};
    // Any stat failure other than ENOENT, such as a permission error, falls to the open-existing
    // branch, which then reports why it cannot open.
    if (stat(path, &status) != 0 && errno == ENOENT) {
        // Only a path that holds nothing at all is created; a file that
        // exists but cannot be opened is reported and left alone.
        if (lum_mapped_file_open(&mDatabaseFile, path, &address, 1, kZelDatabaseFileBytes) != 0) {
            lum_error("zel_database_open:  Could not create new database file");
            return 1;
        }
        *existing = 0;
    } else {
        // Mode 0 demands the exact file size, so a file with another record layout fails here
        // instead of being reinterpreted.
        if (lum_mapped_file_open(&mDatabaseFile, path, &address, 0, kZelDatabaseFileBytes) != 0) {
            lum_error("zel_database_open:  Could not open existing database file %s", path);
            return 1;
        }
        *existing = 1;
    }
    // Both views alias one mapping: the count word at offset 0 and the record array right after
    // its 4 bytes.
    mDatabase = static_cast<std::uint32_t*>(address);
    mDevice = reinterpret_cast<zel_device_record_t*>(static_cast<char*>(address) + sizeof(std::uint32_t));
    return 0;
}

lum_result_t zel_database_initialize(const char* path) {
    lum_boolean_t existing = 0;
    if (zel_database_open(path, &existing) != 0) {
        lum_error("zel_database_initialize:  Failed to open local database.");
        return 1;
    }
    // Allocated for full capacity so add_device can use any slot up to kZelMaxDevices - 1 without
    // reallocating.
    mLocal = std::make_unique<zel_device_local_t[]>(kZelMaxDevices);
    if (lum_mutex_create(&mDatabaseMutex) != 0) {
        lum_error("zel_database_initialize:  Could not create the database critical section mutex.");
        return 1;
    }
    if (lum_hash_initialize(&mDeviceNames, kZelDeviceNameSlots, nullptr) != 0) {
        lum_error("zel_database_initialize:  Could not create the device name hash table.");
        return 1;
    }
    // The type table is filled from mDeviceTypesTable at creation, so type lookups need no further
    // setup.
    if (lum_hash_initialize(&mDeviceTypes, kZelDeviceTypeSlots, mDeviceTypesTable) != 0) {
        lum_error("zel_database_initialize:  Could not create the device types hash table.");
        return 1;
    }
    // A new file's count is set to 0 explicitly; records past the count are never read.
    if (!existing) {
        *mDatabase = 0;
        return 0;
    }
    // A count no file of this layout can hold means the file is not one of
    // ours: it is refused and left as it is (clamping the count would write
    // into someone else's data).
    if (*mDatabase > kZelMaxDevices) {
        lum_error("zel_database_initialize -- %s counts %u devices, at most %u fit; file left untouched", path,
                  *mDatabase, kZelMaxDevices);
        return 1;
    }
    // Each loaded record is marked offline, unregistered, inactive and not valid until a driver
    // adds it again; configuration fields such as limits and speeds keep their stored values.
    for (unsigned i = 0; i < *mDatabase; ++i) {
        zel_device_record_t& record = mDevice[i];
        record.name[kZelDeviceNameBytes - 1] = '\0';  // a damaged name never runs past its record
        // A nonzero result from the name table, whatever its cause, stops loading with the earlier
        // names and mutexes already in place.
        if (lum_hash_add_entry(&mDeviceNames, record.name, i) != 0) {
            lum_error("zel_database_initialize -- error adding device %s to the name table", record.name);
            return 1;
        }
        record.online = 0;
        record.registered = 0;
        record.status = KOR_DEV_STATUS_INACTIVE;
        record.valid = 0;
        if (lum_mutex_create(&mLocal[i].mutex) != 0) {
            lum_error("zel_database_initialize -- error creating mutex");
            return 1;
        }
    }
    return 0;
}

lum_result_t zel_database_close() {
    lum_result_t result = 0;
    if (mDatabase != nullptr) {
        // stored_count bounds the loop even if the count word changed while mapped, so mLocal is
        // never indexed past its size.
        for (unsigned i = 0; i < stored_count(); ++i) {
            // Only mutexes marked valid are closed, since a load that stopped early created fewer
            // than the count.
            if (mLocal && mLocal[i].mutex.valid) lum_mutex_close(&mLocal[i].mutex);
        }
        if (lum_mapped_file_close(&mDatabaseFile) != 0) result = 1;
    }
    // Pointers are cleared even when unmapping fails, so later accessors report out of range
    // instead of touching the old mapping.
    mDatabase = nullptr;
    mDevice = nullptr;
    mLocal.reset();
    lum_hash_destroy(&mDeviceNames);
    lum_hash_destroy(&mDeviceTypes);
    if (mDatabaseMutex.valid) lum_mutex_close(&mDatabaseMutex);
    return result;
}

lum_result_t zel_database_get_type_value(const char* type_name, kor_device_type_t* type) {
    lum_hash_value_t value = 0;
    if (lum_hash_lookup(&mDeviceTypes, type_name, &value) != 0) return 1;
    *type = static_cast<kor_device_type_t>(value);
    return 0;
}

lum_result_t zel_database_add_device(const char* name, const char* type_name, lum_thread_t* thread,
                                     unsigned* index, kor_device_type_t* type) {
    if (mDatabase == nullptr) {
        lum_error("zel_database_add_device -- the local database is not open");
        return 1;
    }
    lum_lock_guard guard(mDatabaseMutex);
    if (!guard.locked()) return 1;

    // A name already stored is re-attached: marked online and valid and given the new thread,
    // keeping its stored type and settings; type_name is not checked on this path.
    lum_hash_value_t stored = 0;
    if (lum_hash_lookup(&mDeviceNames, name, &stored) == 0) {
        zel_device_record_t& record = mDevice[stored];
        record.online = 1;
        record.valid = 1;
        mLocal[stored].thread = thread;
        *index = stored;
        *type = record.deviceType;
        return 0;
    }
    std::printf("zel_database_add_device: %s not found in local database\n", name);
    kor_device_type_t new_type = 0;
    if (zel_database_get_type_value(type_name, &new_type) != 0) {
        lum_error("zel_database_add_device: Device type %s not recognized.", type_name);
        return 1;
    }
    // One byte is kept for the terminator: a name of exactly kZelDeviceNameBytes characters is
    // refused, one character shorter is accepted.
    if (std::strlen(name) >= kZelDeviceNameBytes) {
        lum_error("zel_database_add_device: device name %s is longer than %zu characters; not added", name,
                  kZelDeviceNameBytes - 1);
        return 1;
    }
    // The count word doubles as the next free index, since records are only ever appended.
    const unsigned new_index = *mDatabase;
    if (new_index >= kZelMaxDevices) {
        lum_error("zel_database_add_device: local database full (%u devices); %s not added", kZelMaxDevices, name);
        return 1;
    }
    // The mutex and name entry come before the record is written, and a failure undoes what came
    // before, so a failed add leaves the count unchanged.
    zel_device_local_t& local = mLocal[new_index];
    if (lum_mutex_create(&local.mutex) != 0) {
        lum_error("zel_database_add device -- error creating mutex");
        return 1;
    }
    if (lum_hash_add_entry(&mDeviceNames, name, new_index) != 0) {
        lum_mutex_close(&local.mutex);
        lum_error("zel_database_add_device -- error adding %s to the device name table", name);
        return 1;
    }
    zel_device_record_t& record = mDevice[new_index];
    // Zeroing the whole name first leaves no bytes of an earlier record after the terminator.
    std::memset(record.name, 0, sizeof record.name);
    lum_copy_string(record.name, name);
    record.deviceType = new_type;
    record.online = 1;
    // A new device starts not valid, unlike a re-added one, which add_device marks valid.
    record.valid = 0;
    record.status = KOR_DEV_STATUS_INACTIVE;
    local.thread = thread;
    local.cardData = nullptr;
    local.volatileData = nullptr;
    *index = new_index;
    *type = new_type;
    *mDatabase = new_index + 1;
    return 0;
}

lum_result_t zel_database_get_device_index(const char* name, unsigned* index) {
    lum_hash_value_t value = 0;
    // A closed database reports not found without touching the hash table.
    if (mDatabase == nullptr || lum_hash_lookup(&mDeviceNames, name, &value) != 0) return 1;
    *index = value;
    return 0;
}

lum_result_t zel_database_get_device_info(const char* name, unsigned* index, kor_device_type_t* type,
                                          lum_thread_t** thread) {
    unsigned found = 0;
    if (zel_database_get_device_index(name, &found) != 0) {
        lum_error("zel_database_get_device_info -- error finding device %s in database", name);
        return 1;
    }
    *index = found;
    *type = mDevice[found].deviceType;
    *thread = mLocal[found].thread;
    return 0;
}

lum_result_t zel_database_get_device_thread(unsigned index, lum_thread_t** thread) {
    if (record_for("zel_database_get_device_thread", index) == nullptr) return 1;
    *thread = mLocal[index].thread;
    return 0;
}

// Returns 0 when no database is open, so loops over the count do nothing.
unsigned zel_database_get_device_count() { return mDatabase == nullptr ? 0 : *mDatabase; }

// Locks this device's own mutex; callers must pair it with zel_database_release_device_mutex on
// the same index.
lum_result_t zel_database_get_device_mutex(unsigned index) {
    if (record_for("zel_database_get_device_mutex", index) == nullptr) return 1;
    return lum_mutex_lock(&mLocal[index].mutex);
}

lum_result_t zel_database_release_device_mutex(unsigned index) {
    if (record_for("zel_database_release_device_mutex", index) == nullptr) return 1;
    return lum_mutex_unlock(&mLocal[index].mutex);
}

void zel_database_unregister_all() {
    const unsigned count = zel_database_get_device_count();
    // Clears only registered; online, valid and status keep their values.
    for (unsigned i = 0; i < count; ++i) mDevice[i].registered = 0;
}

lum_result_t zel_database_flush() { return lum_mapped_file_flush(&mDatabaseFile); }

void zel_database_flush_thread_routine(void* period_ms) {
    // The period travels inside the pointer value itself, so no storage has to outlive the
    // starting call; e.g. 5000 is passed as the pointer value 5000 and read back as 5000.
    const long period = static_cast<long>(reinterpret_cast<std::intptr_t>(period_ms));
    // Sleeps before each flush, so the first flush comes one full period after start; the loop
    // never returns.
    for (;;) {
        lum_thread_sleep(period);
        if (zel_database_flush() != 0) lum_error("Error flushing local database to disk!");
    }
}

lum_result_t zel_database_start_flush_thread(long period_ms) {
    // Lives for the process, like the thread.
    static lum_thread_t flush_thread;
    if (lum_thread_create(&flush_thread, zel_database_flush_thread_routine,
                          reinterpret_cast<void*>(static_cast<std::intptr_t>(period_ms))) != 0) {
        lum_error("zel_database_start_flush_thread -- error creating the flush thread");
        return 1;
    }
    return 0;
}

const zel_device_record_t* zel_database_get_record(unsigned index) {
    // Unlike record_for this reports nothing, so callers can probe indexes without error lines.
    if (mDatabase == nullptr || index >= *mDatabase) return nullptr;
    return &mDevice[index];
}

// ================================================================ accessors

// Getters and setters share these shapes: find the record (reporting a
// misuse), then read or write one field.
#define ZEL_ANY_GETTER(function, type, field)                          \
    type function(unsigned index) {                                    \
        const zel_device_record_t* record = record_for(#function, index); \
        return record == nullptr ? type{} : record->field;             \
    }
// Stringizing the name lets each generated accessor report misuse under its own name; a failed
// getter gives type{}, which cannot be told from a stored zero.
#define ZEL_ANY_SETTER(function, type, field)                          \
    lum_result_t function(unsigned index, type value) {                \
        zel_device_record_t* record = record_for(#function, index);    \
        if (record == nullptr) return 1;                               \
        record->field = value;                                         \
        return 0;                                                      \
    }
#define ZEL_MOTOR_GETTER(function, type, field)                                              \
    type function(unsigned index) {                                                          \
        const zel_device_record_t* record = typed_record_for(#function, index, KOR_DEV_TYPE_MOTOR); \
        return record == nullptr ? type{} : record->field;                                   \
    }

// Returns an empty string rather than null so callers can print it unchecked; the pointer aims
// into the mapping and is valid until close.
const char* zel_database_get_name(unsigned index) {
    const zel_device_record_t* record = record_for("zel_database_get_name", index);
    return record == nullptr ? "" : record->name;
}
ZEL_ANY_GETTER(zel_database_get_device_type, kor_device_type_t, deviceType)

kor_scaled_t zel_database_get_position(unsigned index) {
    // Position is accepted for encoders as well as motors, unlike the other motor fields, which
    // refuse encoders.
    const zel_device_record_t* record =
        typed_record_for("zel_database_get_position", index, KOR_DEV_TYPE_MOTOR, KOR_DEV_TYPE_ENCODER);
    return record == nullptr ? 0.0 : record->position;
}
lum_result_t zel_database_set_position(unsigned index, kor_scaled_t position) {
    zel_device_record_t* record =
        typed_record_for("zel_database_set_position", index, KOR_DEV_TYPE_MOTOR, KOR_DEV_TYPE_ENCODER);
    if (record == nullptr) return 1;
    record->position = position;
    return 0;
}

ZEL_MOTOR_GETTER(zel_database_get_lower_limit, kor_scaled_t, lowerLimit)
ZEL_MOTOR_GETTER(zel_database_get_upper_limit, kor_scaled_t, upperLimit)
ZEL_MOTOR_GETTER(zel_database_get_scale_factor, kor_scale_factor_t, scaleFactor)
ZEL_MOTOR_GETTER(zel_database_get_speed, kor_unscaled_t, speed)
ZEL_MOTOR_GETTER(zel_database_get_acceleration, kor_unscaled_t, acceleration)
ZEL_MOTOR_GETTER(zel_database_get_backlash, kor_unscaled_t, backlash)

namespace {

// A motor setter with a value rule; `allowed` false refuses the value.
template <typename T>
lum_result_t set_motor_field(const char* accessor, unsigned index, T zel_device_record_t::*field, T value,
                             bool allowed, const char* rule) {
    // The index and type are checked before the value rule, so a wrong device is reported as such
    // even when the value would also be refused.
    zel_device_record_t* record = typed_record_for(accessor, index, KOR_DEV_TYPE_MOTOR);
    if (record == nullptr) return 1;
    if (!allowed) {
        // The value is widened to double only for the message; e.g. a speed of -5 is reported as
        // -5 with the rule text.
        lum_error("%s -- device %s: value %g refused (%s)", accessor, record->name, static_cast<double>(value), rule);
        return 1;
    }
    record->*field = value;
    return 0;
}

}  // namespace

lum_result_t zel_database_set_lower_limit(unsigned index, kor_scaled_t limit) {
    // Limits and backlash pass true, so any value is stored, including negatives or a lower limit
    // above the upper.
    return set_motor_field("zel_database_set_lower_limit", index, &zel_device_record_t::lowerLimit, limit, true, "");
}
lum_result_t zel_database_set_upper_limit(unsigned index, kor_scaled_t limit) {
    return set_motor_field("zel_database_set_upper_limit", index, &zel_device_record_t::upperLimit, limit, true, "");
}
lum_result_t zel_database_set_scale_factor(unsigned index, kor_scale_factor_t factor) {
    // The rule is strictly above 0, so a factor of exactly 0.0 is refused.
    return set_motor_field("zel_database_set_scale_factor", index, &zel_device_record_t::scaleFactor, factor,
                           factor > 0.0, "must be above 0");
}
lum_result_t zel_database_set_speed(unsigned index, kor_unscaled_t speed) {
    // 0 is allowed for speed and acceleration; only negative values are refused.
    return set_motor_field("zel_database_set_speed", index, &zel_device_record_t::speed, speed, speed >= 0,
                           "must not be negative");
}
lum_result_t zel_database_set_acceleration(unsigned index, kor_unscaled_t acceleration) {
    return set_motor_field("zel_database_set_acceleration", index, &zel_device_record_t::acceleration, acceleration,
                           acceleration >= 0, "must not be negative");
}
lum_result_t zel_database_set_backlash(unsigned index, kor_unscaled_t backlash) {
    return set_motor_field("zel_database_set_backlash", index, &zel_device_record_t::backlash, backlash, true, "");
}

// Poll period, flags, status, state and handle accept any value and any device type.
ZEL_ANY_SETTER(zel_database_set_poll_period, std::int32_t, pollPeriod)
ZEL_ANY_GETTER(zel_database_get_lower_limit_flag, lum_boolean_t, lowerLimitFlag)
ZEL_ANY_SETTER(zel_database_set_lower_limit_flag, lum_boolean_t, lowerLimitFlag)
ZEL_ANY_GETTER(zel_database_get_upper_limit_flag, lum_boolean_t, upperLimitFlag)
ZEL_ANY_SETTER(zel_database_set_upper_limit_flag, lum_boolean_t, upperLimitFlag)
ZEL_ANY_GETTER(zel_database_get_lock_flag, lum_boolean_t, lockFlag)
ZEL_ANY_SETTER(zel_database_set_lock_flag, lum_boolean_t, lockFlag)
ZEL_ANY_GETTER(zel_database_get_backlash_flag, lum_boolean_t, backlashFlag)
ZEL_ANY_SETTER(zel_database_set_backlash_flag, lum_boolean_t, backlashFlag)
ZEL_ANY_GETTER(zel_database_get_reverse_flag, lum_boolean_t, reverseFlag)
ZEL_ANY_SETTER(zel_database_set_reverse_flag, lum_boolean_t, reverseFlag)
ZEL_ANY_GETTER(zel_database_get_poll_flag, lum_boolean_t, pollFlag)
ZEL_ANY_SETTER(zel_database_set_poll_flag, lum_boolean_t, pollFlag)

ZEL_ANY_GETTER(zel_database_device_is_online, lum_boolean_t, online)
ZEL_ANY_GETTER(zel_database_device_is_valid, lum_boolean_t, valid)
ZEL_ANY_SETTER(zel_database_device_set_valid, lum_boolean_t, valid)
ZEL_ANY_GETTER(zel_database_device_is_registered, lum_boolean_t, registered)
ZEL_ANY_SETTER(zel_database_device_set_registered, lum_boolean_t, registered)

ZEL_ANY_GETTER(zel_database_get_status, kor_device_status_t, status)
ZEL_ANY_SETTER(zel_database_set_status, kor_device_status_t, status)
ZEL_ANY_GETTER(zel_database_get_state, std::int32_t, state)
ZEL_ANY_SETTER(zel_database_set_state, std::int32_t, state)
ZEL_ANY_GETTER(zel_database_get_index_1, lum_index_t, index_1)
ZEL_ANY_GETTER(zel_database_get_index_2, lum_index_t, index_2)
ZEL_ANY_GETTER(zel_database_get_handle, lum_handle_t, handle)
ZEL_ANY_SETTER(zel_database_set_handle, lum_handle_t, handle)

lum_result_t zel_database_set_index_1(unsigned index, lum_index_t value) {
    // Index setters print the new value before storing it and apply no range rule.
    zel_device_record_t* record = record_for("zel_database_set_index_1", index);
    if (record == nullptr) return 1;
    std::printf("index_1 = %d\n", static_cast<int>(value));
    record->index_1 = value;
    return 0;
}

lum_result_t zel_database_set_index_2(unsigned index, lum_index_t value) {
    zel_device_record_t* record = record_for("zel_database_set_index_2", index);
    if (record == nullptr) return 1;
    std::printf("index_2 = %d\n", static_cast<int>(value));
    record->index_2 = value;
    return 0;
}

// Card and volatile data live in mLocal, not the mapping, so they read null after a restart until
// the driver sets them again.
void* zel_database_get_card_data(unsigned index) {
    return record_for("zel_database_get_card_data", index) == nullptr ? nullptr : mLocal[index].cardData;
}
// Only the pointer is stored; resetting mLocal at close does not release what it points to.
lum_result_t zel_database_set_card_data(unsigned index, void* data) {
    if (record_for("zel_database_set_card_data", index) == nullptr) return 1;
    mLocal[index].cardData = data;
    return 0;
}
void* zel_database_get_volatile_data(unsigned index) {
    return record_for("zel_database_get_volatile_data", index) == nullptr ? nullptr : mLocal[index].volatileData;
}
lum_result_t zel_database_set_volatile_data(unsigned index, void* data) {
    if (record_for("zel_database_set_volatile_data", index) == nullptr) return 1;
    mLocal[index].volatileData = data;
    return 0;
}
