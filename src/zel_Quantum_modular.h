// zel_Quantum_modular: what the modular CCD drivers (Quantum 210, 2 x 2
// modules, and Quantum 315, 3 x 3 modules) share.  One design serves both;
// a model descriptor carries what differs (module count, table, names in
// the log lines) and each model has its own detector state, so one process
// can drive one detector of each model at once.
//
// Threads of one detector:
//   driver thread     Quantum210Thread, then handleMessagesQ210: the mailbox,
//                     forwarding operations over the command queue
//   control thread    Quantum210ControlThread: the detector's command server,
//                     the exposure sequence, announcements to the assembler
//   assembler thread  imageAssemblerRoutineQ210: module connections, one
//                     chip reader per module per image, two image buffers
//   chip readers      one module's part of one image, straight into place
//   image writers     one SMV file each, at most one per buffer
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lum.h"
#include "zel_adsc.h"

struct img_object;
struct lum_socket_t;
struct zel_thread_init_t;
class lum_database_result;

// ---------------------------------------------------------------- limits

inline constexpr int kQmodMaxModules = 9;
inline constexpr std::size_t kQmodHostBytes = 50;          // at most 49 characters used
inline constexpr std::size_t kQmodSerialNumberBytes = 30;  // at most 29 characters
inline constexpr std::size_t kQmodModuleHeaderBytes = 512; // read and discarded
// The image-header template sent after each start: padded with blanks to
// 511 characters, then a line feed in the start command.
inline constexpr std::size_t kQmodHeaderTemplateBytes = 511;
inline constexpr int kQmodImageBuffers = 2;
inline constexpr int kQmodSemaphoreSetSize = 10;
// Chip readers read this many bytes per socket read (whole lines).
inline constexpr std::size_t kQmodReadChunkBytes = 256 * 1024;
inline constexpr long kQmodDefaultDarkRefreshTime = 7200;
inline constexpr double kQmodDefaultDarkExposureTolerance = 0.1;
// The pseudo-operation that flushes the driver's mailbox during recovery.
inline constexpr const char* kQmodFlushMarker = "stoh_start_operation flush_the_queue! dummyHandle";

// ---------------------------------------------------------------- models

struct qmod_model_t {
    int number;                   // 210 or 315
    int modules_per_side;         // 2 or 3
    const char* tag;              // "210" or "315": message texts are the 210 texts with this tag
    const char* table;            // driver table and configuration table
    const char* assembler;        // "imageAssemblerRoutineQ210" / "imageAssemblerRoutine"
    const char* chip_reader;      // "chipReaderRoutineQ210" / "chipReaderRoutine"
    const char* pixel_size[2];    // PIXEL_SIZE defaults for binning 1 and 2
    const char* pixel_setting;    // setting that replaces the binning-1 pixel size, or null
};

extern const qmod_model_t kQuantum210Model;
extern const qmod_model_t kQuantum315Model;

[[nodiscard]] inline int qmod_module_count(const qmod_model_t& model) {
    return model.modules_per_side * model.modules_per_side;
}

// ------------------------------------------------------- pure helpers

// Module side S by announced image type and binning: corrected images (3, 4,
// 5) 2048 or 1024, anything else (raw frames) 2160 or 1080.
[[nodiscard]] int qmod_module_side(int type, int binning);

// Where module `module`'s first pixel goes: row (module div k) x S, column
// (module mod k) x S.
struct qmod_origin_t {
    int row;
    int column;
};
[[nodiscard]] qmod_origin_t qmod_module_origin(int modules_per_side, int module, int side);

// Stores whole lines of little-endian 16-bit pixels of one module into the
// image: `bytes` holds lines first_line, first_line + 1, ... of `side`
// pixels each; line j goes to row origin.row + j, columns origin.column to
// origin.column + side - 1 of an image `image_columns` wide.
void qmod_place_lines(std::span<std::int32_t> image, int image_columns, qmod_origin_t origin, int side,
                      int first_line, std::span<const std::uint8_t> bytes);

// The image-header template: the fixed header text padded with blanks to
// 511 characters.
[[nodiscard]] std::string qmod_create_header();

// Image kind in the start command of a state: 0, 1, 4, 5, 5 (none for SF_DONE: -1).
[[nodiscard]] int qmod_image_kind(subframe_states_t state);

// The start command of one sub-frame, header block included.
[[nodiscard]] std::string qmod_format_start_command(const frameData_t& frame, int binning, bool save_raw,
                                                    int image_kind, std::string_view header);

// What a sub-frame announces to the assembler: with raw writing the raw
// frame (type 0) first, then the final image of SF_IMAGE_1 (type 4) or
// SF_SINGLE_IMAGE (type 5).
struct qmod_announcement_t {
    std::string filename;
    int type;
};
[[nodiscard]] std::vector<qmod_announcement_t> qmod_announcements(subframe_states_t state, const frameData_t& frame,
                                                                  bool raw_writing);

// PIXEL_SIZE written for a binning.  The Quantum 210's unbinned size is the
// setting q210_pixel_size ("0.0512" when unset), doubled for 2x2 binning.
[[nodiscard]] std::string qmod_pixel_size(const qmod_model_t& model, int binning);

