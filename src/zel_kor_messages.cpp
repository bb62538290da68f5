// zel_kor_messages: splits KORS command lines into tokens and hands each
// command to its handler after checking the device it names.
#include "zel_kor_messages.h"

#include <cctype>
#include <cstdio>

#include "lum_hash.h"
#include "zel_database.h"
#include "zel_main.h"
#include "zel_motor_messages.h"
#include "zel_network.h"

char gToken[kZelTokenCount][kZelTokenBytes];
int gTokenCount = 0;
char gFullMessage[kZelFullMessageBytes];
lum_semaphore_set_t gSemaphoreSet;

namespace {

// Slot counts passed to lum_hash_initialize for each table. Each is larger than its table's entry
// count: 2 general, 4 registration and 13 device words.
inline constexpr std::uint32_t kGeneralSlots = 10;
inline constexpr std::uint32_t kRegistrationSlots = 100;
inline constexpr std::uint32_t kDeviceSlots = 100;

// The handlers themselves; the tables map each command word to a position
// here (a 32-bit table value can hold a position, never a pointer).
constexpr zel_general_handler_t mGeneralHandlers[] = {stoc_send_client_type, stoh_abort_all};
// The position stored against each word in mRegistrationMessagesTable indexes this array as it is.
// Inserting a handler here means renumbering every later entry of that table, and the same holds
// for the other two pairs.
constexpr zel_device_handler_t mRegistrationHandlers[] = {stoh_register_real_motor, stoh_register_shutter,
                                                          stoh_register_operation, stoh_register_encoder};
constexpr zel_device_handler_t mDeviceHandlers[] = {
    stoh_configure_real_motor,   stoh_start_motor_move,  stoh_abort_motor_move, stoh_start_oscillation,
    stoh_start_vector_move,      stoh_stop_vector_move,  stoh_change_vector_speed, stoh_set_motor_position,
    stoh_correct_motor_position, stoh_set_shutter_state, stoh_start_operation,  stoh_get_encoder,
    stoh_set_encoder,
};

// Each table ends with a null key, which zel_kor_command_words stops at. A word's value is its
// handler's position: "stoh_abort_all" maps to 1, which selects mGeneralHandlers[1],
// stoh_abort_all.
const lum_hash_pair_t mGeneralMessagesTable[] = {
    {"stoc_send_client_type", 0},
    {"stoh_abort_all", 1},
    {nullptr, 0},
};
const lum_hash_pair_t mRegistrationMessagesTable[] = {
    {"stoh_register_real_motor", 0},
    {"stoh_register_shutter", 1},
    {"stoh_register_operation", 2},
    {"stoh_register_encoder", 3},
    {nullptr, 0},
};
const lum_hash_pair_t mDeviceMessagesTable[] = {
    {"stoh_configure_real_motor", 0},
    {"stoh_start_motor_move", 1},
    {"stoh_abort_motor_move", 2},
    {"stoh_start_oscillation", 3},
    {"stoh_start_vector_move", 4},
    {"stoh_stop_vector_move", 5},
    {"stoh_change_vector_speed", 6},
    {"stoh_set_motor_position", 7},
    {"stoh_correct_motor_position", 8},
    {"stoh_set_shutter_state", 9},
    {"stoh_start_operation", 10},
    {"stoh_get_encoder", 11},
    {"stoh_set_encoder", 12},
    {nullptr, 0},
};

lum_hash_t mGeneralMessages;
lum_hash_t mRegistrationMessages;
lum_hash_t mDeviceMessages;

// Which registration state a command needs of its device.
enum class registration_need { registered, unregistered };

// Looks token 1 up and checks that the device may take the command; the
// device handler runs only when it does.
lum_result_t dispatch_device_command(zel_device_handler_t handler, registration_need need) {
    unsigned index = 0;
    kor_device_type_t type = 0;
    lum_thread_t* thread = nullptr;
    // Both database lookups must succeed. A name unknown to the database is logged and answered
    // with 0, so the link stays up and the next line is read.
    if (zel_database_get_device_index(gToken[1], &index) != 0 ||
        zel_database_get_device_info(gToken[1], &index, &type, &thread) != 0) {
        lum_error("zel_kor_message_dispatch:  device %s not found in local database.", gToken[1]);
        return 0;
    }
    // The checks run in order: online, then registration state, then driver thread. The first
    // failure logs the command word and device name and returns 0.
    if (!zel_database_device_is_online(index)) {
        lum_error("zel_kor_message_dispatch:  %s refused: device %s is not online", gToken[0], gToken[1]);
        return 0;
    }
    // The caller chooses the need: registration-table commands require a device that is not yet
    // registered, and device-table commands require one that is.
    const bool registered = zel_database_device_is_registered(index) != 0;
    if (need == registration_need::registered && !registered) {
        lum_error("zel_kor_message_dispatch:  %s refused: device %s is not registered", gToken[0], gToken[1]);
        return 0;
    }
    if (need == registration_need::unregistered && registered) {
        lum_error("zel_kor_message_dispatch:  %s refused: device %s is already registered", gToken[0], gToken[1]);
        return 0;
    }
    if (thread == nullptr) {
        lum_error("zel_kor_message_dispatch:  %s refused: device %s has no driver thread", gToken[0], gToken[1]);
        return 0;
    }
    // The handler's result becomes the dispatcher's result, so a handler's nonzero return asks for
    // the link to be torn down.
    return handler(index, type, thread);
}

}  // namespace

