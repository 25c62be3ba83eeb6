#pragma once
// The .gp file popc writes: the target it was assembled for, its metadata
// document and the ELF object, in one file. The grammar is at the top of
// src/container.cpp, which reads it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ipu_sdk/error.hpp"

namespace ipu_sdk {

inline constexpr std::string_view target_ipu21 = "ipu21";

struct Container {
  std::string target;
  std::string metadata;              // the JSON document of `pop-objdump metadata`
  std::vector<std::uint8_t> object;  // the ELF32 relocatable object
  friend bool operator==(const Container&, const Container&) = default;
};

[[nodiscard]] std::vector<std::uint8_t> write_container(const Container& container);
[[nodiscard]] std::expected<Container, SdkError> read_container(
    std::span<const std::uint8_t> bytes);

}  // namespace ipu_sdk
