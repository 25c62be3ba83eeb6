#pragma once
// Tile objects parsed and classified once for the linker. The package builder
// links the same runtime object once per tile with different externals; a
// PreparedObjects value lets it pay for parsing, classification and section
// decompression once. `link` over byte vectors prepares its objects and then
// links exactly as a prepared link does, so both give the same results.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu_elf/error.hpp"

namespace ipu_elf {

// A section of one input object: its position in the object list and its
// ELF section-header index.
struct SectionKey {
  std::size_t object_index = 0;
  std::size_t section_index = 0;

  friend auto operator<=>(const SectionKey&, const SectionKey&) = default;
};

class ObjectReader;

namespace detail {
struct PreparedState;
}

// Immutable once made; copies share the parsed objects.
class PreparedObjects {
 public:
  // Parses every object in order; the first that the ELF reader rejects ends
  // preparation with its `Object` error. Nothing else is checked here: what
  // the linker rejects later (bad indices, unreadable contents, duplicate
  // definitions) is reported by the link that meets it, in its order.
  // `names` name the objects in the places link errors give ("kernel.o" in
  // "kernel.o:(.text+0x1c)"), in list order; an object without one is
  // "object {index}".
  [[nodiscard]] static std::expected<PreparedObjects, ElfError> prepare(
      std::span<const std::vector<std::uint8_t>> objects, std::span<const std::string> names = {});

  // These objects followed by `more`, as `prepare` of the whole list would
  // give them; this set's objects are shared rather than parsed again, so a
  // caller that links one fixed object beside changing others prepares the
  // fixed one once.
  [[nodiscard]] std::expected<PreparedObjects, ElfError> extend(
      std::span<const std::vector<std::uint8_t>> more,
      std::span<const std::string> names = {}) const;

  // No objects at all.
  PreparedObjects();

  // Number of objects, the range of object indices.
  [[nodiscard]] std::size_t size() const;

  // The parse of an object (index below size()) that every link of this set
  // reads, for a caller that wants to inspect it without parsing it again.
  [[nodiscard]] const ObjectReader& reader(std::size_t object_index) const;

  [[nodiscard]] const detail::PreparedState& state() const { return *state_; }

 private:
  explicit PreparedObjects(std::shared_ptr<const detail::PreparedState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<const detail::PreparedState> state_;
};

}  // namespace ipu_elf
