// lum_hash: fixed-size table from text keys to 32-bit values, open
// addressing with linear probing.  A search never stops at an empty slot: it
// scans to the end, then the whole table once more, so entries can be
// deleted or renamed in place without markers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lum.h"

typedef std::uint32_t lum_hash_value_t;

// One entry of a static initial table; the list ends with a null key.
struct lum_hash_pair_t {
    const char* key;
    lum_hash_value_t value;
};

struct lum_hash_slot_t {
    std::unique_ptr<char[]> key;  // the table's own copy; null when empty
    lum_hash_value_t value = 0;
    std::uint32_t hash = 0;  // full 32-bit hash of key: most foreign slots are skipped without a string compare
};

// No lock: command tables belong to the main thread; the device-name table
// is added to under the device database's lock.
struct lum_hash_t {
    std::uint32_t slot_count = 0;
    int used = 0;
    std::unique_ptr<lum_hash_slot_t[]> slots;
    lum_boolean_t valid = 0;
};

lum_result_t lum_hash_initialize(lum_hash_t* table, std::uint32_t slot_count, const lum_hash_pair_t* pairs);
lum_result_t lum_hash_add_entry(lum_hash_t* table, const char* key, lum_hash_value_t value);
lum_result_t lum_hash_lookup(const lum_hash_t* table, const char* key, lum_hash_value_t* value);
// Full 32-bit hash of a key: h = h*3 + (signed byte), wrapping.
std::uint32_t lum_hash_key(const char* key);
// Home slot of a key: h = h*3 + (signed byte), wrapping 32-bit, unsigned modulo.
std::uint32_t lum_hash_get_index(const lum_hash_t* table, const char* key);
lum_result_t lum_hash_delete_entry(lum_hash_t* table, const char* key);
lum_result_t lum_hash_delete_slot(lum_hash_t* table, std::uint32_t slot);
lum_result_t lum_hash_entry_kill(lum_hash_t* table, const char* old_key, const char* new_key);
lum_result_t lum_hash_get_iterator(const lum_hash_t* table, int* iterator);
// Copies the next key into key_buffer (of key_buffer_size bytes, cut if longer).
lum_result_t lum_hash_get_next(const lum_hash_t* table, char* key_buffer, std::size_t key_buffer_size,
                               lum_hash_value_t* value, int* iterator);
int lum_hash_get_used_slots(const lum_hash_t* table);
lum_result_t lum_hash_clear(lum_hash_t* table);
lum_result_t lum_hash_destroy(lum_hash_t* table);
