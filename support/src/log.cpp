/*
 * Hands log events to one process-wide sink. emit() drops an event unless enabled() finds a sink
 * and a level within the maximum; otherwise it builds the Event and calls the sink directly.
 * set_sink() replaces sink and level together but returns only the old sink, so Capture remembers
 * the level itself and restores both when destroyed. Nested captures must therefore end in reverse
 * order.
 */
#include "support/log.hpp"

#include <cstdio>

#include "support/stream.hpp"

namespace support::log {

namespace {

struct State {
  Sink sink;
  Level max_level = Level::Trace;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// The first field of that name wins. The pointer leads into this event and is valid only while its
// fields stay unchanged.
const std::string* Event::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

Sink set_sink(Sink sink, Level max_level) {
  Sink previous = std::move(state().sink);
  state().sink = std::move(sink);
  state().max_level = max_level;
  return previous;
}

bool enabled(Level level) {
  const State& s = state();
  return s.sink && level <= s.max_level;
}

void emit(Level level, std::string_view message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  state().sink(Event{level, std::string(message), std::move(fields)});
}

std::string format_event(const Event& event) {
  std::string line = fmt::format("{} {}", level_name(event.level), event.message);
  for (const Field& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
  return line;
}

Sink stderr_sink() {
  return [](const Event& event) { support::put(stderr, format_event(event) + "\n"); };
}

// The old level is read here, before set_sink overwrites it. The sink holds `this`, so the object
// must stay in place while installed.
Capture::Capture(Level max_level) : previous_level_(state().max_level) {
  previous_ = set_sink(
      [this](const Event& event) {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
      },
      max_level);
}

Capture::~Capture() { set_sink(std::move(previous_), previous_level_); }

std::vector<Event> Capture::with_message(std::string_view message) const {
  std::vector<Event> found;
  for (const Event& e : events_) {
    if (e.message == message) found.push_back(e);
  }
  return found;
}

}  // namespace support::log
