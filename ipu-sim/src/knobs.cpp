// The injectable faults by name, for breakcheck-sim and fault matrices.

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "ipu_sim/hardware.hpp"
#include "ipu_sim/knobs.hpp"

namespace ipu_sim {


std::string_view platform_call_name(PlatformCall call) {
  switch (call) {
    case PlatformCall::Open: return "open";
    case PlatformCall::Close: return "close";
    case PlatformCall::Mmap: return "mmap";
    case PlatformCall::Munmap: return "munmap";
    case PlatformCall::Ioctl: return "ioctl";
    case PlatformCall::MapAnonymous: return "map-anonymous";
    case PlatformCall::UnmapAnonymous: return "unmap-anonymous";
    case PlatformCall::SignalMask: return "signal-mask";
    case PlatformCall::Lock: return "lock";
    case PlatformCall::AdviseAnonymous: return "advise-anonymous";
  }
  return "?";
}

namespace {

constexpr std::array<FaultDescription, 24> descriptions{{
    {"open-fails", "ERRNO", "opening the device file fails"},
    {"close-fails", "ERRNO", "closing the device file reports an error"},
    {"mmap-fails", "ERRNO", "mapping the configuration BAR fails"},
    {"munmap-fails", "ERRNO", "unmapping the configuration BAR reports an error"},
    {"map-anonymous-fails", "ERRNO", "allocating a host buffer fails, on huge pages and without"},
    {"advise-anonymous-fails", "ERRNO",
     "advice on a host buffer is refused, as without transparent huge pages"},
    {"unmap-anonymous-fails", "ERRNO", "unmapping a host buffer reports an error"},
    {"signal-mask-fails", "ERRNO", "changing the signal mask fails"},
    {"lock-fails", "ERRNO", "taking the device file's lock fails"},
    {"held", "SECONDS", "another probe holds the card for SECONDS of the card's time"},
    {"ioctl-fails", "REQUEST[:ERRNO]", "the request (a name such as set-ipu-id, or a number) fails"},
    {"ioctl-returns-positive", "REQUEST", "the request returns 1 instead of 0"},
    {"icu-answer", "WORD", "word 0 of the ICU's answer to the reset request"},
    {"icu-silent", "", "the ICU leaves its answer untouched"},
    {"stuck-autoloader", "[JOB]", "autoloader job 1 or 2 (default both) stays busy"},
    {"missing-ack", "PHASE[:BATCH]",
     "no acknowledgement in batch[:N], before-sentinel, sentinel or initial-sync"},
    {"tdi-busy", "", "every TDI instruction stays busy"},
    {"tdi-error", "CODE", "every TDI instruction fails with this error code (1 to 7)"},
    {"context-never-stops", "", "a stop request never takes effect"},
    {"hanging-tile", "PHYS", "the tile never stops running"},
    {"trap", "PHYS[:EXCEPTION]", "the tile traps with another exception (default TEXCPT_PBRK1)"},
    {"state-after-trap", "STATE", "a trapped context 0 shows this state after the first read"},
    {"mark-does-not-clear", "VALUE", "the mark register 0x302c keeps VALUE when cleared"},
    {"sync-control-does-not-clear", "VALUE", "register 0x3030 keeps VALUE when cleared"},
}};

struct Named {
  std::string_view name;
  unsigned long value;
};

constexpr std::array<Named, 10> requests{{
    {"attach-ipu", hw::request::attach_ipu},
    {"set-ipu-id", hw::request::set_ipu_id},
    {"stop-monitoring", hw::request::stop_monitoring},
    {"start-monitoring", hw::request::start_monitoring},
    {"accumulate-errors", hw::request::accumulate_errors},
    {"notify-reset", hw::request::notify_reset},
    {"set-secondary-ipu-id", hw::request::set_secondary_ipu_id},
    {"icu-mailbox", hw::request::icu_mailbox},
    {"attach-host-buffer", hw::request::attach_host_buffer},
    {"detach-host-buffer", hw::request::detach_host_buffer},
}};

constexpr std::array<Named, 18> errnos{{
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EINTR", EINTR}, {"EIO", EIO},
    {"ENXIO", ENXIO}, {"EBADF", EBADF}, {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY}, {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC},
    {"ETIMEDOUT", ETIMEDOUT}, {"EOVERFLOW", EOVERFLOW},
}};

std::optional<std::uint64_t> number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<std::uint32_t, std::string> number32(std::string_view name, std::string_view text) {
  const auto value = number(text);
  if (!value || *value > 0xFFFFFFFFu) {
    return std::unexpected(fmt::format("fault {}: '{}' is not a 32-bit number", name, text));
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<int, std::string> error_number(std::string_view name, std::string_view text) {
  for (const Named& e : errnos) {
    if (e.name == text) return static_cast<int>(e.value);
  }
  const auto value = number(text);
  if (!value || *value == 0 || *value > 4095) {
    return std::unexpected(fmt::format("fault {}: '{}' is not an errno name or number", name, text));
  }
  return static_cast<int>(*value);
}

std::expected<unsigned long, std::string> request_number(std::string_view name,
                                                         std::string_view text) {
  for (const Named& r : requests) {
    if (r.name == text) return r.value;
  }
  const auto value = number(text);
  if (!value) {
    return std::unexpected(fmt::format("fault {}: '{}' is not a request name or number", name, text));
  }
  return static_cast<unsigned long>(*value);
}

std::expected<ipu_isa::TileException, std::string> exception_value(std::string_view name,
                                                                    std::string_view text) {
  for (std::uint32_t code = 0; code < 16; ++code) {
    const auto e = static_cast<ipu_isa::TileException>(code);
    if (ipu_isa::architecture_name(e) == text) return e;
  }
  const auto value = number(text);
  if (!value || *value > 15) {
    return std::unexpected(fmt::format("fault {}: '{}' is not a tile exception", name, text));
  }
  return static_cast<ipu_isa::TileException>(*value);
}

// "A:B" split at the first colon.
std::pair<std::string_view, std::optional<std::string_view>> split(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

std::span<const FaultDescription> fault_descriptions() { return descriptions; }

std::expected<void, std::string> apply_fault(Faults& faults, std::string_view name,
                                             std::optional<std::string_view> value) {
  const FaultDescription* known = nullptr;
  for (const FaultDescription& d : descriptions) {
    if (d.name == name) known = &d;
  }
  if (known == nullptr) return std::unexpected(fmt::format("unknown fault '{}'", name));
  const bool optional_value = known->value.starts_with('[');
  if (known->value.empty() && value) {
    return std::unexpected(fmt::format("fault {} takes no value", name));
  }
  if (!known->value.empty() && !optional_value && !value) {
    return std::unexpected(fmt::format("fault {} needs a value: {}={}", name, name, known->value));
  }

  static constexpr std::array<std::pair<std::string_view, PlatformCall>, 9> calls{{
      {"open-fails", PlatformCall::Open},
      {"close-fails", PlatformCall::Close},
      {"mmap-fails", PlatformCall::Mmap},
      {"munmap-fails", PlatformCall::Munmap},
      {"map-anonymous-fails", PlatformCall::MapAnonymous},
      {"unmap-anonymous-fails", PlatformCall::UnmapAnonymous},
      {"advise-anonymous-fails", PlatformCall::AdviseAnonymous},
      {"signal-mask-fails", PlatformCall::SignalMask},
      {"lock-fails", PlatformCall::Lock},
  }};
  for (const auto& [call_name, call] : calls) {
    if (call_name != name) continue;
    const auto error = error_number(name, *value);
    if (!error) return std::unexpected(error.error());
    faults.call_failures.push_back(CallFailure{call, *error, 0, 1, -1});
    // The host maps a buffer a second time, pre-faulted on base pages, when
    // the first mapping fails: both fail.
    if (call == PlatformCall::MapAnonymous) {
      faults.call_failures.push_back(CallFailure{call, *error, 0, 2, -1});
    }
    return {};
  }

  if (name == "ioctl-fails" || name == "ioctl-returns-positive") {
    const auto [request_text, error_text] = split(*value);
    const auto request = request_number(name, request_text);
    if (!request) return std::unexpected(request.error());
    int error = EIO;
    if (error_text) {
      const auto e = error_number(name, *error_text);
      if (!e) return std::unexpected(e.error());
      error = *e;
    }
    faults.call_failures.push_back(
        CallFailure{PlatformCall::Ioctl, error, *request, 1, name == "ioctl-fails" ? -1 : 1});
    return {};
  }
  if (name == "held") {
    const auto seconds = number32(name, *value);
    if (!seconds) return std::unexpected(seconds.error());
    faults.held_until = std::chrono::seconds(*seconds);
    return {};
  }
  if (name == "icu-answer") {
    const auto word = number32(name, *value);
    if (!word) return std::unexpected(word.error());
    faults.icu_answer = *word;
    return {};
  }
  if (name == "icu-silent") {
    faults.icu_silent = true;
    return {};
  }
  if (name == "stuck-autoloader") {
    std::uint32_t job = 0;
    if (value) {
      const auto j = number32(name, *value);
      if (!j || *j < 1 || *j > 2) {
        return std::unexpected(fmt::format("fault {}: the job is 1 or 2", name));
      }
      job = *j;
    }
    faults.stuck_autoloader_job = job;
    return {};
  }
  if (name == "missing-ack") {
    const auto [phase, batch] = split(*value);
    MissingAck ack;
    if (phase == "batch") {
      ack.phase = LoadPhase::Batch;
      if (batch) {
        const auto b = number32(name, *batch);
        if (!b) return std::unexpected(b.error());
        ack.batch = *b;
      }
    } else if (batch) {
      return std::unexpected(fmt::format("fault {}: only the batch phase takes a batch", name));
    } else if (phase == "before-sentinel") {
      ack.phase = LoadPhase::BeforeSentinel;
    } else if (phase == "sentinel") {
      ack.phase = LoadPhase::Sentinel;
    } else if (phase == "initial-sync") {
      ack.phase = LoadPhase::InitialSync;
    } else {
      return std::unexpected(fmt::format(
          "fault {}: '{}' is not batch, before-sentinel, sentinel or initial-sync", name, phase));
    }
    faults.missing_ack = ack;
    return {};
  }
  if (name == "tdi-busy") {
    faults.tdi_stays_busy = true;
    return {};
  }
  if (name == "tdi-error") {
    const auto code = number32(name, *value);
    if (!code || *code < 1 || *code > 7) {
      return std::unexpected(fmt::format("fault {}: the error code is 1 to 7", name));
    }
    faults.tdi_error = *code;
    return {};
  }
  if (name == "context-never-stops") {
    faults.context_never_stops = true;
    return {};
  }
  if (name == "hanging-tile") {
    const auto tile = number32(name, *value);
    if (!tile) return std::unexpected(tile.error());
    faults.hanging_tile = *tile;
    return {};
  }
  if (name == "trap") {
    const auto [tile_text, exception_text] = split(*value);
    const auto tile = number32(name, tile_text);
    if (!tile) return std::unexpected(tile.error());
    TrapFault trap{*tile, ipu_isa::TileException::PatchedBreak1};
    if (exception_text) {
      const auto e = exception_value(name, *exception_text);
      if (!e) return std::unexpected(e.error());
      trap.exception = *e;
    }
    faults.trap = trap;
    return {};
  }
  if (name == "state-after-trap") {
    const auto state = number32(name, *value);
    if (!state || *state > 3) return std::unexpected(fmt::format("fault {}: a state is 0 to 3", name));
    faults.state_after_trap = *state;
    return {};
  }
  const auto held = number32(name, *value);
  if (!held) return std::unexpected(held.error());
  if (name == "mark-does-not-clear") {
    faults.mark_does_not_clear = *held;
  } else {
    faults.sync_control_does_not_clear = *held;
  }
  return {};
}

}  // namespace ipu_sim
