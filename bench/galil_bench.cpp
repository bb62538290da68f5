// Galil driver costs against zel-sim-galil on loopback: one command round
// trip, one stop check of a motor, one poll pass over 16 moving motors on
// two controllers, and the latency from a KORS move command to the
// "htos_motor_move_started" line through the real dispatcher and link.
//
// The driver's progress lines go to /dev/null while the benchmarks run
// (their cost is still paid); the results are written to the terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lum.h"
#include "lum_socket.h"
#include "zel_database.h"
#include "zel_dmc2180.h"
#include "zel_kor_messages.h"
#include "zel_network.h"

namespace {

// ------------------------------------------------------------ simulator

// Simulators still running; main stops them before the process ends, also
// the one whose world is never destroyed.
std::vector<pid_t>& running_simulators() {
    static std::vector<pid_t> pids;
    return pids;
}

class simulator {
public:
    simulator() {
        char pattern[] = "/tmp/zel-galil-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir_ = pattern;
        const std::string program = (std::filesystem::canonical("/proc/self/exe").parent_path() / "zel-sim-galil");
        const std::string out = (dir_ / "sim.out").string();
        std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(fd, 1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::ifstream in(out);
            std::string line;
            std::getline(in, line);
            int control = 0;
            char a[64], b[64];
            if (std::sscanf(line.c_str(), "zel-sim-galil -- commands on %63[^:]:%d, control on %63[^:]:%d", a, &port_, b,
                            &control) != 4)
                port_ = 0;
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        running_simulators().push_back(pid_);
        if (port_ == 0) std::abort();
    }
    ~simulator() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::erase(running_simulators(), pid_);
        std::filesystem::remove_all(dir_);
    }
    [[nodiscard]] int port() const { return port_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

void connect(Dmc2180& controller, int port) {
    controller.set_hostname("127.0.0.1");
    lum_socket_address_t address;
    lum_socket_address_init(&address);
    lum_socket_address_set_ip_by_name(&address, "127.0.0.1");
    lum_socket_address_set_port(&address, static_cast<std::uint16_t>(port));
    if (lum_socket_create_client(&controller.controllerSocket) != 0 ||
        lum_socket_make_connection(&controller.controllerSocket, &address) != 0)
        std::abort();
}

// ------------------------------------------------------------ KORS stand-in

// Accepts the server's link, sends the handshake and hands every received
// line to a callback on its own thread.
class kors_sink {
public:
    kors_sink() {
        lum_socket_create_server(&server_, 0);
        lum_socket_start_listening(&server_);
        hooks_.initialize = [] { return zel_kor_messages_initialize(); };
        hooks_.dispatch = [this](const char* text) {
            if (!ready_) {
                ready_ = true;
                return 0;
            }
            return zel_kor_message_dispatch(text);
        };
        hooks_.unregister_all = [] {};
        hooks_.retry_ms = 20;
        hooks_.stop = &stop_;
        const std::uint16_t port = lum_socket_get_local_port(&server_);
        loop_ = std::thread([this, port] { zel_run_kor_connection("127.0.0.1", port, hooks_); });
        lum_socket_accept_connection(&server_, &connection_);
        char block[kZelHandshakeBytes] = "stoh_hello";
        lum_socket_write(&connection_, block, sizeof block);
        reader_ = std::thread([this] {
            lum_kor_message_t message;
            lum_initialize_kor_message(&message, 10, 10);
            while (lum_receive_kor_message(&connection_, &message) == 0) {
                if (std::strncmp(message.text.data(), "htos_motor_move_started", 23) == 0) ++started_;
            }
        });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~kors_sink() {
        stop_ = true;
        lum_socket_shutdown(&connection_);
        loop_.join();
        reader_.join();
        lum_socket_destroy(&connection_);
        lum_socket_destroy(&server_);
    }
    void send(const char* text) { lum_send_kor_text_message(&connection_, text); }
    std::atomic<long> started_{0};

private:
    lum_socket_t server_, connection_;
    zel_kor_link_hooks hooks_;
    std::atomic<bool> stop_{false}, ready_{false};
    std::thread loop_, reader_;
};

// ------------------------------------------------------------ a configured controller

struct galil_world {
    std::filesystem::path dir;
    std::vector<std::unique_ptr<simulator>> sims;
    std::vector<std::unique_ptr<Dmc2180>> controllers;
    std::vector<unsigned> motors;
    lum_thread_t driver[2];

    explicit galil_world(int controller_count) {
        char pattern[] = "/tmp/zel-galil-bench-db-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        if (zel_database_initialize((dir / "local.db").c_str()) != 0) std::abort();
        for (int c = 0; c < controller_count; ++c) {
            sims.push_back(std::make_unique<simulator>());
            controllers.push_back(std::make_unique<Dmc2180>());
            connect(*controllers.back(), sims.back()->port());
            for (int axis = 0; axis < kDmc2180AxisCount; ++axis) {
                const std::string name = "bench_m" + std::to_string(c) + "_" + std::to_string(axis);
                unsigned index = 0;
                kor_device_type_t type = 0;
                if (zel_database_add_device(name.c_str(), "motor", &driver[c], &index, &type) != 0) std::abort();
                int claimed = 0;
                controllers[c]->motor_store_configuration(std::string(1, kDmc2180AxisLetters[axis]).c_str(), &claimed,
                                                          "stepper", nullptr, nullptr, nullptr);
                Dmc2180_motor& motor = controllers[c]->motors[claimed];
                motor.deviceIndex = index;
                zel_database_set_card_data(index, controllers[c].get());
                zel_database_set_volatile_data(index, &motor);
                zel_database_set_scale_factor(index, 1);
                zel_database_set_acceleration(index, 10);
                zel_database_set_speed(index, 100);
                zel_database_device_set_registered(index, 1);
                motor.speed = 100;
                motor.acceleration = 10;
                if (motor.init() != 0) std::abort();
                motors.push_back(index);
            }
        }
    }
    ~galil_world() {
        controllers.clear();
        sims.clear();
        zel_database_close();
        std::filesystem::remove_all(dir);
    }
};

// ------------------------------------------------------------ benchmarks

void BM_ExecuteRoundTrip(benchmark::State& state) {
    simulator sim;
    Dmc2180 controller;
    connect(controller, sim.port());
    char reply[kDmc2180ReplyBytes];
    int error = 0;
    for (auto _ : state) {
        if (controller.execute("TPX", reply, &error, 1) != 0) std::abort();
        benchmark::DoNotOptimize(reply[0]);
    }
}
BENCHMARK(BM_ExecuteRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// One stop check: a motor at rest (4 exchanges: SC, TD, RP, MG _BG) or moving (3).
void BM_IsMovingCheck(benchmark::State& state) {
    simulator sim;
    Dmc2180 controller;
    connect(controller, sim.port());
    Dmc2180_motor& motor = controller.motors[0];
    motor.isStepper = 1;
    motor.speed = 1;
    motor.acceleration = 1;
    if (motor.init() != 0) std::abort();
    const bool moving = state.range(0) != 0;
    if (moving) {
        char reason[kDmc2180ReasonBytes];
        motor.start_move(1000000, reason);
    }
    for (auto _ : state) benchmark::DoNotOptimize(motor.isMoving());
    state.SetLabel(moving ? "moving" : "at rest");
}
BENCHMARK(BM_IsMovingCheck)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// One pass of the poll thread's messages over 16 moving motors on two
// controllers, each handled as the driver does (position, update line, stop check).
void BM_PollPass16Motors(benchmark::State& state) {
    galil_world world(2);
    kors_sink kors;
    for (unsigned index : world.motors) {
        auto* motor = static_cast<Dmc2180_motor*>(zel_database_get_volatile_data(index));
        char reason[kDmc2180ReasonBytes];
        motor->finalTarget = 1000000;
        if (motor->start_move(1000000, reason) != 0) std::abort();
        zel_database_set_status(index, KOR_DEV_STATUS_MOVING);
    }
    lum_semaphore_t semaphore;
    lum_semaphore_create(&semaphore, 0);
    for (auto _ : state) {
        for (unsigned index : world.motors) {
            zel_generic_message_t record{index, KOR_DEV_TYPE_MOTOR};
            dmc2180_motor_poll(&record, &semaphore);
            lum_semaphore_wait(&semaphore, 0);
        }
    }
    lum_semaphore_close(&semaphore);
}
BENCHMARK(BM_PollPass16Motors)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

void driver_loop(void* argument) {
    auto* world = static_cast<galil_world*>(argument);
    dmc2180_messages(&world->driver[0], world->controllers[0].get());
}

// KORS sends "stoh_start_motor_move"; the dispatcher hands it to the driver
// thread, which commands the axis and answers "htos_motor_move_started".
void BM_MoveStartedLatency(benchmark::State& state) {
    // The driver thread serves its mailbox for the rest of the process, so
    // its world (and the link) is made once for every repetition and never
    // destroyed (main ends the process with _exit).
    static std::unique_ptr<galil_world> kept;
    static std::unique_ptr<kors_sink> link;
    if (!kept) {
        kept = std::make_unique<galil_world>(1);
        // A one-count move then ends within a millisecond.
        auto* axis = static_cast<Dmc2180_motor*>(zel_database_get_volatile_data(kept->motors[0]));
        axis->speed = 1000000;
        axis->acceleration = 1;
        if (axis->set_speed() != 0 || axis->set_acceleration() != 0) std::abort();
        if (lum_thread_create(&kept->driver[0], driver_loop, kept.get()) != 0) std::abort();
        link = std::make_unique<kors_sink>();
    }
    const unsigned index = kept->motors[0];
    kors_sink& kors = *link;
    const char* name = zel_database_get_name(index);
    static double target = 0;  // alternates 0 and 1 across repetitions
    char command[128];
    for (auto _ : state) {
        target = target == 0 ? 1 : 0;
        std::snprintf(command, sizeof command, "stoh_start_motor_move %s %g", name, target);
        const long before = kors.started_.load();
        kors.send(command);
        while (kors.started_.load() == before) std::this_thread::yield();
        state.PauseTiming();
        // Let the move finish and the motor come back to inactive before the next one.
        zel_database_get_device_mutex(index);
        zel_database_set_status(index, KOR_DEV_STATUS_INACTIVE);
        static_cast<Dmc2180_motor*>(zel_database_get_volatile_data(index))->currentPosition =
            static_cast<long>(target);
        zel_database_release_device_mutex(index);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MoveStartedLatency)->Iterations(300)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Keep the driver's lines off the terminal; the reporter writes to a copy of it.
    std::fflush(stdout);
    const int terminal = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::ofstream out("/proc/self/fd/" + std::to_string(terminal));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    out.flush();
    for (pid_t pid : running_simulators()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    _exit(0);
}
