#pragma once
// The one exception a program's body can let escape is the standard
// library's std::bad_alloc. Every main runs its body through guard_main, so
// that running out of memory is an error report and exit status 1, like any
// other failure, rather than an abort with a core dump.

#include <concepts>
#include <new>
#include <utility>

namespace support {

// Writes "Error: out of memory" and a newline to standard error, without
// allocating.
void report_out_of_memory() noexcept;

// The exit status of `body`; 1 after report_out_of_memory when a
// std::bad_alloc escapes it.
template <std::invocable Body>
  requires std::convertible_to<std::invoke_result_t<Body>, int>
[[nodiscard]] int guard_main(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
    return 1;
  }
}

}  // namespace support
