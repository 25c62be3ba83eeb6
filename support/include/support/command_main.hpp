#pragma once
// What every command's main runs its body through, in this order: the
// standard descriptors held (stream.hpp), so that no file the run opens
// takes their numbers; the temporary files of unfinished outputs removed on
// a stop signal (output_file.hpp); and running out of memory reported as an
// error with exit status 1 (out_of_memory.hpp).

#include <concepts>
#include <type_traits>
#include <utility>

#include "support/out_of_memory.hpp"
#include "support/output_file.hpp"
#include "support/stream.hpp"

namespace support {

// The exit status of `body`.
template <std::invocable Body>
requires std::convertible_to < std::invoke_result_t<Body>,
int > [[nodiscard]] int command_main(Body&& body) noexcept {
  hold_standard_descriptors();
  remove_temporaries_on_stop_signals();
  return guard_main(std::forward<Body>(body));
}

}  // namespace support
