// zel_database: the local device database, a memory-mapped file of device
// records that keeps what KORS told each device across restarts, with its
// field accessors and the flush thread that writes the mapping back to disk.
//
// File layout (little-endian, exactly kZelDatabaseFileBytes bytes):
//   offset 0: deviceCount (unsigned 32-bit), records 0..deviceCount-1 in use
//   offset 4: kZelMaxDevices records of kZelDeviceRecordBytes bytes each
// The record's four process-local slots (thread, mutex, cardData,
// volatileData) are never written as pointers: their values live in memory
// beside the mapping, one entry per record, and the slots in the file stay 0.
//
// Ownership and locks: additions and initialisation are serialised by the
// database lock and are the only writers of deviceCount and the name table.
// Each record has its own lock (zel_database_get_device_mutex), taken by the
// command handlers, the poll thread and the owning driver; accessors take no
// lock themselves.  The flush thread writes the mapping back without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lum.h"

// ------------------------------------------------------------- value types

typedef std::int32_t lum_handle_t;   // free handle slot of a record
typedef std::uint32_t lum_index_t;   // free index slots of a record

typedef double kor_scaled_t;         // user units
typedef std::int32_t kor_unscaled_t; // controller units
typedef double kor_scale_factor_t;   // controller units per user unit

// Device types, as KORS names them (see the type-name table in the .cpp).
typedef std::int32_t kor_device_type_t;
inline constexpr kor_device_type_t KOR_DEV_TYPE_MOTOR = 1;
inline constexpr kor_device_type_t KOR_DEV_TYPE_ENCODER = 2;
inline constexpr kor_device_type_t KOR_DEV_TYPE_ION_CHAMBER = 4;
inline constexpr kor_device_type_t KOR_DEV_TYPE_TIMER = 5;
inline constexpr kor_device_type_t KOR_DEV_TYPE_COUNTER = 6;
inline constexpr kor_device_type_t KOR_DEV_TYPE_SHUTTER = 7;
inline constexpr kor_device_type_t KOR_DEV_TYPE_DIGITAL_IO = 8;
inline constexpr kor_device_type_t KOR_DEV_TYPE_ANALOG_IO = 9;
inline constexpr kor_device_type_t KOR_DEV_TYPE_IO_REGISTER = 10;
inline constexpr kor_device_type_t KOR_DEV_TYPE_SERIAL_PORT = 11;
inline constexpr kor_device_type_t KOR_DEV_TYPE_DETECTOR = 13;
inline constexpr kor_device_type_t KOR_DEV_TYPE_OPERATION = 14;

// Motion status of a device; drivers set it, handlers and the poller read it.
typedef std::int32_t kor_device_status_t;
inline constexpr kor_device_status_t KOR_DEV_STATUS_INACTIVE = 0;
inline constexpr kor_device_status_t KOR_DEV_STATUS_MOVING = 1;   // move, oscillation or vector move
inline constexpr kor_device_status_t KOR_DEV_STATUS_ABORTING = 2; // abort commanded while not inactive

// ------------------------------------------------------------------ limits

inline constexpr unsigned kZelMaxDevices = 1000;
inline constexpr std::size_t kZelDeviceRecordBytes = 200;
inline constexpr std::size_t kZelDatabaseFileBytes = 4 + kZelMaxDevices * kZelDeviceRecordBytes;  // 200004
inline constexpr std::size_t kZelDeviceNameBytes = 52;     // at most 51 characters and the terminator
inline constexpr std::uint32_t kZelDeviceNameSlots = 5000; // name -> index table
inline constexpr std::uint32_t kZelDeviceTypeSlots = 1000; // type name -> type table
// A device index that names no device (message records use it for "none").
inline constexpr unsigned kZelNoDevice = 9999;

// ------------------------------------------------------- the file's record

