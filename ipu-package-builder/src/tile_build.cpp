// One tile's image. The runtime is linked again with this tile's externals
// (its logical number, the common code address), and the result must have
// the sizing link's layout: the generated code already calls the runtime at
// the sizing link's addresses, so a different layout would be a wrong image,
// not just a different one.

#include <map>
#include <utility>

#include <fmt/format.h>

#include "ipu_exchange/encode.hpp"
#include "ipu_package_builder/package.hpp"
#include "support/bytes.hpp"
#include "support/checked.hpp"

namespace ipu_codegen {

namespace layout = package_layout;
using ipu_package::Segment;

namespace {

std::expected<void, PackageBuildError> check_runtime_layout(
    support::PhysicalTile physical_tile, const ipu_elf::LinkedImage& linked,
    std::span<const ipu_elf::LinkedSegment> expected) {
  bool same = linked.segments.size() == expected.size();
  for (std::size_t i = 0; same && i < expected.size(); ++i) {
    same = linked.segments[i].address == expected[i].address &&
           linked.segments[i].size == expected[i].size;
  }
  if (!same) {
    return std::unexpected(PackageBuildError::invalid(
        fmt::format("runtime link of tile {} does not reproduce the sizing link's layout",
                    physical_tile.number())));
  }
  return {};
}

std::vector<std::uint8_t> little_endian(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) support::append_le32(bytes, word);
  return bytes;
}

}  // namespace

std::expected<ipu_package::TileImage, PackageBuildError> build_tile(
    support::PhysicalTile physical_tile, support::LogicalTile logical_tile,
    const GeneratedProgram& generated, std::span<const Segment> host_segments,
    const TileBuildContext& context) {
  auto externals =
      runtime_symbols(logical_tile, context.code_address, context.host_staging_address);
  if (!externals) return std::unexpected(std::move(externals.error()));
  // The tile's image needs the runtime's bytes, segments and entry; its
  // symbols are the sizing link's, which the debug map reads.
  auto linked = relink_runtime(context.runtime_relink, *externals, ipu_elf::LinkedSymbols::Omitted);
  if (!linked) return std::unexpected(std::move(linked.error()));
  if (auto same = check_runtime_layout(physical_tile, *linked, context.runtime_layout); !same) {
    return std::unexpected(std::move(same.error()));
  }

  // The entry stub: the loader starts every tile at 0x4c010, and the runtime's
  // entry lies wherever the linker put it.
  auto set_entry = ipu_exchange::encode_setzi_m(0, linked->entry);
  if (!set_entry) return std::unexpected(std::move(set_entry.error()));
  auto branch = ipu_exchange::encode_br_m(0);
  if (!branch) return std::unexpected(std::move(branch.error()));

  ipu_package::TileImage image;
  image.physical_tile = physical_tile;
  image.entry_point = layout::entry_stub;
  image.command_address = 0;
  image.diagnostic_address = layout::runtime_state;
  image.segments.reserve(linked->segments.size() + generated.exchange_rows.size() +
                         host_segments.size() + 3);

  const std::uint32_t stub[] = {*set_entry, *branch};
  image.segments.push_back(Segment{layout::entry_stub, layout::entry_stub_bytes,
                                   little_endian(stub), ipu_package::kSegmentFlagsCode});

  for (const ipu_elf::LinkedSegment& segment : linked->segments) {
    auto size = support::narrow<std::uint32_t>(segment.size);
    if (!size) return std::unexpected(std::move(size.error()));
    const std::size_t available = linked->bytes.size();
    if (segment.offset > available || segment.size > available - segment.offset) {
      return std::unexpected(
          PackageBuildError::invalid("linked runtime segment lies outside its image"));
    }
    const auto first = linked->bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset);
    image.segments.push_back(
        Segment{segment.address, *size,
                std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(segment.size)),
                ipu_package::kSegmentFlagsCode});
  }

  std::map<std::uint32_t, std::vector<std::uint8_t>> rows;
  for (const PlacedExchangeRow& row : generated.exchange_rows) {
    if (!rows.emplace(row.address, little_endian(row.words)).second) {
      return std::unexpected(
          PackageBuildError::invalid("duplicate exchange-row address in one tile program"));
    }
  }
  for (auto& [address, bytes] : rows) {
    auto size = support::narrow<std::uint32_t>(bytes.size());
    if (!size) return std::unexpected(std::move(size.error()));
    image.segments.push_back(
        Segment{address, *size, std::move(bytes), ipu_package::kSegmentFlagsCode});
  }

  image.segments.insert(image.segments.end(), host_segments.begin(), host_segments.end());

  auto code_size = support::narrow<std::uint32_t>(generated.bytes.size());
  if (!code_size) return std::unexpected(std::move(code_size.error()));
  image.segments.push_back(
      Segment{context.code_address, *code_size, generated.bytes, ipu_package::kSegmentFlagsCode});

  // Only the completion word carries data; the image zero-fills the rest of
  // the segment's memory size, which clears the runtime's state on load.
  image.segments.push_back(Segment{layout::runtime_state, layout::runtime_state_zeroed_bytes,
                                   std::vector<std::uint8_t>(4, 0),
                                   ipu_package::kSegmentFlagsData});
  return image;
}

}  // namespace ipu_codegen
