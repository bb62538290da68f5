// zel_config: controller discovery and the start of the driver threads.
#include "zel_config.h"

#include <cstdio>
#include <cstring>
#include <mutex>

const char* const kZelDriverKinds[kZelDriverKindCount] = {"ASYNC2100",  "CCD",        "MAR345",
                                                          "Quantum210", "Quantum315", "dmc21x0"};

namespace {

// The routine registered for each kind, in kZelDriverKinds order.  Filled by
// static initializers before main; read at start-up.
struct driver_registry_t {
    std::mutex lock;
    lum_thread_routine_t routines[kZelDriverKindCount] = {};
};

// Built on first use so that registrations from other modules' static
// initializers never meet an unconstructed registry.
driver_registry_t& registry() {
    static driver_registry_t instance;
    return instance;
}

int kind_position(const char* kind) {
    for (int i = 0; i < kZelDriverKindCount; ++i) {
        if (std::strcmp(kZelDriverKinds[i], kind) == 0) return i;
    }
    return -1;
}

}  // namespace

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

lum_thread_routine_t zel_config_get_driver(const char* kind) {
    const int position = kind_position(kind);
    if (position < 0) return nullptr;
    std::scoped_lock guard(registry().lock);
    return registry().routines[position];
}
