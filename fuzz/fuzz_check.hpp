#pragma once
// What the fuzz targets share. A target stops the run with abort() when an
// invariant breaks, so libFuzzer records the input as a crash; error values
// are rendered in full, because a report that cannot be formatted is a fault
// the user would meet first.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/error.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

// Renders an error and its whole cause chain as the command would.
inline void render(const support::Error& error) {
  const std::string report = support::report(error);
  check(!report.empty(), "an error renders as an empty report");
  for (const support::Error* cause = &error; cause != nullptr; cause = cause->source()) {
    (void)cause->debug();
  }
}

}  // namespace fuzz
