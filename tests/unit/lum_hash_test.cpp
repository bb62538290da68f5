// Keyed hash table: home slots, probing past empty slots, duplicates, rename.
#include <gtest/gtest.h>

#include <string>

#include "lum_hash.h"

namespace {

// One expected home slot for a key in a table of the given size.
struct HomeSlotCase {
    std::string key;
    std::uint32_t slots;
    std::uint32_t home;
};

// "abc" hashes to 1266, and 1266 mod 10 gives slot 6. Byte 233 counts as the signed value -23, so
// it is reduced as 4294967273, and 4294967273 mod 10 gives slot 3. The empty key lands in slot 0.
TEST(LumHash, HomeSlotsFollowSignedByteArithmetic) {
    const HomeSlotCase cases[] = {
        {"abc", 10, 6},                      // h = 1266
        {std::string(1, char(233)), 10, 3},  // h = -23 read as 2^32 - 23
        {"stoc_send_client_type", 10, 1},
        {"stoh_abort_all", 10, 9},
        {"", 10, 0},
    };
    for (const auto& c : cases) {
        lum_hash_t table;
        // A null pair list yields an empty table.
        ASSERT_EQ(lum_hash_initialize(&table, c.slots, nullptr), 0);
        EXPECT_EQ(lum_hash_get_index(&table, c.key.c_str()), c.home) << "key " << c.key;
    }
}

// The pair list ends at a null key, and that entry is not counted as a pair, so three slots are
// used.
TEST(LumHash, InitialPairsAreAddedInOrderAndFound) {
    const lum_hash_pair_t pairs[] = {{"motor", 1}, {"shutter", 2}, {"encoder", 3}, {nullptr, 0}};
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, pairs), 0);
    EXPECT_EQ(lum_hash_get_used_slots(&table), 3);
    for (const auto& pair : pairs) {
        if (pair.key == nullptr) break;
        lum_hash_value_t value = 0;
        ASSERT_EQ(lum_hash_lookup(&table, pair.key, &value), 0) << pair.key;
        EXPECT_EQ(value, pair.value);
    }
    // A missing key returns 1, and a null value pointer is accepted.
    EXPECT_EQ(lum_hash_lookup(&table, "detector", nullptr), 1);
}

// When all ten slots are full, the next add returns 1 and prints its message on stderr, and the
// count and every stored value stay as they were.
TEST(LumHash, EleventhAddToTenSlotsFails) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, nullptr), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(lum_hash_add_entry(&table, ("k" + std::to_string(i)).c_str(), i), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lum_hash_add_entry(&table, "one-too-many", 99), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lum_hash_add_entry: Hash table full!\n");
    EXPECT_EQ(lum_hash_get_used_slots(&table), 10);
    for (int i = 0; i < 10; ++i) {
        lum_hash_value_t value = 0;
        EXPECT_EQ(lum_hash_lookup(&table, ("k" + std::to_string(i)).c_str(), &value), 0);
        EXPECT_EQ(value, static_cast<lum_hash_value_t>(i));
    }
}

// Two keys whose home is the last slot: the second wraps to slot 0 and is
// still found.
TEST(LumHash, KeyHomedAtLastSlotWrapsToSlotZero) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, nullptr), 0);
    // "\x09" has h = 9; "\x13" has h = 19: both home at slot 9.
    ASSERT_EQ(lum_hash_get_index(&table, "\x09"), 9u);
    ASSERT_EQ(lum_hash_get_index(&table, "\x13"), 9u);
    ASSERT_EQ(lum_hash_add_entry(&table, "\x09", 1), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "\x13", 2), 0);
    // Slot 0 holds the second key, so probing from slot 9 wraps around to the start and does not
    // run past the end of the array.
    EXPECT_NE(table.slots[0].key, nullptr);
    EXPECT_STREQ(table.slots[0].key.get(), "\x13");
    lum_hash_value_t value = 0;
    ASSERT_EQ(lum_hash_lookup(&table, "\x13", &value), 0);
    EXPECT_EQ(value, 2u);
}

// Adding does not check for an existing key. The second "abc" goes to slot 7, and a lookup returns
// the copy in home slot 6, whose value is 1.
TEST(LumHash, DuplicateKeysFillTwoSlotsAndTheNearerWins) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, nullptr), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "abc", 1), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "abc", 2), 0);
    EXPECT_EQ(lum_hash_get_used_slots(&table), 2);
    lum_hash_value_t value = 0;
    ASSERT_EQ(lum_hash_lookup(&table, "abc", &value), 0);
    EXPECT_EQ(value, 1u);
}

