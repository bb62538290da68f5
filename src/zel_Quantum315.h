// zel_Quantum315: the Quantum 315 modular CCD driver (3 x 3 modules).  The
// work is done by the shared modular driver (zel_Quantum_modular.h) with
// this model's descriptor; these are the model's own entry points.
#pragma once

#include <string>

#include "lum.h"
#include "zel_adsc.h"

struct lum_socket_t;
struct img_object;

// Driver thread entry, started by controller discovery (zel_thread_init_t).
void Quantum315Thread(void* start_record);
lum_result_t quantum315Configuration(void* start_record);
[[noreturn]] void handleMessagesQ315();
lum_result_t handleResetRunQ315(lum_socket_t* command_queue, const char* operation_text);
// Control thread entry; posts the semaphore once its command queue listens.
void Quantum315ControlThread(void* semaphore);
lum_result_t requestSubFrameQ315(lum_socket_t* ccd, lum_socket_t* assembler_queue, subframe_states_t state,
                               const frameData_t* frame);
// The 511-character image-header template sent after every start command.
[[nodiscard]] std::string create_header();

// Assembler thread entry; posts the semaphore once its queue listens.
void imageAssemblerRoutine(void* semaphore);
void connectDataPortQ315(lum_socket_t* modules);
lum_result_t writeImageQ315(img_object* image, const char* directory, const char* filename, const char* announcement);
