// The texts of the recorded calls. Every number is lower-case hexadecimal
// with "0x" except descriptors, results, errno values and times, which are
// decimal; records are read with memcpy, as the caller may hand any address.

#include "ipu_recording/call_text.hpp"

#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "ipu_driver/ioctl.hpp"

namespace ipu_recording {

namespace ioctl = ipu_driver::ioctl;
using ipu_driver::AttachBufferData;
using ipu_driver::MailboxArgument;

namespace {

template <typename T>
T load_record(std::uintptr_t address) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

std::string message_at(std::uint64_t address) {
  if (address == 0) return "null";
  std::uint32_t words[5];
  std::memcpy(words, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
              sizeof words);
  return message_text(words);
}

std::string attach_text(const AddressBook& book, std::uintptr_t argument) {
  const auto data = load_record<AttachBufferData>(argument);
  return fmt::format("attach index={} size={:#x} address={}", data.index, data.size,
                     book.name(static_cast<std::uintptr_t>(data.address)));
}

std::string how_name(int how) {
  switch (how) {
    case SIG_BLOCK: return "block";
    case SIG_UNBLOCK: return "unblock";
    case SIG_SETMASK: return "setmask";
    default: return fmt::format("{}", how);
  }
}

// The signals a set can hold (glibc's sigset_t has room for more than the
// kernel knows; only these are ever members).
constexpr int last_signal = 64;

}  // namespace

void AddressBook::set_window(const void* base, std::size_t length) {
  window_ = reinterpret_cast<std::uintptr_t>(base);
  window_length_ = length;
}

void AddressBook::clear_window() {
  window_ = 0;
  window_length_ = 0;
}

std::optional<std::uint64_t> AddressBook::window_offset(const volatile void* address) const {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  if (window_ == 0 || at < window_ || at - window_ >= window_length_) return std::nullopt;
  return at - window_;
}

std::string AddressBook::add_buffer(const void* base, std::size_t length) {
  std::string name = fmt::format("buffer{}", mapped_++);
  buffers_.push_back(Buffer{reinterpret_cast<std::uintptr_t>(base), length, name});
  return name;
}

void AddressBook::remove_buffer(const void* base) {
  const auto at = reinterpret_cast<std::uintptr_t>(base);
  std::erase_if(buffers_, [at](const Buffer& b) { return b.base == at; });
}

std::string AddressBook::name(std::uintptr_t address) const {
  if (window_ != 0 && address == window_) return "window";
  if (window_ != 0 && address > window_ && address - window_ < window_length_) {
    return fmt::format("window+{:#x}", address - window_);
  }
  for (const Buffer& b : buffers_) {
    if (address == b.base) return b.name;
    if (address > b.base && address - b.base < b.length) {
      return fmt::format("{}+{:#x}", b.name, address - b.base);
    }
  }
  return fmt::format("{:#x}", address);
}

IoctlArgument ioctl_argument(unsigned long request) {
  switch (request) {
    case ioctl::set_secondary_ipu_id: return IoctlArgument::U32;
    case ioctl::icu_mailbox: return IoctlArgument::Mailbox;
    case ioctl::attach_host_buffer: return IoctlArgument::AttachBuffer;
    default: return IoctlArgument::Value;
  }
}

std::string open_request(const char* path, int flags) {
  return fmt::format("open {} {:#x}", path == nullptr ? std::string("null") : quoted(path), flags);
}

std::string close_request(int fd) { return fmt::format("close {}", fd); }

std::string lock_request(int fd) { return fmt::format("lock-exclusive {}", fd); }

std::string list_devices_request() { return "list-devices"; }

std::string list_devices_result(int result, int error, const std::vector<std::string>& paths) {
  if (result != 0) return status_result(result, error);
  std::string text = "0";
  for (const std::string& path : paths) text += " " + quoted(path);
  return text;
}

std::string mmap_request(std::size_t length, int protection, int flags, int fd, off_t offset) {
  return fmt::format("mmap {:#x} prot={:#x} flags={:#x} fd={} offset={:#x}", length, protection,
                     flags, fd, static_cast<long long>(offset));
}

std::string munmap_request(const AddressBook& book, const void* address, std::size_t length) {
  return fmt::format("munmap {} {:#x}", book.name(reinterpret_cast<std::uintptr_t>(address)),
                     length);
}

std::string read_request(const AddressBook& book, const volatile void* address) {
  if (const auto offset = book.window_offset(address)) return fmt::format("read {:#x}", *offset);
  return fmt::format("read @{}", book.name(reinterpret_cast<std::uintptr_t>(address)));
}

std::string write_request(const AddressBook& book, const volatile void* address,
                          std::uint32_t value) {
  if (const auto offset = book.window_offset(address)) {
    return fmt::format("write {:#x} {:#x}", *offset, value);
  }
  return fmt::format("write @{} {:#x}", book.name(reinterpret_cast<std::uintptr_t>(address)),
                     value);
}

std::string ioctl_request(const AddressBook& book, int fd, unsigned long request,
                          std::uintptr_t argument) {
  std::string head = fmt::format("ioctl {} {:#x}", fd, request);
  const IoctlArgument kind = ioctl_argument(request);
  if (kind == IoctlArgument::Value) return fmt::format("{} value={:#x}", head, argument);
  // The kernel driver would refuse a null record with EFAULT; the recording
  // says so rather than reading through it.
  if (argument == 0) return head + " null";
  switch (kind) {
    case IoctlArgument::U32:
      return fmt::format("{} u32={:#x}", head, load_record<std::uint32_t>(argument));
    case IoctlArgument::Mailbox: {
      const auto record = load_record<MailboxArgument>(argument);
      return fmt::format("{} mailbox sent={} received={}", head, message_at(record.sent),
                         message_at(record.received));
    }
    case IoctlArgument::AttachBuffer:
      return fmt::format("{} {}", head, attach_text(book, argument));
    case IoctlArgument::Value: break;
  }
  return head;
}

std::string ioctl_record_after(const AddressBook& book, unsigned long request,
                               std::uintptr_t argument) {
  const IoctlArgument kind = ioctl_argument(request);
  if (kind == IoctlArgument::Value || argument == 0) return "";
  switch (kind) {
    case IoctlArgument::U32: return fmt::format("u32={:#x}", load_record<std::uint32_t>(argument));
    case IoctlArgument::Mailbox:
      return "received=" + message_at(load_record<MailboxArgument>(argument).received);
    case IoctlArgument::AttachBuffer: return attach_text(book, argument);
    case IoctlArgument::Value: break;
  }
  return "";
}

std::string map_anonymous_request(std::size_t length, int flags) {
  return fmt::format("map-anonymous {:#x} flags={:#x}", length, flags);
}

std::string advise_anonymous_request(const AddressBook& book, const void* address,
                                     std::size_t length, int advice) {
  return fmt::format("advise-anonymous {} {:#x} advice={}",
                     book.name(reinterpret_cast<std::uintptr_t>(address)), length, advice);
}

std::string unmap_anonymous_request(const AddressBook& book, const void* address,
                                    std::size_t length) {
  return fmt::format("unmap-anonymous {} {:#x}",
                     book.name(reinterpret_cast<std::uintptr_t>(address)), length);
}

std::string signal_mask_request(int how, const sigset_t* set, bool wants_old) {
  return fmt::format("signal-mask {} {}{}", how_name(how), signal_set_text(set),
                     wants_old ? " old" : "");
}

std::string now_request() { return "now"; }

std::string sleep_result(int signal) { return fmt::format("{}", signal); }

std::string sleep_request(std::chrono::nanoseconds duration) {
  return fmt::format("sleep {}", duration.count());
}

std::string status_result(long result, int error) {
  if (result == 0) return "0";
  return fmt::format("{} errno={}", result, error);
}

std::string signal_set_text(const sigset_t* set) {
  if (set == nullptr) return "null";
  sigset_t all;
  sigfillset(&all);
  bool every = true;
  bool none = true;
  std::string members;
  for (int signal = 1; signal <= last_signal; ++signal) {
    const bool in_set = sigismember(set, signal) == 1;
    const bool in_all = sigismember(&all, signal) == 1;
    if (in_set != in_all) every = false;
    if (in_set) {
      none = false;
      if (!members.empty()) members += ',';
      members += fmt::format("{}", signal);
    }
  }
  if (every) return "all";
  if (none) return "empty";
  return members;
}

std::optional<sigset_t> parse_signal_set(std::string_view text) {
  sigset_t set;
  if (text == "all") {
    sigfillset(&set);
    return set;
  }
  sigemptyset(&set);
  if (text == "empty") return set;
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    int signal = 0;
    for (char c : item) {
      if (c < '0' || c > '9' || signal > last_signal) return std::nullopt;
      signal = signal * 10 + (c - '0');
    }
    if (item.empty() || signal < 1 || signal > last_signal || sigaddset(&set, signal) != 0) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return std::nullopt;
  }
  return set;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char next = text[++i];
    if (next == '"' || next == '\\') {
      out += next;
      continue;
    }
    if (next != 'x' || i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      const char h = text[++i];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
      else return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

std::string message_text(const std::uint32_t (&words)[5]) {
  return fmt::format("{:#x}:{:#x}:{:#x}:{:#x}:{:#x}", words[0], words[1], words[2], words[3],
                     words[4]);
}

}  // namespace ipu_recording
