// Error reporting: line format, system error text, bounded line buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lum.h"

namespace {

// Setting errno to 2 just before the call lets the expected line be built from strerror(2): the
// formatted text, then ": ", the system message, the number in parentheses and a newline.
TEST(LumError, SystemErrorIsAppendedWithTextAndNumber) {
    testing::internal::CaptureStderr();
    errno = 2;
    lum_error_sys("lum_socket_read--read %s", "KORS");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, std::string("lum_socket_read--read KORS: ") + std::strerror(2) + " (2)\n");
}

TEST(LumError, PlainLineEndsInNewline) {
    testing::internal::CaptureStderr();
    lum_error("main -- error %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "main -- error 7\n");
}

// The error line can come after the log line only if lum_error flushes stdout before it writes,
// because the printf text is still waiting in stdout's buffer when lum_error runs.
TEST(LumError, StandardOutputIsFlushedBeforeTheErrorLine) {
    // Both streams into one pipe-backed file: the log line must come first.
    std::FILE* merged = std::tmpfile();
    ASSERT_NE(merged, nullptr);
    // Flushing both streams before the redirection keeps earlier buffered output out of the
    // temporary file.
    std::fflush(stdout);
    std::fflush(stderr);
    // The duplicated descriptors keep the real stdout and stderr open so that they can be restored
    // once the check is done.
    const int saved_out = dup(fileno(stdout));
    const int saved_err = dup(fileno(stderr));
    dup2(fileno(merged), fileno(stdout));
    dup2(fileno(merged), fileno(stderr));
    std::printf("main -- log line\n");
    lum_error("main -- error line");
    // This pushes anything still buffered into the file before the descriptors are switched back.
    std::fflush(stdout);
    dup2(saved_out, fileno(stdout));
    dup2(saved_err, fileno(stderr));
    close(saved_out);
    close(saved_err);
    // Reading starts again from the beginning of the file; 127 bytes is more than both lines
    // together need.
    std::rewind(merged);
    char text[128] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, merged);
    std::fclose(merged);
    EXPECT_EQ(std::string(text, n), "main -- log line\nmain -- error line\n");
}

// A 1000-character message with errno 13 exceeds the line buffer, so the output must be exactly
// kLumErrorLineBytes - 1 bytes and must still end in a newline, not in cut text.
TEST(LumError, OverlongLineIsCutWithinTheBufferAndStillEnds) {
    const std::string long_text(1000, 'x');
    testing::internal::CaptureStderr();
    errno = 13;
    lum_error_sys("%s", long_text.c_str());
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.size(), kLumErrorLineBytes - 1);
    EXPECT_EQ(line.back(), '\n');
}

// Ends the process with status 7 if its destructor ever runs.
struct StaticWitness {
    // _exit skips any further cleanup, so status 7 can only mean that this destructor ran.
    ~StaticWitness() { ::_exit(7); }
};

// EXPECT_EXIT runs each statement in a child process and matches the text against stderr. In the
// second block, a static destructor running during exit would end the child with 7 instead of 1.
TEST(LumError, ErrorExitEndsProcessWithStatusOne) {
    EXPECT_EXIT(lum_error_exit("fatal %s", "thing"), testing::ExitedWithCode(1), "fatal thing");
    // Other threads may still use static objects: their destructors must
    // not run under them (a process ending this way used freed memory).
    EXPECT_EXIT(
        {
            static StaticWitness witness;
            (void)witness;
            lum_error_sys_exit("fatal");
        },
        testing::ExitedWithCode(1), "fatal");
}

// Filling the buffer with '#' first makes a missing terminator visible to the string checks.
TEST(LumCopy, BoundedCopiesNeverOverrun) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // Seven characters plus the terminator fill the eight bytes exactly, which still counts as
    // success.
    EXPECT_TRUE(lum_copy_string(buffer, "1234567"));
    EXPECT_STREQ(buffer, "1234567");
    // The failing copy must leave "1234567", which is both the earlier content and the longest
    // prefix that fits.
    EXPECT_FALSE(lum_copy_string(buffer, "123456789"));
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_TRUE(lum_format_string(buffer, sizeof buffer, "%d", 42));
    EXPECT_STREQ(buffer, "42");
    // Even a failed format must leave the last byte as a terminator.
    EXPECT_FALSE(lum_format_string(buffer, sizeof buffer, "%s", "too long for it"));
    EXPECT_EQ(buffer[7], '\0');
}

}  // namespace