#pragma pack(push, 4)
// One device record exactly as it lies in the file (200 bytes, doubles on
// 4-byte boundaries).  The process-local slots are placeholders kept at 0.
struct zel_device_record_t {
    char name[kZelDeviceNameBytes];     //   0
    kor_device_type_t deviceType;       //  52
    std::uint32_t threadSlot;           //  56 process-local: see zel_database_get_device_thread
    lum_handle_t handle;                //  60
    lum_boolean_t online;               //  64 a driver added the device in this run
    lum_boolean_t valid;                //  68 stored configuration is meaningful
    lum_boolean_t registered;           //  72 KORS registered it on the current link
    kor_device_status_t status;         //  76
    std::uint8_t mutexSlot[28];         //  80 process-local: see zel_database_get_device_mutex
    kor_scaled_t position;              // 108
    kor_scaled_t lowerLimit;            // 116
    kor_scaled_t upperLimit;            // 124
    kor_scale_factor_t scaleFactor;     // 132
    std::int32_t pollPeriod;            // 140
    kor_unscaled_t speed;               // 144
    kor_unscaled_t acceleration;        // 148
    kor_unscaled_t backlash;            // 152
    lum_boolean_t lowerLimitFlag;       // 156
    lum_boolean_t upperLimitFlag;       // 160
    lum_boolean_t lockFlag;             // 164
    lum_boolean_t backlashFlag;         // 168
    lum_boolean_t reverseFlag;          // 172
    lum_boolean_t pollFlag;             // 176
    lum_index_t index_1;                // 180
    lum_index_t index_2;                // 184
    std::int32_t state;                 // 188 driver-defined (the Galil shutter keeps its state here)
    std::uint32_t cardDataSlot;         // 192 process-local: see zel_database_get_card_data
    std::uint32_t volatileDataSlot;     // 196 process-local: see zel_database_get_volatile_data
};
#pragma pack(pop)
static_assert(sizeof(zel_device_record_t) == kZelDeviceRecordBytes);

// ------------------------------------------------------------ mapped files

// A file mapped shared for reading and writing.
struct lum_mapped_file_t {
    void* address = nullptr;
    std::size_t size = 0;
    lum_boolean_t valid = 0;
};

// mode 0: open an existing file; it must hold at least `size` bytes (a
//         shorter file is refused and left as it is).
// mode 1: create a new file with permissions 0600 (refused if the path exists,
//         so stored data is never truncated) and give it `size` bytes.
lum_result_t lum_mapped_file_open(lum_mapped_file_t* file, const char* path, void** address, int mode,
                                  std::size_t size);
lum_result_t lum_mapped_file_flush(lum_mapped_file_t* file);
lum_result_t lum_mapped_file_close(lum_mapped_file_t* file);

// --------------------------------------------------------------- database

// Opens (or creates) the file at `path` and prepares the tables and locks.
// Start-up calls it once; on failure nothing on disk has been changed.
lum_result_t zel_database_initialize(const char* path);
// Maps the file; *existing is 1 for an existing file, 0 for a new one.
lum_result_t zel_database_open(const char* path, lum_boolean_t* existing);
// Unmaps the file and forgets every table (tests, and a restart in-process).
// No device lock may be held and no other thread may use the database.
lum_result_t zel_database_close();

// Adds a device (or takes back a stored one: the stored type wins).
lum_result_t zel_database_add_device(const char* name, const char* type_name, lum_thread_t* thread,
                                     unsigned* index, kor_device_type_t* type);
// 0 when the name is known, 1 otherwise (no report).
lum_result_t zel_database_get_device_index(const char* name, unsigned* index);
lum_result_t zel_database_get_device_info(const char* name, unsigned* index, kor_device_type_t* type,
                                          lum_thread_t** thread);
lum_result_t zel_database_get_device_thread(unsigned index, lum_thread_t** thread);
unsigned zel_database_get_device_count();
// The type value of a KORS type name ("motor" -> 1); 1 when unknown.
lum_result_t zel_database_get_type_value(const char* type_name, kor_device_type_t* type);

// Lock and unlock the device's own lock.
lum_result_t zel_database_get_device_mutex(unsigned index);
lum_result_t zel_database_release_device_mutex(unsigned index);

// Holds a device's own lock until release() or the end of the scope.  A
// lock that could not be taken (bad index) is not released.
class zel_device_lock {
public:
    explicit zel_device_lock(unsigned index) : index_(index), locked_(zel_database_get_device_mutex(index) == 0) {}
    ~zel_device_lock() { release(); }
    zel_device_lock(const zel_device_lock&) = delete;
    zel_device_lock& operator=(const zel_device_lock&) = delete;
    void release() {
        if (locked_) zel_database_release_device_mutex(index_);
        locked_ = false;
    }

private:
    unsigned index_;
    bool locked_;
};

// Clears `registered` in every record in use.
void zel_database_unregister_all();

// Flushes the whole mapping synchronously (what the flush thread does).
lum_result_t zel_database_flush();
// Flush thread: for ever, sleep `period` ms then flush.  The argument is the
// period in milliseconds carried in the pointer value
// (reinterpret_cast<void*>(std::intptr_t{period})).
void zel_database_flush_thread_routine(void* period_ms);
// Starts the flush thread with the given period (ms).
lum_result_t zel_database_start_flush_thread(long period_ms);

