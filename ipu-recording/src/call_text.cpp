// The texts of the recorded calls. Every number is lower-case hexadecimal
// with "0x" except descriptors, results, errno values and times, which are
// decimal; records are read with memcpy, as the caller may hand any address.

#include "ipu_recording/call_text.hpp"

#include <csignal>
#include <cstring>

#include "ipu_driver/ioctl.hpp"

namespace ipu_recording {

namespace ioctl = ipu_driver::ioctl;
using ipu_driver::AttachBufferData;
using ipu_driver::MailboxArgument;

namespace {

// The copy starts from raw bytes, so T must be trivially copyable. There is no null test here:
// ioctl_request and ioctl_record_after return before they get this far with a zero argument.
template <typename T>
T load_record(std::uintptr_t address) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

// The five words are copied out of the caller's memory at the time of the call, so the text shows
// the message as it stood then. A zero address gives the null word instead of being followed.
std::string message_at(std::uint64_t address) {
  if (address == 0) return std::string(word::null);
  std::uint32_t words[5];
  std::memcpy(words, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
              sizeof words);
  return message_text(words);
}

// Shared by the request and the record after the call, so both texts have the same fields and can
// be compared. The address inside the record goes through the book: inside a known buffer it
// becomes a name, elsewhere it stays a hexadecimal number.
void append_attach(LineText& line, const AddressBook& book, std::uintptr_t argument) {
  const auto data = load_record<AttachBufferData>(argument);
  line.word(word::attach)
      .keyed_decimal(key::index, data.index)
      .keyed_hex(key::size, data.size)
      .keyed(key::address, book.name(static_cast<std::uintptr_t>(data.address)));
}

void append_how(LineText& line, int how) {
  switch (how) {
    case SIG_BLOCK: line.word(word::block); return;
    case SIG_UNBLOCK: line.word(word::unblock); return;
    case SIG_SETMASK: line.word(word::setmask); return;
    // An unknown value is kept as its number, so the line still shows what the caller passed.
    default: line.decimal(how); return;
  }
}

// A name and the offset into it, "buffer0+0x40".
std::string name_at(std::string_view name, std::uint64_t offset) {
  std::string text(name);
  text += separator::name_offset;
  append_hex(text, offset);
  return text;
}

std::string hex_text(std::uint64_t value) {
  std::string text;
  append_hex(text, value);
  return text;
}

// The signals a set can hold (glibc's sigset_t has room for more than the
// kernel knows; only these are ever members).
constexpr int last_signal = 64;

struct CallWord {
  CallKind kind;
  std::string_view word;
};

// In the order of CallKind.
constexpr CallWord call_words[] = {
    {CallKind::Open, "open"},
    {CallKind::Close, "close"},
    {CallKind::LockExclusive, "lock-exclusive"},
    {CallKind::ListDevices, "list-devices"},
    {CallKind::Mmap, "mmap"},
    {CallKind::Munmap, "munmap"},
    {CallKind::Read, "read"},
    {CallKind::Write, "write"},
    {CallKind::Ioctl, "ioctl"},
    {CallKind::MapAnonymous, "map-anonymous"},
    {CallKind::AdviseAnonymous, "advise-anonymous"},
    {CallKind::UnmapAnonymous, "unmap-anonymous"},
    {CallKind::SignalMask, "signal-mask"},
    {CallKind::Now, "now"},
    {CallKind::Sleep, "sleep"},
};

}  // namespace

// The kind's numeric value is the row index, so a new CallKind needs its row at the same position
// in call_words. call_kind() searches by word and would not notice a row out of place.
std::string_view call_word(CallKind kind) {
  return call_words[static_cast<std::size_t>(kind)].word;
}

// The whole word must match exactly; an unknown word gives nothing.
std::optional<CallKind> call_kind(std::string_view word) {
  for (const CallWord& w : call_words) {
    if (w.word == word) return w.kind;
  }
  return std::nullopt;
}

// The book holds one window at a time: a second call replaces the first, and addresses in the old
// one are no longer offsets.
void AddressBook::set_window(const void* base, std::size_t length) {
  window_ = reinterpret_cast<std::uintptr_t>(base);
  window_length_ = length;
}

// A zero base stands for "no window", which window_offset() and name() test before they compare
// anything.
void AddressBook::clear_window() {
  window_ = 0;
  window_length_ = 0;
}

std::optional<std::uint64_t> AddressBook::window_offset(const volatile void* address) const {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
  // address. Comparing the difference with the length avoids computing an end that could overflow.
  // With a window at 0x10000 of 0x1000 bytes, 0x10fff gives 0xfff and 0x11000 gives nothing.
  if (window_ == 0 || at < window_ || at - window_ >= window_length_) return std::nullopt;
  return at - window_;
}

std::string AddressBook::add_buffer(const void* base, std::size_t length) {
  // The counter goes up with each buffer added and remove_buffer() leaves it alone, so a name is
  // not used again: after buffer0 is removed, the next one is buffer1, even at the same address.
  std::string name = std::string(word::buffer) + std::to_string(mapped_++);
  buffers_.push_back(Buffer{reinterpret_cast<std::uintptr_t>(base), length, name});
  return name;
}

void AddressBook::remove_buffer(const void* base) {
  const auto at = reinterpret_cast<std::uintptr_t>(base);
  // The base alone decides; an address inside a buffer, or one not in the book, removes nothing.
  std::erase_if(buffers_, [at](const Buffer& b) { return b.base == at; });
}

std::string AddressBook::name(std::uintptr_t address) const {
  if (window_ != 0 && address == window_) return std::string(word::window);
  if (window_ != 0 && address > window_ && address - window_ < window_length_) {
    return name_at(word::window, address - window_);
  }
  // Buffers are tried in the order they were added and the first match wins. The base itself gives
  // the bare name, even for a buffer of length 0, and a later byte gives the name with its offset.
  for (const Buffer& b : buffers_) {
    if (address == b.base) return b.name;
    if (address > b.base && address - b.base < b.length) return name_at(b.name, address - b.base);
  }
  return hex_text(address);
}

IoctlArgument ioctl_argument(unsigned long request) {
  // This choice decides whether the argument is followed as a pointer. An unlisted request counts
  // as a plain value, so its argument is written as a number and no memory is read through it.
  switch (request) {
    case ioctl::set_secondary_ipu_id: return IoctlArgument::U32;
    case ioctl::icu_mailbox: return IoctlArgument::Mailbox;
    case ioctl::attach_host_buffer: return IoctlArgument::AttachBuffer;
    default: return IoctlArgument::Value;
  }
}

std::string open_request(const char* path, int flags) {
  LineText line(call_word(CallKind::Open));
  if (path == nullptr) {
    // The null word stands without quotes, which keeps it apart from a real path of the same
    // spelling.
    line.word(word::null);
  } else {
    line.quoted(path);
  }
  return line.signed_hex(flags).text();
}

std::optional<std::string> opened_path(std::string_view request) {
  const std::string_view verb = call_word(CallKind::Open);
  // The search runs from the end because a quoted path may itself contain the field separator,
  // while the flags after it do not.
  const std::size_t flags = request.rfind(separator::field);
  // The flags' separator must lie beyond the one right after the verb; if both are the same, the
  // request has no path field.
  if (!request.starts_with(verb) || flags == std::string_view::npos || flags <= verb.size() ||
      request[verb.size()] != separator::field) {
    return std::nullopt;
  }
  // For open "/dev/ipu0" 0x2 the verb has 4 characters and the last separator is at 16, so 11
  // characters from position 5 are unquoted: the path with its two quotes.
  return unquote(request.substr(verb.size() + 1, flags - verb.size() - 1));
}

std::string close_request(int fd) {
  return LineText(call_word(CallKind::Close)).decimal(fd).text();
}

std::string lock_request(int fd) {
  return LineText(call_word(CallKind::LockExclusive)).decimal(fd).text();
}

std::string list_devices_request() { return std::string(call_word(CallKind::ListDevices)); }

std::string list_devices_result(int result, int error, const std::vector<std::string>& paths) {
  // A failed listing is written as a status alone, and whatever is in `paths` is dropped. A
  // successful one with no devices is just the 0.
  if (result != 0) return status_result(result, error);
  LineText line;
  line.decimal(0);
  for (const std::string& path : paths) line.quoted(path);
  return line.text();
}

std::string mmap_request(std::size_t length, int protection, int flags, int fd, off_t offset) {
  return LineText(call_word(CallKind::Mmap))
      .hex(length)
      .keyed_signed_hex(key::prot, protection)
      .keyed_signed_hex(key::flags, flags)
      .keyed_decimal(key::fd, fd)
      .keyed_signed_hex(key::offset, offset)
      .text();
}

// The name comes from the book as it is now, so this text must be made while the mapping is still
// listed. After clear_window() or remove_buffer() the same address would come out as a bare
// number.
std::string munmap_request(const AddressBook& book, const void* address, std::size_t length) {
  return LineText(call_word(CallKind::Munmap))
      .word(book.name(reinterpret_cast<std::uintptr_t>(address)))
      .hex(length)
      .text();
}

namespace {

// "0x302c" for a window offset, "@{name}" for any other address.
LineText& append_access(LineText& line, const AddressBook& book, const volatile void* address) {
  if (const auto offset = book.window_offset(address)) return line.hex(*offset);
  // An address in no known mapping comes back from name() as plain hexadecimal; without the marker
  // it would read like a window offset.
  std::string name(1, separator::other_address);
  name += book.name(reinterpret_cast<std::uintptr_t>(address));
  return line.word(name);
}

}  // namespace

std::string read_request(const AddressBook& book, const volatile void* address) {
  LineText line(call_word(CallKind::Read));
  return append_access(line, book, address).text();
}

std::string write_request(const AddressBook& book, const volatile void* address,
                          std::uint32_t value) {
  LineText line(call_word(CallKind::Write));
  return append_access(line, book, address).hex(value).text();
}

// Reads the caller's record, so it must run before the call is passed on if the text is to show
// what went in. ioctl_record_after() reads the same memory again afterwards.
std::string ioctl_request(const AddressBook& book, int fd, IoctlCall call) {
  const auto [request, argument] = call;
  LineText line(call_word(CallKind::Ioctl));
  line.decimal(fd).hex(request);
  const IoctlArgument kind = ioctl_argument(request);
  // Plain values leave before the null test, because 0 is an ordinary value for them and not a
  // missing record.
  if (kind == IoctlArgument::Value) return line.keyed_hex(key::value, argument).text();
  // The kernel driver would refuse a null record with EFAULT; the recording
  // says so rather than reading through it.
  if (argument == 0) return line.word(word::null).text();
  switch (kind) {
    case IoctlArgument::U32: line.keyed_hex(key::u32, load_record<std::uint32_t>(argument)); break;
    case IoctlArgument::Mailbox: {
      const auto record = load_record<MailboxArgument>(argument);
      line.word(word::mailbox)
          .keyed(key::sent, message_at(record.sent))
          .keyed(key::received, message_at(record.received));
      break;
    }
    case IoctlArgument::AttachBuffer: append_attach(line, book, argument); break;
    // Returned above already; the case is here so that the switch names this kind too.
    case IoctlArgument::Value: break;
  }
  return line.text();
}

// Must run after the call and while the record is still alive. A mailbox gives its received
// message alone, since the sent one is already in the request. An empty text means there is no
// record to show.
std::string ioctl_record_after(const AddressBook& book, IoctlCall call) {
  const auto [request, argument] = call;
  const IoctlArgument kind = ioctl_argument(request);
  if (kind == IoctlArgument::Value || argument == 0) return "";
  LineText line;
  switch (kind) {
    case IoctlArgument::U32: line.keyed_hex(key::u32, load_record<std::uint32_t>(argument)); break;
    case IoctlArgument::Mailbox:
      line.keyed(key::received, message_at(load_record<MailboxArgument>(argument).received));
      break;
    case IoctlArgument::AttachBuffer: append_attach(line, book, argument); break;
    case IoctlArgument::Value: break;
  }
  return line.text();
}

std::string ioctl_result(const AddressBook& book, int result, int error, IoctlCall call) {
  LineText line(status_result(result, error));
  // The call's result is not looked at, so a failed call shows its record too. With an empty text
  // no field is added, and the line ends after the status.
  if (const std::string after = ioctl_record_after(book, call); !after.empty()) {
    line.word(after);
  }
  return line.text();
}

std::string map_anonymous_request(std::size_t length, int flags) {
  return LineText(call_word(CallKind::MapAnonymous))
      .hex(length)
      .keyed_signed_hex(key::flags, flags)
      .text();
}

std::string advise_anonymous_request(const AddressBook& book, const void* address,
                                     std::size_t length, int advice) {
  return LineText(call_word(CallKind::AdviseAnonymous))
      .word(book.name(reinterpret_cast<std::uintptr_t>(address)))
      .hex(length)
      .keyed_decimal(key::advice, advice)
      .text();
}

std::string unmap_anonymous_request(const AddressBook& book, const void* address,
                                    std::size_t length) {
  return LineText(call_word(CallKind::UnmapAnonymous))
      .word(book.name(reinterpret_cast<std::uintptr_t>(address)))
      .hex(length)
      .text();
}

std::string signal_mask_request(int how, const sigset_t* set, bool wants_old) {
  LineText line(call_word(CallKind::SignalMask));
  append_how(line, how);
  line.word(signal_set_text(set));
  // Notes that the caller asked for the old mask, which is what makes a successful result carry
  // one.
  if (wants_old) line.word(word::old);
  return line.text();
}

std::string signal_mask_result(int result, const sigset_t* old_set) {
  LineText line;
  line.decimal(result);
  // The old mask is left out after a failure, when the call need not have filled it in. The result
  // is itself the error number, so no separate errno field follows.
  if (result == 0 && old_set != nullptr) line.keyed(key::old, signal_set_text(old_set));
  return line.text();
}

std::string now_request() { return std::string(call_word(CallKind::Now)); }

// Request and result in one text, as the time is known by the time this is made.
std::string now_call(std::chrono::nanoseconds time) {
  return now_request() + std::string(separator::result) + std::to_string(time.count());
}

std::string sleep_result(int signal) { return std::to_string(signal); }

std::string sleep_request(std::chrono::nanoseconds duration) {
  return LineText(call_word(CallKind::Sleep)).decimal(duration.count()).text();
}

std::string open_result(int fd, int error) {
  // A descriptor is a success at any value from 0 up, while status_result() takes anything but 0
  // for a failure. Descriptor 7 must therefore be written here as a bare 7, without an errno.
  return fd >= 0 ? std::to_string(fd) : status_result(fd, error);
}

std::string failed_mapping_result(int error) {
  return LineText(word::failed).keyed_decimal(key::error_number, error).text();
}

std::string read_result(std::uint32_t value) { return hex_text(value); }

std::string status_result(long result, int error) {
  // `error` is ignored on success, so an errno left over from an earlier call does not reach the
  // recording.
  if (result == 0) return "0";
  return LineText().decimal(result).keyed_decimal(key::error_number, error).text();
}

std::string signal_set_text(const sigset_t* set) {
  if (set == nullptr) return std::string(word::null);
  sigset_t all;
  // The full set is what sigfillset() makes, not the numbers 1 to 64: glibc keeps a few signals
  // for itself and leaves them out. Compared with all 64 numbers, a mask filled by sigfillset()
  // would not be recognised as full.
  sigfillset(&all);
  bool every = true;
  bool none = true;
  std::string members;
  // Signals are visited in ascending order, so equal sets give equal texts whatever order their
  // members were added in.
  for (int signal = 1; signal <= last_signal; ++signal) {
    const bool in_set = sigismember(set, signal) == 1;
    const bool in_all = sigismember(&all, signal) == 1;
    if (in_set != in_all) every = false;
    if (in_set) {
      none = false;
      if (!members.empty()) members += separator::list;
      members += std::to_string(signal);
    }
  }
  if (every) return std::string(word::all);
  if (none) return std::string(word::empty);
  return members;
}

// Reads back what signal_set_text() writes for a set. One bad item refuses the whole text, and a
// signal listed twice counts once.
std::optional<sigset_t> parse_signal_set(std::string_view text) {
  sigset_t set;
  if (text == word::all) {
    sigfillset(&set);
    return set;
  }
  sigemptyset(&set);
  if (text == word::empty) return set;
  // The empty set has its own word, so a text of no characters is an error rather than an empty
  // set.
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const std::size_t comma = text.find(separator::list);
    const std::string_view item = text.substr(0, comma);
    int signal = 0;
    for (char c : item) {
      // The bound is tested before each further digit, which keeps the number from overflowing:
      // for 99999 the third digit finds 99 and the text is refused. A value such as 65, too large
      // only after its last digit, is caught below.
      if (c < '0' || c > '9' || signal > last_signal) return std::nullopt;
      signal = signal * 10 + (c - '0');
    }
    if (item.empty() || signal < 1 || signal > last_signal || sigaddset(&set, signal) != 0) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // A separator at the end promises another signal, so a text that stops there is refused.
    if (text.empty()) return std::nullopt;
  }
  return set;
}

