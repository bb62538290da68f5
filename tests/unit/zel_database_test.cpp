// Local device database: file layout, restarts, additions and accessor rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "zel_database.h"
#include "zel_recording_driver.h"

namespace {

using zeltest::ScopedDeviceDatabase;
using zeltest::TempDir;

// Reads the whole file as raw bytes. If the file cannot be opened, the stream yields nothing and
// the vector comes back empty.
std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies sizeof(T) bytes at offset into a T in host byte order; memcpy avoids reading through a
// cast pointer. There is no bounds check, so offset + sizeof(T) must stay within bytes.
template <typename T>
T read_at(const std::vector<char>& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The object is static, so every call returns the same address; the tests compare stored thread
// pointers against it.
lum_thread_t* fake_thread() {
    static lum_thread_t thread;  // never started: only its address is stored
    return &thread;
}

// A new file is 200004 bytes: a 4-byte device count followed by 1000 records of 200 bytes each (4
// + 1000 × 200). A device that was just created is online but not valid; in the restart test, a
// device taken back from the file is valid.
TEST(ZelDatabase, NewFileHasExactSizeNoDevicesAndNewDevicesAreNotValid) {
    ScopedDeviceDatabase db;
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(std::filesystem::file_size(db.path()), 200004u);
    EXPECT_EQ(zel_database_get_device_count(), 0u);
    const unsigned index = db.add("phi", "motor", fake_thread());
    ASSERT_EQ(index, 0u);
    EXPECT_EQ(zel_database_get_device_count(), 1u);
    EXPECT_TRUE(zel_database_device_is_online(index));
    EXPECT_FALSE(zel_database_device_is_valid(index));
    EXPECT_EQ(zel_database_get_device_type(index), KOR_DEV_TYPE_MOTOR);
    lum_thread_t* thread = nullptr;
    // Returns 0 on success and writes the stored pointer through the out argument.
    ASSERT_EQ(zel_database_get_device_thread(index, &thread), 0);
    EXPECT_EQ(thread, fake_thread());
}

TEST(ZelDatabase, FieldsLieAtTheirFileOffsetsAndProcessLocalSlotsStayZero) {
    TempDir dir;
    const auto path = dir / "devices.db";
    // Only the address of card is used, as the card and volatile data pointers below.
    int card = 0;
    {
        ScopedDeviceDatabase db(path);
        ASSERT_TRUE(db.ok());
        // A dummy device takes index 0, so omega lands at index 1 and its record starts at byte
        // 204.
        db.add("dummy", "shutter", fake_thread());
        const unsigned m = db.add("omega", "motor", fake_thread());
        ASSERT_EQ(zel_database_set_position(m, 12.5), 0);
        ASSERT_EQ(zel_database_set_lower_limit(m, -3.0), 0);
        ASSERT_EQ(zel_database_set_upper_limit(m, 99.0), 0);
        ASSERT_EQ(zel_database_set_scale_factor(m, 1000.0), 0);
        ASSERT_EQ(zel_database_set_speed(m, 4000), 0);
        ASSERT_EQ(zel_database_set_acceleration(m, 9000), 0);
        ASSERT_EQ(zel_database_set_backlash(m, -50), 0);
        ASSERT_EQ(zel_database_set_reverse_flag(m, 1), 0);
        ASSERT_EQ(zel_database_set_index_2(m, 7), 0);
        ASSERT_EQ(zel_database_set_state(m, -4), 0);
        ASSERT_EQ(zel_database_set_handle(m, 31), 0);
        // Both pointers are set and readable in the process, but the checks at the end expect
        // their file slots to be zero.
        ASSERT_EQ(zel_database_set_card_data(m, &card), 0);
        ASSERT_EQ(zel_database_set_volatile_data(m, &card), 0);
        EXPECT_EQ(zel_database_get_card_data(m), &card);
        // Writes the records out before the scope ends; the bytes are read only after the database
        // is closed.
        ASSERT_EQ(zel_database_flush(), 0);
    }
    const auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 200004u);
    // Record i starts at 4 + 200 × i, so record 1 starts at 204.
    const std::size_t r = 4 + 200;  // record 1
    // The header word holds the number of devices added: two.
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 0), 2u);
    EXPECT_STREQ(bytes.data() + r, "omega");
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 52), KOR_DEV_TYPE_MOTOR);
    // The thread pointer given to add is not kept in the file; the four bytes at its slot read 0.
    EXPECT_EQ(read_at<std::uint32_t>(bytes, r + 56), 0u);  // thread
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 60), 31);
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 64), 1);  // online
    // Four doubles follow each other in 8-byte steps from offset 108: position, lower limit, upper
    // limit and scale factor.
    EXPECT_EQ(read_at<double>(bytes, r + 108), 12.5);
    EXPECT_EQ(read_at<double>(bytes, r + 116), -3.0);
    EXPECT_EQ(read_at<double>(bytes, r + 124), 99.0);
    EXPECT_EQ(read_at<double>(bytes, r + 132), 1000.0);
    // Speed, acceleration and backlash are consecutive 32-bit integers from offset 144.
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 144), 4000);
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 148), 9000);
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 152), -50);
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 172), 1);
    EXPECT_EQ(read_at<std::uint32_t>(bytes, r + 184), 7u);
    EXPECT_EQ(read_at<std::int32_t>(bytes, r + 188), -4);
    // Record bytes 80 to 107 hold the mutex area, which must be all zero on disk; streaming offset
    // names the byte that fails.
    for (std::size_t offset = 80; offset < 108; ++offset) EXPECT_EQ(bytes[r + offset], 0) << offset;  // mutex
    EXPECT_EQ(read_at<std::uint32_t>(bytes, r + 192), 0u);  // cardData
    EXPECT_EQ(read_at<std::uint32_t>(bytes, r + 196), 0u);  // volatileData
}