// --------------------------------------------------------- detector state

// The detector's one dark record.  Written by the driver and control
// threads, each field a single atomic word.
struct qmod_dark_t {
    std::atomic<std::time_t> darkTime{0};
    std::atomic<double> darkExposureTime{3600.0};
    std::atomic<int> darkValid{0};
};

// Everything one detector's threads share.  The configuration is written by
// the driver thread before the other threads start and only read after.
struct qmod_detector_t {
    const qmod_model_t* model = nullptr;
    lum_thread_t* mThreadHandle = nullptr;
    char mCommandHost[kQmodHostBytes] = "";
    std::uint16_t mCommandPort = 0;
    char mDataHostname[kQmodMaxModules][kQmodHostBytes] = {};
    std::uint16_t mDataPort[kQmodMaxModules] = {};
    char mSerialNumber[kQmodSerialNumberBytes] = "";
    double mBeamCenterX = 0.0;
    double mBeamCenterY = 0.0;
    long mDarkRefreshTime = kQmodDefaultDarkRefreshTime;
    double mDarkExposureTolerance = kQmodDefaultDarkExposureTolerance;
    lum_boolean_t mWriteRawImages = 0;
    std::time_t mStartTime = 0;

    qmod_dark_t mDark;
    std::atomic<int> mDetectorExposing{0};  // control thread only; atomic for the tests that look
    // Loopback ports, published by the thread that listens before it posts
    // the semaphore the connecting thread waits for.
    std::atomic<std::uint16_t> mCommandQueueListeningPort{0};
    std::atomic<std::uint16_t> mAssemblerQueueListeningPort{0};
    // Set when all module connections are up, cleared by a failing chip
    // reader; read by the assembler after every reader of an image posted.
    std::atomic<int> mAllDataSocketsGood{0};
    // Settings the image writers use, read by the assembler thread before it
    // starts any writer (writers never touch the settings themselves).
    std::string pixelSize[2];  // binning 1 and 2
    long writerDelayMs = 0;    // qmod_writer_delay_ms: stands in for a slow disk (tests)
};

// The state of each model's one detector.
[[nodiscard]] qmod_detector_t& qmod_detector(const qmod_model_t& model);

// Seconds since the driver started, as the "TIME: %f " lines print them.
[[nodiscard]] double qmod_time(const qmod_detector_t& detector);

// --------------------------------------------------------- the threads

// Driver thread entry (argument: zel_thread_init_t).
void qmod_driver_thread(qmod_detector_t& detector, zel_thread_init_t* init);
lum_result_t qmod_configuration(qmod_detector_t& detector, zel_thread_init_t* init);
// The detector's settings from the current row of its configuration query
// (the part of qmod_configuration after the query): 0, or 1 after an error
// line when a host or port is missing.
lum_result_t qmod_configuration_from_row(qmod_detector_t& detector, lum_database_result& result);
[[noreturn]] void qmod_handle_messages(qmod_detector_t& detector);
lum_result_t qmod_handle_reset_run(qmod_detector_t& detector, lum_socket_t* command_queue, const char* text);

// Control thread entry: posts `started` once its command queue listens.
void qmod_control_thread(qmod_detector_t& detector, lum_semaphore_t* started);
lum_result_t qmod_request_subframe(qmod_detector_t& detector, lum_socket_t* ccd, lum_socket_t* assembler_queue,
                                   subframe_states_t state, const frameData_t* frame);

// Assembler thread entry: posts `started` once its queue listens.
void qmod_assembler_thread(qmod_detector_t& detector, lum_semaphore_t* started);
// Connects every module, dropping any that speaks before an image.
void qmod_connect_data_ports(qmod_detector_t& detector, lum_socket_t* modules);

// One module's part of one image.
struct qmod_chip_record_t {
    qmod_detector_t* detector;
    lum_socket_t* socket;
    std::string filename;       // for the log lines
    lum_semaphore_t* semaphore; // posted exactly once
    std::int32_t* image;        // the image's pixels
    int image_columns;
    qmod_origin_t origin;
    int side;  // S: columns and rows of the part
    int module;
    std::vector<std::uint8_t>* scratch;  // the module's read buffer, reused from image to image
};
void qmod_chip_reader(qmod_chip_record_t* record);

// The chip reader's reads, without its log lines and semaphore: the 512-byte
// header (discarded), then S lines straight into place; each true when all
// of it arrived.  `scratch` is the reader's own buffer, reused.
bool qmod_read_module_header(lum_socket_t* socket, int module, const char* reader_name);
bool qmod_read_module_data(lum_socket_t* socket, std::span<std::int32_t> image, int image_columns,
                           qmod_origin_t origin, int side, std::vector<std::uint8_t>& scratch, int module,
                           const char* reader_name);
bool qmod_read_module(lum_socket_t* socket, std::span<std::int32_t> image, int image_columns, qmod_origin_t origin,
                      int side, std::vector<std::uint8_t>& scratch, int module, const char* reader_name);

// Writes one image for the announcement's user, with the header fields.
lum_result_t qmod_write_image(qmod_detector_t& detector, img_object* image, const char* directory,
                              const char* filename, const char* announcement);