std::string message_text(const std::uint32_t (&words)[5]) {
  std::string text;
  for (const std::uint32_t word : words) {
    // Every word starts with "0x", so the text is empty just before the first word, and the
    // separator falls between words alone.
    if (!text.empty()) text += separator::message_word;
    append_hex(text, word);
  }
  return text;
}

std::optional<std::array<std::uint32_t, 5>> received_message(std::string_view after) {
  if (!after.starts_with(key::received)) return std::nullopt;
  std::string_view text = after.substr(key::received.size());
  std::array<std::uint32_t, 5> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t colon = text.find(separator::message_word);
    // A separator must follow each word but the last. Four words fail at i = 3, where it is
    // missing, and six fail at i = 4, where one is left over.
    if ((colon == std::string_view::npos) != (i + 1 == words.size())) return std::nullopt;
    const auto word = parse_number<std::uint32_t>(text.substr(0, colon), 16);
    if (!word) return std::nullopt;
    words[i] = *word;
    text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
  }
  return words;
}

// Gives nothing for the text of another kind of record, or when anything but one 32-bit
// hexadecimal number follows the key.
std::optional<std::uint32_t> u32_record(std::string_view after) {
  if (!after.starts_with(key::u32)) return std::nullopt;
  return parse_number<std::uint32_t>(after.substr(key::u32.size()), 16);
}

}  // namespace ipu_recording
