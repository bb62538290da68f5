// zel_async2100: the monochromator encoder on a serial line of the networked
// serial-port server (the async server): the "sio" client of the server's
// per-port command and data channels, the encoder reading, and the driver
// thread that offers the reading to KORS as the pseudo-motor "mono_encoder".
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lum.h"

// ------------------------------------------------------------ limits

// Serial ports of the async server are numbered 1 to 16.
inline constexpr int kAsyncFirstPort = 1;
inline constexpr int kAsyncLastPort = 16;
// Command channel of port p is TCP port base + p, data channel base + p; the
// bases are settings (async_command_base, async_data_base) so that tests and
// unprivileged simulators can move them.
inline constexpr int kAsyncCommandPortBase = 965;
inline constexpr int kAsyncDataPortBase = 949;
// sioopen keeps retrying a refused connect for this long.
inline constexpr int kSioConnectWindowSeconds = 4;
// Replies on the command channel are read in one read of at most this size.
inline constexpr std::size_t kSioReplyBytes = 20;
// sio_lstatus / sio_iqueue / sio_oqueue wait this long for their reply.
inline constexpr int kSioReplySeconds = 5;
// Encoder reply buffer: the text up to and including its line feed.
inline constexpr std::size_t kEncoderReplyBytes = 120;
// The port always runs at 9600 baud (code 6) in mode 14.
inline constexpr int kAsyncBaud9600Code = 6;
inline constexpr int kAsyncPortMode = 14;

// Command bytes of the command channel.
inline constexpr std::uint8_t kSioIoctl = 16;
inline constexpr std::uint8_t kSioFlowctrl = 17;
inline constexpr std::uint8_t kSioLctrl = 18;
inline constexpr std::uint8_t kSioLstatus = 19;
inline constexpr std::uint8_t kSioFlush = 20;
inline constexpr std::uint8_t kSioIqueue = 21;
inline constexpr std::uint8_t kSioOqueue = 22;
inline constexpr std::uint8_t kSioReset = 32;

// Line-status bits of sio_lstatus.
inline constexpr int kSioDsrOn = 1;
inline constexpr int kSioCtsOn = 2;
inline constexpr int kSioDcdOn = 4;

// Control-B asks the encoder for its value.
inline constexpr char kEncoderRequestByte = 2;

// ------------------------------------------------- pure protocol helpers

// TCP port of the command / data channel of serial port `port`, with the
// given bases; nullopt for a serial port outside 1 to 16.
[[nodiscard]] std::optional<int> async2100_command_tcp_port(int port, int base = kAsyncCommandPortBase);
[[nodiscard]] std::optional<int> async2100_data_tcp_port(int port, int base = kAsyncDataPortBase);

// An acknowledgement is at least 3 bytes: the command byte, 'O', 'K'.
[[nodiscard]] bool async2100_is_ack(std::span<const std::uint8_t> reply, std::uint8_t command);

// Line-status bits (kSioDsrOn | kSioCtsOn | kSioDcdOn) of an sio_lstatus
// reply (19, 3, DSR, CTS, DCD), or -1 when it is not one.
[[nodiscard]] int async2100_parse_lstatus(std::span<const std::uint8_t> reply);

// The queue count of an sio_iqueue / sio_oqueue reply (command, 2, 32-bit
// count in host byte order), or -1 when it is not one.
[[nodiscard]] long async2100_parse_queue(std::span<const std::uint8_t> reply, std::uint8_t command);

// The words logged for a line status: "DSR ON ", "CTS ON ", "DCD ON " for
// the bits set, "LINE OFF " when none is.
[[nodiscard]] std::string async2100_line_status_text(int bits);

// The value of an encoder reply text ("+ 1234.5\n"); nullopt when the text
// does not hold a plus sign followed by a number.
[[nodiscard]] std::optional<double> async2100_parse_encoder_reply(std::string_view text);

// The line sent to KORS for a move request: the value, or -1 when the poll
// thread's watchdog count did not move during the wait.
[[nodiscard]] std::string async2100_move_reply(int watchdog_before, int watchdog_after, double value);

// ----------------------------------------------------------- sio layer
// Results: a descriptor or 0 on success, -1 on failure, unless said.

// Connects to address:tcp_port (address in network byte order), retrying a
// failed connect once a second for up to kSioConnectWindowSeconds.
int sioopen(in_addr_t address, int tcp_port);
// The command / data channel of serial port `port` (1 to 16); the bases come
// from the settings async_command_base (965) and async_data_base (949).
int sio_copen(in_addr_t address, int port);
int sio_dopen(in_addr_t address, int port);
// Waits at most `seconds` for the descriptor to be readable, then one read of
// up to `size` bytes; the byte count, or -1 when the wait fails or times out.
int sioread(int fd, void* buffer, std::size_t size, int seconds);

int sio_ioctl(int fd, int baud_code, int mode);
int sio_flowctrl(int fd, int a, int b, int c, int d);
int sio_lctrl(int fd, int a, int b);
// Line-status bits, or -1.
int sio_lstatus(int fd);
int sio_flush(int fd, int function);
// Bytes queued in the input / output queue of the port, or -1.
long sio_iqueue(int fd);
long sio_oqueue(int fd);
int sio_reset(int fd);
// Reads one acknowledgement of `command` (one read of up to 20 bytes).
int WaitAck(int fd, int command);

// ------------------------------------------------------ encoder and driver

// Channels opened by the initialisation.  Written once by the driver thread
// before the poll thread starts; read-only afterwards.
extern int m_fd_cmd;
extern int m_fd_data;
// Written by the poll thread only, read by the driver thread: atomics, so a
// reader sees a whole value (possibly from before the latest reading).
extern std::atomic<double> mEncoderValue;
extern std::atomic<int> mWatchdogValue;

// One encoder exchange on m_fd_data: Control-B, the reply line and the one
// byte after it.  0 with the value stored in *value; 1 when no value was
// read (a reply without a value, a reply longer than the buffer, or the data
// channel closed or failing; *value is then unchanged).  A request byte that
// cannot be written ends the process.
lum_result_t mono_get_encoder_value(double* value);

// The encoder poll thread: two readings every ~400 ms, then one more count
// on mWatchdogValue.  A pass counts only when both readings gave a value,
// so a silent, garbling or disconnected encoder stops the count and move
// requests report -1.
void pollEncoderThread(void* argument);

// Driver thread entry (argument: the controller's zel_thread_init_t).
void ASYNC2100(void* argument);
// Configuration, port set-up, the "mono_encoder" device and the poll thread.
lum_result_t ASYNC2100_initialize(void* init_record);
// The mailbox loop of the driver thread.
lum_result_t ASYNC2100_messages(lum_thread_t* thread);
