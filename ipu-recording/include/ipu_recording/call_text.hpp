#pragma once
// The text of one Platform call in a recording (the grammar is in
// ipu_recording/format.hpp). A line is the call's request, then " -> " and
// its result when it has one:
//
//   write 0x302c 0x1
//   read 0x302c -> 0x1
//   sleep 50000000                 a sleep that ran its whole time
//   sleep 50000000 -> 15           one that a stop signal (SIGTERM) ended
//   ioctl 1000 0xc008ed1f mailbox sent=0x4078020e:0x0:0x0:0x0:0x0 received=... -> 0 received=...
//
// The recording Platform writes these texts and the replaying one renders the
// host's calls with the very same functions, so a replay compares the host's
// call with the recorded one as two strings. Process addresses differ from
// run to run; they appear under the names an AddressBook gives them (the
// configuration window's offsets, "buffer0+0x40"), never as numbers.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_recording/format.hpp"
#include "ipu_recording/line_text.hpp"

namespace ipu_recording {

// What a run's process addresses are called in its recording: the mapped
// configuration window, and the host buffers by the order they were mapped.
class AddressBook {
 public:
  void set_window(const void* base, std::size_t length);
  void clear_window();
  [[nodiscard]] bool has_window() const { return window_ != 0; }
  // The offset of `address` in the window, when it lies inside.
  [[nodiscard]] std::optional<std::uint64_t> window_offset(const volatile void* address) const;

  // Names the new mapping "buffer{n}", n counting the mappings of the run.
  std::string add_buffer(const void* base, std::size_t length);
  void remove_buffer(const void* base);

  // "window+0x10", "buffer0+0x0", or the bare hexadecimal address when it
  // lies in neither.
  [[nodiscard]] std::string name(std::uintptr_t address) const;

 private:
  struct Buffer {
    std::uintptr_t base = 0;
    std::size_t length = 0;
    std::string name;
  };
  std::uintptr_t window_ = 0;
  std::size_t window_length_ = 0;
  std::vector<Buffer> buffers_;
  std::uint32_t mapped_ = 0;
};

// How an ioctl's argument is recorded: the value itself, or the contents of
// the record it points at.
enum class IoctlArgument : std::uint8_t { Value, U32, Mailbox, AttachBuffer };
[[nodiscard]] IoctlArgument ioctl_argument(unsigned long request);

// Requests: the text before " -> ".
[[nodiscard]] std::string open_request(const char* path, int flags);
[[nodiscard]] std::string close_request(int fd);
[[nodiscard]] std::string lock_request(int fd);
[[nodiscard]] std::string list_devices_request();
// The result of a listing: "0 \"/dev/ipu0\" \"/dev/ipu1\"", or the failure.
[[nodiscard]] std::string list_devices_result(int result, int error,
                                              const std::vector<std::string>& paths);
[[nodiscard]] std::string mmap_request(std::size_t length, int protection, int flags, int fd,
                                       off_t offset);
[[nodiscard]] std::string munmap_request(const AddressBook& book, const void* address,
                                         std::size_t length);
// "read 0x302c" for a window offset, "read @{name}" for any other address.
[[nodiscard]] std::string read_request(const AddressBook& book, const volatile void* address);
[[nodiscard]] std::string write_request(const AddressBook& book, const volatile void* address,
                                        std::uint32_t value);
// An ioctl's request number and its argument, a value or a record's address:
// two 64-bit numbers that no call may swap.
struct IoctlCall {
  unsigned long request = 0;
  std::uintptr_t argument = 0;
};
// Reads the argument record (and, for the mailbox, the messages it points
// at) as it is at the moment of the call.
[[nodiscard]] std::string ioctl_request(const AddressBook& book, int fd, IoctlCall call);
// The record's contents after the call, for the requests that pass one
// ("received=..." for the mailbox, "u32=..." and "attach ..." otherwise);
// empty for a value.
[[nodiscard]] std::string ioctl_record_after(const AddressBook& book, IoctlCall call);
[[nodiscard]] std::string map_anonymous_request(std::size_t length, int flags);
[[nodiscard]] std::string advise_anonymous_request(const AddressBook& book, const void* address,
                                                   std::size_t length, int advice);
[[nodiscard]] std::string unmap_anonymous_request(const AddressBook& book, const void* address,
                                                  std::size_t length);
[[nodiscard]] std::string signal_mask_request(int how, const sigset_t* set, bool wants_old);
[[nodiscard]] std::string now_request();
[[nodiscard]] std::string sleep_request(std::chrono::nanoseconds duration);

// The device file of an open's request, the inverse of open_request.
[[nodiscard]] std::optional<std::string> opened_path(std::string_view request);

// Results: the text after " -> ".
// The descriptor, or the failure as status_result writes it.
[[nodiscard]] std::string open_result(int fd, int error);
// A mapping that failed, "failed errno=12"; one that succeeded is named by
// what it maps ("window", "buffer0").
[[nodiscard]] std::string failed_mapping_result(int error);
// "0x1"
[[nodiscard]] std::string read_result(std::uint32_t value);
// The status and, for a request that passes a record, the record after the
// call: "0 received=0x40780001:0x0:0x0:0x0:0x0".
[[nodiscard]] std::string ioctl_result(const AddressBook& book, int result, int error,
                                       IoctlCall call);
// "0", "0 old=all": the error number pthread_sigmask returned and the old
// mask when one was asked for and given.
[[nodiscard]] std::string signal_mask_result(int result, const sigset_t* old_set);
// The clock: "now -> 15".
[[nodiscard]] std::string now_call(std::chrono::nanoseconds time);
// The result of a sleep that a stop signal ended: the signal's number, "15".
// A sleep that ran its whole time has no result.
[[nodiscard]] std::string sleep_result(int signal);
// "0", or "-1 errno=2" (the errno is written for every result but 0).
[[nodiscard]] std::string status_result(long result, int error);
// "all", "empty", "null" or the member signals, "2,15".
[[nodiscard]] std::string signal_set_text(const sigset_t* set);
// The inverse of signal_set_text ("null" is not a set).
[[nodiscard]] std::optional<sigset_t> parse_signal_set(std::string_view text);

// The five words of a mailbox message, "0x4078020e:0x0:0x0:0x0:0x0".
[[nodiscard]] std::string message_text(const std::uint32_t (&words)[5]);
// The answer an ioctl's record after the call holds: the five words of
// "received=W:W:W:W:W" and the value of "u32=V"; nothing when `after` is not
// that record.
[[nodiscard]] std::optional<std::array<std::uint32_t, 5>> received_message(std::string_view after);
[[nodiscard]] std::optional<std::uint32_t> u32_record(std::string_view after);

}  // namespace ipu_recording
