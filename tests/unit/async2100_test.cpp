// The serial encoder's protocol helpers: channel ports, acknowledgements,
// line status, queue counts, encoder replies and the move reply.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zel_async2100.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Async2100Ports, ChannelsOfEachSerialPort) {
    // The expected ports rise by one per serial port. Command ports run from 966 for port 1 to 981
    // for port 16, and data ports from 950 to 965.
    EXPECT_EQ(async2100_command_tcp_port(3), 968);
    EXPECT_EQ(async2100_data_tcp_port(3), 952);
    EXPECT_EQ(async2100_command_tcp_port(1), 966);
    EXPECT_EQ(async2100_data_tcp_port(16), 965);
    EXPECT_EQ(async2100_command_tcp_port(16), 981);
    // Ports outside 1 to 16 give an empty result for both channels.
    for (int port : {0, -1, 17, 100}) {
        EXPECT_FALSE(async2100_command_tcp_port(port)) << port;
        EXPECT_FALSE(async2100_data_tcp_port(port)) << port;
    }
    // With a base given, the command port is the base plus the serial port number: 40000 + 3 =
    // 40003.
    EXPECT_EQ(async2100_command_tcp_port(3, 40000), 40003);
}

TEST(Async2100Ack, CommandByteThenOK) {
    struct Case {
        Bytes reply;
        bool accepted;
    } cases[] = {
        {{16, 'O', 'K'}, true},
        {{16, 'O', 'K', 0, 0}, true},  // longer replies are accepted
        {{17, 'O', 'K'}, false},       // first byte not the command
        {{0, 'O', 'K'}, false},
        {{16, 'N', 'O'}, false},
        {{16, 'O'}, false},  // too short
        {{}, false},
    };
    // A reply is accepted when its first byte equals the command passed in and the next two bytes
    // are 'O' and 'K'. Trailing bytes are ignored, and anything shorter than three bytes is
    // refused.
    for (const auto& c : cases) EXPECT_EQ(async2100_is_ack(c.reply, 16), c.accepted);
}

TEST(Async2100Lstatus, BitsAndWords) {
    // The three bytes after the header set one flag each: a non-zero value means on. The first and
    // third give 5 (DSR and DCD), and the middle one adds CTS for 7. The non-zero 2 in the CTS
    // case counts as on, and the extra trailing byte is ignored.
    EXPECT_EQ(async2100_parse_lstatus(Bytes{19, 3, 1, 0, 1}), 5);
    EXPECT_EQ(async2100_line_status_text(5), "DSR ON DCD ON ");
    EXPECT_EQ(async2100_parse_lstatus(Bytes{19, 3, 1, 1, 1}), 7);
    EXPECT_EQ(async2100_line_status_text(7), "DSR ON CTS ON DCD ON ");
    EXPECT_EQ(async2100_parse_lstatus(Bytes{19, 3, 0, 0, 0}), 0);
    EXPECT_EQ(async2100_line_status_text(0), "LINE OFF ");
    EXPECT_EQ(async2100_parse_lstatus(Bytes{19, 3, 0, 2, 0, 9}), kSioCtsOn);
    // Not a status reply: short, other command, other length.
    EXPECT_EQ(async2100_parse_lstatus(Bytes{19, 3, 1, 0}), -1);
    EXPECT_EQ(async2100_parse_lstatus(Bytes{19, 'O', 'K'}), -1);
    EXPECT_EQ(async2100_parse_lstatus(Bytes{20, 3, 1, 0, 1}), -1);
}

TEST(Async2100Queue, CountInHostOrder) {
    Bytes reply{21, 2, 0, 0, 0, 0};
    std::uint32_t count = 70000;
    // The count is copied in host byte order, as the reader expects. A request for the other queue
    // gives -1, and a reply too short to hold four count bytes gives -1 too.
    std::memcpy(reply.data() + 2, &count, sizeof count);
    EXPECT_EQ(async2100_parse_queue(reply, kSioIqueue), 70000);
    EXPECT_EQ(async2100_parse_queue(reply, kSioOqueue), -1);
    EXPECT_EQ(async2100_parse_queue(Bytes{21, 2, 0, 0}, kSioIqueue), -1);
}

TEST(Async2100Encoder, ReplyTexts) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"+ 1234.5\n", 1234.5},
        {"+1234.5\n", 1234.5},
        {"+   0.25\n", 0.25},
        {"+ -3.5\n", -3.5},
        {"- 12.0\n", std::nullopt},
        {"?E#07\n", std::nullopt},
        {"+ \n", std::nullopt},
        {"", std::nullopt},
        {" + 1.0\n", std::nullopt},
    };
    // A value needs '+' as the very first character. Spaces after it are allowed and the number
    // itself may be negative. A leading space, a '-' sign, an error text or a missing number give
    // no value.
    for (const auto& c : cases) EXPECT_EQ(async2100_parse_encoder_reply(c.text), c.value) << c.text;
}

TEST(Async2100MoveReply, ValueOrStalled) {
    // When the first two arguments differ, the reply carries the position with six decimals. When
    // they are equal, it carries -1 instead.
    EXPECT_EQ(async2100_move_reply(4, 5, 1234.5), "htos_motor_move_completed mono_encoder 1234.500000 normal\n");
    EXPECT_EQ(async2100_move_reply(4, 4, 1234.5), "htos_motor_move_completed mono_encoder -1 normal\n");
}

}  // namespace
