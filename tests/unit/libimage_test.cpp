// Tests of libimage: the image object and its fields, the SMV reader and
// writer, the MAR300 and MAR345 readers, over hand-made files in memory and
// on disk.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libimage.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::byte>;

// Copies the characters byte for byte with no terminating zero, so the result is exactly
// text.size() long; smv_file builds the start of each SMV file this way.
Bytes bytes_of(std::string_view text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

void append(Bytes& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::byte*>(data);
    out.insert(out.end(), p, p + n);
}

// Stores the value in host byte order, byte-reversed first when swap is set, so files in the other
// byte order can be built. On a little-endian host, 0x01020304 gives bytes 04 03 02 01, and with
// swap it gives 01 02 03 04.
void append_u32(Bytes& out, std::uint32_t value, bool swap = false) {
    if (swap) value = __builtin_bswap32(value);
    append(out, &value, 4);
}

void append_text(Bytes& out, std::string_view text) { append(out, text.data(), text.size()); }

// Clamps n to the buffer length, so asking for the first 512 bytes of a shorter buffer returns all
// of it instead of reading past the end.
std::string header_text(const Bytes& file, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(file.data()), std::min(n, file.size()));
}

// Each test starts from a new image object held in img_object_ptr.
img_object_ptr new_image() { return img_object_ptr(img_open()); }

// ------------------------------------------------------------------ fields

TEST(ImageFields, SetReplaceDeleteKeepSlotOrder) {
    auto img = new_image();
    ASSERT_EQ(img_set_field(img.get(), "A", "1"), 0);
    ASSERT_EQ(img_set_field(img.get(), "B", "2"), 0);
    ASSERT_EQ(img_set_field(img.get(), "C", "3"), 0);
    // The slot table starts at 64 slots, while img_get_tags counts only the filled ones.
    EXPECT_EQ(img->field_slots, 64);
    EXPECT_EQ(img_get_tags(img.get()), 3);

    ASSERT_EQ(img_set_field(img.get(), "A", "one"), 0);  // replaced in place
    EXPECT_STREQ(img->fields[0].field_name.get(), "A");
    EXPECT_STREQ(img_get_field(img.get(), "A"), "one");

    // The address is taken before the deletion so that the later check can show the remaining
    // fields moved down by slot while their text stayed where it was.
    const char* c_value = img_get_field(img.get(), "C");
    // Deleting slot 0 moves B and C down one place and leaves slot 2 empty, so slot order is kept
    // with no gap.
    ASSERT_EQ(img_delete_fieldnumber(img.get(), 0), 0);
    EXPECT_STREQ(img->fields[0].field_name.get(), "B");
    EXPECT_STREQ(img->fields[1].field_name.get(), "C");
    EXPECT_FALSE(img->fields[2].field_name);
    EXPECT_EQ(c_value, img_get_field(img.get(), "C"));  // text kept its address
    EXPECT_EQ(img_get_tags(img.get()), 2);

    EXPECT_EQ(img_get_field(img.get(), "a"), nullptr);  // case-sensitive
    EXPECT_EQ(img_delete_field(img.get(), "A"), IMG_BAD_FIELD);
    EXPECT_EQ(img_delete_fieldnumber(img.get(), 2), IMG_BAD_FIELD);   // free slot
    EXPECT_EQ(img_delete_fieldnumber(img.get(), 64), IMG_BAD_FIELD);  // beyond the slots
    // A negative slot number is a bad argument, which is a different code from a free or
    // out-of-range slot.
    EXPECT_EQ(img_delete_fieldnumber(img.get(), -1), IMG_BAD_ARGUMENT);
    EXPECT_EQ(img_delete_field(img.get(), "B"), 0);
    EXPECT_STREQ(img->fields[0].field_name.get(), "C");
}

TEST(ImageFields, SlotsGrowInBlocksAndTextsStayValid) {
    auto img = new_image();
    ASSERT_EQ(img_set_field(img.get(), "first", "value of the first field"), 0);
    const char* first = img_get_field(img.get(), "first");
    // These 70 fields plus "first" make 71, more than the 64 slots of one block, so the table must
    // grow once.
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(img_set_field(img.get(), ("F" + std::to_string(i)).c_str(), "x"), 0);
    }
    EXPECT_EQ(img->field_slots, 128);
    EXPECT_EQ(img_get_tags(img.get()), 71);
    EXPECT_EQ(first, img_get_field(img.get(), "first"));

    // A request for 129 slots rounds up to the next multiple of 64, which is 192.
    EXPECT_EQ(img_set_tags(img.get(), 129), 0);
    EXPECT_EQ(img->field_slots, 192);
    EXPECT_EQ(img_set_tags(img.get(), 10), 0);  // never shrinks
    EXPECT_EQ(img->field_slots, 192);
    EXPECT_EQ(img_set_tags(img.get(), -1), IMG_BAD_ARGUMENT);
    // Zero drops every slot together with its field, so even "first" is gone afterwards.
    EXPECT_EQ(img_set_tags(img.get(), 0), 0);
    EXPECT_EQ(img->field_slots, 0);
    EXPECT_EQ(img_get_tags(img.get()), 0);
    EXPECT_EQ(img_get_field(img.get(), "first"), nullptr);
}

TEST(ImageFields, NumbersAndMissingArguments) {
    auto img = new_image();
    EXPECT_EQ(img_set_number(img.get(), "D", "%.3f", 2.5), 0);
    EXPECT_STREQ(img_get_field(img.get(), "D"), "2.500");
    EXPECT_DOUBLE_EQ(img_get_number(img.get(), "D"), 2.5);
    // img_get_number takes the number at the start of the text and ignores what follows: "12.5 mm"
    // gives 12.5. Text with no leading number, and a missing field, both give 0.
    img_set_field(img.get(), "E", "12.5 mm");
    EXPECT_DOUBLE_EQ(img_get_number(img.get(), "E"), 12.5);
    img_set_field(img.get(), "F", "none");
    EXPECT_DOUBLE_EQ(img_get_number(img.get(), "F"), 0.0);
    EXPECT_DOUBLE_EQ(img_get_number(img.get(), "absent"), 0.0);

    // Each null argument, whether image, name, value or format, returns IMG_BAD_ARGUMENT. The null
    // image given to img_get_tags just reports 0 fields.
    EXPECT_EQ(img_set_field(nullptr, "a", "b"), IMG_BAD_ARGUMENT);
    EXPECT_EQ(img_set_field(img.get(), nullptr, "b"), IMG_BAD_ARGUMENT);
    EXPECT_EQ(img_set_field(img.get(), "a", nullptr), IMG_BAD_ARGUMENT);
    EXPECT_EQ(img_set_number(img.get(), "a", nullptr, 1.0), IMG_BAD_ARGUMENT);
    EXPECT_EQ(img_get_tags(nullptr), 0);
    EXPECT_EQ(img_close(nullptr), IMG_BAD_ARGUMENT);
}

// ------------------------------------------------------- pixels, dimensions

