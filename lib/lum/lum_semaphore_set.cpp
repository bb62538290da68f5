// lum_semaphore_set: semaphores handed out one per message and awaited together.
#include "lum_semaphore_set.h"

#include <new>

lum_result_t lum_semaphore_set_create(lum_semaphore_set_t* set, int size) {
    // The fields are reset first, so every failed create leaves size 0 and valid 0.
    set->valid = 0;
    set->next = 0;
    set->size = 0;
    if (size <= 0) return 1;
    try {
        set->semaphores = std::make_unique<lum_semaphore_t[]>(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return 1;
    }
    for (int i = 0; i < size; ++i) {
        if (lum_semaphore_create(&set->semaphores[i], 0) != 0) {
            // Only the semaphores created before the failing one are closed.
            for (int j = 0; j < i; ++j) lum_semaphore_close(&set->semaphores[j]);
            set->semaphores.reset();
            return 1;
        }
    }
    set->size = size;
    set->valid = 1;
    return 0;
}

lum_result_t lum_semaphore_set_initialize(lum_semaphore_set_t* set) {
    set->next = 0;
    return 0;
}

lum_result_t lum_semaphore_set_get_next(lum_semaphore_set_t* set, lum_semaphore_t** semaphore) {
    // When next equals size, all semaphores are out and nothing is handed out.
    if (set->next >= set->size) return 1;
    *semaphore = &set->semaphores[set->next];
    ++set->next;
    return 0;
}

lum_result_t lum_semaphore_set_wait(lum_semaphore_set_t* set, int timeout_ms) {
    // The semaphores are awaited in hand-out order. Since lum_semaphore_wait never times out, the
    // loop finishes only after every receiver has posted. The first failure marks the set invalid
    // and is returned.
    for (int i = 0; i < set->next; ++i) {
        if (lum_result_t result = lum_semaphore_wait(&set->semaphores[i], timeout_ms); result != 0) {
            set->valid = 0;
            return result;
        }
    }
    return 0;
}

lum_result_t lum_semaphore_set_destroy(lum_semaphore_set_t* set) {
    set->valid = 0;
    lum_result_t result = 0;
    for (int i = 0; i < set->next; ++i) {
        if (lum_semaphore_close(&set->semaphores[i]) != 0) result = 1;
    }
    // The array is freed even when a close failed; that failure shows only in the returned 1.
    set->semaphores.reset();
    set->size = 0;
    set->next = 0;
    return result;
}
