// The injectable faults by name, for breakcheck-sim and fault matrices. One
// table holds every fault once: its name, what its value means, its help
// text and the parser that turns the value into the card's setting, so a
// fault cannot be described without being parsed, or the other way round.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "ipu_driver/platform.hpp"
#include "ipu_sim/hardware.hpp"
#include "ipu_sim/knobs.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_sim {

// Turns the name of an injectable fault and its optional text value into a setting in a Faults
// record, and lists the faults with their help text. apply_fault looks the name up in fault_table,
// checks from the row's description whether a value must be there, and calls the row's parser. The
// parsers share small text readers, which hand back an error text naming the fault. A parser
// writes to the record only after its whole value has been read, so a refused value leaves the
// record as it was. Call failures add up in a list, while a repeated single setting replaces the
// earlier one.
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

// The card's tiles lie in rows of 64 physical tiles.
constexpr std::uint32_t c600_rows = 23;

// The value is as wide as an ioctl request number, so one type serves both name tables;
// error_number narrows it back to int for an errno.
struct Named {
  std::string_view name;
  unsigned long value;
};

// The names are packed as tables.
// clang-format off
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

// An errno without a name here can still be given as a number. The array size must match the
// entries: a spare element would have an empty name, and an empty text would then match it.
constexpr std::array<Named, 18> errnos{{
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EINTR", EINTR}, {"EIO", EIO},
    {"ENXIO", ENXIO}, {"EBADF", EBADF}, {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY}, {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC},
    {"ETIMEDOUT", ETIMEDOUT}, {"EOVERFLOW", EOVERFLOW},
}};
// clang-format on

std::optional<std::uint64_t> number(std::string_view text) {
  // std::from_chars takes no 0x prefix, so it is cut off here and picks the base. "0x17" gives 23
  // and "010" gives 10, as a leading zero does not mean octal. A bare "0x" stays in base 10 and
  // fails at the x.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing stops at the first character that is no digit, so the end must be the end of the text:
  // "12k" is refused instead of read as 12. A sign, an empty text and a value past 64 bits are
  // refused too.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<std::uint32_t, std::string> number32(std::string_view name, std::string_view text) {
  const auto value = number(text);
  // The range is checked on the 64-bit value, before the cast: 0x100000000 would otherwise narrow
  // to 0 and pass for a valid setting.
  if (!value || *value > 0xFFFFFFFFu) {
    return std::unexpected(fmt::format("fault {}: '{}' is not a 32-bit number", name, text));
  }
  return static_cast<std::uint32_t>(*value);
}

// A physical tile of the card: a fault on a tile the card does not have
// would never fire, and the run it was meant to fail would pass.
std::expected<std::uint32_t, std::string> physical_tile(std::string_view name,
                                                        std::string_view text) {
  auto tile = number32(name, text);
  // A text that is no number skips this check and returns number32's own error below.
  if (tile && *tile >= tile_count) {
    return std::unexpected(fmt::format("fault {}: tile {} is not a tile of the card (0 to {})",
                                       name, *tile, tile_count - 1));
  }
  return tile;
}

std::expected<int, std::string> error_number(std::string_view name, std::string_view text) {
  for (const Named& e : errnos) {
    if (e.name == text) return static_cast<int>(e.value);
  }
  const auto value = number(text);
  // Zero means no error, so it cannot stand for a failure, and 4095 is the largest errno the Linux
  // kernel can return from a system call. On Linux, "EIO" and "5" give the same result.
  if (!value || *value == 0 || *value > 4095) {
    return std::unexpected(
        fmt::format("fault {}: '{}' is not an errno name or number", name, text));
  }
  return static_cast<int>(*value);
}

std::expected<unsigned long, std::string> request_number(std::string_view name,
                                                         std::string_view text) {
  for (const Named& r : requests) {
    if (r.name == text) return r.value;
  }
  // A number outside the table is accepted as it stands, so a fault can also be aimed at a request
  // that has no name here.
  const auto value = number(text);
  if (!value) {
    return std::unexpected(
        fmt::format("fault {}: '{}' is not a request name or number", name, text));
  }
  return static_cast<unsigned long>(*value);
}

