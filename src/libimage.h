// libimage: the in-memory detector image (32-bit pixels plus named header
// fields) and its files: SMV read and write, MAR300 and MAR345 image-plate
// readers.  Plain functions over a plain structure; every fallible call
// returns a result code (single bits, so results can be OR-ed).  Nothing is
// printed, nothing is shared: one image belongs to one thread at a time.
//
// Every reader is a pure parser over the file's bytes in memory
// (`std::span<const std::byte>`); the path-taking functions only load the
// file and hand its bytes to the same parser, so tests and fuzzers drive
// exactly the code the server runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

// ------------------------------------------------------------ result codes

inline constexpr int IMG_OK = 0;
inline constexpr int IMG_BAD_ARGUMENT = 1;  // missing argument, negative count, SMV header text too long
inline constexpr int IMG_NO_MEMORY = 2;     // memory exhausted (or a size beyond kImgMaxPixels)
inline constexpr int IMG_BAD_OPEN = 4;      // the file cannot be opened
inline constexpr int IMG_BAD_READ = 8;      // read failure or premature end of file
inline constexpr int IMG_BAD_DATA = 16;     // format not recognised or header inconsistent
inline constexpr int IMG_BAD_FIELD = 32;    // no such header field
inline constexpr int IMG_BAD_WRITE = 64;    // write failure

// ------------------------------------------------------------------ limits

// Header-field slots are allocated in blocks of this many.
inline constexpr std::int32_t kImgFieldBlock = 64;
// Largest pixel array the library allocates (16384 x 16384, 1 GiB): larger
// dimensions from a file can only be hostile or corrupt.
inline constexpr std::int64_t kImgMaxPixels = std::int64_t{1} << 28;
// Largest file the readers load into memory.
inline constexpr std::int64_t kImgMaxFileBytes = std::int64_t{4} << 30;
// Output of the SMV writer is converted and written in blocks of this size
// (large blocks: each write system call costs more than converting 1 MiB).
inline constexpr std::size_t kImgWriteBlockBytes = std::size_t{1} << 20;
// Longest text img_set_number formats.
inline constexpr std::size_t kImgNumberTextBytes = 135;

// ------------------------------------------------------------------ object

// One header-field slot.  A free slot has a null name.  The texts are held
// by owning pointers so that a text handed out by img_get_field keeps its
// address while other slots are added, moved down or the array grows.
struct img_field {
    std::unique_ptr<char[]> field_name;
    std::unique_ptr<char[]> field_value;
};

struct img_object {
    // Number of slots allocated: 0 or a multiple of kImgFieldBlock
    // (always equal to fields.size()).  Used slots form a contiguous run
    // from slot 0 in the order their names were first set.
    std::int32_t field_slots = 0;
    std::vector<img_field> fields;
    // size[0] rows (slow index), size[1] columns (fast index).
    std::int32_t size[2] = {0, 0};
    // size[0] x size[1] pixels, row-major: (r, c) at r * size[1] + c.  Null
    // whenever a size is 0; undefined contents after a change of size.
    std::unique_ptr<std::int32_t[]> image;
    // The last pixel array given up by img_set_dimensions (with its pixel
    // count), taken again when the same size comes back: reading images of
    // one size over and over (img_read starts from 0 x 0) allocates once.
    std::unique_ptr<std::int32_t[]> spare_image;
    std::size_t spare_pixels = 0;
};

// A new image: no slots, no fields, 0 x 0, no pixels.  Null without memory.
[[nodiscard]] img_object* img_open();
// Frees everything, the object included.  1 for a null image, else 0.
int img_close(img_object* img);

// Owning handle for code that prefers RAII over img_open/img_close.
struct img_object_deleter {
    void operator()(img_object* img) const { img_close(img); }
};
using img_object_ptr = std::unique_ptr<img_object, img_object_deleter>;

// ------------------------------------------------------------------ fields

int img_set_tags(img_object* img, int count);
[[nodiscard]] int img_get_tags(const img_object* img);
int img_set_field(img_object* img, const char* name, const char* value);
// The value text (owned by the image), or null when absent.
[[nodiscard]] const char* img_get_field(const img_object* img, const char* name);
int img_delete_field(img_object* img, const char* name);
int img_delete_fieldnumber(img_object* img, int number);
[[nodiscard]] double img_get_number(const img_object* img, const char* name);
int img_set_number(img_object* img, const char* name, const char* format, double number);

// ------------------------------------------------------- pixels, dimensions

int img_set_dimensions(img_object* img, int rows, int columns);
// size[0] for k = 1, size[1] for k = 2, 1 for other k, 0 for a null image.
[[nodiscard]] int img_get_dimension(const img_object* img, int k);
[[nodiscard]] std::int32_t img_get_pixel(const img_object* img, int row, int column);
std::int32_t img_set_pixel(img_object* img, int row, int column, std::int32_t value);
// The pixel array as a span (empty when there is none).
[[nodiscard]] std::span<std::int32_t> img_pixels(img_object* img);
[[nodiscard]] std::span<const std::int32_t> img_pixels(const img_object* img);

// -------------------------------------------------------------------- files

// Clears fields and dimensions, then tries MAR345, MAR300 and SMV in this
// order; 0 as soon as one succeeds, 1 when none does.
int img_read(img_object* img, const char* path);
int img_read_smv(img_object* img, const char* path);
int img_read_mar300(img_object* img, const char* path);
int img_read_mar345(img_object* img, const char* path);
// Writes an SMV file: bits above 16 give 4-byte pixels, else 2-byte pixels.
// The file is created (or truncated) with mode 0666 less the umask.
int img_write_smv(img_object* img, const char* path, int bits);
// As img_write_smv, onto an open descriptor the caller owns (and closes).
int img_write_smv_fd(img_object* img, int fd, int bits);

