// zel_Quantum4: driver of the four-quadrant CCD detector.  Three threads
// share the module state below:
//   - the driver thread (Quantum4Thread, then handleMessagesQ4) serves the
//     mailbox and forwards the five detector operations to the control
//     thread over the loopback command queue;
//   - the control thread (Quantum4ControlThread) owns the detector's command
//     connection and sequences the dark and image sub-frames;
//   - the transform thread (xform_thread_routine) owns the data connection,
//     reads every frame, corrects it and writes the image files.
// A process drives at most one such detector: the state is module-wide.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "lum.h"
#include "zel_adsc.h"

struct img_object;
struct lum_socket_t;

// ---------------------------------------------------------------- limits

inline constexpr int kQ4RunCount = 20;            // runs 0 .. 19 keep a dark each
inline constexpr int kQ4ReadoutModes = 4;         // Slow, Fast, SlowBin, FastBin
inline constexpr int kQ4QuadrantSide = 1152;      // pixels per quadrant side, unbinned
inline constexpr std::size_t kQ4HostBytes = 50;   // host name: first 49 characters used
inline constexpr std::size_t kQ4SerialNumberBytes = 30;
inline constexpr std::size_t kQ4DarkDirectoryBytes = 100;
inline constexpr std::size_t kQ4PathBytes = 512;  // calibration paths and directories
inline constexpr int kQ4OkToStartInitial = 2;     // frames that may be outstanding
inline constexpr std::size_t kQ4CalibrationColumns = 12;

// ----------------------------------------------------------- module state

struct q4_detector_location_t {
    char host[kQ4HostBytes];
    std::uint16_t commandPort;
    std::uint16_t dataPort;
};

// One run's dark.  Written by the driver and control threads, read by the
// transform thread for a warning; each field is one atomic word.
struct q4_dark_record_t {
    std::atomic<std::time_t> darkTime{0};        // epoch seconds at which the darks were started
    std::atomic<double> darkExposureTime{3600.0};
    std::atomic<lum_boolean_t> darkValid{0};     // a complete combined dark is on disk
};

// Configuration: written by quantum4Configuration before the control and
// transform threads start, read-only afterwards.
extern lum_thread_t* mThreadHandle;
extern q4_detector_location_t mDetectorLocation;
extern char mSerialNumber[kQ4SerialNumberBytes];
extern int mNumChips;
extern char mDarkDirectory[kQ4DarkDirectoryBytes];
extern long mDarkRefreshTime;
extern double mDarkExposureTolerance;
extern lum_boolean_t mWriteRawImages;
extern lum_boolean_t mJ5Trigger;
extern double mBeamCenterX, mBeamCenterY;
extern char mCalibrationDirectory[kQ4PathBytes];
extern char mNonUniformityFile[kQ4ReadoutModes][kQ4PathBytes];
extern char mDistortionFile[kQ4ReadoutModes][kQ4PathBytes];
extern char mPostNonUniformityFile[kQ4ReadoutModes][kQ4PathBytes];

extern q4_dark_record_t mDark[kQ4RunCount];
// Count 2: the CCD may integrate one sub-frame while the previous one is
// still arriving, never a third.  Waited by the control thread, posted by
// the transform thread once per frame received and once per ended cycle.
extern lum_semaphore_t mOkToStartExposure;
// Loopback ports published by the control and transform threads before
// they post their start semaphores.
extern std::atomic<std::uint16_t> mCommandQueueListeningPort;
extern std::atomic<std::uint16_t> mXformQueueListeningPort;
// Control thread only: a start was sent and its stop not yet confirmed.
extern lum_boolean_t mDetectorExposing;
// Transform thread only: the run whose combined dark is in memory.
extern int mDarkCache;

// The values of one CCD row, as texts (null for NULL), in query order.
struct q4_configuration_row_t {
    const char* hostname;
    const char* commandPort;
    const char* dataPort;
    const char* chips;
    const char* serialNumber;
    const char* darkImageDirectory;
    const char* darkRefreshTime;
    const char* darkExposureTolerance;
    const char* writeRawImages;
    const char* j5Trigger;
    const char* beamCenterX;
    const char* beamCenterY;
    const char* calibrationDirectory;
    // NonUniformity Slow/Fast/SlowBin/FastBin, Distortion ..., PostNonUniformity ...
    const char* calibrationFiles[kQ4CalibrationColumns];
};

// ------------------------------------------------------------ driver thread

// Thread entry, started by controller discovery with a zel_thread_init_t.
void Quantum4Thread(void* start_record);
// Reads the CCD row of the controller, registers the five operations, resets
// the darks and creates mOkToStartExposure.
lum_result_t quantum4Configuration(int controller_id);
// Stores one CCD row (the part of quantum4Configuration after the query).
lum_result_t quantum4ApplyConfiguration(const q4_configuration_row_t& row);
// The configured driver thread's work: starts the control thread (and with
// it the transform thread), posts `started` once they are up, then serves
// the mailbox; never returns.
[[noreturn]] void quantum4RunDriver(lum_semaphore_t* started);
// The mailbox loop; never returns.
[[noreturn]] void handleMessagesQ4();
// Clears darkValid of the run named in the text and forwards the text.
lum_result_t handleResetRunCCD(lum_socket_t* command_queue, const char* operation_text);
// Forgets one run's dark; 0 (runs outside 0 .. 19 are ignored).
lum_result_t detector_reset_run(int run);

// ----------------------------------------------------------- control thread

void Quantum4ControlThread(void* semaphore);
lum_result_t requestSubFrame(lum_socket_t* ccd, lum_socket_t* xform_queue, subframe_states_t state,
                             const frameData_t* frame);
lum_result_t requestOscillation(subframe_states_t state, const frameData_t* frame);

// The loopback queues carry requests that make files for users: a peer
// that is not on this machine is refused.
[[nodiscard]] bool q4_peer_is_local(const lum_socket_t& socket);

// --------------------------------------------------------- transform thread

void xform_thread_routine(void* semaphore);
// The transform thread's working images, created with its calibration
// tables by q4_xform_prepare (once; the thread calls it at start, tools and
// benchmarks may call it instead of starting the thread).
struct q4_xform_images_t {
    img_object *dk0, *dk1, *dkc, *im0, *im1, *imx, *img;
};
void q4_xform_prepare();
[[nodiscard]] q4_xform_images_t q4_xform_images();
lum_result_t handle_adsc_image(char* name, const char* directory, int run, int kind, const char* message,
                               int mode_index);
lum_result_t write_ccd_image(lum_boolean_t server_file, img_object* image, const char* directory, const char* name,
                             const char* message);

// Places one line of a quadrant into a frame of 2n x 2n pixels (row-major),
// converting the big-endian 16-bit pixels.  Quadrant 0..3 is A..D; `line` is
// j, numbered from 0 in arrival order; `bytes` holds 2n bytes.
//   A: line j -> row n-1-j, pixel k -> column n-1-k   (top left)
//   B: line j -> column n+j, pixel k -> row n-1-k     (top right)
//   C: line j -> column n-1-j, pixel k -> row n+k     (bottom left)
//   D: line j -> row n+j, pixel k -> column n+k       (bottom right)
void q4_place_line(std::span<std::int32_t> frame, int n, int quadrant, int line, std::span<const std::uint8_t> bytes);