TEST(ImagePixels, DimensionsAndBounds) {
    auto img = new_image();
    EXPECT_EQ(img_set_dimensions(img.get(), -1, 4), IMG_BAD_ARGUMENT);
    ASSERT_EQ(img_set_dimensions(img.get(), 3, 4), 0);
    // Dimensions are numbered from 1: 1 is rows, 2 is columns, and any higher number reports 1.
    EXPECT_EQ(img_get_dimension(img.get(), 1), 3);
    EXPECT_EQ(img_get_dimension(img.get(), 2), 4);
    EXPECT_EQ(img_get_dimension(img.get(), 3), 1);
    EXPECT_EQ(img_get_dimension(nullptr, 1), 0);

    // img_set_pixel returns the stored value. Pixels are row-major, so (2, 3) in a 4-column image
    // is element 2*4+3 = 11.
    EXPECT_EQ(img_set_pixel(img.get(), 2, 3, 77), 77);
    EXPECT_EQ(img->image[2 * 4 + 3], 77);
    EXPECT_EQ(img_get_pixel(img.get(), 2, 3), 77);
    // Coordinates one past the end or below zero on either axis are ignored. Setting returns 0,
    // and reading returns 0.
    for (auto [r, c] : {std::pair{3, 0}, {0, 4}, {-1, 0}, {0, -1}}) {
        EXPECT_EQ(img_set_pixel(img.get(), r, c, 5), 0);
        EXPECT_EQ(img_get_pixel(img.get(), r, c), 0);
    }

    // The buffer address is kept to show that resizing to the same dimensions reuses the buffer
    // and its contents.
    std::int32_t* pixels = img->image.get();
    ASSERT_EQ(img_set_dimensions(img.get(), 3, 4), 0);  // same size: same pixels
    EXPECT_EQ(img->image.get(), pixels);
    EXPECT_EQ(img_get_pixel(img.get(), 2, 3), 77);

    // Zero rows frees the pixel buffer but still records the column count.
    ASSERT_EQ(img_set_dimensions(img.get(), 0, 5), 0);
    EXPECT_FALSE(img->image);
    EXPECT_EQ(img->size[1], 5);
    // 2^20 x 2^20 is 2^40 pixels; the failure leaves the image empty with 0 rows.
    EXPECT_EQ(img_set_dimensions(img.get(), 1 << 20, 1 << 20), IMG_NO_MEMORY);  // beyond any detector
    EXPECT_EQ(img->size[0], 0);
    EXPECT_FALSE(img->image);
}

// -------------------------------------------------------------------- SMV

TEST(SmvWriter, HeaderWithoutTagsIs512BytesEndingInFormFeedAndSpaces) {
    auto img = new_image();
    ASSERT_EQ(img_set_dimensions(img.get(), 2, 3), 0);
    // Only names on the writer's tag list are written; "PIXEL SIZE" with a space is not one, so
    // the header holds only the fixed keys.
    img_set_field(img.get(), "PIXEL SIZE", "0.1");  // not a tag: not written
    Bytes out;
    ASSERT_EQ(img_write_smv_bytes(img.get(), 16, out), 0);
    // 2 rows x 3 columns x 2 bytes is 12 bytes of pixels after the 512-byte header.
    ASSERT_EQ(out.size(), 512u + 2 * 3 * 2);
    std::string header = header_text(out, 512);
    // BYTE_ORDER names the host order, because the pixels are written as the host stores them.
    const std::string order = std::endian::native == std::endian::little ? "little_endian" : "big_endian";
    const std::string text = "{\nHEADER_BYTES=  512;\nDIM=2;\nBYTE_ORDER=" + order +
                             ";\nTYPE=unsigned_short;\nSIZE1=3;\nSIZE2=2;\n}\f";
    // The HEADER_BYTES number is right-aligned in five characters ("  512" here, " 1024" in the
    // next test), so the line is the same length whatever the block size.
    EXPECT_EQ(header.substr(0, text.size()), text);
    // After the form feed, the block is filled out to 512 bytes with spaces only.
    EXPECT_EQ(header.find_first_not_of(' ', text.size()), std::string::npos);
}

TEST(SmvWriter, TagsInListOrderAndHeaderLengthRule) {
    auto img = new_image();
    ASSERT_EQ(img_set_dimensions(img.get(), 1, 1), 0);
    img->image[0] = 9;
    img_set_field(img.get(), "WAVELENGTH", "1.0");
    img_set_field(img.get(), "PIXEL_SIZE", "0.0512");
    img_set_field(img.get(), "OTHER", "x");
    // 128 + 13 (PIXEL_SIZE=0.0512;\n less one) ... make the header cross 512.
    std::string long_value(380, 'v');
    // A 380-character value pushes the header text past one 512-byte block.
    img_set_field(img.get(), "DETECTOR_SN", long_value.c_str());
    // 128 + (10+6+3) + (11+380+3) + (10+3+3) = 557 -> 1024
    EXPECT_EQ(img_smv_header_length(img.get()), 1024);
    Bytes out;
    ASSERT_EQ(img_write_smv_bytes(img.get(), 16, out), 0);
    // The single 16-bit pixel follows directly after the 1024-byte header.
    EXPECT_EQ(out.size(), 1024u + 2);
    std::string header = header_text(out, 1024);
    EXPECT_NE(header.find("HEADER_BYTES= 1024;\n"), std::string::npos);
    auto pixel = header.find("PIXEL_SIZE=0.0512;\n");
    auto serial = header.find("DETECTOR_SN=" + long_value + ";\n");
    auto wave = header.find("WAVELENGTH=1.0;\n");
    ASSERT_NE(pixel, std::string::npos);
    ASSERT_NE(serial, std::string::npos);
    ASSERT_NE(wave, std::string::npos);
    // Tags appear in the writer's list order (PIXEL_SIZE, DETECTOR_SN, WAVELENGTH), not the order
    // they were set, where WAVELENGTH came first.
    EXPECT_LT(pixel, serial);
    EXPECT_LT(serial, wave);
    EXPECT_EQ(header.find("OTHER"), std::string::npos);
}

TEST(SmvWriter, ClipsToTheSampleWidth) {
    auto img = new_image();
    ASSERT_EQ(img_set_dimensions(img.get(), 1, 4), 0);
    // The values are one below zero, one above 16 bits, one at the 16-bit limit and one in range.
    const std::int32_t values[] = {-5, 70000, 65535, 123};
    std::copy(std::begin(values), std::end(values), img->image.get());

    Bytes out16, out32;
    ASSERT_EQ(img_write_smv_bytes(img.get(), 16, out16), 0);
    ASSERT_EQ(img_write_smv_bytes(img.get(), 32, out32), 0);
    std::uint16_t p16[4];
    std::memcpy(p16, out16.data() + 512, sizeof p16);
    // At 16 bits, -5 clips to 0 and 70000 clips to 65535.
    EXPECT_EQ(p16[0], 0);
    EXPECT_EQ(p16[1], 65535);
    EXPECT_EQ(p16[2], 65535);
    EXPECT_EQ(p16[3], 123);
    std::uint32_t p32[4];
    std::memcpy(p32, out32.data() + 512, sizeof p32);
    // At 32 bits only the negative value is clipped; 70000 is kept.
    EXPECT_EQ(p32[0], 0u);
    EXPECT_EQ(p32[1], 70000u);
    EXPECT_NE(header_text(out32, 512).find("TYPE=unsigned_long;"), std::string::npos);
}

