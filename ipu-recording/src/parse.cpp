// Reading a recording back: the header, then one RecordedCall per call line,
// each result parsed by the kind of its call so that a replay never meets a
// malformed value halfway through a run.

#include "ipu_recording/parse.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ipu_recording/call_text.hpp"
#include "support/file.hpp"

namespace ipu_recording {

namespace {

// The field separator is a single character; find_outside_quotes() takes a string, so this views
// that character as one.
constexpr std::string_view field(&separator::field, 1);

// The first occurrence of `separator` outside double quotes.
std::size_t find_outside_quotes(std::string_view text, std::string_view separator,
                                std::size_t from = 0) {
  // The scan starts unquoted, so `from` must not lie inside a quoted text. Within quotes an escape
  // hides the character after it, so an escaped quote does not end the text; outside quotes it is
  // an ordinary character.
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (quoted && text[i] == separator::escape) {
      ++i;
      continue;
    }
    if (text[i] == separator::quote) quoted = !quoted;
    if (!quoted && text.substr(i, separator.size()) == separator) return i;
  }
  return std::string_view::npos;
}

std::string_view first_word(std::string_view text) {
  return text.substr(0, text.find(separator::field));
}

// `text` after its first field and the separator that follows it.
std::string_view after_first(std::string_view text, std::string_view first) {
  // The clamp covers a text that is nothing but its first field: for "end" the offset would be 4
  // in a text of 3, and substr() would throw. The result is then empty.
  return text.substr(std::min(text.size(), first.size() + 1));
}

template <typename T>
std::optional<T> number(std::string_view text, int base = 10) {
  return parse_number<T>(text, base);
}

// Parses the parts of a call's result into a RecordedCall. It holds only the line number, which
// fail() puts into each error, so one parser is made per line. After a failure the call may be
// half filled and must be dropped.
class LineParser {
 public:
  explicit LineParser(std::size_t line) : line_(line) {}

  std::unexpected<RecordingError> fail(std::string text) const {
    return std::unexpected(RecordingError::malformed(line_, std::move(text)));
  }

  // "0" or "{status} errno={error}", followed by whatever is left.
  enum class Errno : std::uint8_t { UnlessZero, WhenNegative, Never };

  // Takes the leading number as the call's status and, where `with` asks for it, the errno after
  // it, then returns the unread rest for the caller to judge. "-1 errno=22" sets status -1 and
  // error 22 and leaves nothing. A returned descriptor such as 3 needs WhenNegative, since
  // UnlessZero would demand an errno after it.
  std::expected<std::string_view, RecordingError> status(std::string_view text, RecordedCall& call,
                                                         Errno with = Errno::UnlessZero) const {
    const std::string_view head = first_word(text);
    const auto value = number<long>(head);
    if (!value) return fail(fmt::format("'{}' is not a result", shown_line(head)));
    call.status = *value;
    text = after_first(text, head);
    const bool has_errno = with == Errno::UnlessZero     ? *value != 0
                           : with == Errno::WhenNegative ? *value < 0
                                                         : false;
    if (has_errno) {
      const std::string_view token = first_word(text);
      const auto error = token.starts_with(key::error_number)
                             ? number<int>(token.substr(key::error_number.size()))
                             : std::nullopt;
      if (!error) return fail(fmt::format("result {} lacks its errno", *value));
      call.error = *error;
      text = after_first(text, token);
    }
    return text;
  }

  // Callers whose result ends with the status use this to refuse trailing text instead of ignoring
  // it.
  std::expected<void, RecordingError> nothing_left(std::string_view rest) const {
    if (!rest.empty())
      return fail(fmt::format("unexpected '{}' after the result", shown_line(rest)));
    return {};
  }

  // "window" / "buffer{n}", or "failed errno={error}".
  std::expected<void, RecordingError> mapping(std::string_view text, RecordedCall& call,
                                              std::string_view name) const {
    // The failure form is tested before the name, and its prefix is built with LineText so that it
    // has the same separator as a written line.
    const std::string failed_prefix = LineText(word::failed).word(key::error_number).text();
    if (text.starts_with(failed_prefix)) {
      const auto error = number<int>(text.substr(failed_prefix.size()));
      if (!error) return fail("a failed mapping lacks its errno");
      call.mapped = false;
      call.error = *error;
      return {};
    }
    if (!text.starts_with(name))
      return fail(fmt::format("'{}' is not a mapping", shown_line(text)));
    call.mapped = true;
    return {};
  }