// The same readers over a file's bytes in memory.
int img_read_bytes(img_object* img, std::span<const std::byte> file);
int img_read_smv_bytes(img_object* img, std::span<const std::byte> file);
int img_read_mar300_bytes(img_object* img, std::span<const std::byte> file);
int img_read_mar345_bytes(img_object* img, std::span<const std::byte> file);
// The SMV writer into memory (the bytes img_write_smv would write).
int img_write_smv_bytes(img_object* img, int bits, std::vector<std::byte>& out);

// A whole file's bytes in memory.  The buffer is not cleared before the
// file is read into it: loading costs one copy and nothing more.
class img_file_bytes {
public:
    [[nodiscard]] std::span<const std::byte> bytes() const { return {data_.get(), size_}; }
    [[nodiscard]] std::size_t size() const { return size_; }
    void clear() {
        data_.reset();
        size_ = capacity_ = 0;
    }
    // Makes room for at least `capacity` bytes, keeping the first size() bytes.
    bool reserve(std::size_t capacity);
    std::byte* data() { return data_.get(); }
    void set_size(std::size_t size) { size_ = size; }
    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Loads a whole file (at most kImgMaxFileBytes) into `out`: 0, 2, 4 or 8.
int img_load_file(const char* path, img_file_bytes& out);

// ------------------------------------------------------------ byte reading

// A read position over a file's bytes: what the header and data readers
// consume in place of an open file.  Reads never go past the end.
struct img_cursor {
    std::span<const std::byte> bytes;
    std::size_t position = 0;

    [[nodiscard]] std::size_t remaining() const { return bytes.size() - position; }
    [[nodiscard]] bool at_end() const { return position >= bytes.size(); }
    // Takes n bytes, or returns an empty span and takes nothing when fewer remain.
    [[nodiscard]] std::span<const std::byte> take(std::size_t n) {
        if (n > remaining()) return {};
        auto part = bytes.subspan(position, n);
        position += n;
        return part;
    }
    // Skips n bytes; false (and skips to the end) when fewer remain.
    bool skip(std::size_t n) {
        if (n > remaining()) {
            position = bytes.size();
            return false;
        }
        position += n;
        return true;
    }
};

// The value with its four bytes in reverse order.
[[nodiscard]] std::uint32_t img_swap_i4(std::uint32_t value);
// Reads four bytes into `word` as they lie in the file (host order): 0, or
// 1 when four bytes cannot be read.
int img_read_i4(std::FILE* file, std::uint32_t* word);
int img_read_i4(img_cursor& cursor, std::uint32_t* word);
// A 32-bit pattern as single precision; IEEE, or VAX F-floating with `vax`.
[[nodiscard]] float img_float_i4(std::uint32_t pattern, int vax);

// ------------------------------------------------------------ SMV pieces

// Parses the header block at the start of `cursor` (leaves the cursor at
// HEADER_BYTES) and adds the derived fields.  OR of result codes.
int img_read_smvheader(img_object* img, img_cursor& cursor);
// Reads the pixel data described by the image's fields from `cursor`.
int img_read_smvdata(img_object* img, img_cursor& cursor);
// The SMV header length for the image's fields (128 plus tag lines, raised
// to a multiple of 512).
[[nodiscard]] int img_smv_header_length(const img_object* img);

// -------------------------------------------------------- image-plate pieces

// What the MAR300 header reader hands to its data reader.
struct img_mar300_info {
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    std::int32_t record_length = 0;     // bytes per record (2 x rows when the header gives 0 or less)
    std::int32_t high_pixels = 0;       // high-intensity records after the pixel records
    bool swapped = false;               // the file's byte order differs from the host's
};

// What the MAR345 header reader hands to its data reader.
struct img_mar345_info {
    std::int32_t size = 0;         // pixels per row and rows
    std::int32_t high_pixels = 0;  // high-intensity records at byte 4096
    bool swapped = false;          // the file's byte order differs from the host's
};

// Accepted MAR300 sizes (rows and columns).
inline constexpr std::int32_t kImgMar300Sizes[] = {1200, 1600, 1800, 2000, 2300, 2400, 3000, 3450};
// Byte-order mark, word 0 of a MAR345 header.
inline constexpr std::uint32_t kImgMar345Mark = 1234;
// Bit widths of the packed-image stream, indexed by a 3-bit code.
inline constexpr int kImgPackedBits[8] = {0, 4, 5, 6, 7, 8, 16, 32};

int img_read_mar300header(img_object* img, img_cursor& cursor, img_mar300_info* info);
int img_read_mar300data(img_object* img, img_cursor& cursor, const img_mar300_info* info);
int img_read_mar345header(img_object* img, img_cursor& cursor, img_mar345_info* info);
int img_read_mar345data(img_object* img, img_cursor& cursor, const img_mar345_info* info);

// Decodes a CCP4 packed stream (version 1) of size x size pixels into
// `pixels` (size * size entries, each 0..65535).  0, or 8 when the stream
// ends before the last pixel; `used` gets the bytes consumed.
int img_unpack_ccp4(std::span<const std::byte> stream, std::int32_t size, std::span<std::int32_t> pixels,
                    std::size_t* used = nullptr);