TEST(SmvWriter, FullSizeFileOnDiskReadsBack) {
    zeltest::TempDir dir;
    auto img = new_image();
    ASSERT_EQ(img_set_dimensions(img.get(), 2304, 2304), 0);
    auto pixels = img_pixels(img.get());
    // (i * 7919) % 65536 always fits in 16 bits, so the 16-bit write loses nothing and the
    // read-back can be compared exactly.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::int32_t>((i * 7919) % 65536);
    img_set_field(img.get(), "DISTANCE", "150.0");
    const std::string path = (dir / "full.img").string();
    ASSERT_EQ(img_write_smv(img.get(), path.c_str(), 16), 0);
    // 2304 * 2304 * 2 = 10,616,832 bytes of pixels after the 512-byte header.
    EXPECT_EQ(std::filesystem::file_size(path), 512u + 2304u * 2304u * 2u);

    auto back = new_image();
    ASSERT_EQ(img_read(back.get(), path.c_str()), 0);
    ASSERT_EQ(back->size[0], 2304);
    ASSERT_EQ(back->size[1], 2304);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), img_pixels(back.get()).begin()));
    EXPECT_STREQ(img_get_field(back.get(), "DISTANCE"), "150.0");
    // The reader names the detector from the image size: 2304 x 2304 gives ADSC QUANTUM4, and the
    // 1152 x 1152 file further down gives QUANTUM1.
    EXPECT_STREQ(img_get_field(back.get(), "DETECTOR"), "ADSC QUANTUM4");
}

TEST(SmvWriter, OpenAndWriteFailures) {
    auto img = new_image();
    ASSERT_EQ(img_set_dimensions(img.get(), 4, 4), 0);
    // The folder does not exist, so the open fails before any write.
    EXPECT_EQ(img_write_smv(img.get(), "/nonexistent-folder/x.img", 16), IMG_BAD_OPEN);
    // On Linux, /dev/full opens but every write to it fails with no space left, which tests the
    // write error. The check is skipped where the device does not exist.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(img_write_smv(img.get(), "/dev/full", 16), IMG_BAD_WRITE);
    }
}