int zel_kor_tokenize(std::string_view line, char (*tokens)[kZelTokenBytes]) {
    int count = 0;
    std::size_t position = 0;
    while (count < kZelTokenCount) {
        while (position < line.size() && std::isspace(static_cast<unsigned char>(line[position]))) ++position;
        // Trailing white space or an empty line ends the loop here, so "  a  b  " gives a count of
        // 2.
        if (position >= line.size()) break;
        const std::size_t start = position;
        while (position < line.size() && !std::isspace(static_cast<unsigned char>(line[position]))) ++position;
        // A word longer than 99 characters keeps only its first 99 characters.
        lum_copy_string(tokens[count], kZelTokenBytes, line.substr(start, position - start));
        ++count;
    }
    return count;
}

lum_result_t zel_kor_messages_initialize() {
    // The tables are built in the order general, device, registration, then the semaphore set. The
    // first failure returns 1 and leaves the tables already built in place.
    if (lum_hash_initialize(&mGeneralMessages, kGeneralSlots, mGeneralMessagesTable) != 0) {
        lum_error("Error initializing general KOR messages hash table.");
        return 1;
    }
    if (lum_hash_initialize(&mDeviceMessages, kDeviceSlots, mDeviceMessagesTable) != 0) {
        lum_error("Error initializing the KOR device messages hash table.");
        return 1;
    }
    if (lum_hash_initialize(&mRegistrationMessages, kRegistrationSlots, mRegistrationMessagesTable) != 0) {
        lum_error("Error initializing the KOR registration messages hash table.");
        return 1;
    }
    if (lum_semaphore_set_create(&gSemaphoreSet, kZelCommandSemaphores) != 0) {
        lum_error("zel_kor_messages_initialize -- error creating semaphore set");
        return 1;
    }
    return 0;
}

lum_result_t zel_kor_message_dispatch(const char* text) {
    // A null text is treated as an empty line and so reaches the blank-line branch.
    const std::string_view line = text == nullptr ? std::string_view{} : std::string_view{text};
    // gFullMessage is copied even for a blank line. gTokenCount becomes 0 for a blank line, but
    // the old tokens stay in gToken.
    gTokenCount = zel_kor_tokenize(line, gToken);
    lum_copy_string(gFullMessage, line);
    if (gTokenCount <= 0) {
        lum_error("Blank message received from KOR server.");
        return 1;
    }
    // The semaphore set is reset for every non-blank line, before any handler can take a
    // semaphore.
    if (lum_semaphore_set_initialize(&gSemaphoreSet) != 0) {
        lum_error("zel_kor_message_dispatch:  error initializing semaphore set.");
        return 1;
    }
    lum_hash_value_t position = 0;
    // The device table is searched first, so a word present in two tables would go to the device
    // handler.
    if (lum_hash_lookup(&mDeviceMessages, gToken[0], &position) == 0) {
        return dispatch_device_command(mDeviceHandlers[position], registration_need::registered);
    }
    if (lum_hash_lookup(&mRegistrationMessages, gToken[0], &position) == 0) {
        return dispatch_device_command(mRegistrationHandlers[position], registration_need::unregistered);
    }
    if (lum_hash_lookup(&mGeneralMessages, gToken[0], &position) == 0) {
        return mGeneralHandlers[position]();
    }
    // An unknown command word is logged but returns 0, keeping the link open.
    lum_error("zel_kor_message_dispatch:  KOR command not found: %s", gToken[0]);
    return 0;
}

std::vector<std::string_view> zel_kor_command_words() {
    std::vector<std::string_view> words;
    // The order of this list sets the order of the result: 13 device words, then 4 registration
    // words, then 2 general words.
    for (const lum_hash_pair_t* table : {mDeviceMessagesTable, mRegistrationMessagesTable, mGeneralMessagesTable}) {
        for (const lum_hash_pair_t* pair = table; pair->key != nullptr; ++pair) words.emplace_back(pair->key);
    }
    return words;
}

lum_result_t stoc_send_client_type() {
    char message[kZelHandshakeBytes];
    std::printf("******************\n");
    // lum_format_string is given the buffer's size, so the formatted line is bounded by
    // kZelHandshakeBytes.
    lum_format_string(message, sizeof message, "htos_client_is_hardware %s", m_zel_instance_name);
    std::printf("**** message %s\n", message);
    std::fflush(stdout);
    // The send's result becomes this handler's result, so a failed send is passed back through the
    // dispatcher.
    return zel_send_fixed_response_to_server(message);
}
