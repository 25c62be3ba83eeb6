#pragma once
// Deadlines on the Platform's monotonic clock.

#include <chrono>
#include <limits>

namespace ipu_driver::detail {

// now + timeout, held at the clock's end instead of wrapping for a time-out
// too long to represent.
[[nodiscard]] inline std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now,
                                                             std::chrono::nanoseconds timeout) {
  constexpr auto end = std::chrono::nanoseconds::max();
  if (timeout > std::chrono::nanoseconds::zero() && now > end - timeout) return end;
  return now + timeout;
}

}  // namespace ipu_driver::detail
