// Controller discovery against a private MariaDB server: the Controllers
// query, the probe of the kind tables in their order, and the start of one
// driver thread per controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lum_database.h"
#include "mariadb_fixture.h"
#include "zel_config.h"
#include "zel_database.h"
#include "zel_main.h"
#include "zel_recording_driver.h"
#include "zel_settings.h"

namespace {

// One distinct routine per kind, so a probe's answer shows which kind won.
// Each one starts like a real driver: adds a device named after its kind
// and controller, posts the start semaphore and serves its mailbox until
// identifier -2.
template <int Kind>
void kind_driver(void* argument) {
    const auto* init = static_cast<const zel_thread_init_t*>(argument);
    lum_thread_t* thread = init->thread;
    const std::string name = std::string(kZelDriverKinds[Kind]) + "_" + std::to_string(init->controllerId);
    unsigned index = 0;
    kor_device_type_t type = 0;
    if (zel_database_add_device(name.c_str(), "motor", thread, &index, &type) != 0) std::abort();
    lum_semaphore_post(init->semaphore);
    for (;;) {
        zel_message_id_t identifier = 0;
        lum_semaphore_t* semaphore = nullptr;
        void* record = nullptr;
        lum_thread_message_receive(thread, &identifier, &semaphore, &record);
        lum_semaphore_post(semaphore);
        if (identifier == -2) return;
    }
}

constexpr lum_thread_routine_t kRoutines[kZelDriverKindCount] = {kind_driver<0>, kind_driver<1>, kind_driver<2>,
                                                                  kind_driver<3>, kind_driver<4>, kind_driver<5>};

class ControllerDiscovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = std::make_unique<zeltest::MariaDbFixture>();
        for (const auto& [key, value] : fixture_->zel_environment()) setenv(key.c_str(), value.c_str(), 1);
        zel_settings_reload();
        lum_copy_string(m_db_hostname, fixture_->host());
    }
    static void TearDownTestSuite() { fixture_.reset(); }

    void SetUp() override {
        fixture_->clear_configuration();
        for (int kind = 0; kind < kZelDriverKindCount; ++kind) {
            ASSERT_TRUE(zel_config_register_driver(kZelDriverKinds[kind], kRoutines[kind]));
        }
        ASSERT_EQ(zel_configuration_db_connect(db_), 0);
    }

    // Ends the test drivers so no thread outlives its test.
    static void stop_drivers(threadList& list) {
        lum_semaphore_t done;
        lum_semaphore_create(&done, 0);
        for (unsigned i = 0; i < list.count(); ++i) {
            lum_thread_message_send(list.item(i), -2, &done, nullptr);
            lum_semaphore_wait(&done, 0);
        }
        lum_semaphore_close(&done);
    }

    static std::unique_ptr<zeltest::MariaDbFixture> fixture_;
    lum_db db_;
};

std::unique_ptr<zeltest::MariaDbFixture> ControllerDiscovery::fixture_;

TEST_F(ControllerDiscovery, KindTablesAreProbedInTheirOrder) {
    fixture_->execute(
        "INSERT INTO CCD (ControllerID) VALUES (7);"
        "INSERT INTO dmc21x0 (ControllerID) VALUES (7);"
        "INSERT INTO dmc21x0 (ControllerID) VALUES (8);"
        "INSERT INTO Quantum315 (ControllerID) VALUES (9);"
        "INSERT INTO Quantum315 (ControllerID) VALUES (9);"
        "INSERT INTO ASYNC2100 (ControllerID) VALUES (10);");
    struct Case {
        int id;
        lum_result_t result;
        lum_thread_routine_t routine;
    };
    const Case cases[] = {
        {7, 0, kRoutines[1]},   // in CCD and dmc21x0: started as a CCD
        {8, 0, kRoutines[5]},   // dmc21x0 only
        {9, 0, kRoutines[4]},   // two Quantum315 rows: warned, still a Quantum315
        {10, 0, kRoutines[0]},  // ASYNC2100
        {11, 1, nullptr},       // in no table
    };
    for (const Case& c : cases) {
        lum_thread_routine_t routine = nullptr;
        EXPECT_EQ(database_get_device_function(&db_, c.id, &routine), c.result) << c.id;
        if (c.result == 0) {
            EXPECT_EQ(routine, c.routine) << c.id;
        }
    }
    // A kind whose driver is not built in is refused.
    ASSERT_TRUE(zel_config_register_driver("dmc21x0", nullptr));
    lum_thread_routine_t routine = nullptr;
    EXPECT_EQ(database_get_device_function(&db_, 8, &routine), 1);
}

TEST_F(ControllerDiscovery, StartsOneDriverPerControllerOfThisServer) {
    zeltest::ScopedDeviceDatabase devices;
    fixture_->execute(
        "INSERT INTO Controllers (id, ZEL_ID) VALUES (21, 3), (22, 3), (23, 3), (24, 4);"
        "INSERT INTO dmc21x0 (ControllerID) VALUES (21), (24);"
        "INSERT INTO CCD (ControllerID) VALUES (22);"
        "INSERT INTO MAR345 (ControllerID) VALUES (23);");
    threadList list;
    ASSERT_EQ(zel_config_initialize(&db_, &list, 3), 0);
    EXPECT_EQ(list.count(), 3u);
    EXPECT_EQ(zel_database_get_device_count(), 3u);
    for (const char* name : {"dmc21x0_21", "CCD_22", "MAR345_23"}) {
        unsigned index = 0;
        EXPECT_EQ(zel_database_get_device_index(name, &index), 0) << name;
    }
    unsigned index = 0;
    EXPECT_EQ(zel_database_get_device_index("dmc21x0_24", &index), 1);  // another server's controller
    stop_drivers(list);
}

TEST_F(ControllerDiscovery, ControllerOfNoKindFailsStartUp) {
    zeltest::ScopedDeviceDatabase devices;
    fixture_->execute("INSERT INTO Controllers (id, ZEL_ID) VALUES (31, 5);");
    threadList list;
    EXPECT_EQ(zel_config_initialize(&db_, &list, 5), 1);
    EXPECT_EQ(list.count(), 0u);
}

TEST_F(ControllerDiscovery, NoControllersEndsTheProcess) {
    threadList list;
    EXPECT_EXIT(zel_config_initialize(&db_, &list, 6), ::testing::ExitedWithCode(1),
                "main -- no controllers defined in configuration database");
}

}  // namespace