std::expected<ipu_isa::TileException, std::string> exception_value(std::string_view name,
                                                                   std::string_view text) {
  // The names come from the architecture's own naming function, tried for each of the 16 codes, so
  // there is no second name table to keep in step. A number from 0 to 15 works as well.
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
  // No colon gives nothing as the second part, while a trailing colon gives an empty text: callers
  // use their default for the first and try to parse the second. Both parts are views into the
  // caller's text and must not outlive it.
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}


// A fault's parser reads VALUE into `faults`. apply_fault has already checked
// that VALUE is present exactly when the fault's description asks for one, so
// a parser whose value is required may dereference it.
using FaultParser = std::expected<void, std::string> (*)(Faults& faults, std::string_view name,
                                                         std::optional<std::string_view> value);

// The call is a template argument because FaultParser is a plain function pointer with no room for
// extra data: each call gets its own function to put in the table.
template <PlatformCall call>
std::expected<void, std::string> call_fails(Faults& faults, std::string_view name,
                                            std::optional<std::string_view> value) {
  auto error = error_number(name, *value);
  if (!error) return std::unexpected(std::move(error.error()));
  // The third value is the ioctl request, which only ioctl_fails has to fill in, so it is 0 here;
  // the last is the value to return.
  faults.call_failures.push_back(CallFailure{call, *error, 0, 1, -1});
  // The host maps a buffer a second time, pre-faulted on base pages, when
  // the first mapping fails: both fail.
  if (call == PlatformCall::MapAnonymous) {
    // This entry differs from the one above only in its 2 for the second mapping. Without it the
    // retry on base pages could succeed, and the host would get its buffer in spite of the fault.
    faults.call_failures.push_back(CallFailure{call, *error, 0, 2, -1});
  }
  return {};
}

// REQUEST[:ERRNO]; the request returns `return_value` (-1 with the errno, or
// a positive value).
template <int return_value>
std::expected<void, std::string> ioctl_fails(Faults& faults, std::string_view name,
                                             std::optional<std::string_view> value) {
  // "set-ipu-id:EBUSY" fails that request with EBUSY; "set-ipu-id" alone fails it with EIO, the
  // default below.
  const auto [request_text, error_text] = split(*value);
  auto request = request_number(name, request_text);
  if (!request) return std::unexpected(std::move(request.error()));
  int error = EIO;
  if (error_text) {
    auto e = error_number(name, *error_text);
    if (!e) return std::unexpected(std::move(e.error()));
    error = *e;
  }
  // The errno is stored for a positive return value too: KernelDriver::ioctl sets errno whenever
  // the result is not 0.
  faults.call_failures.push_back(
      CallFailure{PlatformCall::Ioctl, error, *request, 1, return_value});
  return {};
}

// The flag is a template argument, so one body serves every fault that is a plain switch. The
// value is ignored, as apply_fault has already refused one for these faults.
template <bool Faults::*flag>
std::expected<void, std::string> turn_on(Faults& faults, std::string_view,
                                         std::optional<std::string_view>) {
  faults.*flag = true;
  return {};
}

// The field is optional so that 0 can be a setting of its own: icu-answer=0 puts 0 in word 0 of
// the ICU's answer, while an unset field leaves the usual answer alone.
template <std::optional<std::uint32_t> Faults::*field>
std::expected<void, std::string> set_number(Faults& faults, std::string_view name,
                                            std::optional<std::string_view> value) {
  auto number = number32(name, *value);
  if (!number) return std::unexpected(std::move(number.error()));
  faults.*field = *number;
  return {};
}

std::expected<void, std::string> held(Faults& faults, std::string_view name,
                                      std::optional<std::string_view> value) {
  // Whole seconds only, unlike the time of the signal fault: "2" is accepted and "0.5" is refused.
  auto seconds = number32(name, *value);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  faults.held_until = std::chrono::seconds(*seconds);
  return {};
}

