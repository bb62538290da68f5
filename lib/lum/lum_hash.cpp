// lum_hash: keyed table with linear probing that scans past empty slots.
#include "lum_hash.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Visits the probe sequence of `key`: home slot to the end, then every slot
// from 0 to the end.  Stops at the first slot for which `visit` returns true
// and gives its index; -1 when the probe ends unsatisfied.
template <typename Visit>
long probe(const lum_hash_t* table, const char* key, Visit visit) {
    // An empty or destroyed table has no slots, so the probe fails at once; lum_hash_get_index
    // also returns 0 here rather than dividing by zero.
    if (table->slot_count == 0) return -1;
    const std::uint32_t last = table->slot_count - 1;
    std::uint32_t slot = lum_hash_get_index(table, key);
    bool wrapped = false;
    for (;;) {
        // The probe returns the first slot that satisfies `visit`. It never stops early at an
        // empty slot.
        if (visit(table->slots[slot])) return slot;
        // Reaching the last slot the first time wraps to slot 0; reaching it again ends the probe.
        // The slots from home to the end are therefore visited twice, which bounds the walk at
        // 2*slot_count visits. Example: a home slot of 9 in 10 slots visits 9, then 0 through 9.
        if (slot == last) {
            if (wrapped) return -1;
            wrapped = true;
            slot = 0;
        } else {
            ++slot;
        }
    }
}

long find_key(const lum_hash_t* table, const char* key) {
    // The hash is computed once per search. Each visited slot is then rejected by comparing hashes
    // before any strcmp is done.
    const std::uint32_t h = lum_hash_key(key);
    return probe(table, key, [key, h](const lum_hash_slot_t& s) {
        // The key test comes first because an emptied slot keeps its old hash and value; only a
        // non-null key marks a live entry.
        return s.key && s.hash == h && std::strcmp(s.key.get(), key) == 0;
    });
}

std::unique_ptr<char[]> copy_key(const char* key) {
    const std::size_t length = std::strlen(key);
    // The nothrow allocation returns null on failure, so callers report the error and return 1
    // instead of throwing.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (copy) std::memcpy(copy.get(), key, length + 1);
    return copy;
}

}  // namespace

