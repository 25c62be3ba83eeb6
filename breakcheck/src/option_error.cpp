/*
 * Turns an option error into text. std::visit passes the alternative held in value_ to the Display
 * overload for its type, which builds the message from that alternative's payload, and debug()
 * wraps the same message in the alternative's name.
 */
#include "breakcheck/option_error.hpp"

#include <fmt/format.h>

namespace breakcheck {

namespace {

// The text of each variant, from its payload.
struct Display {
  std::string operator()(const option_variant::Unknown& e) const {
    return fmt::format("unknown option '{}'", e.name);
  }
  std::string operator()(const option_variant::TakesNoValue& e) const {
    return fmt::format("option {} takes no value", e.name);
  }
  std::string operator()(const option_variant::NeedsValue& e) const {
    // The name goes in twice, the second time as a usage example: "option --jobs needs a value:
    // --jobs N".
    return fmt::format("option {} needs a value: {} {}", e.name, e.name, e.value);
  }
  std::string operator()(const option_variant::BadValue& e) const {
    return fmt::format("{} wants {}, not '{}'", e.name, e.wanted, e.value);
  }
  std::string operator()(const option_variant::EmptyValue& e) const {
    return fmt::format("{} wants a non-empty value", e.name);
  }
  std::string operator()(const option_variant::Conflict& e) const {
    return fmt::format("{} and {} cannot be combined", e.first, e.second);
  }
  std::string operator()(const option_variant::Requires& e) const {
    return fmt::format("{} needs {}", e.name, e.needed);
  }
};

}  // namespace

std::string OptionError::display() const { return std::visit(Display{}, value_); }

std::string OptionError::debug() const {
  // Looked up by value_.index(), so the names must stand in the order of the variant's
  // alternatives, one for each.
  static constexpr const char* names[] = {"Unknown",    "TakesNoValue", "NeedsValue", "BadValue",
                                          "EmptyValue", "Conflict",     "Requires"};
  return fmt::format("{}(\"{}\")", names[value_.index()], display());
}

}  // namespace breakcheck