// SECONDS as decimal seconds with up to nine digits after the point, "2",
// "0.25".
std::optional<std::chrono::nanoseconds> seconds_value(std::string_view text) {
  const std::size_t point = text.find('.');
  // Without a point, find returns npos and the whole text becomes the seconds.
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Refuses ".5", "2." and a tenth digit. Past nine digits the scale below would be 0, and further
  // digits would be dropped without a word.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
      fraction.size() > 9) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // The limit keeps the sum within 64-bit nanoseconds: 1'000'000'000 seconds are 10^18 ns, and the
  // type reaches about 9.2 * 10^18.
  if (ec != std::errc{} || end != whole.data() + whole.size() || seconds > 1'000'000'000) {
    return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  // The first digit after the point is worth 10^8 ns and each later one a tenth of that. For
  // "0.25" this adds 2 * 100'000'000 and 5 * 10'000'000, which is 250'000'000 ns.
  std::int64_t scale = 100'000'000;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    nanoseconds += (c - '0') * scale;
    scale /= 10;
  }
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
}

// SIGNAL@SECONDS: SIGINT, SIGTERM or SIGHUP (by name or number) at SECONDS
// of the card's clock.
std::expected<void, std::string> stop_signal(Faults& faults, std::string_view name,
                                             std::optional<std::string_view> value) {
  // Without an @ the whole text is taken as the signal, so a value such as "SIGINT" passes the
  // signal check and is refused for its missing time.
  const std::size_t at = value->find('@');
  const std::string_view signal_text = value->substr(0, at);
  StopSignalFault fault;
  bool known = false;
  for (const int signal : ipu_driver::stop_signals) {
    if (signal_text == ipu_driver::signal_name(signal) ||
        signal_text == fmt::format("{}", signal)) {
      fault.signal = signal;
      known = true;
    }
  }
  if (!known) {
    return std::unexpected(
        fmt::format("fault {}: '{}' is not SIGINT, SIGTERM or SIGHUP", name, signal_text));
  }
  // The test for npos must come first: npos + 1 wraps to 0, and the whole text would be read as
  // the time. The value "2" would then mean both signal 2 and 2 seconds.
  const auto time =
      at == std::string_view::npos ? std::nullopt : seconds_value(value->substr(at + 1));
  if (!time) {
    return std::unexpected(fmt::format(
        "fault {}: '{}' is not SIGNAL@SECONDS, the seconds a decimal number", name, *value));
  }
  fault.at = *time;
  faults.stop_signal = fault;
  return {};
}

std::expected<void, std::string> locked_by(Faults& faults, std::string_view name,
                                           std::optional<std::string_view> value) {
  // apply_fault checks only that a value is there, not that it holds any text, so an empty file
  // name has to be refused here.
  if (value->empty()) return std::unexpected(fmt::format("fault {}: the file is not named", name));
  // Copied into a string because the value is only a view of the caller's text.
  faults.locked_by = std::string(*value);
  return {};
}

