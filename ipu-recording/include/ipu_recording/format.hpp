#pragma once
// The recording format: a text file, one line per Platform call, written by
// the recording Platform and read back by parse_recording. This is its
// grammar, and below it every word and separator of the format, which the
// writer and the reader both take from here (docs/recording.md tells what
// the lines mean).
//
//   recording := format header* call* end?    each line ends in "\n"
//   format    := "breakcheck-recording" SP version      3 written; 2 and 3 read
//   header    := "command" SP name SP version
//              | "options" (SP quoted)*       the options a replay runs the command with
//              | "device" SP quoted
//              | "sdk" SP quoted
//              | ("config" | "bootloader") SP digest
//   digest    := "sha256=" hex64 SP "size=" decimal
//   end       := "end" SP "status=" decimal
//
//   call      := request [" -> " result]      the result missing only from the last
//                                             call of a process that died inside it
//              | fold
//   request   := "open" SP (quoted | "null") SP hex    the path and the flags
//              | "close" SP fd
//              | "lock-exclusive" SP fd
//              | "list-devices"
//              | "mmap" SP hex SP "prot=" hex SP "flags=" hex SP "fd=" fd SP "offset=" hex
//              | "munmap" SP address SP hex
//              | "read" SP access
//              | "write" SP access SP hex     a write has no result
//              | "ioctl" SP fd SP hex SP argument
//              | "map-anonymous" SP hex SP "flags=" hex
//              | "advise-anonymous" SP address SP hex SP "advice=" decimal
//              | "unmap-anonymous" SP address SP hex
//              | "signal-mask" SP how SP set [SP "old"]
//              | "now"
//              | "sleep" SP nanoseconds      a result only when a stop signal ended it
//   access    := hex                          an offset in the configuration window
//              | "@" address                  any other address
//   address   := "window" ["+" hex] | "buffer" decimal ["+" hex] | hex
//   argument  := "value=" hex | "null" | record
//   record    := "u32=" hex
//              | "mailbox" SP "sent=" message SP "received=" message
//              | "attach" SP "index=" decimal SP "size=" hex SP "address=" address
//   message   := hex ":" hex ":" hex ":" hex ":" hex | "null"
//   how       := "block" | "unblock" | "setmask" | decimal
//   set       := "all" | "empty" | "null" | signal ("," signal)*
//
//   result    := status                       close, lock-exclusive, munmap, the
//                                             anonymous advice and unmapping
//              | fd | status                  open
//              | "0" (SP quoted)* | status    list-devices: the device files
//              | "window" | failed            mmap
//              | "buffer" decimal | failed    map-anonymous
//              | hex                          read
//              | status [SP record]           ioctl: the record after the call
//              | decimal [SP "old=" set]      signal-mask: the error number it returned
//              | nanoseconds                  now
//              | signal                       sleep: the stop signal that ended it
//   status    := "0" | decimal SP "errno=" decimal
//   failed    := "failed" SP "errno=" decimal
//
//   fold      := "read" SP access " -> " hex " x" count (" | " clock)*
//                                             count (2 or more) identical poll rounds
//   clock     := "now -> " times | "sleep" SP nanoseconds
//   times     := t ("," t)*                   one value per round, up to three rounds
//              | first ".." penultimate "," last      the rounds before the last evenly
//                                                     spaced from first to penultimate
//
//   quoted    := '"' (a printable ASCII byte but '"' and '\' | '\"' | '\\' | "\x" hex2)* '"'
//   hex       := "0x" and lower-case hexadecimal digits, no leading zeros
//
// fd, signal, count, nanoseconds and the other numbers are decimal. A zero
// byte ends the recording (a crash leaves the rest of its file's last
// allocated mebibyte zero). Blank lines and lines starting with "#" are
// skipped.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ipu_recording {

// The first line of every recording: the format's name and version.
// Version 3 gave a sleep that a stop signal ended its result; every line of
// version 2 reads the same in version 3, so both are read.
inline constexpr std::string_view format_name = "breakcheck-recording";
inline constexpr int format_version = 3;
inline constexpr int oldest_format_version = 2;

