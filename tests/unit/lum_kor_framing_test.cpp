// Framed messages of the KORS link: header bytes and the header parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "lum_socket.h"
#include "zel_network.h"

namespace {

using namespace std::string_literals;

// The header is two 12-byte fields of right-aligned decimals, each followed by a space, which
// makes 26 bytes. The text length counts the terminating NUL, so "hello" is 6 and the frame is 26
// + 6 = 32 bytes.
TEST(KorFraming, TextFrameHasExactWireBytes) {
    const auto frame = lum_format_kor_message("hello");
    const std::string expected = std::string(11, ' ') + "6 " + std::string(11, ' ') + "0 " + "hello" + '\0';
    ASSERT_EQ(frame.size(), 32u);
    EXPECT_EQ(std::string(frame.begin(), frame.end()), expected);
}

// The empty text still sends its NUL, so its length field reads 1.
TEST(KorFraming, EmptyTextStillCarriesItsTerminator) {
    const auto frame = lum_format_kor_message("");
    EXPECT_EQ(std::string(frame.begin(), frame.end()), std::string(11, ' ') + "1 " + std::string(11, ' ') + "0 " + '\0');
}

// The second field carries the binary length, 3. The raw bytes, including a zero byte, come right
// after the text's NUL, so the frame is 26 + 3 + 3 bytes.
TEST(KorFraming, BinaryPartFollowsTheText) {
    const std::byte data[3] = {std::byte{1}, std::byte{0}, std::byte{0xff}};
    const auto frame = lum_format_kor_message("ab", data);
    ASSERT_EQ(frame.size(), 26u + 3 + 3);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 26), std::string(11, ' ') + "3 " + std::string(11, ' ') + "3 ");
    EXPECT_EQ(std::string(frame.begin() + 26, frame.end()), "ab\0\x01\0\xff"s);
}

TEST(KorFraming, HeaderRoundTripsThroughTheParser) {
    // The modulo keeps the large value within the cap; the cap itself must parse, so the limit is
    // inclusive.
    for (long text : {0L, 1L, 6L, 999999999999L % kLumKorMaxTextLength, kLumKorMaxTextLength}) {
        const auto header = lum_format_kor_header(text, 17);
        const auto parsed = lum_parse_kor_header(std::string_view(header.data(), header.size()));
        ASSERT_EQ(parsed.status, lum_kor_header_status::ok) << text;
        EXPECT_EQ(parsed.text_length, text);
        EXPECT_EQ(parsed.binary_length, 17);
    }
}

// Lengths are checked only for cases whose expected status is ok.
struct HeaderCase {
    const char* name;
    std::string bytes;
    lum_kor_header_status status;
    long text_length;
    long binary_length;
};

// Spaces extend the text to 26 bytes, the full header width, so only the field contents differ
// between cases.
std::string pad(std::string text) {
    text.resize(26, ' ');
    return text;
}

// Fewer than 26 bytes means more input is needed, and bytes beyond 26 are ignored. Otherwise there
// must be exactly two unsigned decimal fields, with no sign or prefix and nothing after them, each
// at most its cap; one past a cap is an error.
TEST(KorFraming, HeaderParserCases) {
    const std::string too_big = std::to_string(kLumKorMaxTextLength + 1);
    const std::string binary_too_big = std::to_string(kLumKorMaxBinaryLength + 1);
    const HeaderCase cases[] = {
        {"standard", "           6            0 ", lum_kor_header_status::ok, 6, 0},
        {"left aligned", pad("6 0"), lum_kor_header_status::ok, 6, 0},
        {"NUL padding", "6 0"s + std::string(23, '\0'), lum_kor_header_status::ok, 6, 0},
        {"bytes after the header are not its business", "           6            0 xyz", lum_kor_header_status::ok, 6, 0},
        {"short", "           6     ", lum_kor_header_status::need_more, 0, 0},
        {"empty", "", lum_kor_header_status::need_more, 0, 0},
        {"negative text", pad("-5 0"), lum_kor_header_status::error, 0, 0},
        {"negative binary", pad("5 -1"), lum_kor_header_status::error, 0, 0},
        {"not a number", pad("abc 0"), lum_kor_header_status::error, 0, 0},
        {"text over the cap", pad(too_big + " 0"), lum_kor_header_status::error, 0, 0},
        {"binary over the cap", pad("1 " + binary_too_big), lum_kor_header_status::error, 0, 0},
        {"overflowing number", pad("99999999999999999999999 0"), lum_kor_header_status::error, 0, 0},
        {"one number only", pad("6"), lum_kor_header_status::error, 0, 0},
        {"no separator", pad("6x0"), lum_kor_header_status::error, 0, 0},
        {"trailing garbage", pad("6 0 junk"), lum_kor_header_status::error, 0, 0},
        {"plus sign", pad("+6 0"), lum_kor_header_status::error, 0, 0},
        {"hex", pad("0x10 0"), lum_kor_header_status::error, 0, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = lum_parse_kor_header(c.bytes);
        EXPECT_EQ(parsed.status, c.status) << c.name;
        if (c.status == lum_kor_header_status::ok) {
            EXPECT_EQ(parsed.text_length, c.text_length) << c.name;
            EXPECT_EQ(parsed.binary_length, c.binary_length) << c.name;
        }
    }
}

// The text stops at the first NUL, so the 'x' after it is dropped; a block with no NUL yields all
// kKelHandshakeBytes bytes.
TEST(KorHandshake, TextEndsAtTheFirstNulOrAfter200Bytes) {
    char block[kZelHandshakeBytes] = {};
    std::memcpy(block, "stoc_send_client_type", 21);
    block[30] = 'x';  // after the terminator: not part of the text
    EXPECT_EQ(zel_handshake_text(block), "stoc_send_client_type");

    std::memset(block, 'a', sizeof block);  // no terminator at all
    EXPECT_EQ(zel_handshake_text(block).size(), kZelHandshakeBytes);
}

}  // namespace
