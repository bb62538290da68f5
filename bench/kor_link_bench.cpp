// Cost of the KORS link's framing: parsing a header, and one framed report
// sent and received over a loopback connection (what every htos_ line costs).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "lum_socket.h"

namespace {

void BM_ParseHeader(benchmark::State& state) {
    const auto header = lum_format_kor_header(42, 0);
    const std::string_view bytes(header.data(), header.size());
    for (auto _ : state) benchmark::DoNotOptimize(lum_parse_kor_header(bytes));
}
BENCHMARK(BM_ParseHeader);

// One message of state.range(0) characters, sent and received over loopback.
void BM_LoopbackTextMessage(benchmark::State& state) {
    lum_socket_t server, peer, client;
    lum_socket_create_server(&server, 0);
    lum_socket_start_listening(&server);
    std::thread accepter([&] { lum_socket_accept_connection(&server, &peer); });
    lum_socket_address_t address;
    lum_socket_address_init(&address);
    lum_socket_address_set_ip_by_name(&address, "127.0.0.1");
    lum_socket_address_set_port(&address, lum_socket_get_local_port(&server));
    lum_socket_create_client(&client);
    lum_socket_make_connection(&client, &address);
    accepter.join();

    const std::string text(static_cast<std::size_t>(state.range(0)), 'p');
    lum_kor_message_t message;
    lum_initialize_kor_message(&message, 10, 10);
    for (auto _ : state) {
        if (lum_send_kor_text_message(&peer, text.c_str()) != 0 || lum_receive_kor_message(&client, &message) != 0) {
            state.SkipWithError("link failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) + 27));
    lum_socket_destroy(&client);
    lum_socket_destroy(&peer);
    lum_socket_destroy(&server);
}
BENCHMARK(BM_LoopbackTextMessage)->Arg(40)->Arg(4000);

}  // namespace