// A minimal SMV file: header block of `header_bytes` bytes with `lines`,
// then `data`.
Bytes smv_file(const std::string& lines, std::size_t header_bytes, const Bytes& data) {
    // Spaces pad the text only up to header_bytes, which may differ from the HEADER_BYTES value in
    // lines; short_header below relies on this to claim 1024 while the block is 512.
    std::string header = "{\n" + lines + "}\f";
    if (header.size() < header_bytes) header.append(header_bytes - header.size(), ' ');
    Bytes out = bytes_of(header);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(SmvReader, HeaderSpacingRulesGiveTheSameFields) {
    const std::string lines =
        "HEADER_BYTES=512;\n"
        "   PIXEL_SIZE  =   0.0512   ;\r\n"
        "\tAXIS\t=\tphi ; trailing comment=ignored;\n"
        "no equals sign;\n"
        "BEAM_CENTER_X=10.5;BEAM_CENTER_Y=3;\n"
        "SIZE1=2;\nSIZE2=1;\nTYPE=unsigned_short;\nBYTE_ORDER=little_endian;\n";
    // Four bytes make two little-endian 16-bit pixels: 01 00 is 1, and 02 01 is 2 + 1*256 = 258.
    Bytes file = smv_file(lines, 512, Bytes{std::byte{1}, std::byte{0}, std::byte{2}, std::byte{1}});
    auto img = new_image();
    ASSERT_EQ(img_read_smv_bytes(img.get(), file), 0);
    EXPECT_STREQ(img_get_field(img.get(), "PIXEL_SIZE"), "0.0512");
    // The reader keeps the file's own key and also adds a derived field under its own name.
    EXPECT_STREQ(img_get_field(img.get(), "PIXEL SIZE"), "0.0512");
    EXPECT_STREQ(img_get_field(img.get(), "AXIS"), "phi");
    // The AXIS value becomes the derived OSCILLATION AXIS field in capitals.
    EXPECT_STREQ(img_get_field(img.get(), "OSCILLATION AXIS"), "PHI");
    // Text after the first ';' on a line is ignored, so neither the trailing comment nor
    // BEAM_CENTER_Y ever becomes a field.
    EXPECT_EQ(img_get_field(img.get(), "trailing comment"), nullptr);
    EXPECT_EQ(img_get_field(img.get(), "no equals sign"), nullptr);
    EXPECT_STREQ(img_get_field(img.get(), "BEAM_CENTER_X"), "10.5");
    EXPECT_EQ(img_get_field(img.get(), "BEAM_CENTER_Y"), nullptr);  // after the line's first ';'
    // BEAM CENTRE is built from X and Y, and the missing Y reads as 0, giving "10.5 0".
    EXPECT_STREQ(img_get_field(img.get(), "BEAM CENTRE"), "10.5 0");
    // EXPOSURE TIME is filled as "0" although the header has no exposure key.
    EXPECT_STREQ(img_get_field(img.get(), "EXPOSURE TIME"), "0");
    EXPECT_EQ(img_get_pixel(img.get(), 0, 0), 1);
    EXPECT_EQ(img_get_pixel(img.get(), 0, 1), 258);
}

TEST(SmvReader, DataLayouts) {
    struct Case {
        const char* name;
        std::string type_and_order;
        Bytes data;
        std::int32_t first, second;
    };
    // Turns a list of small ints into bytes, so each case can spell out its data in full.
    auto b = [](std::initializer_list<int> v) {
        Bytes out;
        for (int x : v) out.push_back(static_cast<std::byte>(x));
        return out;
    };
    // BYTE_ORDER is matched loosely ("Little" and "l" are both little-endian). "long" decides over
    // "short" in the same TYPE, "mad" means 2 bytes, and a 4-byte FF FF FF FF becomes -1 in the
    // signed 32-bit pixels.
    const Case cases[] = {
        {"big-endian short", "TYPE=unsigned_short;\nBYTE_ORDER=big_endian;\n", b({1, 2, 0xFF, 0xFE}), 0x0102, 0xFFFE},
        {"little-endian long", "TYPE=unsigned_long;\nBYTE_ORDER=Little;\n", b({1, 0, 0, 0, 0, 0, 1, 0}), 1, 65536},
        {"big-endian long", "TYPE=long;\nBYTE_ORDER=big_endian;\n", b({0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 65536, -1},
        {"mad is 2 bytes", "TYPE=mad;\nBYTE_ORDER=little_endian;\n", b({3, 1, 4, 1}), 259, 260},
        {"long wins over short", "TYPE=short long;\nBYTE_ORDER=l;\n", b({1, 0, 0, 0, 2, 0, 0, 0}), 1, 2},
        {"1-byte samples", "TYPE=unsigned_char;\nBYTE_ORDER=l;\n", b({200, 7}), 200, 7},
        {"signed short taken as unsigned", "TYPE=signed_short;\nBYTE_ORDER=l;\n", b({0xFF, 0xFF, 0, 0x80}), 65535, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SIZE1 gives the 2 columns and SIZE2 the single row, so the two samples are pixels (0, 0)
        // and (0, 1).
        Bytes file = smv_file("HEADER_BYTES=512;\nSIZE1=2;\nSIZE2=1;\n" + c.type_and_order, 512, c.data);
        auto img = new_image();
        ASSERT_EQ(img_read_smv_bytes(img.get(), file), 0);
        EXPECT_EQ(img_get_pixel(img.get(), 0, 0), c.first);
        EXPECT_EQ(img_get_pixel(img.get(), 0, 1), c.second);
    }
}

TEST(SmvReader, RejectsBrokenFiles) {
    // Holds eight bytes, which is exactly the 2 x 2 16-bit pixels that tail declares.
    const Bytes four = Bytes(8, std::byte{1});
    const std::string tail = "SIZE1=2;\nSIZE2=2;\nTYPE=unsigned_short;\nBYTE_ORDER=little_endian;\n";
    struct Case {
        const char* name;
        Bytes file;
        int result;
    };
    Bytes unterminated = bytes_of("{\nHEADER_BYTES=512;\nSIZE1=2;\n");
    // Seven bytes is one short of the 2 x 2 x 2 the header needs.
    Bytes short_data = smv_file("HEADER_BYTES=512;\n" + tail, 512, Bytes(7, std::byte{1}));
    // The header claims 1024 bytes but the whole file is only 512 + 8 = 520 bytes long.
    Bytes short_header = smv_file("HEADER_BYTES=1024;\n" + tail, 512, four);
    // 16000 x 16000 long samples stays within the pixel limit and fails only when the data runs
    // out (IMG_BAD_READ). 2e9 x 2e9 is refused as bad data before any pixel is read.
    const Case cases[] = {
        {"first field not HEADER_BYTES", smv_file("SIZE1=2;\nHEADER_BYTES=512;\n" + tail, 512, four), IMG_BAD_DATA},
        {"no closing brace", unterminated, IMG_BAD_DATA},
        {"HEADER_BYTES 0", smv_file("HEADER_BYTES=0;\n" + tail, 512, four), IMG_BAD_DATA},
        {"HEADER_BYTES absurd", smv_file("HEADER_BYTES=1e300;\n" + tail, 512, four), IMG_BAD_DATA},
        {"header block longer than the file", short_header, IMG_BAD_READ},
        {"one byte short of the last pixel", short_data, IMG_BAD_READ},
        {"no TYPE", smv_file("HEADER_BYTES=512;\nSIZE1=2;\nBYTE_ORDER=l;\n", 512, four), IMG_BAD_DATA},
        {"no BYTE_ORDER", smv_file("HEADER_BYTES=512;\nSIZE1=2;\nTYPE=short;\n", 512, four), IMG_BAD_DATA},
        {"negative size", smv_file("HEADER_BYTES=512;\nSIZE1=-2;\nSIZE2=2;\nTYPE=short;\nBYTE_ORDER=l;\n", 512, four),
         IMG_BAD_DATA},
        {"absurd size, tiny data",
         smv_file("HEADER_BYTES=512;\nSIZE1=16000;\nSIZE2=16000;\nTYPE=long;\nBYTE_ORDER=l;\n", 512, four), IMG_BAD_READ},
        {"size beyond the pixel limit",
         smv_file("HEADER_BYTES=512;\nSIZE1=2000000000;\nSIZE2=2000000000;\nTYPE=long;\nBYTE_ORDER=l;\n", 512, four),
         IMG_BAD_DATA},
        {"empty file", Bytes{}, IMG_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = new_image();
        EXPECT_EQ(img_read_smv_bytes(img.get(), c.file), c.result);
    }
}

TEST(SmvReader, MissingSize2GivesOneRowAndDetectorNames) {
    Bytes data(2304 * 2, std::byte{0});
    // Byte 2 is the low byte of the second little-endian pixel, so pixel (0, 1) reads 5.
    data[2] = std::byte{5};
    auto img = new_image();
    Bytes file = smv_file("HEADER_BYTES=512;\nSIZE1=2304;\nTYPE=unsigned_short;\nBYTE_ORDER=little_endian;\n", 512, data);
    ASSERT_EQ(img_read_smv_bytes(img.get(), file), 0);
    EXPECT_EQ(img->size[0], 1);
    EXPECT_EQ(img->size[1], 2304);
    EXPECT_EQ(img_get_pixel(img.get(), 0, 1), 5);
    // A one-row 2304-wide image matches no detector size, so no DETECTOR field is made.
    EXPECT_EQ(img_get_field(img.get(), "DETECTOR"), nullptr);

    auto q1 = new_image();
    // Bytes(n) is zero-filled, so this is a 1152 x 1152 image of zeros that only supplies the
    // size.
    Bytes empty = smv_file("HEADER_BYTES=512;\nSIZE1=1152;\nSIZE2=1152;\nTYPE=short;\nBYTE_ORDER=l;\n", 512,
                           Bytes(1152 * 1152 * 2));
    ASSERT_EQ(img_read_smv_bytes(q1.get(), empty), 0);
    EXPECT_STREQ(img_get_field(q1.get(), "DETECTOR"), "ADSC QUANTUM1");
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Files are read block by block; the results must be those of the reader
// over the whole file in memory.
TEST(SmvReader, FilesOnDiskGiveTheSameResultsAsBytes) {
    zeltest::TempDir dir;
    // 3 rows of 5000 16-bit pixels is 30000 bytes.
    Bytes data(3 * 5000 * 2);
    // The pattern i*31 % 251 makes neighbouring bytes differ, so an error in byte order or block
    // joins would show in the pixels.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 31 % 251);
    const std::string big_endian = "HEADER_BYTES=512;\nSIZE1=5000;\nSIZE2=3;\nTYPE=unsigned_short;\nBYTE_ORDER=big_endian;\n";
    // The 70000-character DATE value below needs the large HEADER_BYTES of 90112.
    std::string huge_header = "HEADER_BYTES=90112;\nSIZE1=5000;\nSIZE2=3;\nTYPE=unsigned_short;\nBYTE_ORDER=l;\n";
    huge_header += "DATE=" + std::string(70000, 'd') + ";\n";  // the header runs past the first block
    Bytes short_file = smv_file(big_endian, 512, data);
    // Dropping the last byte cuts the final pixel in half.
    short_file.pop_back();
    struct Case {
        const char* name;
        Bytes file;
        int result;
    };
    const Case cases[] = {
        {"big-endian, several blocks", smv_file(big_endian, 512, data), 0},
        {"one byte short", short_file, IMG_BAD_READ},
        {"header longer than a block", smv_file(huge_header, 90112, data), 0},
        {"header without end", bytes_of("{\nHEADER_BYTES=512;\n" + std::string(100000, ' ')), IMG_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "f.img", c.file);
        auto from_disk = new_image();
        auto from_memory = new_image();
        // Both ways of reading must give the same result code, including the failures.
        ASSERT_EQ(img_read_smv(from_disk.get(), (dir / "f.img").c_str()), c.result);
        ASSERT_EQ(img_read_smv_bytes(from_memory.get(), c.file), c.result);
        if (c.result == 0) {
            auto a = img_pixels(from_disk.get());
            auto b = img_pixels(from_memory.get());
            ASSERT_EQ(a.size(), 15000u);
            EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
            // Besides matching pixels, both ways must yield the same number of fields.
            EXPECT_EQ(img_get_tags(from_disk.get()), img_get_tags(from_memory.get()));
        }
    }
}

TEST(SmvReader, ReadFromPathResults) {
    zeltest::TempDir dir;
    auto img = new_image();
    EXPECT_EQ(img_read_smv(img.get(), (dir / "missing.img").c_str()), IMG_BAD_OPEN);
    // A null image is refused with IMG_BAD_ARGUMENT even though the file is also missing.
    EXPECT_EQ(img_read_smv(nullptr, (dir / "missing.img").c_str()), IMG_BAD_ARGUMENT);
    std::ofstream((dir / "junk").string()) << "this is neither an SMV nor an image-plate file\n";
    // img_read returns 1 both for a file of no known format and for a missing one.
    EXPECT_EQ(img_read(img.get(), (dir / "junk").c_str()), 1);
    EXPECT_EQ(img_read(img.get(), (dir / "missing.img").c_str()), 1);
}

// ------------------------------------------------------------ float words

std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }
// Rotates by 16 bits, swapping the two halves: 0x40800000 becomes 0x00004080.
std::uint32_t halves_swapped(std::uint32_t p) { return (p << 16) | (p >> 16); }

TEST(FloatWords, IeeeAndVaxPatterns) {
    // The second argument selects the VAX reading; an all-zero word is 0 either way.
    EXPECT_EQ(img_float_i4(0, 0), 0.0f);
    EXPECT_EQ(img_float_i4(0, 1), 0.0f);
    EXPECT_EQ(img_float_i4(bits_of(1.0f), 0), 1.0f);
    EXPECT_EQ(img_float_i4(bits_of(-1.54f), 0), -1.54f);
    // A VAX word here is the IEEE pattern of four times the value with its halves swapped, so the
    // pattern of 4.0 reads as 1.0.
    EXPECT_EQ(img_float_i4(halves_swapped(bits_of(4.0f)), 1), 1.0f);        // VAX 1.0
    EXPECT_EQ(img_float_i4(halves_swapped(bits_of(4.0f * 1.5418f)), 1), 1.5418f);
    // A NaN pattern and a denormal both read as 0, while infinity passes through.
    EXPECT_EQ(img_float_i4(0x7F800001u, 0), 0.0f);                          // NaN pattern
    EXPECT_TRUE(std::isinf(img_float_i4(0x7F800000u, 0)));
    EXPECT_EQ(img_float_i4(0x00000001u, 0), 0.0f);                          // denormal
    // img_swap_i4 reverses all four bytes of the word.
    EXPECT_EQ(img_swap_i4(0x01020304u), 0x04030201u);
}

// ------------------------------------------------------------------ MAR300

struct Mar300Layout {
    // record is the byte length of each pixel row record (2400 = 2 bytes x 1200 columns); high is
    // the count of high-intensity records written after the pixels.
    std::int32_t rows = 1200, columns = 1200, record = 2400, high = 0;
    float wavelength = 1.54f, distance = 100.0f, phi_start = 10.0f, phi_end = 11.0f;
    float radius = 90.0f, exposure_ms = 2000.0f;
    bool vax = false, swap = false;
    // The date is 24 characters wide; mar300_file pads or cuts it to exactly that.
    std::string date = "16-DEC-2026 10:20:30    ";
    // Each (address, value) pair is written as two 32-bit words after the last pixel record.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> high_records;
};

// Encodes the inverse of the VAX reading: four times the value, halves swapped.
std::uint32_t float_word(float value, bool vax) {
    return vax ? halves_swapped(bits_of(value * 4.0f)) : bits_of(value);
}

// A MAR300 file whose pixel (r, c) is (r * 7 + c * 3) % 65536.
Bytes mar300_file(const Mar300Layout& s) {
    // 25 header words take 100 bytes, and with the 24-byte date the header text ends at byte 124.
    std::uint32_t word[25] = {};
    word[0] = static_cast<std::uint32_t>(s.rows);
    word[1] = static_cast<std::uint32_t>(s.columns);
    word[2] = static_cast<std::uint32_t>(s.record);
    word[4] = static_cast<std::uint32_t>(s.high);
    // Word 6 stays empty and word 7 holds 42, so the reader must move word 7 up into BEAM
    // INTENSITY.
    word[6] = 0;
    word[7] = 42;
    // Exposure is stored in milliseconds; the reader reports 2000 as EXPOSURE TIME 2.000000.
    word[10] = float_word(s.exposure_ms, s.vax);
    word[11] = float_word(s.radius, s.vax);
    word[17] = float_word(0.0f, s.vax);
    word[18] = float_word(0.0f, s.vax);
    word[19] = float_word(s.wavelength, s.vax);
    word[20] = float_word(s.distance, s.vax);
    word[21] = float_word(s.phi_start, s.vax);
    word[22] = float_word(s.phi_end, s.vax);
    Bytes out;
    for (std::uint32_t w : word) append_u32(out, w, s.swap);
    std::string date = s.date;
    date.resize(24, ' ');
    append_text(out, date);
    // A record of 0 stands for 2 bytes per row, as in the VAX test, where 2300 rows give 4600-byte
    // records.
    std::size_t record = static_cast<std::size_t>(s.record > 0 ? s.record : 2 * s.rows);
    // The header is padded to one full record so that pixel records start at a record boundary:
    // 124 bytes become 2400.
    out.resize(std::max(out.size(), record), std::byte{0});
    const std::size_t first = out.size();
    out.resize(first + record * static_cast<std::size_t>(s.rows), std::byte{0});
    for (std::int32_t r = 0; r < s.rows; ++r) {
        std::byte* row = out.data() + first + record * static_cast<std::size_t>(r);
        // Columns that do not fit in the record are not written, which is how short_record ends up
        // with rows shorter than the image.
        for (std::int32_t c = 0; c < s.columns && 2 * static_cast<std::size_t>(c) + 2 <= record; ++c) {
            // The uint16_t cast wraps modulo 65536, matching the pattern promised above.
            std::uint16_t v = static_cast<std::uint16_t>(r * 7 + c * 3);
            // In swapped files each 16-bit pixel has its two bytes exchanged as well.
            if (s.swap) v = static_cast<std::uint16_t>((v << 8) | (v >> 8));
            std::memcpy(row + 2 * c, &v, 2);
        }
    }
    for (auto [address, value] : s.high_records) {
        append_u32(out, address, s.swap);
        append_u32(out, value, s.swap);
    }
    return out;
}

TEST(Mar300Reader, IeeeFileWithFieldsAndPixels) {
    Mar300Layout layout;
    layout.high = 1;
    // One high-intensity record at address 1; MAR300 counts addresses from 1, so it lands on pixel
    // (0, 0).
    layout.high_records = {{1, 100000}};
    auto img = new_image();
    ASSERT_EQ(img_read_mar300_bytes(img.get(), mar300_file(layout)), 0);
    EXPECT_EQ(img->size[0], 1200);
    EXPECT_EQ(img->size[1], 1200);
    EXPECT_EQ(img_get_pixel(img.get(), 0, 0), 100000);  // address 1 is the first pixel
    EXPECT_EQ(img_get_pixel(img.get(), 0, 1), 3);
    // 5*7 + 2*3 = 41.
    EXPECT_EQ(img_get_pixel(img.get(), 5, 2), 41);
    EXPECT_STREQ(img_get_field(img.get(), "DETECTOR"), "MAR 180");
    // Fields use different formats: six decimals for WAVELENGTH and EXPOSURE TIME, and the short
    // form for DISTANCE and PHI.
    EXPECT_STREQ(img_get_field(img.get(), "WAVELENGTH"), "1.540000");
    EXPECT_STREQ(img_get_field(img.get(), "EXPOSURE TIME"), "2.000000");
    EXPECT_STREQ(img_get_field(img.get(), "PIXEL SIZE"), "0.15");
    EXPECT_STREQ(img_get_field(img.get(), "DISTANCE"), "100");
    EXPECT_STREQ(img_get_field(img.get(), "PHI"), "10");
    // The range is phi_end - phi_start = 11 - 10 = 1.
    EXPECT_STREQ(img_get_field(img.get(), "OSCILLATION RANGE"), "1");
    EXPECT_STREQ(img_get_field(img.get(), "OSCILLATION AXIS"), "PHI");
    EXPECT_STREQ(img_get_field(img.get(), "BEAM INTENSITY"), "42");  // word 6 empty: word 7 moves up
    // Dashes in the date become spaces, and the trailing padding is trimmed.
    EXPECT_STREQ(img_get_field(img.get(), "DATE"), "16 DEC 2026 10:20:30");
    EXPECT_EQ(img_get_field(img.get(), "BEAM CENTRE"), nullptr);
}

TEST(Mar300Reader, VaxFloatsOtherByteOrderAndSizes) {
    Mar300Layout layout;
    layout.vax = true;
    layout.swap = true;
    layout.rows = layout.columns = 2300;
    // Each record is 2 x 2300 = 4600 bytes.
    layout.record = 0;  // 2 x rows
    layout.wavelength = 0.9f;
    auto img = new_image();
    ASSERT_EQ(img_read_mar300_bytes(img.get(), mar300_file(layout)), 0);
    EXPECT_EQ(img->size[0], 2300);
    EXPECT_STREQ(img_get_field(img.get(), "WAVELENGTH"), "0.900000");
    EXPECT_STREQ(img_get_field(img.get(), "DISTANCE"), "100");
    // 2299*7 + 2299*3 = 22990, which is below 65536, so no wrap occurs.
    EXPECT_EQ(img_get_pixel(img.get(), 2299, 2299), (2299 * 7 + 2299 * 3) % 65536);
}

TEST(Mar300Reader, RejectsBrokenFiles) {
    struct Case {
        const char* name;
        Mar300Layout layout;
        std::size_t cut;  // bytes removed from the end
        int result;
    };
    Mar300Layout odd_size;
    odd_size.rows = 1000;
    Mar300Layout zero_address;
    zero_address.high = 1;
    // Address 0 is outside a count that starts at 1.
    zero_address.high_records = {{0, 5}};
    Mar300Layout far_address;
    far_address.high = 1;
    // One past the last of the 1,440,000 pixels.
    far_address.high_records = {{1200 * 1200 + 1, 5}};
    Mar300Layout short_record;
    // 1000 bytes holds only 500 of the 1200 16-bit pixels in a row.
    short_record.record = 1000;  // less than one row of pixels
    const Case cases[] = {
        {"size not accepted", odd_size, 0, IMG_BAD_DATA},
        {"address 0", zero_address, 0, IMG_BAD_DATA},
        {"address past the image", far_address, 0, IMG_BAD_DATA},
        {"record shorter than a row", short_record, 0, IMG_BAD_DATA},
        {"truncated pixel records", Mar300Layout{}, 1, IMG_BAD_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = mar300_file(c.layout);
        file.resize(file.size() - c.cut);
        auto img = new_image();
        EXPECT_EQ(img_read_mar300_bytes(img.get(), file), c.result);
    }
    auto img = new_image();
    Bytes header_only = mar300_file(Mar300Layout{});
    // 60 bytes is shorter than the 100 bytes of header words.
    header_only.resize(60);
    EXPECT_EQ(img_read_mar300_bytes(img.get(), header_only), IMG_BAD_READ);
}

TEST(Mar300Reader, WavelengthOutsideRangeLeavesOutTheFields) {
    Mar300Layout layout;
    layout.wavelength = 5.0f;  // neither reading lies between 0.25 and 4
    auto img = new_image();
    // The read still succeeds; only the fields that depend on the float words are left out.
    ASSERT_EQ(img_read_mar300_bytes(img.get(), mar300_file(layout)), 0);
    EXPECT_EQ(img_get_field(img.get(), "WAVELENGTH"), nullptr);
    EXPECT_EQ(img_get_field(img.get(), "DISTANCE"), nullptr);
    // The radius word was read again as a VAX number too: no size in the name.
    EXPECT_STREQ(img_get_field(img.get(), "DETECTOR"), "MAR");
}

// ------------------------------------------------------------------ MAR345

// Packs bits least significant first, written independently of the reader.
class BitWriter {
public:
    // Bits go in least significant first, and used_ counts the bits already filled in the last
    // byte. Example: put(5, 3) then put(1, 6) gives bytes 0x0D, 0x00, because the ninth bit opens
    // a new byte.
    void put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            if (used_ == 0) bytes_.push_back(std::byte{0});
            if ((value >> i) & 1u) bytes_.back() |= static_cast<std::byte>(1u << used_);
            used_ = (used_ + 1) % 8;
        }
    }
    Bytes bytes() const { return bytes_; }

private:
    Bytes bytes_;
    int used_ = 0;
};

// The prediction of the packed format for pixel j of a size-wide image.
std::int32_t predict(const std::vector<std::int32_t>& v, std::size_t j, std::size_t size) {
    // Takes the low 16 bits as a signed value: 65535 becomes -1 and 40000 becomes -25536.
    auto s16 = [](std::int32_t x) { return static_cast<std::int32_t>(static_cast<std::int16_t>(x)); };
    if (j == 0) return 0;
    // The first row, and also j == size (the first pixel of the second row), are predicted from
    // the left neighbour alone.
    if (j <= size) return v[j - 1];
    // Averages the left, upper-left, upper and upper-right pixels, rounding with +2 and truncating
    // toward zero. In the last column, j - size + 1 is the first pixel of the current row.
    return (s16(v[j - 1]) + s16(v[j - size - 1]) + s16(v[j - size]) + s16(v[j - size + 1]) + 2) / 4;
}

// Packs 16-bit pixel values in blocks of 8 with the narrowest width that
// holds every difference of the block.
Bytes pack(const std::vector<std::int32_t>& pixels, std::size_t size) {
    // Index is the 3-bit width code, and the entry is the bits stored per difference.
    static const int widths[8] = {0, 4, 5, 6, 7, 8, 16, 32};
    BitWriter out;
    std::size_t start = 0;
    while (start < pixels.size()) {
        // Blocks of 8 while at least 8 pixels remain, then single pixels; the count code in the
        // low 3 bits is 3 for eight and 0 for one.
        const std::size_t n = pixels.size() - start >= 8 ? 8 : 1;
        std::vector<std::int32_t> diffs;
        for (std::size_t j = start; j < start + n; ++j) {
            // The difference is kept to 16 bits, so it wraps as the reader does: 65534 predicted
            // as 0 is stored as -2.
            diffs.push_back(static_cast<std::int16_t>(pixels[j] - predict(pixels, j, size)));
        }
        int code = 7;
        for (int k = 0; k < 8; ++k) {
            const int w = widths[k];
            bool fits = true;
            for (std::int32_t d : diffs) {
                // A width w holds -2^(w-1) up to 2^(w-1) - 1, so 4 bits take -8..7. Width 0 takes
                // only 0, and 32 takes anything.
                if (w == 0 ? d != 0 : w < 32 && (d < -(1 << (w - 1)) || d >= (1 << (w - 1)))) fits = false;
            }
            if (fits) {
                code = k;
                break;
            }
        }
        // The 6-bit block header has the count code in bits 0 to 2 and the width code in bits 3 to
        // 5.
        out.put(static_cast<std::uint32_t>((n == 8 ? 3 : 0) | (code << 3)), 6);
        // A negative difference goes in as two's complement, and put keeps only its low
        // widths[code] bits.
        for (std::int32_t d : diffs) out.put(static_cast<std::uint32_t>(d), widths[code]);
        start += n;
    }
    return out.bytes();
}

struct Mar345Layout {
    std::int32_t size = 16;
    std::vector<std::int32_t> pixels;  // 16-bit values
    std::vector<std::pair<std::uint32_t, std::uint32_t>> high;
    bool swap = false;
    // The format receives size twice, for X and Y, through %04d, so a size of 16 prints as 0016.
    std::string packed_line = "CCP4 packed image, X: %04d, Y: %04d\n";
    Bytes stream;  // empty: pack(pixels)
};

// Words 8 to 11 are read back in thousandths (1000000 is WAVELENGTH 1, 250000 is DISTANCE 250,
// 5000 is PHI 5, and 6500 less 5000 gives a range of 1.5). 150 in words 6 and 7 becomes PIXEL SIZE
// 0.15 0.15. Word 2 is the high-intensity record count.
Bytes mar345_file(const Mar345Layout& s) {
    std::uint32_t word[16] = {};
    word[0] = 1234;
    word[1] = static_cast<std::uint32_t>(s.size);
    word[2] = static_cast<std::uint32_t>(s.high.size());
    word[6] = 150;
    word[7] = 150;
    word[8] = 1000000;
    word[9] = 250000;
    word[10] = 5000;
    word[11] = 6500;
    Bytes out;
    for (std::uint32_t w : word) append_u32(out, w, s.swap);
    // With high-intensity records, the header is space-filled to byte 4096 and the records start
    // there. Without them, the text lines follow straight after the 64 bytes of words.
    if (!s.high.empty()) {
        out.resize(4096, std::byte{' '});
        for (auto [address, value] : s.high) {
            append_u32(out, address, s.swap);
            append_u32(out, value, s.swap);
        }
    }
    // The REMARK line is longer than 64 characters, so the reader has to scan past a long line
    // before it finds the packed-image line.
    append_text(out, "mar research\nREMARK a long remark line that runs on and on past sixty-four characters in all\n");
    char line[128];
    std::snprintf(line, sizeof line, s.packed_line.c_str(), s.size, s.size);
    append_text(out, line);
    // A hand-built stream, when one is given, replaces the one packed from pixels.
    Bytes stream = s.stream.empty() ? pack(s.pixels, static_cast<std::size_t>(s.size)) : s.stream;
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<std::int32_t> test_pattern(std::size_t size) {
    std::vector<std::int32_t> v(size * size);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::size_t r = i / size, c = i % size;
        // Every fifth pixel jumps by 3000 and pixel 7 by 60000 (wrapping past 16 bits), so the
        // blocks need several widths, 16 bits among them.
        v[i] = static_cast<std::int32_t>((r * 131 + c * 17 + (i % 5 == 0 ? 3000 : 0) + (i == 7 ? 60000 : 0)) % 65536);
    }
    return v;
}

TEST(Mar345Reader, ReadsHeaderPixelsAndHighIntensityRecords) {
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "other byte order" : "host byte order");
        Mar345Layout layout;
        layout.size = 20;
        layout.pixels = test_pattern(20);
        layout.swap = swap;
        // Addresses 0 and 399 are the first and last pixels; MAR345 counts from 0, unlike MAR300.
        layout.high = {{0, 200000}, {20 * 20 - 1, 70000}};
        auto img = new_image();
        ASSERT_EQ(img_read_mar345_bytes(img.get(), mar345_file(layout)), 0);
        ASSERT_EQ(img->size[0], 20);
        ASSERT_EQ(img->size[1], 20);
        auto pixels = img_pixels(img.get());
        EXPECT_EQ(pixels[0], 200000);  // high-intensity addresses count from 0
        EXPECT_EQ(pixels[399], 70000);
        // Every pixel between the two high-intensity ones must come straight from the packed
        // stream.
        for (std::size_t i = 1; i < 399; ++i) ASSERT_EQ(pixels[i], layout.pixels[i]) << "pixel " << i;
        EXPECT_STREQ(img_get_field(img.get(), "DETECTOR"), "MAR 345");
        EXPECT_STREQ(img_get_field(img.get(), "PIXEL SIZE"), "0.15 0.15");
        EXPECT_STREQ(img_get_field(img.get(), "WAVELENGTH"), "1.000000");
        EXPECT_STREQ(img_get_field(img.get(), "DISTANCE"), "250");
        EXPECT_STREQ(img_get_field(img.get(), "PHI"), "5");
        EXPECT_STREQ(img_get_field(img.get(), "OSCILLATION RANGE"), "1.5");
        EXPECT_STREQ(img_get_field(img.get(), "OSCILLATION AXIS"), "PHI");
    }
}

TEST(Mar345Reader, NoHighIntensityPixelsScanFromByte64AndVersionForms) {
    struct Case {
        const char* line;
        int result;
    };
    // Only the plain and V1 forms of the packed-image line are accepted; V2 and unpacked are
    // rejected as bad data.
    const Case cases[] = {
        {"CCP4 packed image, X: %04d, Y: %04d\n", 0},
        {"CCP4 packed image V1, X: %04d, Y: %04d\n", 0},
        {"CCP4 packed image V2, X: %04d, Y: %04d\n", IMG_BAD_DATA},
        {"CCP4 unpacked image, X: %04d, Y: %04d\n", IMG_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Mar345Layout layout;
        layout.pixels = test_pattern(16);
        layout.packed_line = c.line;
        auto img = new_image();
        int result = img_read_mar345_bytes(img.get(), mar345_file(layout));
        EXPECT_EQ(result, c.result);
        if (result == 0) {
            auto pixels = img_pixels(img.get());
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), layout.pixels.begin()));
        }
    }
}

