#pragma once
// The two numberings of a card's tiles. Tile programs, code generation and the
// runtime's per-tile values count tiles logically; the device, tile images,
// the loader and the tile debug interface count them physically, and the
// topology maps one onto the other. As plain integers the two look alike
// (small unsigned numbers, equal for tile 0), so a swap would compile and
// stay hidden on tile 0; each numbering is therefore its own type, neither
// converts to the other, and neither is made from an integer implicitly.
//
// Both hold 32 bits, the width tile images and the package builder's
// interfaces carry. A wider integer becomes a tile number only through
// `from`, which refuses what does not fit; the 16-bit forms of the topology
// and the tile debug interface are taken with support::narrow, which refuses
// the same way.

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <ostream>
#include <utility>

#include "support/checked.hpp"
#include "support/error.hpp"

namespace support {

namespace detail {
// Not constexpr on purpose: a literal tile number that does not fit reaches
// this call in its constant evaluation, which makes it a compile error.
inline std::uint32_t tile_number_literal_out_of_range() { return 0; }
}  // namespace detail

// A tile number in one numbering; `Numbering` only tells the numberings apart.
template <typename Numbering>
class TileNumber {
 public:
  constexpr TileNumber() = default;

  // Any unsigned number of 32 bits or fewer fits.
  constexpr explicit TileNumber(std::uint32_t number) : number_(number) {}

  // Integer literals are signed; they are checked while compiling, and a
  // signed variable, whose value is unknown until run time, is refused.
  template <std::signed_integral T>
  consteval explicit TileNumber(T literal)
      : number_(std::in_range<std::uint32_t>(literal)
                    ? static_cast<std::uint32_t>(literal)
                    : detail::tile_number_literal_out_of_range()) {}

  // A wider number could be truncated here; it goes through `from`.
  template <std::unsigned_integral T>
    requires(sizeof(T) > sizeof(std::uint32_t))
  TileNumber(T) = delete;

  [[nodiscard]] static constexpr std::expected<TileNumber, ConversionError> from(
      std::integral auto number) {
    auto narrowed = narrow<std::uint32_t>(number);
    if (!narrowed) return std::unexpected(std::move(narrowed.error()));
    return TileNumber(*narrowed);
  }

  [[nodiscard]] constexpr std::uint32_t number() const { return number_; }

  friend constexpr bool operator==(TileNumber, TileNumber) = default;
  friend constexpr auto operator<=>(TileNumber, TileNumber) = default;
  // The number alone, as messages print it; for test failure output.
  friend std::ostream& operator<<(std::ostream& out, TileNumber tile) {
    return out << tile.number_;
  }

 private:
  std::uint32_t number_ = 0;
};

// Code generation's, the tile programs' and the runtime's numbering.
using LogicalTile = TileNumber<struct LogicalNumbering>;
// The device's numbering: tile images, the loader, the tile debug interface.
using PhysicalTile = TileNumber<struct PhysicalNumbering>;

}  // namespace support
