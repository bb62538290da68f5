// zel_config: controller discovery and the start of the driver threads.
#include "zel_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lum_database.h"

// The order of these names is both the probe order of database_get_device_function and the slot
// order of the registry, so reordering changes which table claims a controller listed in two
// tables; each name also goes verbatim into a query as a table name.
const char* const kZelDriverKinds[kZelDriverKindCount] = {"ASYNC2100",  "CCD",        "MAR345",
                                                          "Quantum210", "Quantum315", "dmc21x0"};

namespace {

// The routine registered for each kind, in kZelDriverKinds order.  Filled by
// static initializers before main; read at start-up.
struct driver_registry_t {
    std::mutex lock;
    // Zero-initialised, so a kind that nobody registered reads back as null, which
    // zel_config_get_driver passes on and database_get_device_function reports.
    lum_thread_routine_t routines[kZelDriverKindCount] = {};
};

// Built on first use so that registrations from other modules' static
// initializers never meet an unconstructed registry.
driver_registry_t& registry() {
    static driver_registry_t instance;
    return instance;
}

// Exact, case-sensitive match against the six names; gives the slot in routines, or -1 for any
// other string.
int kind_position(const char* kind) {
    for (int i = 0; i < kZelDriverKindCount; ++i) {
        if (std::strcmp(kZelDriverKinds[i], kind) == 0) return i;
    }
    return -1;
}

}  // namespace

// An unknown kind is rejected before the lock is taken; the bool returned is what
// ZEL_REGISTER_DRIVER stores in its static variable.
bool zel_config_register_driver(const char* kind, lum_thread_routine_t routine) {
    const int position = kind_position(kind);
    if (position < 0) {
        lum_error("zel_config_register_driver -- unknown controller kind %s", kind);
        return false;
    }
    std::scoped_lock guard(registry().lock);
    registry().routines[position] = routine;
    return true;
}

// Null comes back both for an unknown kind and for a known kind with no registration, and callers
// cannot tell the two apart.
lum_thread_routine_t zel_config_get_driver(const char* kind) {
    const int position = kind_position(kind);
    if (position < 0) return nullptr;
    std::scoped_lock guard(registry().lock);
    return registry().routines[position];
}

// ================================================================ start-up

namespace {

// Thread objects of the controllers: one per controller, for the life of
// the process.  Never destroyed, not even at exit, because driver threads
// may still be using their mailboxes while the process ends; a deque never
// moves an element once added.
std::deque<lum_thread_t>& controller_threads() {
    // Each emplace_back result is held by an init record and by thread_list, so elements must
    // never be erased from this deque.
    static auto* threads = new std::deque<lum_thread_t>();
    return *threads;
}

}  // namespace

lum_result_t zel_config_start_drivers(std::span<const int> controller_ids, threadList* thread_list,
                                      const zel_driver_finder_t& find_routine) {
    // Both limits are checked before any side effect, so an oversized list starts nothing; e.g.
    // 101 ids exceed the 100 start semaphores whatever the thread limit is.
    if (controller_ids.size() > kZelMaxControllerThreads || controller_ids.size() > kZelMaxStartSemaphores) {
        lum_error("zel_config_initialize -- %zu controllers configured, at most %u are supported; none started",
                  controller_ids.size(), kZelMaxControllerThreads);
        return 1;
    }
    std::printf("zel_config_initialize: initialize the list of controllers\n");
    if (thread_list->initialize(static_cast<unsigned>(controller_ids.size())) != 0) return 1;

    std::printf("zel_config_intialize: create semaphore set\n");
    lum_semaphore_set_t start_set;
    if (lum_semaphore_set_create(&start_set, static_cast<int>(kZelMaxStartSemaphores)) != 0) {
        lum_error("zel_config_initialize:  error creating semaphore set");
        return 1;
    }
    // Each record stays valid until its driver posts; this function returns
    // only after every driver has posted.
    zel_thread_init_t init[kZelMaxStartSemaphores] = {};
    std::printf("zel_config_intialize: loop over all controllers in ID set\n");
    // started counts only threads actually created and also indexes init, so init[started] is
    // always the next unused record.
    std::size_t started = 0;
    lum_result_t result = 0;
    for (const int id : controller_ids) {
        std::printf("*********Controller ID %d\n", id);
        std::printf("zel_config_intialize: calling database_get_device_function\n");
        lum_thread_routine_t routine = nullptr;
        // A finder that returns 0 but leaves routine null counts as a failure too.
        if (find_routine(id, &routine) != 0 || routine == nullptr) {
            lum_error("zel_config_initialize -- could not get device address to start thread at\n");
            result = 1;
            break;
        }
        std::printf("zel_config_intialize: got database_get_device_function\n");
        zel_thread_init_t& record = init[started];
        if (lum_semaphore_set_get_next(&start_set, &record.semaphore) != 0) {
            lum_error("zel_config_initialize:  cannot get semaphore.");
            result = 1;
            break;
        }
        record.controllerId = id;
        // The record points into the deque, not this frame, so the thread object outlives this
        // function.
        record.thread = &controller_threads().emplace_back();
        std::printf("zel_config_intitialize: start the new thread\n");
        if (lum_thread_create(record.thread, routine, &record) != 0) {
            lum_error("zel_config_initialize:  cannot create new thread.");
            // The semaphore was handed out but no driver will post it.
            --start_set.next;
            result = 1;
            break;
        }
        ++started;
        std::printf("zel_config_intitialize: add the thread to the controller list\n");
        // Only threads whose creation succeeded are added to thread_list.
        thread_list->addThread(record.thread);
    }
    std::fflush(stdout);
    // Drivers already started read their records until they post, so the
    // records (in this frame) must outlive those posts even on failure.
    if (lum_semaphore_set_wait(&start_set, kZelStartWaitMs) != 0) {
        lum_error("zel_config_initialize:  error waiting for threads to initialize.");
        return 1;
    }
    if (lum_semaphore_set_destroy(&start_set) != 0) {
        lum_error("zel_config_initialize:  error destroying semaphore set");
        return 1;
    }
    return result;
}