std::uint32_t lum_hash_key(const char* key) {
    std::uint32_t h = 0;
    for (const char* p = key; *p != '\0'; ++p) {
        // Each byte is added as a signed value, so bytes of 128 and above subtract, and the sum
        // wraps modulo 2^32. Example: for "ab", h=97, then 97*3+98=389, which gives home slot 9 in
        // a 10-slot table.
        h = h * 3u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

std::uint32_t lum_hash_get_index(const lum_hash_t* table, const char* key) {
    return table->slot_count == 0 ? 0 : lum_hash_key(key) % table->slot_count;
}

lum_result_t lum_hash_initialize(lum_hash_t* table, std::uint32_t slot_count, const lum_hash_pair_t* pairs) {
    try {
        // The slots are value-initialised, so every key starts null and the table starts empty. If
        // allocation fails, the process ends.
        table->slots = std::make_unique<lum_hash_slot_t[]>(slot_count);
    } catch (const std::bad_alloc&) {
        lum_error_exit("lum_hash_initialize: Malloc failed.");
    }
    table->slot_count = slot_count;
    table->used = 0;
    table->valid = 1;
    if (pairs != nullptr) {
        // The list ends at the first null key. If any add fails, 1 is returned, and pairs added
        // before it stay in the table, which remains valid.
        for (const lum_hash_pair_t* pair = pairs; pair->key != nullptr; ++pair) {
            if (lum_hash_add_entry(table, pair->key, pair->value) != 0) return 1;
        }
    }
    return 0;
}

lum_result_t lum_hash_add_entry(lum_hash_t* table, const char* key, lum_hash_value_t value) {
    // The entry takes the first empty slot in probe order. Duplicate keys are not checked for, so
    // a second add of a key takes another slot, and lookups find whichever copy comes first in the
    // probe.
    long slot = probe(table, key, [](const lum_hash_slot_t& s) { return !s.key; });
    if (slot < 0) {
        lum_error("lum_hash_add_entry: Hash table full!");
        return 1;
    }
    std::unique_ptr<char[]> copy = copy_key(key);
    if (!copy) {
        lum_error("lum_hash_add_entry: Memory allocation failed!");
        return 1;
    }
    table->slots[slot].key = std::move(copy);
    table->slots[slot].value = value;
    table->slots[slot].hash = lum_hash_key(key);
    ++table->used;
    return 0;
}

lum_result_t lum_hash_lookup(const lum_hash_t* table, const char* key, lum_hash_value_t* value) {
    long slot = find_key(table, key);
    if (slot < 0) return 1;
    if (value != nullptr) *value = table->slots[slot].value;
    return 0;
}

lum_result_t lum_hash_delete_entry(lum_hash_t* table, const char* key) {
    std::printf("deleting hash entry...\n");
    long slot = find_key(table, key);
    if (slot < 0) return 1;
    std::printf("Deleting slot %ld\n", slot);
    // Only the key is freed. No tombstone is needed because searches scan past empty slots. The
    // value and hash stay behind until the slot is reused.
    table->slots[slot].key.reset();
    --table->used;
    return 0;
}

lum_result_t lum_hash_delete_slot(lum_hash_t* table, std::uint32_t slot) {
    std::printf("deleting hash slot...\n");
    std::printf("Deleting slot %u\n", slot);
    // An out-of-range or already empty slot returns 1 and leaves `used` unchanged.
    if (slot >= table->slot_count || !table->slots[slot].key) return 1;
    table->slots[slot].key.reset();
    --table->used;
    return 0;
}

lum_result_t lum_hash_entry_kill(lum_hash_t* table, const char* old_key, const char* new_key) {
    long slot = find_key(table, old_key);
    if (slot < 0) return 1;
    std::printf("slot num %ld: new key = %s\n", slot, new_key);
    std::unique_ptr<char[]> copy = copy_key(new_key);
    if (!copy) {
        lum_error("lum_hash_add_entry: Memory allocation failed!");
        return 1;
    }
    // The entry keeps its slot and value. Its new key is still found from any home slot, because
    // the probe covers the whole table. The stored hash is updated so find_key's fast reject
    // matches the new key.
    table->slots[slot].key = std::move(copy);
    table->slots[slot].hash = lum_hash_key(new_key);
    std::printf("key changed.\n");
    return 0;
}

lum_result_t lum_hash_get_iterator(const lum_hash_t* /*table*/, int* iterator) {
    *iterator = -1;
    return 0;
}

lum_result_t lum_hash_get_next(const lum_hash_t* table, char* key_buffer, std::size_t key_buffer_size,
                               lum_hash_value_t* value, int* iterator) {
    // Any negative iterator, including the -2 stored after the last entry, starts again from slot
    // 0. Otherwise the scan resumes just past the slot returned last time.
    long slot = *iterator < 0 ? 0 : static_cast<long>(*iterator) + 1;
    for (; slot < static_cast<long>(table->slot_count); ++slot) {
        if (table->slots[slot].key) {
            *iterator = static_cast<int>(slot);
            // A key longer than the buffer is cut but still NUL-terminated.
            lum_copy_string(key_buffer, key_buffer_size, table->slots[slot].key.get());
            if (value != nullptr) *value = table->slots[slot].value;
            return 0;
        }
    }
    *iterator = -2;
    return 1;
}

int lum_hash_get_used_slots(const lum_hash_t* table) { return table->used; }

lum_result_t lum_hash_clear(lum_hash_t* table) {
    // Clearing keeps the slot array and slot_count, so the table can be refilled without
    // initialising it again.
    for (std::uint32_t i = 0; i < table->slot_count; ++i) table->slots[i].key.reset();
    table->used = 0;
    return 0;
}

lum_result_t lum_hash_destroy(lum_hash_t* table) {
    table->valid = 0;
    // With slot_count at 0 after this, later probes fail at once instead of touching the freed
    // array.
    table->slots.reset();
    table->slot_count = 0;
    table->used = 0;
    return 0;
}
