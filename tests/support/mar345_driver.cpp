// Test helper: the image-plate driver thread against zel-sim-mar345.
#include "mar345_driver.h"

#include <pwd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "zelMar345.h"
#include "zel_config.h"
#include "zel_motor_messages.h"

namespace zeltest {

namespace {

// State shared between the driver thread, which adds reports through record_report, and the test
// thread, which reads them; every access takes gLock.
std::mutex gLock;
std::condition_variable gChanged;
std::vector<std::string> gReports;

lum_result_t record_report(const char* text) {
    // Notified under the lock, so that whoever takes the lock later is
    // ordered after the whole report (also the process's exit).
    std::lock_guard<std::mutex> guard(gLock);
    gReports.emplace_back(text);
    // notify_all wakes every wait_for, each of which rescans from its own position.
    gChanged.notify_all();
    return 0;
}

// Installed at destruction so reports from the driver thread, which keeps running, are dropped.
lum_result_t discard_report(const char*) { return 0; }

struct StartArguments {
    mar345_config_t config;
    zel_thread_init_t init{};
};
// Global because the driver thread reads these arguments and can outlive any one Mar345Driver.
StartArguments gStart;
// The driver thread's mailbox lives as long as the thread: to the process's end.
lum_thread_t gDriverThread;

void driver_routine(void* argument) {
    auto* start = static_cast<StartArguments*>(argument);
    mar345_driver_run(&start->config, &start->init);
}

unsigned device_index(const std::string& name) {
    unsigned index = 0;
    if (zel_database_get_device_index(name.c_str(), &index) != 0) throw std::runtime_error("no device " + name);
    return index;
}

}  // namespace

Mar345Driver::Mar345Driver(bool has_base, double speed, double offset_x, double offset_y) {
    // The command directory is created before both the simulator and the driver are given its
    // path.
    std::filesystem::create_directory(commands());
    if (zel_database_initialize((temp_.path() / "devices.db").c_str()) != 0)
        throw std::runtime_error("local device database");
    // Reports are routed to record_report before the driver thread starts, so none are lost.
    mar345_set_report_function(record_report);
    simulator_ = std::make_unique<Mar345Simulator>(commands(), speed);

    lum_semaphore_t started;
    lum_semaphore_create(&started, 0);
    gStart.config.commandDirectory = commands().string();
    gStart.config.hasBase = has_base;
    gStart.config.detectorOffsetX = offset_x;
    gStart.config.detectorOffsetY = offset_y;
    // The driver gets its thread, the started semaphore and 1 through init; the constructor waits
    // on started before closing it, so the close comes only after the semaphore was posted.
    gStart.init = zel_thread_init_t{&gDriverThread, &started, 1};
    if (lum_thread_create(&gDriverThread, driver_routine, &gStart) != 0) throw std::runtime_error("driver thread");
    lum_semaphore_wait(&started, 0);
    lum_semaphore_close(&started);
}

Mar345Driver::~Mar345Driver() {
    mar345_set_report_function(discard_report);
    { std::lock_guard<std::mutex> guard(gLock); }  // every report so far is over
    simulator_.reset();
}

lum_thread_t* Mar345Driver::thread() { return &gDriverThread; }

void Mar345Driver::send(std::int32_t identifier, void* record) {
    lum_semaphore_t posted;
    lum_semaphore_create(&posted, 0);
    // record lives on the caller's stack; waiting for posted keeps it valid until the semaphore is
    // posted.
    lum_thread_message_send(&gDriverThread, identifier, &posted, record);
    lum_semaphore_wait(&posted, 0);
    lum_semaphore_close(&posted);
}

void Mar345Driver::start_operation(const std::string& text) {
    zel_operation_message_t record{};
    const std::string line = "stoh_start_operation " + text;
    // The name is the word after the 21-character "stoh_start_operation " prefix: for "scan 3 4"
    // it is "scan"; with no later space, find gives npos and substr takes the rest.
    const std::string name = line.substr(21, line.find(' ', 21) - 21);
    record.deviceIndex = device_index(name);
    record.deviceType = KOR_DEV_TYPE_OPERATION;
    lum_copy_string(record.text, line);
    send(ZEL_MSG_OPERATION_START, &record);
}

void Mar345Driver::start_move(const std::string& motor, double destination) {
    zel_motor_start_move_message_t record{device_index(motor), KOR_DEV_TYPE_MOTOR, destination};
    send(ZEL_MSG_MOTOR_START_MOVE, &record);
}

void Mar345Driver::abort_move(const std::string& motor) {
    zel_motor_abort_move_message_t record{device_index(motor), KOR_DEV_TYPE_MOTOR, 1};
    send(ZEL_MSG_MOTOR_ABORT_MOVE, &record);
}

void Mar345Driver::set_position(const std::string& motor, double position) {
    zel_motor_set_message_t record{device_index(motor), KOR_DEV_TYPE_MOTOR, position};
    send(ZEL_MSG_MOTOR_SET, &record);
}

void Mar345Driver::configure(const std::string& motor, double position) {
    zel_motor_configure_message_t record{};
    record.deviceIndex = device_index(motor);
    record.deviceType = KOR_DEV_TYPE_MOTOR;
    record.position = position;
    record.lowerLimit = -1000.0;
    record.upperLimit = 1000.0;
    record.scaleFactor = 1000.0;
    record.speed = 2000;
    record.acceleration = 100;
    record.backlash = 50;
    record.lowerLimitFlag = 1;
    record.upperLimitFlag = 1;
    send(ZEL_MSG_MOTOR_CONFIGURE, &record);
}

void Mar345Driver::register_motor(const std::string& motor) {
    zel_generic_message_t record{device_index(motor), KOR_DEV_TYPE_MOTOR};
    send(ZEL_MSG_MOTOR_REGISTER, &record);
}

std::vector<std::string> Mar345Driver::reports(std::size_t from) const {
    std::lock_guard<std::mutex> guard(gLock);
    // A start index at or past the end gives an empty list.
    if (from >= gReports.size()) return {};
    return {gReports.begin() + static_cast<long>(from), gReports.end()};
}

std::size_t Mar345Driver::report_count() const {
    std::lock_guard<std::mutex> guard(gLock);
    return gReports.size();
}

long Mar345Driver::wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(gLock);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    for (;;) {
        // next carries over between wakeups, so each report is searched only once.
        for (; next < gReports.size(); ++next)
            if (gReports[next].find(text) != std::string::npos) return static_cast<long>(next);
        // Any wakeup before the deadline, spurious or not, just rescans; at the deadline one last
        // scan catches reports added right before it, and -1 means none matched.
        if (gChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < gReports.size(); ++next)
                if (gReports[next].find(text) != std::string::npos) return static_cast<long>(next);
            return -1;
        }
    }
}

bool find_test_user(TestUser* user) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[1024];
    // Reentrant lookup of the "nobody" account into a local 1024-byte buffer; false when the
    // lookup fails or no such account exists.
    if (getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    user->name = entry.pw_name;
    user->uid = entry.pw_uid;
    user->gid = entry.pw_gid;
    return true;
}

}  // namespace zeltest