// The Platform calls a recording holds, each with the word its line starts
// with.
enum class CallKind : std::uint8_t {
  Open,
  Close,
  LockExclusive,
  ListDevices,
  Mmap,
  Munmap,
  Read,
  Write,
  Ioctl,
  MapAnonymous,
  AdviseAnonymous,
  UnmapAnonymous,
  SignalMask,
  Now,
  Sleep,
};

// "open", "lock-exclusive", ...
[[nodiscard]] std::string_view call_word(CallKind kind);
// The call a line's first word names, if any.
[[nodiscard]] std::optional<CallKind> call_kind(std::string_view word);

// The words of the header and the end.
namespace word {
inline constexpr std::string_view command = "command";
inline constexpr std::string_view options = "options";
inline constexpr std::string_view device = "device";
inline constexpr std::string_view sdk = "sdk";
inline constexpr std::string_view config = "config";
inline constexpr std::string_view bootloader = "bootloader";
inline constexpr std::string_view end = "end";

// The words inside a call's line.
inline constexpr std::string_view null = "null";        // no path, record or set passed
inline constexpr std::string_view window = "window";    // the configuration window
inline constexpr std::string_view buffer = "buffer";    // "buffer0", the first host buffer
inline constexpr std::string_view failed = "failed";    // a mapping that failed
inline constexpr std::string_view old = "old";          // the old signal mask was asked for
inline constexpr std::string_view mailbox = "mailbox";  // the ICU mailbox record
inline constexpr std::string_view attach = "attach";    // the attach-buffer record
inline constexpr std::string_view all = "all";          // every signal
inline constexpr std::string_view empty = "empty";      // no signal
inline constexpr std::string_view block = "block";      // SIG_BLOCK
inline constexpr std::string_view unblock = "unblock";  // SIG_UNBLOCK
inline constexpr std::string_view setmask = "setmask";  // SIG_SETMASK
}  // namespace word

// The names of the fields written "name=value".
namespace key {
inline constexpr std::string_view status = "status=";
inline constexpr std::string_view sha256 = "sha256=";
inline constexpr std::string_view size = "size=";
inline constexpr std::string_view error_number = "errno=";
inline constexpr std::string_view prot = "prot=";
inline constexpr std::string_view flags = "flags=";
inline constexpr std::string_view fd = "fd=";
inline constexpr std::string_view offset = "offset=";
inline constexpr std::string_view value = "value=";
inline constexpr std::string_view u32 = "u32=";
inline constexpr std::string_view sent = "sent=";
inline constexpr std::string_view received = "received=";
inline constexpr std::string_view index = "index=";
inline constexpr std::string_view address = "address=";
inline constexpr std::string_view advice = "advice=";
inline constexpr std::string_view old = "old=";
}  // namespace key

namespace separator {
inline constexpr char line = '\n';
inline constexpr char field = ' ';                     // between the fields of a line
inline constexpr std::string_view result = " -> ";     // a request, then its result
inline constexpr std::string_view fold_count = " x";   // a fold's read, then its rounds
inline constexpr std::string_view fold_clock = " | ";  // before each clock call of a fold
inline constexpr char list = ',';                      // signals of a set, clock values
inline constexpr std::string_view spaced = "..";       // first..penultimate clock value
inline constexpr char message_word = ':';              // the five words of a message
inline constexpr char name_offset = '+';               // "buffer0+0x40"
inline constexpr char other_address = '@';             // "read @0x7f..."
inline constexpr char comment = '#';                   // a line readers skip
inline constexpr char end_of_recording = '\0';         // a crashed run's file goes on zero
inline constexpr std::string_view hex_prefix = "0x";
inline constexpr char quote = '"';
inline constexpr char escape = '\\';
inline constexpr char byte_escape = 'x';  // "\x01"
}  // namespace separator

}  // namespace ipu_recording
