#pragma once
// TileMemoryMap: the bookkeeping of one tile's memory while a package is laid
// out. It starts with the whole usable window free; `reserve` claims a range
// at a fixed address, `allocate` finds a first-fit place for a sized, aligned
// request. Nothing is ever freed, and adjacent free ranges are never merged:
// a request that would only fit across a former boundary is refused. Failed
// calls leave the map unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/variant_error.hpp"

namespace ipu_codegen::memory {

// A half-open address range [start, end).
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

struct MemoryRequest {
  std::string name;                 // the requester, recorded and named in messages
  std::uint32_t bytes = 0;          // payload size, at least 1
  std::uint32_t alignment = 1;      // of the start; a power of two
  AddressRange bounds;              // the whole reservation lies inside; start < end
  std::uint32_t end_alignment = 1;  // of the reservation's end; a power of two
  std::uint32_t guard_after = 0;    // bytes kept free after the payload, inside the reservation
  friend bool operator==(const MemoryRequest&, const MemoryRequest&) = default;
};

struct MemoryAllocation {
  std::string name;
  AddressRange range;     // the payload
  AddressRange reserved;  // what left the free list: same start, end after guard and alignment
  friend bool operator==(const MemoryAllocation&, const MemoryAllocation&) = default;
};

// The variants of MemoryLayoutError, each naming the requester.
namespace memory_layout_variant {

struct Invalid {
  std::string name;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Overlap {
  std::string name;
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const Overlap&, const Overlap&) = default;
};
struct OutOfMemory {
  std::string name;
  std::uint32_t bytes;
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
using Variant = std::variant<Invalid, Overlap, OutOfMemory>;

}  // namespace memory_layout_variant

class MemoryLayoutError final : public support::VariantError<memory_layout_variant::Variant> {
 public:
  using Invalid = memory_layout_variant::Invalid;
  using Overlap = memory_layout_variant::Overlap;
  using OutOfMemory = memory_layout_variant::OutOfMemory;
  using Variant = memory_layout_variant::Variant;

  // Each variant converts, so a variant stands wherever the error is expected.
  MemoryLayoutError(Invalid value)  // NOLINT(google-explicit-constructor)
      : VariantError(std::move(value)) {}
  MemoryLayoutError(Overlap value)  // NOLINT(google-explicit-constructor)
      : VariantError(std::move(value)) {}
  MemoryLayoutError(OutOfMemory value)  // NOLINT(google-explicit-constructor)
      : VariantError(std::move(value)) {}

  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
};

// `value` rounded up to a multiple of the power-of-two `alignment`;
// Invalid(name) when that passes 32 bits.
[[nodiscard]] std::expected<std::uint32_t, MemoryLayoutError> align_up(std::uint32_t value,
                                                                       std::uint32_t alignment,
                                                                       std::string_view name);

class TileMemoryMap {
 public:
  // The whole window [0x4C000, 0xE8000) free, no allocations.
  TileMemoryMap();

  // Claims exactly `range`, which must lie inside one free range.
  [[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string_view name,
                                                                           AddressRange range);
  // Claims the lowest place that fits the request (first fit).
  [[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError> allocate(
      const MemoryRequest& request);
  // The lowest `alignment`-aligned free address at or after `start` inside
  // `bounds`; claims nothing.
  [[nodiscard]] std::expected<std::uint32_t, MemoryLayoutError> next_free(
      std::uint32_t start, AddressRange bounds, std::uint32_t alignment,
      std::string_view name) const;
  // Every free range clipped to `bounds`, empty ones dropped, in order.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> free_ranges(
      AddressRange bounds) const;

  // The unclaimed ranges, sorted by start, never overlapping.
  [[nodiscard]] const std::vector<AddressRange>& free() const { return free_; }
  // One record per successful reserve or allocate, in order.
  [[nodiscard]] const std::vector<MemoryAllocation>& allocations() const { return allocations_; }

  friend bool operator==(const TileMemoryMap&, const TileMemoryMap&) = default;

 private:
  std::vector<AddressRange> free_;
  std::vector<MemoryAllocation> allocations_;
};

}  // namespace ipu_codegen::memory
