#pragma once
// Copies between the card's kernel driver and the host process the way the
// kernel's copy_from_user and copy_to_user do: an address the process cannot
// read or write is EFAULT, never a crash of the model.

#include <cstddef>
#include <cstdint>

namespace ipu_sim {

[[nodiscard]] bool copy_from_user(void* to, std::uintptr_t from, std::size_t length);
[[nodiscard]] bool copy_to_user(std::uintptr_t to, const void* from, std::size_t length);

}  // namespace ipu_sim