  // Reads the clock times of a fold in one of two forms: a list with one time per round, or
  // first..penultimate,last for evenly spaced rounds. call.rounds must be set before this runs,
  // because both forms are checked against it.
  std::expected<void, RecordingError> times(std::string_view text, RecordedCall& call) const {
    const std::size_t dots = text.find(separator::spaced);
    if (dots != std::string_view::npos) {
      const std::size_t comma = text.find(separator::list, dots);
      const auto wrong = [&] {
        return fail(fmt::format("'{}' is not first..penultimate,last of {} rounds",
                                shown_line(text), call.rounds));
      };
      // The short form needs three distinct rounds: a first, a penultimate and a last.
      // round_time() also divides by rounds - 2, which this keeps at 1 or more.
      if (comma == std::string_view::npos || call.rounds < 3) return wrong();
      std::int64_t values[3] = {};
      const std::size_t second = dots + separator::spaced.size();
      const std::string_view parts[3] = {text.substr(0, dots), text.substr(second, comma - second),
                                         text.substr(comma + 1)};
      for (int i = 0; i < 3; ++i) {
        const auto value = number<std::int64_t>(parts[i]);
        if (!value) return wrong();
        values[i] = *value;
      }
      // Only the first two values are compared; the last is stored as it was read. "100..400,900"
      // passes and keeps those three times, whatever the number of rounds.
      if (values[1] < values[0]) return wrong();
      call.times = {std::chrono::nanoseconds(values[0]), std::chrono::nanoseconds(values[1]),
                    std::chrono::nanoseconds(values[2])};
      call.spaced = true;
      return {};
    }
    while (true) {
      const std::size_t comma = text.find(separator::list);
      // When no comma is left, substr(0, npos) takes the whole remainder, so the last time is
      // parsed before the loop ends. An empty item fails as a number.
      const auto value = number<std::int64_t>(text.substr(0, comma));
      if (!value) return fail(fmt::format("'{}' is not a time", shown_line(text.substr(0, comma))));
      call.times.emplace_back(*value);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    if (call.times.size() != call.rounds) {
      return fail(fmt::format("{} times for {} rounds", call.times.size(), call.rounds));
    }
    return {};
  }

  // "read {address} -> {value} x{rounds}" and its clock calls.
  std::expected<void, RecordingError> fold(std::string_view text, RecordedCall& call) const {
    std::size_t bar = find_outside_quotes(text, separator::fold_clock);
    const std::string_view read = text.substr(0, bar);
    const std::size_t arrow = read.find(separator::result);
    // The count is sought from the right and must come after the arrow, so that the value is what
    // lies between the two.
    const std::size_t count_at = read.rfind(separator::fold_count);
    if (arrow == std::string_view::npos || count_at == std::string_view::npos || count_at < arrow) {
      return fail("a fold of poll rounds is 'read ADDRESS -> VALUE xCOUNT'");
    }
    const std::size_t value_at = arrow + separator::result.size();
    call.request = std::string(read.substr(0, arrow));
    call.result = std::string(read.substr(value_at));
    const auto value = number<std::uint32_t>(read.substr(value_at, count_at - value_at), 16);
    const auto rounds = number<std::uint64_t>(read.substr(count_at + separator::fold_count.size()));
    // A fold stands for at least two rounds; a single read is written as a plain call.
    if (!value || !rounds || *rounds < 2) {
      return fail(fmt::format("'{}' is not a fold", shown_line(read)));
    }
    if (*rounds > max_fold_rounds) {
      return fail(fmt::format("a fold of {} rounds is more than the {} a poll may have", *rounds,
                              max_fold_rounds));
    }
    call.value = *value;
    // The result is rebuilt from the value without the count, replacing the text stored above, so
    // it is that of one round rather than of the whole fold.
    call.result = read_result(*value);
    call.rounds = *rounds;
    bool has_now = false;
    bool has_sleep = false;
    const std::string now = now_request() + std::string(separator::result);
    const std::string sleep = std::string(call_word(CallKind::Sleep)) + separator::field;
    while (bar != std::string_view::npos) {
      const std::size_t at = bar + separator::fold_clock.size();
      const std::size_t next = find_outside_quotes(text, separator::fold_clock, at);
      const std::string_view part =
          text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      // The next separator is found before the part is judged, and npos ends the loop after the
      // last part.
      bar = next;
      // At most one clock reading and one sleep may appear; a second of either falls through to
      // the error. A sleep must also carry a number after its word.
      if (part.starts_with(now) && !has_now) {
        has_now = true;
        call.clock.push_back(ClockCall{true, now_request()});
        if (auto r = times(part.substr(now.size()), call); !r) return r;
      } else if (part.starts_with(sleep) && !has_sleep &&
                 number<std::int64_t>(part.substr(sleep.size()))) {
        has_sleep = true;
        call.clock.push_back(ClockCall{false, std::string(part)});
      } else {
        return fail(fmt::format("'{}' is not a clock call of a poll round", shown_line(part)));
      }
    }
    return {};
  }

 private:
  std::size_t line_;
};

// Turns the nullopt of parse_digest() into an error that carries the line number.
std::expected<InputDigest, RecordingError> digest(const LineParser& p, std::string_view text) {
  auto digest = parse_digest(text);
  if (!digest) return p.fail("an input is described as 'sha256=HEX size=BYTES'");
  return std::move(*digest);
}

// Fills the call from its result text, with the form chosen by call.kind. It runs only when the
// line has a result, so a kind that never has one is an error here.
std::expected<void, RecordingError> parse_result(const LineParser& p, RecordedCall& call,
                                                 std::string_view result) {
  switch (call.kind) {
    case CallKind::Open: {
      // A successful open returns a descriptor, often not zero, so only a negative status carries
      // an errno.
      auto rest = p.status(result, call, LineParser::Errno::WhenNegative);
      if (!rest) return std::unexpected(std::move(rest.error()));
      return p.nothing_left(*rest);
    }
    case CallKind::ListDevices: {
      auto rest = p.status(result, call);
      if (!rest) return std::unexpected(std::move(rest.error()));
      std::string_view paths = *rest;
      while (!paths.empty()) {
        // The search skips separators inside quotes, so a path with a space stays whole. The
        // remainder is cut just past the separator, or emptied when this was the last path, which
        // ends the loop.
        const std::size_t end = find_outside_quotes(paths, field);
        auto path = unquote(paths.substr(0, end));
        if (!path)
          return p.fail(fmt::format("'{}' is not a quoted path", shown_line(paths.substr(0, end))));
        call.paths.push_back(std::move(*path));
        paths.remove_prefix(end == std::string_view::npos ? paths.size() : end + 1);
      }
      return {};
    }
    case CallKind::Close:
    case CallKind::LockExclusive:
    case CallKind::Munmap:
    case CallKind::AdviseAnonymous:
    case CallKind::UnmapAnonymous: {
      auto rest = p.status(result, call);
      if (!rest) return std::unexpected(std::move(rest.error()));
      return p.nothing_left(*rest);
    }
    case CallKind::Ioctl: {
      auto rest = p.status(result, call);
      if (!rest) return std::unexpected(std::move(rest.error()));
      // What follows the status is kept as text and not checked here.
      call.after = std::string(*rest);
      return {};
    }
    case CallKind::SignalMask: {
      // pthread_sigmask returns its error number and leaves errno alone.
      auto rest = p.status(result, call, LineParser::Errno::Never);
      if (!rest) return std::unexpected(std::move(rest.error()));
      call.error = static_cast<int>(call.status);
      // The previous signal set is optional. When its key is present, the rest must parse as a
      // set; otherwise nothing may follow the status.
      if (rest->starts_with(key::old)) {
        call.old_set = parse_signal_set(rest->substr(key::old.size()));
        if (!call.old_set)
          return p.fail(fmt::format("'{}' is not a signal set", shown_line(*rest)));
        return {};
      }
      return p.nothing_left(*rest);
    }
    case CallKind::Mmap: return p.mapping(result, call, word::window);
    case CallKind::MapAnonymous: return p.mapping(result, call, word::buffer);
    case CallKind::Read: {
      const auto value = number<std::uint32_t>(result, 16);
      if (!value) return p.fail(fmt::format("'{}' is not a register value", shown_line(result)));
      call.value = *value;
      return {};
    }
    case CallKind::Now: {
      const auto time = number<std::int64_t>(result);
      if (!time) return p.fail(fmt::format("'{}' is not a time", shown_line(result)));
      call.time = std::chrono::nanoseconds(*time);
      return {};
    }
    case CallKind::Sleep: {
      // Only a sleep that a stop signal ended has a result: the signal.
      const auto signal = number<int>(result);
      if (!signal || *signal <= 0 || *signal >= NSIG) {
        return p.fail(fmt::format("'{}' is not the signal that ended a sleep", shown_line(result)));
      }
      call.status = *signal;
      return {};
    }
    case CallKind::Write: return p.fail("this call has no result");
  }
  return {};
}

}  // namespace

// Makes text from a recording fit for an error message: bytes outside printable ASCII become \x
// and two hex digits, and the length is bounded. The note on the bytes left over comes on top of
// that bound.
std::string shown_line(std::string_view text) {
  std::string shown;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const bool printable = byte >= 0x20 && byte < 0x7F;
    // An escape takes four characters, such as \x0a. Its width is tested before it is added, so an
    // escape is never cut in half, and `at` stays the number of bytes shown.
    const std::size_t width = printable ? 1 : 4;
    if (shown.size() + width > shown_line_chars) break;
    if (printable) {
      shown += static_cast<char>(byte);
    } else {
      shown += fmt::format("\\x{:02x}", byte);
    }
  }
  if (at < text.size()) shown += fmt::format("… ({} more bytes)", text.size() - at);
  return shown;
}

