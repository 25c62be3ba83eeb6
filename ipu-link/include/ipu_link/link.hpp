#pragma once
// The tile linker: a small static linker for IPU tile code. It keeps the
// sections reachable from the entry and retained symbols, places them into
// executable regions of tile memory, builds the symbol table from the
// objects' definitions and the caller's externals, applies every relocation of
// every placed section and returns the image with its segments.
//
// Placement depends only on the objects, the roots and the regions, never on
// the externals: links that differ only in external values (one per tile)
// give the same layout, segments and object symbol addresses.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu_elf/error.hpp"
#include "ipu_link/objects.hpp"
#include "ipu_link/placement.hpp"
#include "support/symbol_map.hpp"

namespace ipu_elf {

struct LinkOptions {
  // Start of the default region, base of the base-relative relocations, and
  // the image's `base`.
  std::uint32_t image_base = 0;
  // [start, end) ranges to place into, disjoint; empty means
  // [image_base, 0xFFFFFFFF).
  std::vector<Region> regions{};
  // Its address becomes the entry; it is also the first reachability root.
  std::string entry_symbol{};
  // Further reachability roots, in order.
  std::vector<std::string> retained_symbols{};
  // Absolute symbols; they override object symbols of the same name.
  support::SymbolMap externals{};
};

// A maximal run of placed sections contiguous in both the image and tile
// memory.
struct LinkedSegment {
  std::uint32_t address = 0;
  std::size_t offset = 0;  // into LinkedImage::bytes
  std::size_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  // Bytes no section supplies (alignment gaps, uninitialised sections) are zero.
  std::vector<std::uint8_t> bytes{};
  std::vector<LinkedSegment> segments{};  // in placement order
  support::SymbolMap symbols{};

  friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

// Links whole ELF relocatable objects; list position is the object index.
[[nodiscard]] std::expected<LinkedImage, ElfError> link(
    std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

// The same link over objects prepared once; the result is identical to
// linking their bytes.
[[nodiscard]] std::expected<LinkedImage, ElfError> link(const PreparedObjects& objects,
                                                        const LinkOptions& options);

// Whether a relink's image carries its symbol table.
enum class LinkedSymbols : std::uint8_t { Kept, Omitted };

// One link kept as a template for links of the same objects under the same
// options that differ only in the externals' values, as the package builder
// links the runtime once per tile. Placement, image contents and the
// objects' symbols do not depend on those values, so a relink copies the
// template's image and rewrites only the relocation fields whose targets are
// externals. A relink gives exactly what a full link would (image, error,
// log events); where the template cannot promise that (the template's own
// link failed, the externals' names differ, or an external's field overlaps
// another relocation's), it makes the full link instead.
class RelinkTemplate {
 public:
  // Links `objects` under `options` once, without log events.
  [[nodiscard]] static RelinkTemplate make(const PreparedObjects& objects, LinkOptions options);

  // The link of the template's objects under its options with `externals`
  // in place of the options' externals. A caller that reads only the
  // image's bytes, segments and entry omits its symbol table (the log
  // events still show it).
  [[nodiscard]] std::expected<LinkedImage, ElfError> link(
      const support::SymbolMap& externals, LinkedSymbols symbols = LinkedSymbols::Kept) const;

  // Whether relinks with the template's external names rewrite fields
  // rather than link afresh.
  [[nodiscard]] bool rewrites() const;

  struct State;

 private:
  explicit RelinkTemplate(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace ipu_elf
