// zel_kor_messages: the dispatcher of KORS command lines.  A line is split
// into tokens, its command word is looked up in the device, registration
// and general tables (in that order), the device is checked against the
// local device database, and the command's handler is called.
//
// Everything here belongs to the main thread: the token table, the full
// line and the semaphore set are used without locks and must not be
// touched by any other thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "lum.h"
#include "lum_semaphore_set.h"

inline constexpr int kZelTokenCount = 20;            // tokens kept per line
inline constexpr std::size_t kZelTokenBytes = 100;   // at most 99 characters and the terminator
inline constexpr std::size_t kZelFullMessageBytes = 500;
inline constexpr int kZelCommandSemaphores = 10;     // semaphores of gSemaphoreSet
inline constexpr int kZelHandlerWaitMs = 10000;      // time-out argument of handler waits (never applied)

// Token 0 is the command word, token 1 usually the device name.  Tokens a
// line does not have keep the previous line's contents.
extern char gToken[kZelTokenCount][kZelTokenBytes];
// Tokens found in the last line (0 for a blank line).
extern int gTokenCount;
// The last line, cut to 499 characters.
extern char gFullMessage[kZelFullMessageBytes];
// Reset before each command; a handler takes one semaphore per message.
extern lum_semaphore_set_t gSemaphoreSet;

// Splits `line` at white space into at most kZelTokenCount tokens written to
// `tokens` in order (a token longer than 99 characters is cut); words after
// the twentieth are ignored.  Returns the number of tokens written.
int zel_kor_tokenize(std::string_view line, char (*tokens)[kZelTokenBytes]);

// Builds the three command tables and the semaphore set; called once.
lum_result_t zel_kor_messages_initialize();
// Handles one line from KORS: 0 to go on reading, nonzero when the link
// should be torn down.
lum_result_t zel_kor_message_dispatch(const char* text);
// Answers KORS's first question with a 200-byte "htos_client_is_hardware"
// block.
lum_result_t stoc_send_client_type();

// The command words of the device, registration and general tables, in
// that order (for tools and tests that describe what the server accepts).
std::vector<std::string_view> zel_kor_command_words();
