#pragma once
// Structured log events: a level, a lower-case message and named fields.
// There is one process-wide sink, empty by default, so the command is silent
// unless a caller (a test, breakcheck-sim) installs one. Callers check
// enabled() before formatting expensive fields.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace support::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

[[nodiscard]] std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;  // the field's display rendering

  Field(std::string field_name, std::string field_value)
      : name(std::move(field_name)), value(std::move(field_value)) {}
  Field(std::string field_name, const char* field_value)
      : name(std::move(field_name)), value(field_value) {}
  template <typename T>
    requires(!std::is_convertible_v<const T&, std::string>)
  Field(std::string field_name, const T& field_value)
      : name(std::move(field_name)), value(fmt::format("{}", field_value)) {}

  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  Level level;
  std::string message;
  std::vector<Field> fields;

  // The value of the named field, or null.
  [[nodiscard]] const std::string* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` for events at `max_level` and more severe; an empty sink
// silences logging. Returns the previous sink.
Sink set_sink(Sink sink, Level max_level = Level::Trace);

// Whether an event at `level` would reach a sink.
[[nodiscard]] bool enabled(Level level);

void emit(Level level, std::string_view message, std::vector<Field> fields = {});

inline void info(std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Info)) emit(Level::Info, message, std::move(fields));
}
inline void debug(std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Debug)) emit(Level::Debug, message, std::move(fields));
}
inline void trace(std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Trace)) emit(Level::Trace, message, std::move(fields));
}
inline void warn(std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Warn)) emit(Level::Warn, message, std::move(fields));
}

// "LEVEL message name=value name=value".
[[nodiscard]] std::string format_event(const Event& event);

// A sink that writes format_event lines to standard error.
[[nodiscard]] Sink stderr_sink();

// Installs a capturing sink for its lifetime and restores the previous one.
// Events may come from several threads (one per card); read them once those
// threads are done.
class Capture {
 public:
  explicit Capture(Level max_level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] const std::vector<Event>& events() const { return events_; }
  // Events with this message, in order.
  [[nodiscard]] std::vector<Event> with_message(std::string_view message) const;

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  Sink previous_;
  Level previous_level_;
};

}  // namespace support::log