// A search never stops at an empty slot, so deleting the nearer copy of a
// key or an entry before it does not hide what lies beyond.
TEST(LumHash, SearchesScanPastEmptySlots) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, nullptr), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "abc", 1), 0);  // slot 6
    ASSERT_EQ(lum_hash_add_entry(&table, "abc", 2), 0);  // slot 7
    testing::internal::CaptureStdout();
    ASSERT_EQ(lum_hash_delete_entry(&table, "abc"), 0);
    // Only slot 6 is cleared, and both progress lines go to stdout. The lookup then steps over the
    // empty slot 6 and finds value 2 in slot 7.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "deleting hash entry...\nDeleting slot 6\n");
    lum_hash_value_t value = 0;
    ASSERT_EQ(lum_hash_lookup(&table, "abc", &value), 0);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(lum_hash_get_used_slots(&table), 1);
}

TEST(LumHash, MissWithOnlyHomeSlotFilledScansWholeTable) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, nullptr), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "abc", 1), 0);
    // "abd" shares no slot content; its probe covers every slot and fails.
    EXPECT_EQ(lum_hash_lookup(&table, "abd", nullptr), 1);
    EXPECT_EQ(lum_hash_lookup(&table, "abc", nullptr), 0);
}

// The renamed entry stays in slot 6 whatever the new key's home is. It is still found because a
// search covers every slot, and the old name no longer matches anything.
TEST(LumHash, RenameKeepsEntryInPlace) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, nullptr), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "abc", 7), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(lum_hash_entry_kill(&table, "abc", "a-much-longer-name"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "slot num 6: new key = a-much-longer-name\nkey changed.\n");
    lum_hash_value_t value = 0;
    ASSERT_EQ(lum_hash_lookup(&table, "a-much-longer-name", &value), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(lum_hash_lookup(&table, "abc", nullptr), 1);
    // Renaming a key that is not present returns 1.
    EXPECT_EQ(lum_hash_entry_kill(&table, "absent", "x"), 1);
}

// The iterator starts at -1, and each get_next moves it to the index of the next filled slot:
// first slot 2, then slot 6. A four-byte key buffer fits "abc" plus its terminator. After the last
// entry, get_next returns 1 and sets the iterator to -2.
TEST(LumHash, IterationVisitsFilledSlotsInSlotOrderThenEnds) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 10, nullptr), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "abc", 1), 0);   // slot 6
    ASSERT_EQ(lum_hash_add_entry(&table, "\x02", 2), 0);  // slot 2
    int iterator = 0;
    ASSERT_EQ(lum_hash_get_iterator(&table, &iterator), 0);
    EXPECT_EQ(iterator, -1);
    char key[4];
    lum_hash_value_t value = 0;
    ASSERT_EQ(lum_hash_get_next(&table, key, sizeof key, &value, &iterator), 0);
    EXPECT_STREQ(key, "\x02");
    EXPECT_EQ(iterator, 2);
    ASSERT_EQ(lum_hash_get_next(&table, key, sizeof key, &value, &iterator), 0);
    EXPECT_STREQ(key, "abc");
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(lum_hash_get_next(&table, key, sizeof key, &value, &iterator), 1);
    EXPECT_EQ(iterator, -2);
}

// After a clear the table is still usable, so the same key can be added again; destroy marks the
// table invalid.
TEST(LumHash, ClearEmptiesAndDestroyReleases) {
    lum_hash_t table;
    ASSERT_EQ(lum_hash_initialize(&table, 5, nullptr), 0);
    ASSERT_EQ(lum_hash_add_entry(&table, "a", 1), 0);
    ASSERT_EQ(lum_hash_clear(&table), 0);
    EXPECT_EQ(lum_hash_get_used_slots(&table), 0);
    EXPECT_EQ(lum_hash_lookup(&table, "a", nullptr), 1);
    ASSERT_EQ(lum_hash_add_entry(&table, "a", 1), 0);
    ASSERT_EQ(lum_hash_destroy(&table), 0);
    EXPECT_EQ(table.valid, 0);
}

}  // namespace
