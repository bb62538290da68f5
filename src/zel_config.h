// zel_config: discovers the controllers of this server instance in the
// configuration database, finds each one's driver by probing the per-kind
// tables in a fixed order, starts one driver thread per controller and waits
// until every driver has initialised.
//
// Driver registration: this module does not name the driver routines
// itself, so the server links whatever drivers are built into it.  Each
// driver module registers its thread routine for its kind from a static
// initializer:
//
//     ZEL_REGISTER_DRIVER("dmc21x0", dmc2180);
//
// The zel program links the whole zelcore library (not only the objects
// something refers to), so every driver module's registration runs before
// main.  A controller whose kind has no registered driver is refused at
// start-up with a line naming the controller and the kind.
#pragma once

#include <functional>
#include <span>

#include "lum.h"
#include "zel_threads.h"

class lum_db;

// The record each driver thread receives as its argument.  It lives in the
// start-up function's frame and is valid until the driver posts `semaphore`.
struct zel_thread_init_t {
    lum_thread_t* thread;        // the driver's own thread object and mailbox
    lum_semaphore_t* semaphore;  // posted once when initialised (or just before a fatal failure)
    int controllerId;            // Controllers.id of this controller
};

// Driver kinds in probe order: the name is also the table probed.
//   "ASYNC2100" (serial encoder), "CCD" (Quantum 4), "MAR345",
//   "Quantum210", "Quantum315", "dmc21x0" (Galil)
inline constexpr int kZelDriverKindCount = 6;
extern const char* const kZelDriverKinds[kZelDriverKindCount];

inline constexpr unsigned kZelMaxStartSemaphores = 100;  // start set size
inline constexpr int kZelStartWaitMs = 10000;           // never applied

// Registers the thread routine of a kind; returns true when the kind is
// one of kZelDriverKinds (false, with a line, otherwise).  A second
// registration of a kind replaces the first.  Thread-safe.
bool zel_config_register_driver(const char* kind, lum_thread_routine_t routine);
// The routine registered for a kind, or null.
lum_thread_routine_t zel_config_get_driver(const char* kind);

#define ZEL_CONFIG_CONCAT_(a, b) a##b
#define ZEL_CONFIG_CONCAT(a, b) ZEL_CONFIG_CONCAT_(a, b)
#define ZEL_REGISTER_DRIVER(kind, routine)                                                     \
    [[maybe_unused]] static const bool ZEL_CONFIG_CONCAT(zel_driver_registered_, __LINE__) = \
        zel_config_register_driver(kind, routine)

// Probes the kind tables for `controller_id` and gives back its routine.
// 1 when no table names the controller, or its kind has no driver.
lum_result_t database_get_device_function(lum_db* db, int controller_id, lum_thread_routine_t* routine);

// Finds the driver routine of one controller (0), or reports and gives 1.
using zel_driver_finder_t = std::function<lum_result_t(int controller_id, lum_thread_routine_t* routine)>;

// Starts one driver thread per controller id, in order, adds each thread to
// `thread_list` and waits until every started driver has posted its start
// semaphore.  More controllers than the list or the start set holds is
// refused before anything starts.  After a failure the drivers already
// started are still awaited, then 1 is returned.
lum_result_t zel_config_start_drivers(std::span<const int> controller_ids, threadList* thread_list,
                                      const zel_driver_finder_t& find_routine);

// Starts the drivers of every controller of server `zel_id`, adds their
// threads to `thread_list` and returns when all have posted their start
// semaphores.  A query failure or no controller ends the process.
lum_result_t zel_config_initialize(lum_db* db, threadList* thread_list, int zel_id);