// Configuration written before a close survives a reopen. Online, valid, registered and status
// start cleared, and re-adding a name returns its stored index whatever the order.
TEST(ZelDatabase, RestartKeepsIndicesAndConfigurationAndClearsRunState) {
    TempDir dir;
    const auto path = dir / "devices.db";
    {
        // There is no flush here, so closing at the end of this scope must be enough to persist
        // the values for the reopen below.
        ScopedDeviceDatabase db(path);
        for (const char* name : {"m0", "m1", "m2"}) db.add(name, "motor", fake_thread());
        for (unsigned i = 0; i < 3; ++i) {
            zel_database_set_position(i, 10.0 * i + 0.25);
            zel_database_set_lower_limit(i, -1.0 - i);
            zel_database_set_upper_limit(i, 100.0 + i);
            // These run-state flags are set only to show that the reopen clears them.
            zel_database_device_set_valid(i, 1);
            zel_database_device_set_registered(i, 1);
            zel_database_set_status(i, KOR_DEV_STATUS_MOVING);
        }
    }
    // Reopens the same path, which now holds three records.
    ScopedDeviceDatabase db(path);
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(zel_database_get_device_count(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_FALSE(zel_database_device_is_online(i));
        EXPECT_FALSE(zel_database_device_is_valid(i));
        EXPECT_FALSE(zel_database_device_is_registered(i));
        EXPECT_EQ(zel_database_get_status(i), KOR_DEV_STATUS_INACTIVE);
    }
    // The drivers add them again, in another order: the indices are the stored ones.
    for (const char* name : {"m2", "m0", "m1"}) {
        // Indices come from a name lookup: "m2" is added first yet gets 2, because name[1] - '0'
        // turns "m2" into 2.
        const unsigned index = db.add(name, "motor", fake_thread());
        EXPECT_EQ(index, static_cast<unsigned>(name[1] - '0'));
        EXPECT_TRUE(zel_database_device_is_online(index));
        EXPECT_TRUE(zel_database_device_is_valid(index));
        // Re-adding restores online and valid status along with the stored position and limits,
        // but registration stays cleared.
        EXPECT_FALSE(zel_database_device_is_registered(index));
        EXPECT_EQ(zel_database_get_position(index), 10.0 * index + 0.25);
        EXPECT_EQ(zel_database_get_lower_limit(index), -1.0 - index);
        EXPECT_EQ(zel_database_get_upper_limit(index), 100.0 + index);
    }
    // Re-adding names that are already stored appends nothing.
    EXPECT_EQ(zel_database_get_device_count(), 3u);
}

TEST(ZelDatabase, StoredTypeWinsOverAnotherTypeName) {
    ScopedDeviceDatabase db;
    const unsigned index = db.add("slit", "motor", fake_thread());
    unsigned again = 0;
    kor_device_type_t type = 0;
    // For a name that is already stored, add_device returns 0 with the stored index and type; the
    // type name "shutter" passed here is ignored.
    ASSERT_EQ(zel_database_add_device("slit", "shutter", fake_thread(), &again, &type), 0);
    EXPECT_EQ(again, index);
    EXPECT_EQ(type, KOR_DEV_TYPE_MOTOR);
    EXPECT_EQ(zel_database_get_device_type(index), KOR_DEV_TYPE_MOTOR);
    EXPECT_EQ(zel_database_get_device_count(), 1u);
}

TEST(ZelDatabase, UnknownTypeAddsNothingAndTheNameStaysFree) {
    ScopedDeviceDatabase db;
    unsigned index = 0;
    kor_device_type_t type = 0;
    // An unknown type name makes add_device return 1, and no record is created.
    EXPECT_EQ(zel_database_add_device("gadget", "flux_capacitor", fake_thread(), &index, &type), 1);
    EXPECT_EQ(zel_database_get_device_count(), 0u);
    // get_device_index returns 1 when no device has that name.
    EXPECT_EQ(zel_database_get_device_index("gadget", &index), 1);
    ASSERT_EQ(zel_database_add_device("gadget", "encoder", fake_thread(), &index, &type), 0);
    // The failed add used no slot, so the first real device still gets index 0.
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(type, KOR_DEV_TYPE_ENCODER);
}

TEST(ZelDatabase, EveryTypeNameMapsToItsValue) {
    ScopedDeviceDatabase db;
    const std::pair<const char*, kor_device_type_t> types[] = {
        {"motor", 1},      {"ion_chamber", 4}, {"counter", 6},     {"timer", 5},
        {"shutter", 7},    {"io_register", 10}, {"digital_io", 8}, {"analog_io", 9},
        {"serial_port", 11}, {"detector", 13},  {"operation", 14}, {"encoder", 2},
    };
    for (const auto& [name, value] : types) {
        kor_device_type_t type = 0;
        // get_type_value returns 0 for a known name; streaming name labels any failing row.
        ASSERT_EQ(zel_database_get_type_value(name, &type), 0) << name;
        EXPECT_EQ(type, value) << name;
    }
}

// The type sits at record offset 52, so the name field spans bytes 0 to 51: 51 characters plus the
// terminating zero fit, and 52 characters do not.
TEST(ZelDatabase, NamesLongerThan51CharactersAreRefused) {
    ScopedDeviceDatabase db;
    const std::string longest(51, 'a');
    const std::string too_long(52, 'b');
    EXPECT_EQ(db.add(longest, "motor", fake_thread()), 0u);
    EXPECT_STREQ(zel_database_get_name(0), longest.c_str());
    // The helper's add returns ~0u when the database refuses the device.
    EXPECT_EQ(db.add(too_long, "motor", fake_thread()), ~0u);
    EXPECT_EQ(zel_database_get_device_count(), 1u);
}

TEST(ZelDatabase, The1001stDeviceIsRefusedAndNothingIsWrittenPastTheFile) {
    ScopedDeviceDatabase db;
    // Fills every slot, indices 0 to kZelMaxDevices − 1, under the names dev0, dev1, and so on.
    for (unsigned i = 0; i < kZelMaxDevices; ++i) {
        ASSERT_EQ(db.add("dev" + std::to_string(i), "encoder", fake_thread()), i);
    }
    EXPECT_EQ(db.add("one_too_many", "encoder", fake_thread()), ~0u);
    EXPECT_EQ(zel_database_get_device_count(), kZelMaxDevices);
    unsigned index = 0;
    // The refused name was not stored anywhere.
    EXPECT_EQ(zel_database_get_device_index("one_too_many", &index), 1);
    // Stored devices are still taken back when the file is full.
    EXPECT_EQ(db.add("dev999", "encoder", fake_thread()), 999u);
    // The file has not grown, so nothing was written past the last record.
    EXPECT_EQ(std::filesystem::file_size(db.path()), 200004u);
}

TEST(ZelDatabase, ShortOrUnopenableExistingFileIsRefusedAndLeftAlone) {
    TempDir dir;
    const auto short_file = dir / "short.db";
    {
        std::ofstream out(short_file, std::ios::binary);
        // Writes a 20-byte file, far smaller than the 200004 bytes a database needs.
        out << "stored configuration";
    }
    // initialize returns 1 when it refuses a file; close is called after each failed initialize as
    // well.
    EXPECT_EQ(zel_database_initialize(short_file.c_str()), 1);
    zel_database_close();
    // The refused file keeps its 20 bytes: it was neither truncated nor grown.
    EXPECT_EQ(std::filesystem::file_size(short_file), 20u);

    const auto folder = dir / "a_folder";
    std::filesystem::create_directory(folder);
    // A directory given as the database path is refused as well.
    EXPECT_EQ(zel_database_initialize(folder.c_str()), 1);
    zel_database_close();
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    if (geteuid() != 0) {  // root opens any file
        const auto locked = dir / "locked.db";
        {
            std::ofstream out(locked, std::ios::binary);
            // The file has the full size, so the refusal below can only come from the permissions.
            out << std::string(200004, '\0');
        }
        // Mode 0 removes every permission, so opening the file fails for any user other than root.
        chmod(locked.c_str(), 0);
        EXPECT_EQ(zel_database_initialize(locked.c_str()), 1);
        zel_database_close();
        chmod(locked.c_str(), 0600);
        EXPECT_EQ(std::filesystem::file_size(locked), 200004u);
    }
}

TEST(ZelDatabase, AccessorsCalledAgainstTheirRulesLeaveTheRecordUnchanged) {
    ScopedDeviceDatabase db;
    const unsigned motor = db.add("m", "motor", fake_thread());
    const unsigned shutter = db.add("s", "shutter", fake_thread());
    const unsigned encoder = db.add("e", "encoder", fake_thread());
    // Gives the motor non-zero settings, so a rejected 0 or negative value would show up as a
    // change.
    ASSERT_EQ(zel_database_set_scale_factor(motor, 2.0), 0);
    ASSERT_EQ(zel_database_set_speed(motor, 10), 0);
    ASSERT_EQ(zel_database_set_acceleration(motor, 20), 0);

    // Pairs a label for failure messages with a call that must return 1.
    struct Misuse {
        const char* what;
        std::function<lum_result_t()> call;
    };
    // Only indices 0 to 2 exist, so 3 is just past the end and ~0u is the largest unsigned value.
    const Misuse misuses[] = {
        {"index out of range", [] { return zel_database_set_state(3, 1); }},
        {"huge index", [] { return zel_database_set_position(~0u, 1.0); }},
        {"position of a shutter", [&] { return zel_database_set_position(shutter, 1.0); }},
        {"limit of an encoder", [&] { return zel_database_set_lower_limit(encoder, 1.0); }},
        {"scale factor 0", [&] { return zel_database_set_scale_factor(motor, 0.0); }},
        {"negative scale factor", [&] { return zel_database_set_scale_factor(motor, -1.0); }},
        {"negative speed", [&] { return zel_database_set_speed(motor, -1); }},
        {"negative acceleration", [&] { return zel_database_set_acceleration(motor, -5); }},
        {"speed of a shutter", [&] { return zel_database_set_speed(shutter, 5); }},
        {"card data out of range", [] { return zel_database_set_card_data(3, nullptr); }},
    };
    std::vector<zel_device_record_t> before;
    // Copies each record before any misuse so it can be compared byte for byte afterwards.
    for (unsigned i = 0; i < 3; ++i) before.push_back(*zel_database_get_record(i));
    for (const auto& misuse : misuses) {
        EXPECT_EQ(misuse.call(), 1) << misuse.what;
        for (unsigned i = 0; i < 3; ++i) {
            // memcmp covers the whole record, including the mutex area, so any stray write shows
            // up.
            EXPECT_EQ(std::memcmp(&before[i], zel_database_get_record(i), sizeof before[i]), 0) << misuse.what;
        }
    }
    // Getters against the rules give 0 and do not crash.
    EXPECT_EQ(zel_database_get_position(shutter), 0.0);
    EXPECT_EQ(zel_database_get_speed(encoder), 0);
    EXPECT_EQ(zel_database_get_status(1000), 0);
    EXPECT_STREQ(zel_database_get_name(5), "");
    EXPECT_EQ(zel_database_get_card_data(3), nullptr);
    // The encoder takes a position.
    EXPECT_EQ(zel_database_set_position(encoder, 4.5), 0);
    EXPECT_EQ(zel_database_get_position(encoder), 4.5);
}

TEST(ZelDatabase, UnregisterAllClearsOnlyRegistration) {
    {
        ScopedDeviceDatabase db;
        // Calling this on an empty database does nothing and leaves the count at 0.
        zel_database_unregister_all();  // no devices: nothing to do
        EXPECT_EQ(zel_database_get_device_count(), 0u);
    }
    ScopedDeviceDatabase db;
    for (const char* name : {"a", "b"}) {
        const unsigned i = db.add(name, "motor", fake_thread());
        zel_database_device_set_registered(i, 1);
        zel_database_set_status(i, KOR_DEV_STATUS_MOVING);
    }
    // Only the registered flag is cleared; online and a MOVING status stay as they were.
    zel_database_unregister_all();
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_FALSE(zel_database_device_is_registered(i));
        EXPECT_TRUE(zel_database_device_is_online(i));
        EXPECT_EQ(zel_database_get_status(i), KOR_DEV_STATUS_MOVING);
    }
}

}  // namespace