TEST(Mar345Reader, WidthCodeZeroAndFirstPixelOfSecondRow) {
    // 4 x 4 image by hand: 100 (one 16-bit difference), +20 and +20
    // (8-bit), a run of two with width code 0 (each equal to its
    // prediction: the left neighbour, also for j = 4, the first pixel of
    // the second row), eight of +1 and three of -2 (4-bit).
    BitWriter w;
    // Prediction for pixel 0 is 0, so p0 = 100.
    w.put(0 | (6 << 3), 6);  // 1 pixel, 16 bits
    w.put(100, 16);
    // Count code 1 means two pixels: p1 = 100 + 20 = 120 and p2 = 120 + 20 = 140.
    w.put(1 | (5 << 3), 6);  // 2 pixels, 8 bits
    w.put(20, 8);
    w.put(20, 8);
    // Width code 0 reads no bits: p3 and p4 each copy their left neighbour, giving 140.
    w.put(1 | (0 << 3), 6);  // 2 pixels, no bits
    // Count code 3 is eight pixels, p5 to p12, each its four-neighbour average plus 1.
    w.put(3 | (1 << 3), 6);  // 8 pixels, 4 bits
    for (int i = 0; i < 8; ++i) w.put(1, 4);
    // Count code 2 is four pixels; only p13 to p15 fit in the 16-pixel image, and the fourth
    // difference is read and dropped.
    w.put(2 | (1 << 3), 6);  // 4 pixels, 3 of them in the image
    // -2 in 4 bits is 0xE.
    for (int i = 0; i < 4; ++i) w.put(static_cast<std::uint32_t>(-2) & 0xF, 4);
    Mar345Layout layout;
    layout.size = 4;
    layout.stream = w.bytes();
    auto img = new_image();
    ASSERT_EQ(img_read_mar345_bytes(img.get(), mar345_file(layout)), 0);
    auto p = img_pixels(img.get());
    EXPECT_EQ(p[0], 100);
    EXPECT_EQ(p[2], 140);
    EXPECT_EQ(p[3], 140);
    EXPECT_EQ(p[4], 140);
    // (140 + 100 + 120 + 140 + 2) / 4 + 1 = 502 / 4 + 1 = 125 + 1 = 126.
    EXPECT_EQ(p[5], (140 + 100 + 120 + 140 + 2) / 4 + 1);
    EXPECT_EQ(p[13], (p[12] + p[8] + p[9] + p[10] + 2) / 4 - 2);
    EXPECT_EQ(p[15], (p[14] + p[10] + p[11] + p[12] + 2) / 4 - 2);
}

