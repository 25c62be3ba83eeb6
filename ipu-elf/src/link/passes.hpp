#pragma once
// The passes of one link after reachability and placement, over prepared
// objects.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ipu_elf/error.hpp"
#include "ipu_elf/link_placement.hpp"
#include "prepared.hpp"

namespace ipu_elf::detail {

using SymbolTable = std::map<std::string, std::uint32_t>;

// Placed sections by (object, section) index: what `placement` finds by
// searching, in constant time.
class PlacementIndex {
 public:
  PlacementIndex(const PreparedState& state, std::span<const PlacedSection> placed);
  [[nodiscard]] const PlacedSection* find(std::size_t object_index,
                                          std::size_t section_index) const;

 private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::span<const PlacedSection> placed_;
  std::vector<std::vector<std::size_t>> slots_;
};

// A name's value in one link, by its number in PreparedState::names.
struct ResolvedName {
  std::uint32_t value = 0;
  bool present = false;
};

struct LinkedSymbols {
  SymbolTable table;
  std::vector<ResolvedName> by_name;  // the table's values of the numbered names
};

// Definitions in placed sections and absolute globals of every object, then
// the externals over them.
[[nodiscard]] std::expected<LinkedSymbols, ElfError> build_symbol_table(
    const PreparedState& state, const PlacementIndex& placed,
    const std::map<std::string, std::uint32_t>& externals);

// Applies every relocation of every placed section to `image`.
[[nodiscard]] std::expected<void, ElfError> relocate(const PreparedState& state,
                                                     std::span<const PlacedSection> sections,
                                                     const PlacementIndex& placed,
                                                     std::span<const ResolvedName> symbols,
                                                     std::span<std::uint8_t> image,
                                                     std::uint32_t image_base);

}  // namespace ipu_elf::detail