// ---------------------------------------------------------------- accessors
// Every accessor needs index < deviceCount; the typed ones need the device
// type noted; setters with a value rule refuse other values.  A call against
// these rules reports "<accessor> -- ..." on the error stream, leaves the
// record unchanged and (getters) returns 0 / null.  Setters return 0 on
// success, 1 when refused.

const char* zel_database_get_name(unsigned index);  // "" when refused
kor_device_type_t zel_database_get_device_type(unsigned index);

// motor or encoder
kor_scaled_t zel_database_get_position(unsigned index);
lum_result_t zel_database_set_position(unsigned index, kor_scaled_t position);
// motor only
kor_scaled_t zel_database_get_lower_limit(unsigned index);
lum_result_t zel_database_set_lower_limit(unsigned index, kor_scaled_t limit);
kor_scaled_t zel_database_get_upper_limit(unsigned index);
lum_result_t zel_database_set_upper_limit(unsigned index, kor_scaled_t limit);
kor_scale_factor_t zel_database_get_scale_factor(unsigned index);
lum_result_t zel_database_set_scale_factor(unsigned index, kor_scale_factor_t factor);  // factor > 0
kor_unscaled_t zel_database_get_speed(unsigned index);
lum_result_t zel_database_set_speed(unsigned index, kor_unscaled_t speed);  // speed >= 0
kor_unscaled_t zel_database_get_acceleration(unsigned index);
lum_result_t zel_database_set_acceleration(unsigned index, kor_unscaled_t acceleration);  // >= 0
kor_unscaled_t zel_database_get_backlash(unsigned index);
lum_result_t zel_database_set_backlash(unsigned index, kor_unscaled_t backlash);

// any device type
lum_result_t zel_database_set_poll_period(unsigned index, std::int32_t period);
lum_boolean_t zel_database_get_lower_limit_flag(unsigned index);
lum_result_t zel_database_set_lower_limit_flag(unsigned index, lum_boolean_t flag);
lum_boolean_t zel_database_get_upper_limit_flag(unsigned index);
lum_result_t zel_database_set_upper_limit_flag(unsigned index, lum_boolean_t flag);
lum_boolean_t zel_database_get_lock_flag(unsigned index);
lum_result_t zel_database_set_lock_flag(unsigned index, lum_boolean_t flag);
lum_boolean_t zel_database_get_backlash_flag(unsigned index);
lum_result_t zel_database_set_backlash_flag(unsigned index, lum_boolean_t flag);
lum_boolean_t zel_database_get_reverse_flag(unsigned index);
lum_result_t zel_database_set_reverse_flag(unsigned index, lum_boolean_t flag);
lum_boolean_t zel_database_get_poll_flag(unsigned index);
lum_result_t zel_database_set_poll_flag(unsigned index, lum_boolean_t flag);

lum_boolean_t zel_database_device_is_online(unsigned index);
lum_boolean_t zel_database_device_is_valid(unsigned index);
lum_result_t zel_database_device_set_valid(unsigned index, lum_boolean_t valid);
lum_boolean_t zel_database_device_is_registered(unsigned index);
lum_result_t zel_database_device_set_registered(unsigned index, lum_boolean_t registered);

kor_device_status_t zel_database_get_status(unsigned index);
lum_result_t zel_database_set_status(unsigned index, kor_device_status_t status);
std::int32_t zel_database_get_state(unsigned index);
lum_result_t zel_database_set_state(unsigned index, std::int32_t state);
lum_index_t zel_database_get_index_1(unsigned index);
lum_result_t zel_database_set_index_1(unsigned index, lum_index_t value);  // also writes "index_1 = %d\n"
lum_index_t zel_database_get_index_2(unsigned index);
lum_result_t zel_database_set_index_2(unsigned index, lum_index_t value);  // also writes "index_2 = %d\n"
lum_handle_t zel_database_get_handle(unsigned index);
lum_result_t zel_database_set_handle(unsigned index, lum_handle_t handle);

// Process-local slots: the driver's controller object and per-device object.
void* zel_database_get_card_data(unsigned index);
lum_result_t zel_database_set_card_data(unsigned index, void* data);
void* zel_database_get_volatile_data(unsigned index);
lum_result_t zel_database_set_volatile_data(unsigned index, void* data);

// The record as it lies in the mapping (tests and tools that inspect the
// file); null when the index is not in use.
const zel_device_record_t* zel_database_get_record(unsigned index);
