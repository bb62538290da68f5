// Driver start: the registry of driver kinds and the start handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zel_config.h"
#include "zel_database.h"
#include "zel_recording_driver.h"

namespace {

using zeltest::ScopedDeviceDatabase;

// A driver as the real ones start: read the record, add a device named
// after the controller, post the start semaphore, then serve the mailbox
// (posting every message) until told to stop with identifier -2.
std::atomic<int> gStartDelayMs{0};

void fake_driver(void* argument) {
    const auto* init = static_cast<const zel_thread_init_t*>(argument);
    lum_thread_t* thread = init->thread;
    const int id = init->controllerId;
    // The slowest driver is the one with the highest id.
    std::this_thread::sleep_for(std::chrono::milliseconds(gStartDelayMs.load() * id));
    unsigned index = 0;
    kor_device_type_t type = 0;
    const std::string name = "axis_" + std::to_string(id);
    if (zel_database_add_device(name.c_str(), "motor", thread, &index, &type) != 0) std::abort();
    lum_semaphore_post(init->semaphore);  // the record is not touched after this
    for (;;) {
        zel_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        lum_thread_message_receive(thread, &identifier, &semaphore, &record);
        lum_semaphore_post(semaphore);
        if (identifier == -2) return;
    }
}

void stop_drivers(threadList& list) {
    lum_semaphore_t done;
    lum_semaphore_create(&done, 0);
    for (unsigned i = 0; i < list.count(); ++i) {
        lum_thread_message_send(list.item(i), -2, &done, nullptr);
        lum_semaphore_wait(&done, 0);
    }
    lum_semaphore_close(&done);
}

TEST(DriverRegistry, KnownKindsOnly) {
    EXPECT_FALSE(zel_config_register_driver("toaster", fake_driver));
    EXPECT_EQ(zel_config_get_driver("toaster"), nullptr);
    ASSERT_TRUE(zel_config_register_driver("Quantum315", fake_driver));
    EXPECT_EQ(zel_config_get_driver("Quantum315"), &fake_driver);
    ASSERT_TRUE(zel_config_register_driver("Quantum315", nullptr));
    EXPECT_STREQ(kZelDriverKinds[0], "ASYNC2100");
    EXPECT_STREQ(kZelDriverKinds[1], "CCD");
    EXPECT_STREQ(kZelDriverKinds[5], "dmc21x0");
}

TEST(DriverStart, ThreeControllersAllInitialisedBeforeReturn) {
    ScopedDeviceDatabase db;
    gStartDelayMs = 40;
    threadList list;
    const int ids[] = {1, 2, 3};
    std::vector<int> asked;
    const auto result = zel_config_start_drivers(ids, &list, [&](int id, lum_thread_routine_t* routine) {
        asked.push_back(id);
        *routine = fake_driver;
        return 0;
    });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(list.count(), 3u);
    // Every driver (the slowest last) added its device before the return.
    EXPECT_EQ(zel_database_get_device_count(), 3u);
    for (const char* name : {"axis_1", "axis_2", "axis_3"}) {
        unsigned index = 0;
        EXPECT_EQ(zel_database_get_device_index(name, &index), 0) << name;
    }
    stop_drivers(list);
}

TEST(DriverStart, ControllerWithoutDriverFailsAfterTheStartedOnesPosted) {
    ScopedDeviceDatabase db;
    gStartDelayMs = 20;
    threadList list;
    const int ids[] = {4, 5, 6};
    const auto result = zel_config_start_drivers(ids, &list, [](int id, lum_thread_routine_t* routine) {
        if (id == 5) return 1;
        *routine = fake_driver;
        return 0;
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(zel_database_get_device_count(), 1u);  // controller 4 finished initialising
    stop_drivers(list);
}

TEST(DriverStart, MoreControllersThanTheListHoldsAreRefusedBeforeAnyStarts) {
    threadList list;
    std::vector<int> ids(kZelMaxControllerThreads + 1);
    int asked = 0;
    EXPECT_EQ(zel_config_start_drivers(ids, &list,
                                       [&](int, lum_thread_routine_t*) {
                                           ++asked;
                                           return 1;
                                       }),
              1);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(list.count(), 0u);
}

}  // namespace