lum_result_t database_get_device_function(lum_db* db, int controller_id, lum_thread_routine_t* routine) {
    lum_database_result result;
    // Tables are probed in kZelDriverKinds order and the first with any matching row decides the
    // kind; e.g. a controller listed in both MAR345 and dmc21x0 is taken as MAR345.
    for (const char* kind : kZelDriverKinds) {
        char query[160];
        // The longest text, with Quantum210 and -2147483648, is 75 characters, well inside the
        // 160-byte buffer.
        lum_format_string(query, sizeof query, "SELECT T.ControllerID FROM %s T WHERE T.ControllerID = %d;", kind,
                          controller_id);
        std::printf("%s\n", query);
        // A failed query is handed to lum_error_exit rather than treated as an absent row.
        if (db->query(query, result) != 0) lum_error_exit("zel_config -- Could not query configuration database.");
        // The count is copied before free_result so the same result object is released before any
        // return and reused for the next table.
        const unsigned long rows = result.num_rows();
        result.free_result();
        if (rows == 0) {
            std::printf("no %s device found\n", kind);
            continue;
        }
        if (rows > 1) {
            std::printf("database_get_device_function: controller ID %d has %lu entries in table %s; using it\n",
                        controller_id, rows, kind);
        }
        std::printf("database_get_device_function: controller ID %d is a %s\n", controller_id, kind);
        *routine = zel_config_get_driver(kind);
        // A controller found in a table whose kind has no registered driver fails here without
        // trying later tables.
        if (*routine == nullptr) {
            lum_error("database_get_device_function: controller ID %d is a %s, but no %s driver is built into this "
                      "server",
                      controller_id, kind, kind);
            return 1;
        }
        return 0;
    }
    lum_error("database_get_device_function:  No tables contain matching controller ID.\n");
    return 1;
}

// Collects every controller id of this server into a vector first, then hands them to
// zel_config_start_drivers with a finder bound to db.
lum_result_t zel_config_initialize(lum_db* db, threadList* thread_list, int zel_id) {
    std::printf("zel_config_initialize: setup query for controller ID's\n");
    char query[128];
    lum_format_string(query, sizeof query, "SELECT C.id, C.ZEL_ID FROM Controllers C WHERE C.ZEL_ID = %d;", zel_id);
    std::printf("zel_config_initialize: perform query\n");
    std::vector<int> ids;
    {
        lum_database_result controllers;  // released on every path
        if (db->query(query, controllers) != 0) {
            lum_error_exit("\nmain -- Could not query Controllers Configuration table.");
        }
        std::printf("zel_config_initialize: get number of controller entries\n");
        if (controllers.num_rows() == 0) lum_error_exit("main -- no controllers defined in configuration database\n");
        std::printf("zel_config_initialize -- Found %d controller devices in configuration database.\n",
                    static_cast<int>(controllers.num_rows()));
        while (controllers.get_next_row() == 0) {
            const char* id = controllers["C.id"];
            // A null id column becomes 0 rather than being skipped, so it still takes a thread
            // slot and is probed as controller 0.
            ids.push_back(id == nullptr ? 0 : std::atoi(id));
        }
    }
    // The result set is out of scope here, so it is released before any driver starts; the lambda
    // copies the db pointer, which must stay valid while start_drivers runs.
    return zel_config_start_drivers(ids, thread_list, [db](int id, lum_thread_routine_t* routine) {
        return database_get_device_function(db, id, routine);
    });
}
