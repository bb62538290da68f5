// zel_adsc: the CCD drivers' links -- connecting a client socket by host
// name, writing command blocks and reading the command server's replies.
#include <cstdio>

#include "lum_socket.h"
#include "zel_adsc.h"

// Returns 0 with the socket connected, or 1. A host name that does not resolve returns before any
// socket is created, and a failed create or connect destroys the socket before returning.
lum_result_t lum_socket_create_and_connect(lum_socket_t* socket, const char* host, unsigned short port) {
    lum_socket_address_t address;
    lum_socket_address_init(&address);
    if (lum_socket_address_set_ip_by_name(&address, host) != 0) return 1;
    lum_socket_address_set_port(&address, port);
    if (lum_socket_create_client(socket) != 0) {
        lum_error("Error creating socket.");
        lum_socket_destroy(socket);
        return 1;
    }
    if (lum_socket_make_connection(socket, &address) != 0) {
        lum_socket_destroy(socket);
        return 1;
    }
    return 0;
}

lum_result_t sendToCCD(lum_socket_t* socket, std::string_view text) {
    // %.*s with the view's size prints exactly the text, which need not be NUL-terminated.
    std::printf("out -> CCD: {%.*s}\n", static_cast<int>(text.size()), text.data());
    if (lum_socket_write(socket, text.data(), text.size()) != 0) {
        lum_error("Quantum4ControlThread: error writing to CCD");
        return 1;
    }
    return 0;
}

lum_result_t waitForOk(lum_socket_t* socket) {
    // adsc_wait_for_ok gets a reader that fetches one byte per call and returns true only when
    // lum_socket_read reported 0.
    return adsc_wait_for_ok([socket](char& byte) { return lum_socket_read(socket, &byte, 1) == 0; });
}
