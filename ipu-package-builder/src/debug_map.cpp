// The application's debug map: where the linked runtime lies on every tile
// and the named addresses inside it, and per tile where its generated code
// and exchange rows lie.

#include <algorithm>
#include <limits>

#include "ipu_package_builder/package.hpp"
#include "support/checked.hpp"

namespace ipu_codegen {

// Runs in two passes: the first narrows each segment size to 32 bits, and only when all of them
// fit are regions and symbols appended, so a failure leaves the application untouched. The sort at
// the end covers the whole symbol list, including symbols that were there before the call.
std::expected<void, PackageBuildError> add_linked_debug_map(ipu_package::Application& application,
                                                            const ipu_elf::LinkedImage& linked) {
  struct Range {
    std::uint32_t start;
    std::uint32_t size;
    std::uint32_t end;  // capped at 0xFFFFFFFF rather than wrapping
  };
  std::vector<Range> ranges;
  ranges.reserve(linked.segments.size());
  for (const ipu_elf::LinkedSegment& segment : linked.segments) {
    auto size = support::narrow<std::uint32_t>(segment.size);
    if (!size) return std::unexpected(std::move(size.error()));
    ranges.push_back({segment.address, *size,
                      support::checked_add(segment.address, *size)
                          .value_or(std::numeric_limits<std::uint32_t>::max())});
  }
  for (const Range& range : ranges) {
    application.debug_regions.push_back(ipu_package::DebugRegion{
        ipu_package::kEveryTile, range.start, range.size, "linked executable"});
  }
  for (const auto& [name, address] : linked.symbols) {
    // The end is exclusive: a segment at 0x50000 of 0x100 bytes holds 0x500ff but not 0x50100.
    // Symbols outside the segments, such as the externals for the completion word and the stack
    // base, are dropped here.
    const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const Range& range) {
      return address >= range.start && address < range.end;
    });
    if (inside) {
      application.debug_symbols.push_back(ipu_package::DebugSymbol{std::string(name), address});
    }
  }
  // Any order among symbols sharing an address will do; stable keeps it
  // reproducible from run to run.
  std::stable_sort(application.debug_symbols.begin(), application.debug_symbols.end(),
                   [](const ipu_package::DebugSymbol& a, const ipu_package::DebugSymbol& b) {
                     return a.address < b.address;
                   });
  return {};
}

// Appends while it checks, so an error in one exchange row leaves the regions of the code and of
// earlier rows in the application; the caller must not go on using it after a failure.
std::expected<void, PackageBuildError> add_generated_debug_map(
    ipu_package::Application& application, support::PhysicalTile physical_tile,
    std::uint32_t code_address, const GeneratedProgram& generated) {
  if (!generated.bytes.empty()) {
    auto size = support::narrow<std::uint32_t>(generated.bytes.size());
    if (!size) return std::unexpected(std::move(size.error()));
    application.debug_regions.push_back(
        ipu_package::DebugRegion{physical_tile, code_address, *size, "generated tile program"});
  }
  for (const PlacedExchangeRow& row : generated.exchange_rows) {
    if (row.words.empty()) continue;
    auto words = support::narrow<std::uint32_t>(row.words.size());
    if (!words) return std::unexpected(std::move(words.error()));
    // A row of 5 words covers 20 bytes. The product needs its own check because a word count can
    // fit 32 bits and its byte size not: 0x40000000 words are already 2^32 bytes.
    const auto size = support::checked_mul(*words, std::uint32_t{4});
    if (!size) return std::unexpected(PackageBuildError::invalid("exchange debug range overflow"));
    application.debug_regions.push_back(
        ipu_package::DebugRegion{physical_tile, row.address, *size, "exchange row"});
  }
  return {};
}

}  // namespace ipu_codegen