TEST(Mar345Reader, NegativePredictionsWrapToSixteenBits) {
    // Pixel values above 32767 count as negative in the prediction.
    std::vector<std::int32_t> v = {65535, 65535, 65535, 0, 65534, 1, 40000, 2, 3};
    Mar345Layout layout;
    layout.size = 3;
    layout.pixels = v;
    auto img = new_image();
    ASSERT_EQ(img_read_mar345_bytes(img.get(), mar345_file(layout)), 0);
    auto p = img_pixels(img.get());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), v.begin()));
}

TEST(Mar345Reader, RejectsBrokenFiles) {
    Mar345Layout base;
    base.pixels = test_pattern(16);
    Bytes good = mar345_file(base);

    auto img = new_image();
    Bytes truncated = good;
    // Cutting three bytes leaves the stream short of the last pixels.
    truncated.resize(truncated.size() - 3);
    EXPECT_EQ(img_read_mar345_bytes(img.get(), truncated), IMG_BAD_READ);

    // 40 bytes does not reach the end of the 64-byte header.
    Bytes header_only(good.begin(), good.begin() + 40);
    EXPECT_EQ(img_read_mar345_bytes(img.get(), header_only), IMG_BAD_READ);

    Bytes not_mar = good;
    // Changing the first byte of word 0 (1234) makes the file unrecognisable in either byte order.
    not_mar[0] = std::byte{0x11};
    EXPECT_EQ(img_read_mar345_bytes(img.get(), not_mar), IMG_BAD_DATA);

    // 256 is one past the last pixel of a 16 x 16 image, and 0x80000000 would be negative as a
    // signed 32-bit number; all of these must be refused.
    for (std::uint32_t address : {16u * 16u, 16u * 16u + 1u, 0x80000000u}) {
        Mar345Layout far = base;
        far.high = {{address, 5}};
        EXPECT_EQ(img_read_mar345_bytes(img.get(), mar345_file(far)), IMG_BAD_DATA) << "address " << address;
    }

    Mar345Layout huge = base;  // a size the little stream cannot hold
    // 16000 x 16000 pixels from a stream packed for 16 x 16 runs out of bits.
    huge.size = 16000;
    huge.stream = pack(test_pattern(16), 16);
    EXPECT_EQ(img_read_mar345_bytes(img.get(), mar345_file(huge)), IMG_BAD_READ);

    Mar345Layout negative = base;
    negative.size = -5;
    negative.stream = Bytes(8);
    // Only failure is required here; the exact code is not pinned down.
    EXPECT_NE(img_read_mar345_bytes(img.get(), mar345_file(negative)), 0);

    // High-intensity records announced but missing.
    Bytes few = good;
    std::uint32_t count = 1000000;
    // Word 2, at byte 8 in host order, is the high-intensity count; one million records are
    // announced, but the file holds none.
    std::memcpy(few.data() + 8, &count, 4);
    EXPECT_EQ(img_read_mar345_bytes(img.get(), few), IMG_BAD_READ);
}

