// zel_Quantum_modular (links): weak stand-ins for the three link helpers the
// CCD drivers share (zel_adsc.h, zel_Quantum4.h) -- connecting by host
// name, reading a command-server reply, asking KORS for an oscillation --
// so that the modular drivers link on their own.  The shared definitions,
// where they are built into the server, replace these at link time; delete
// this file once they are always present.
#include "lum_socket.h"
#include "zel_Quantum4.h"
#include "zel_adsc.h"
#include "zel_network.h"

__attribute__((weak)) lum_result_t lum_socket_create_and_connect(lum_socket_t* socket, const char* host,
                                                                 unsigned short port) {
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

__attribute__((weak)) lum_result_t waitForOk(lum_socket_t* socket) {
    return adsc_wait_for_ok([socket](char& byte) { return lum_socket_read(socket, &byte, 1) == 0; });
}

__attribute__((weak)) lum_result_t requestOscillation(subframe_states_t state, const frameData_t* frame) {
    char name[kAdscFilenameBytes + 8] = "";
    adsc_image_type_t kind = ADSC_IMX;
    if (state == SF_DONE || getFilenameAndType(state, frame, name, sizeof name, &kind) != 0) {
        lum_error("requestOscillation: error getting file name");
        return 1;
    }
    double oscillation_time = 0;
    if (getOscillationTime(state, frame, &oscillation_time) != 0) {
        lum_error("requestOscillation: could not get oscillationTime");
        return 1;
    }
    const bool dark = state == SF_DARK_0 || state == SF_DARK_1;
    char line[512];
    lum_format_string(line, sizeof line, "htos_operation_update detector_collect_image %s start_oscillation %s %lf %s",
                      frame->operationHandle, dark ? "NULL" : "shutter", oscillation_time, name);
    return zel_send_to_kor_server(line);
}
