// zel_Quantum210: the Quantum 210 modular CCD driver's entry points.
#include "zel_Quantum210.h"

#include "zel_Quantum_modular.h"
#include "zel_config.h"

// Registers the thread entry below under the driver name "Quantum210", the name by which
// controller discovery starts it.
ZEL_REGISTER_DRIVER("Quantum210", Quantum210Thread);

namespace {
// Each entry point below except create_headerQ210 passes this descriptor, looked up by
// kQuantum210Model, to the shared qmod_ function of the same role and returns that function's
// result unchanged.
qmod_detector_t& detector() { return qmod_detector(kQuantum210Model); }
}  // namespace

void Quantum210Thread(void* start_record) {
    qmod_driver_thread(detector(), static_cast<zel_thread_init_t*>(start_record));
}

lum_result_t quantum210Configuration(void* start_record) {
    return qmod_configuration(detector(), static_cast<zel_thread_init_t*>(start_record));
}

void handleMessagesQ210() { qmod_handle_messages(detector()); }

lum_result_t handleResetRunQ210(lum_socket_t* command_queue, const char* operation_text) {
    return qmod_handle_reset_run(detector(), command_queue, operation_text);
}

void Quantum210ControlThread(void* semaphore) {
    qmod_control_thread(detector(), static_cast<lum_semaphore_t*>(semaphore));
}

lum_result_t requestSubFrameQ210(lum_socket_t* ccd, lum_socket_t* assembler_queue, subframe_states_t state,
                               const frameData_t* frame) {
    return qmod_request_subframe(detector(), ccd, assembler_queue, state, frame);
}

// The one entry that passes no descriptor: the header text comes from qmod_create_header alone.
std::string create_headerQ210() { return qmod_create_header(); }

void imageAssemblerRoutineQ210(void* semaphore) { qmod_assembler_thread(detector(), static_cast<lum_semaphore_t*>(semaphore)); }

void connectDataPortQ210(lum_socket_t* modules) { qmod_connect_data_ports(detector(), modules); }

lum_result_t writeImageQ210(img_object* image, const char* directory, const char* filename, const char* announcement) {
    return qmod_write_image(detector(), image, directory, filename, announcement);
}