// Gives the clock time of one round, counted from 0. Listed times are looked up directly, with
// zero for a round past the list.
std::chrono::nanoseconds RecordedCall::round_time(std::uint64_t round) const {
  if (!spaced) return round < times.size() ? times[round] : std::chrono::nanoseconds(0);
  if (round + 1 >= rounds) return times[2];
  // Rounds 0 .. rounds-2 spread evenly from the first to the penultimate.
  const __int128 span = times[1].count() - times[0].count();
  // With times 100, 400 and 900 over 5 rounds, round 1 is 100 + 300 * 1 / 3 = 200, round 3 is 400,
  // and round 4 took the last time above. The product is formed in 128 bits, as a span in
  // nanoseconds times a round number can pass 64.
  const __int128 step = span * static_cast<__int128>(round) / static_cast<__int128>(rounds - 2);
  return std::chrono::nanoseconds(times[0].count() + static_cast<std::int64_t>(step));
}

// Walks the text line by line: the format line, then header lines, then calls, then at most one
// end line. The first error stops the parse, and no partial recording is returned.
std::expected<Recording, RecordingError> parse_recording(std::string_view text) {
  // A recording cut short by a crash ends in the zero bytes its file was
  // allocated with.
  text = text.substr(0, text.find(separator::end_of_recording));
  Recording recording;
  std::size_t number_of_line = 0;
  std::uint64_t rounds = 0;
  bool calls_begun = false;
  while (!text.empty()) {
    const std::size_t newline = text.find(separator::line);
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is still parsed; emptying the text then ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Blank and comment lines are counted too, so that errors and call.line give the position in
    // the file.
    ++number_of_line;
    const LineParser p(number_of_line);
    if (line.size() > max_line_bytes) {
      return p.fail(fmt::format("the line is {} bytes long, more than the {} a line may have",
                                line.size(), max_line_bytes));
    }

    if (number_of_line == 1) {
      const std::string expected = std::string(format_name) + separator::field;
      if (!line.starts_with(expected)) {
        return p.fail(fmt::format("not a recording: it does not begin with '{}'", format_name));
      }
      const auto version = number<int>(line.substr(expected.size()));
      if (!version) return p.fail("the format version is not a number");
      if (*version < oldest_format_version || *version > format_version) {
        return p.fail(fmt::format("format version {} is not one this replay reads ({} to {})",
                                  *version, oldest_format_version, format_version));
      }
      recording.version = *version;
      continue;
    }
    // This stands before the end check, so blank lines and comments may still follow the end line.
    if (line.empty() || line.starts_with(separator::comment)) continue;
    if (recording.end_status) return p.fail("a line after the end of the run");

    const std::string_view first = first_word(line);
    const std::string_view rest = after_first(line, first);
    if (first == word::end) {
      const auto status = rest.starts_with(key::status)
                              ? number<int>(rest.substr(key::status.size()))
                              : std::nullopt;
      if (!status) return p.fail("the end of a run is 'end status=N'");
      recording.end_status = *status;
      recording.end_line = number_of_line;
      continue;
    }
    const std::optional<CallKind> kind = call_kind(first);
    if (!kind) {
      // Header words are accepted only until the first call; after that an unknown first word is
      // an error.
      if (calls_begun) return p.fail(fmt::format("'{}' is not a platform call", shown_line(first)));
      if (first == word::command) {
        recording.command = std::string(rest);
      } else if (first == word::options) {
        std::string_view items = rest;
        while (!items.empty()) {
          const std::size_t end = find_outside_quotes(items, field);
          // Each option is unquoted by itself, so an option with spaces inside its quotes remains
          // one item.
          auto item = unquote(items.substr(0, end));
          if (!item) return p.fail("the options are quoted texts");
          recording.options.push_back(std::move(*item));
          items.remove_prefix(end == std::string_view::npos ? items.size() : end + 1);
        }
      } else if (first == word::sdk || first == word::device) {
        auto value = unquote(rest);
        if (!value) return p.fail(fmt::format("the {} is a quoted text", first));
        (first == word::sdk ? recording.sdk : recording.device) = std::move(*value);
      } else if (first == word::config || first == word::bootloader) {
        auto d = digest(p, rest);
        if (!d) return std::unexpected(std::move(d.error()));
        (first == word::config ? recording.config : recording.bootloader) = std::move(*d);
      } else {
        return p.fail(
            fmt::format("'{}' is neither a header line nor a platform call", shown_line(first)));
      }
      continue;
    }
    calls_begun = true;
    // A call without its result is where the recorded process stopped, so no other call can follow
    // it.
    if (!recording.calls.empty() && !recording.calls.back().complete) {
      return p.fail("a call after one the recorded process never returned from");
    }

    RecordedCall call;
    call.line = number_of_line;
    call.kind = *kind;
    // The search ignores quoted text, so an arrow inside a quoted argument does not split the
    // line.
    const std::size_t arrow = find_outside_quotes(line, separator::result);
    // A read whose result goes on after the value is a fold of poll rounds.
    if (call.kind == CallKind::Read && arrow != std::string_view::npos &&
        line.find(separator::field, arrow + separator::result.size()) != std::string_view::npos) {
      if (auto r = p.fold(line, call); !r) return std::unexpected(std::move(r.error()));
    } else {
      call.request = std::string(line.substr(0, arrow));
      // A write has no result, nor has a sleep that ran its whole time.
      const bool has_result = call.kind != CallKind::Write && call.kind != CallKind::Sleep;
      if (arrow == std::string_view::npos) {
        // Only the last call of a crashed run may lack its result.
        call.complete = !has_result;
      } else {
        call.result = std::string(line.substr(arrow + separator::result.size()));
        if (auto r = parse_result(p, call, call.result); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
    }
    // The sum is checked after each line, so many folds that are each within their own limit still
    // cannot pass the total together.
    rounds += call.rounds;
    if (rounds > max_replay_rounds) {
      return p.fail(fmt::format("the recording's calls and poll rounds pass the {} a replay runs",
                                max_replay_rounds));
    }
    recording.calls.push_back(std::move(call));
  }
  if (number_of_line == 0)
    return std::unexpected(RecordingError::malformed(1, "the recording is empty"));
  recording.lines = number_of_line;
  return recording;
}

std::expected<Recording, RecordingError> read_recording(const std::filesystem::path& path) {
  // A whole run's recording is a few hundred kilobytes; the bound only keeps
  // a wrong file (a device, a disk image) from filling memory.
  constexpr std::uint64_t recording_limit = std::uint64_t{1} << 30;
  // A read failure is reported with the path, unlike the parse errors, which carry a line number.
  auto bytes = support::read_file(path, recording_limit);
  if (!bytes) return std::unexpected(RecordingError::read(path.string(), bytes.error()));
  // The parser only views these bytes and copies what it keeps into strings, so the buffer may go
  // when this returns.
  return parse_recording(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace ipu_recording
