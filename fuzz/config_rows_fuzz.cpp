// Fuzz target: the drivers' configuration rows, every value a text as the
// database client hands it over.  Byte 0 picks the table (Galil motor,
// shutter or encoder; Quantum 210 or 315; MAR345; Quantum 4), the rest is
// the row's values separated by line feeds, "\N" standing for SQL NULL.  Rows go
// through the functions the drivers run on their query results, with the
// checks their callers make first (a NULL where the caller refuses one).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lum_database.h"
#include "zelMar345.h"
#include "zel_Quantum4.h"
#include "zel_Quantum_modular.h"
#include "zel_dmc2180.h"
#include "zel_recording_driver.h"

namespace {

// Built once per process (see the static in LLVMFuzzerTestOneInput) and never destroyed, so the
// database and the recording driver's thread outlive every input; the three device numbers it
// registers, all on that one driver thread, are what the Galil configure calls receive as the
// device to configure.
struct Devices {
    zeltest::ScopedDeviceDatabase database;
    zeltest::RecordingDriver driver;
    unsigned motor = 0, shutter = 0, encoder = 0;
    Devices() {
        if (!database.ok()) __builtin_trap();
        motor = database.add("fuzz_motor", "motor", driver.thread());
        shutter = database.add("fuzz_shutter", "shutter", driver.thread());
        encoder = database.add("fuzz_encoder", "encoder", driver.thread());
    }
};

// Splits on line feeds into at most count values and stops early when the text runs out, so the
// row may be shorter than count. Empty text still yields one empty string, not a NULL. Example:
// "1\n\N\nx" with count 2 gives {"1", NULL}, and the "x" is never read.
lum_database_result::text_row values_of(std::string_view text, std::size_t count) {
    lum_database_result::text_row row;
    while (row.size() < count) {
        const std::size_t end = text.find('\n');
        const std::string_view value = text.substr(0, end);
        if (value == "\\N") row.emplace_back(std::nullopt);
        else row.emplace_back(std::string(value));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return row;  // missing values at the end are NULL
}

// Stores the row and makes it current; false when a column the caller
// requires is NULL (the caller refuses the row before configuring).
bool current_row(lum_database_result& result, const std::vector<std::string>& columns, std::string_view text,
                 std::size_t required) {
    // values_of never returns more than columns.size() values; resize then pads a short row with
    // empty optionals, i.e. NULL columns. Example: 11 columns and 3 values gives 8 trailing NULLs.
    lum_database_result::text_row row = values_of(text, columns.size());
    row.resize(columns.size());
    // Only the first required columns are checked, so the column order in each table decides which
    // ones may be NULL.
    for (std::size_t i = 0; i < required; ++i)
        if (!row[i]) return false;
    // The row always holds exactly one value per column, so a nonzero return from storing it or
    // making it the current row traps.
    if (result.store_texts(columns, {std::move(row)}) != 0 || result.get_next_row() != 0) __builtin_trap();
    return true;
}

// Checks only the character set, not the form: "1.5e-3" passes, but so do "+-" and "..e". An empty
// text fails.
bool plain_number(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (std::strchr("0123456789+-.eE", c) == nullptr) return false;
    return true;
}

// A fresh controller and result every call, so nothing configured by one input is seen by the
// next. table comes from data[0] % 6: 0 is a motor, 1 a shutter, and anything else (2 to 5) an
// encoder.
void galil_row(Devices& devices, int table, std::string_view text) {
    Dmc2180 controller;
    lum_database_result result;
    switch (table) {
        case 0: {
            const std::vector<std::string> columns = {"name", "controller_axis", "type", "scale_factor", "speed",
                                                      "acceleration", "reverse_enabled", "lock_enabled",
                                                      "PID_derivative", "PID_proportional", "PID_integrator"};
            // name through lock_enabled (8 columns) must be present; the three PID gains may be
            // NULL.
            if (!current_row(result, columns, text, 8)) return;
            if (dmc2180_configure_motor(&controller, result, devices.motor) != 0) return;
            // Gains go into controller commands: only numbers may get there.
            for (const Dmc2180_motor& motor : controller.motors) {
                // Unused slots and stepper motors are skipped: only servo motors have their gain
                // texts checked.
                if (!motor.used || motor.isStepper) continue;
                if (!plain_number(motor.derivativeGain) || !plain_number(motor.proportionalGain) ||
                    !plain_number(motor.integratorGain))
                    __builtin_trap();
            }
            return;
        }
        case 1: {
            const std::vector<std::string> columns = {"name", "channel", "low_voltage_is", "shutdown_state"};
            // Every shutter column must be present.
            if (!current_row(result, columns, text, 4)) return;
            (void)dmc2180_configure_shutter(&controller, result, devices.shutter);
            return;
        }
        default: {
            const std::vector<std::string> columns = {"name2", "channel2", "scale_factor"};
            // Only name2 is required; channel2 and scale_factor may be NULL.
            if (!current_row(result, columns, text, 1)) return;
            if (dmc2180_configure_encoder(&controller, result, devices.encoder) != 0) return;
            // After a successful configure, every used encoder must have a finite, nonzero scale
            // factor.
            for (const Dmc2180_encoder& encoder : controller.encoders)
                if (encoder.used && (encoder.scaleFactor == 0.0 || !std::isfinite(encoder.scaleFactor)))
                    __builtin_trap();
            return;
        }
    }
}

// The column list grows with the model's module count, all data hosts before all data ports.
// Example: 2 modules gives serialNumber, commandHost, commandPort, dataHost0, dataHost1,
// dataPort0, dataPort1 and the five fixed names, 12 columns.
void quantum_row(const qmod_model_t& model, std::string_view text) {
    const int modules = qmod_module_count(model);
    std::vector<std::string> columns = {"serialNumber", "commandHost", "commandPort"};
    for (int m = 0; m < modules; ++m) columns.push_back("dataHost" + std::to_string(m));
    for (int m = 0; m < modules; ++m) columns.push_back("dataPort" + std::to_string(m));
    for (const char* name : {"BeamCenterX", "BeamCenterY", "darkRefreshTime", "darkExposureTolerance", "writeRawImages"})
        columns.emplace_back(name);
    lum_database_result result;
    // No column is required here: any of them may be NULL, and qmod_configuration_from_row has to
    // cope with it.
    if (!current_row(result, columns, text, 0)) return;
    qmod_detector_t detector;
    detector.model = &model;
    if (qmod_configuration_from_row(detector, result) != 0) return;
    // After a successful configure, each copied text must fit its fixed buffer together with its
    // NUL, for the command host, the serial number and every module's data host.
    if (std::memchr(detector.mCommandHost, '\0', sizeof detector.mCommandHost) == nullptr ||
        std::memchr(detector.mSerialNumber, '\0', sizeof detector.mSerialNumber) == nullptr)
        __builtin_trap();
    for (int m = 0; m < modules; ++m)
        if (std::memchr(detector.mDataHostname[m], '\0', sizeof detector.mDataHostname[m]) == nullptr)
            __builtin_trap();
}

void mar345_row(std::string_view text) {
    // A row without hasBase ends the process by design: always give one.
    const std::vector<std::string> columns = {"hasBase", "commandDirectory", "detector_offset_x",
                                              "detector_offset_y"};
    lum_database_result result;
    // hasBase, the first column, is the only one required; the existing comment gives why.
    if (!current_row(result, columns, text, 1)) return;
    mar345_config_t config;
    (void)mar345_configuration_from_row(result, &config);
}

bool terminated(const char* field, std::size_t capacity) { return std::memchr(field, '\0', capacity) != nullptr; }

// Bypasses lum_database_result: the configuration gets raw C-string pointers into values, which
// stay alive until the function returns. A "\N" value or a missing trailing value stays nullptr.
void quantum4_row(std::string_view text) {
    // The row as the driver's query hands it over, texts in query order.
    const lum_database_result::text_row values = values_of(text, 13 + kQ4CalibrationColumns);
    std::vector<const char*> fields(13 + kQ4CalibrationColumns, nullptr);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i]) fields[i] = values[i]->c_str();
    // The first 13 query columns fill the named fields in order; the calibration file names are
    // filled in the loop below.
    q4_configuration_row_t row{fields[0], fields[1], fields[2],  fields[3],  fields[4],  fields[5], fields[6],
                               fields[7], fields[8], fields[9], fields[10], fields[11], fields[12], {}};
    for (std::size_t i = 0; i < kQ4CalibrationColumns; ++i) row.calibrationFiles[i] = fields[13 + i];
    // Its results are read back from the global m* variables, so they also persist between inputs;
    // they are checked only after a successful apply.
    if (quantum4ApplyConfiguration(row) != 0) return;
    if (!terminated(mDetectorLocation.host, sizeof mDetectorLocation.host) ||
        !terminated(mSerialNumber, sizeof mSerialNumber) || !terminated(mDarkDirectory, sizeof mDarkDirectory) ||
        !terminated(mCalibrationDirectory, sizeof mCalibrationDirectory))
        __builtin_trap();
    // Each readout mode has three path buffers of kQ4PathBytes each, and every one must hold a
    // NUL.
    for (int mode = 0; mode < kQ4ReadoutModes; ++mode)
        if (!terminated(mNonUniformityFile[mode], kQ4PathBytes) || !terminated(mDistortionFile[mode], kQ4PathBytes) ||
            !terminated(mPostNonUniformityFile[mode], kQ4PathBytes))
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Devices* devices = new Devices();  // lives for the whole run
    // An empty input has no selector byte.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // data[0] % 7 chooses the table, and the Galil case applies % 6 as well. Example: 36 gives 1
    // then 0, a motor; 7 gives 0 then 1, a shutter; 9 gives 2 then 3, an encoder.
    switch (data[0] % 7) {
        case 0:
        case 1:
        case 2: galil_row(*devices, data[0] % 6, text); break;
        case 3: quantum_row(kQuantum210Model, text); break;
        case 4: quantum_row(kQuantum315Model, text); break;
        case 5: mar345_row(text); break;
        default: quantum4_row(text); break;
    }
    return 0;
}