TEST(ImageRead, TriesTheFormatsInOrderAndStartsWithoutFields) {
    zeltest::TempDir dir;
    Mar345Layout layout;
    layout.pixels = test_pattern(16);
    Bytes file = mar345_file(layout);
    // The name ends in .mar2300, yet the content is a 16 x 16 MAR345 plate and it is read as one.
    const auto path = dir / "plate.mar2300";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    auto img = new_image();
    // img_read must drop fields left over from before, so this one has to vanish.
    img_set_field(img.get(), "LEFTOVER", "x");
    ASSERT_EQ(img_read(img.get(), path.c_str()), 0);
    EXPECT_EQ(img_get_field(img.get(), "LEFTOVER"), nullptr);
    EXPECT_EQ(img->size[0], 16);

    const auto mar300 = dir / "old.image";
    Bytes old = mar300_file(Mar300Layout{});
    std::ofstream(mar300, std::ios::binary).write(reinterpret_cast<const char*>(old.data()),
                                                  static_cast<std::streamsize>(old.size()));
    // The same object then takes a MAR300 file, whose 1200 x 1200 image replaces the 16 x 16 one.
    ASSERT_EQ(img_read(img.get(), mar300.c_str()), 0);
    EXPECT_EQ(img->size[0], 1200);
    EXPECT_STREQ(img_get_field(img.get(), "DETECTOR"), "MAR 180");
}

}  // namespace