std::expected<void, std::string> stuck_autoloader(Faults& faults, std::string_view name,
                                                  std::optional<std::string_view> value) {
  // 0 stands for both jobs and is reached only by leaving the value out; a typed 0 is refused
  // below.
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

std::expected<void, std::string> missing_ack(Faults& faults, std::string_view name,
                                             std::optional<std::string_view> value) {
  // "batch:3" names one batch, and "batch" alone leaves the batch field at its default. The other
  // phases stand alone.
  const auto [phase, batch] = split(*value);
  MissingAck ack;
  if (phase == "batch") {
    ack.phase = LoadPhase::Batch;
    if (batch) {
      auto b = number32(name, *batch);
      if (!b) return std::unexpected(std::move(b.error()));
      // The card's tiles load in batches of 64: a batch past the last one
      // never comes.
      constexpr std::uint32_t batches =
          (tile_count + hw::transport::batch_tiles - 1) / hw::transport::batch_tiles;
      // The division rounds up so that a last, partly filled batch counts. With 1472 tiles in
      // batches of 64 it gives (1472 + 63) / 64 = 23, so batches 0 to 22 are accepted.
      if (*b >= batches) {
        return std::unexpected(fmt::format(
            "fault {}: batch {} is not a batch of the load (0 to {})", name, *b, batches - 1));
      }
      ack.batch = *b;
    }
  } else if (batch) {
    // This comes before the phase names are compared, so the branches below can rely on there
    // being no batch. An unknown phase with a batch gets this message too.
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

std::expected<void, std::string> tdi_error(Faults& faults, std::string_view name,
                                           std::optional<std::string_view> value) {
  const auto code = number32(name, *value);
  // One message covers both a text that is no number and a number out of range, so number32's own
  // error is not passed on.
  if (!code || *code < 1 || *code > 7) {
    return std::unexpected(fmt::format("fault {}: the error code is 1 to 7", name));
  }
  faults.tdi_error = *code;
  return {};
}

std::expected<void, std::string> trap(Faults& faults, std::string_view name,
                                      std::optional<std::string_view> value) {
  const auto [tile_text, exception_text] = split(*value);
  auto tile = physical_tile(name, tile_text);
  if (!tile) return std::unexpected(std::move(tile.error()));
  // The default exception stands unless the value names one: "5" traps tile 5 with PatchedBreak1,
  // and "5:3" traps it with exception code 3.
  TrapFault trap{*tile, ipu_isa::TileException::PatchedBreak1};
  if (exception_text) {
    auto e = exception_value(name, *exception_text);
    if (!e) return std::unexpected(std::move(e.error()));
    trap.exception = *e;
  }
  faults.trap = trap;
  return {};
}

std::expected<void, std::string> hanging_row(Faults& faults, std::string_view name,
                                             std::optional<std::string_view> value) {
  const auto row = number32(name, *value);
  // Rows count from 0, so 23 rows give 0 to 22. The help text in fault_table spells that range out
  // and must change together with c600_rows.
  if (!row || *row >= c600_rows) {
    return std::unexpected(fmt::format("fault {}: a row is 0 to {}", name, c600_rows - 1));
  }
  faults.hanging_row = *row;
  return {};
}

std::expected<void, std::string> hanging_tile(Faults& faults, std::string_view name,
                                              std::optional<std::string_view> value) {
  auto tile = physical_tile(name, *value);
  if (!tile) return std::unexpected(std::move(tile.error()));
  faults.hanging_tile = *tile;
  return {};
}

std::expected<void, std::string> state_after_trap(Faults& faults, std::string_view name,
                                                  std::optional<std::string_view> value) {
  const auto state = number32(name, *value);
  if (!state || *state > 3)
    return std::unexpected(fmt::format("fault {}: a state is 0 to 3", name));
  faults.state_after_trap = *state;
  return {};
}

// A row ties the parser to the description that apply_fault checks against. The parser may
// dereference its value only if the description's value text is neither empty nor in brackets, so
// the two must be changed together.
struct Fault {
  FaultDescription description;
  FaultParser parse;
};

// Every injectable fault: its name, what its VALUE means (empty when it takes
// none, in brackets when it is optional), its help text and its parser.
constexpr std::array<Fault, 27> fault_table{{
    {{"open-fails", "ERRNO", "opening the device file fails"}, call_fails<PlatformCall::Open>},
    {{"close-fails", "ERRNO", "closing the device file reports an error"},
     call_fails<PlatformCall::Close>},
    {{"mmap-fails", "ERRNO", "mapping the configuration BAR fails"},
     call_fails<PlatformCall::Mmap>},
    {{"munmap-fails", "ERRNO", "unmapping the configuration BAR reports an error"},
     call_fails<PlatformCall::Munmap>},
    {{"map-anonymous-fails", "ERRNO", "allocating a host buffer fails, on huge pages and without"},
     call_fails<PlatformCall::MapAnonymous>},
    {{"advise-anonymous-fails", "ERRNO",
      "advice on a host buffer is refused, as without transparent huge pages"},
     call_fails<PlatformCall::AdviseAnonymous>},
    {{"unmap-anonymous-fails", "ERRNO", "unmapping a host buffer reports an error"},
     call_fails<PlatformCall::UnmapAnonymous>},
    {{"signal-mask-fails", "ERRNO", "changing the signal mask fails"},
     call_fails<PlatformCall::SignalMask>},
    {{"lock-fails", "ERRNO", "taking the device file's lock fails"},
     call_fails<PlatformCall::Lock>},
    {{"held", "SECONDS", "another probe holds the card for SECONDS of the card's time"}, held},
    {{"signal", "SIGNAL@SECONDS",
      "SIGINT, SIGTERM or SIGHUP reaches the host at SECONDS (such as 0.25) of the card's time"},
     stop_signal},
    {{"locked-by", "FILE",
      "another process holds the card while it holds flock(2) on FILE (waits for it are real)"},
     locked_by},
    {{"ioctl-fails", "REQUEST[:ERRNO]",
      "the request (a name such as set-ipu-id, or a number) fails"},
     ioctl_fails<-1>},
    {{"ioctl-returns-positive", "REQUEST", "the request returns 1 instead of 0"}, ioctl_fails<1>},
    {{"icu-answer", "WORD", "word 0 of the ICU's answer to the reset request"},
     set_number<&Faults::icu_answer>},
    {{"icu-silent", "", "the ICU leaves its answer untouched"}, turn_on<&Faults::icu_silent>},
    {{"stuck-autoloader", "[JOB]", "autoloader job 1 or 2 (default both) stays busy"},
     stuck_autoloader},
    {{"missing-ack", "PHASE[:BATCH]",
      "no acknowledgement in batch[:N], before-sentinel, sentinel or initial-sync"},
     missing_ack},
    {{"tdi-busy", "", "every TDI instruction stays busy"}, turn_on<&Faults::tdi_stays_busy>},
    {{"tdi-error", "CODE", "every TDI instruction fails with this error code (1 to 7)"}, tdi_error},
    {{"context-never-stops", "", "a stop request never takes effect"},
     turn_on<&Faults::context_never_stops>},
    {{"hanging-tile", "PHYS", "the tile never stops running"}, hanging_tile},
    {{"hanging-row", "ROW", "the 64 tiles of physical row ROW (0 to 22) never stop running"},
     hanging_row},
    {{"trap", "PHYS[:EXCEPTION]", "the tile traps with another exception (default TEXCPT_PBRK1)"},
     trap},
    {{"state-after-trap", "STATE", "a trapped context 0 shows this state after the first read"},
     state_after_trap},
    {{"mark-does-not-clear", "VALUE", "the mark register 0x302c keeps VALUE when cleared"},
     set_number<&Faults::mark_does_not_clear>},
    {{"sync-control-does-not-clear", "VALUE", "register 0x3030 keeps VALUE when cleared"},
     set_number<&Faults::sync_control_does_not_clear>},
}};

// The descriptions alone, in table order, for the help text.
constexpr auto descriptions = [] {
  // The rows are copied at compile time into an array of their own, because a span of descriptions
  // needs them side by side, without the parser pointers between them.
  std::array<FaultDescription, fault_table.size()> out{};
  for (std::size_t i = 0; i < fault_table.size(); ++i) out[i] = fault_table[i].description;
  return out;
}();

}  // namespace

// The span points at a constant with static storage, so callers may keep it as long as the program
// runs.
std::span<const FaultDescription> fault_descriptions() { return descriptions; }

std::expected<void, std::string> apply_fault(Faults& faults, std::string_view name,
                                             std::optional<std::string_view> value) {
  // The name must match exactly, including case. Nothing in the record has been touched yet when
  // an unknown name is refused.
  const auto known = std::find_if(fault_table.begin(), fault_table.end(),
                                  [&](const Fault& f) { return f.description.name == name; });
  if (known == fault_table.end()) return std::unexpected(fmt::format("unknown fault '{}'", name));
  const std::string_view wanted = known->description.value;
  if (wanted.empty() && value) {
    return std::unexpected(fmt::format("fault {} takes no value", name));
  }
  // Only a leading bracket makes the whole value optional: "[JOB]" may be left out, while
  // "PHASE[:BATCH]" still needs its phase. Parsers that dereference the value without a test
  // depend on this check.
  if (!wanted.empty() && !wanted.starts_with('[') && !value) {
    return std::unexpected(fmt::format("fault {} needs a value: {}={}", name, name, wanted));
  }
  return known->parse(faults, name, value);
}

}  // namespace ipu_sim
