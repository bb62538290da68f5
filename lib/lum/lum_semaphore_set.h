// lum_semaphore_set: a set of semaphores for a sender that waits for the
// replies of one or more receivers (one semaphore handed out per message).
#pragma once

#include <memory>

#include "lum.h"

// Used by one thread at a time (its owner); only the posts come from others.
struct lum_semaphore_set_t {
    std::unique_ptr<lum_semaphore_t[]> semaphores;
    int size = 0;
    int next = 0;  // number handed out since the last reset
    lum_boolean_t valid = 0;
};

lum_result_t lum_semaphore_set_create(lum_semaphore_set_t* set, int size);
// Starts handing out from the first semaphore again; counts are not touched.
lum_result_t lum_semaphore_set_initialize(lum_semaphore_set_t* set);
// Hands out the next semaphore; 1 when all `size` are out.
lum_result_t lum_semaphore_set_get_next(lum_semaphore_set_t* set, lum_semaphore_t** semaphore);
// Waits on every semaphore handed out since the reset, in order.
lum_result_t lum_semaphore_set_wait(lum_semaphore_set_t* set, int timeout_ms);
lum_result_t lum_semaphore_set_destroy(lum_semaphore_set_t* set);
