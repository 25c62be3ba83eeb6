// Walks over tile program steps for the driver: the compute symbols that the
// runtime link must retain, and the exchange program rows whose memory the
// shared layout must reserve. Both descend into repeat bodies at any depth;
// emission rejects nested repeats later, so the walks need not.

#include <algorithm>

#include "ipu_package_builder/package.hpp"
#include "support/checked.hpp"

namespace ipu_codegen {

void collect_compute_symbols(std::vector<std::string>& symbols, std::span<const TileStep> steps) {
  for (const TileStep& step : steps) {
    if (const auto* compute = std::get_if<ComputeStep>(&step)) {
      symbols.push_back(compute->symbol);
    } else if (const auto* repeat = std::get_if<RepeatStep>(&step)) {
      collect_compute_symbols(symbols, repeat->body);
    }
  }
}

std::expected<void, PackageBuildError> collect_exchange_rows(
    std::map<std::uint32_t, std::uint32_t>& rows, std::span<const TileStep> steps) {
  for (const TileStep& step : steps) {
    if (const auto* repeat = std::get_if<RepeatStep>(&step)) {
      if (auto walked = collect_exchange_rows(rows, repeat->body); !walked) return walked;
      continue;
    }
    const auto* exchange = std::get_if<ExchangeStep>(&step);
    if (exchange == nullptr) continue;
    // Only the program row: patch rows belong to the code generator's own
    // placement and are checked there.
    const PlacedExchangeRow& row = exchange->program;
    auto words = support::narrow<std::uint32_t>(row.words.size());
    if (!words) return std::unexpected(std::move(words.error()));
    const auto size = support::checked_mul(*words, std::uint32_t{4});
    if (!size) return std::unexpected(PackageBuildError::invalid("exchange row size overflow"));
    const auto end = support::checked_add(row.address, *size);
    if (!end) return std::unexpected(PackageBuildError::invalid("exchange row range overflow"));
    auto [entry, inserted] = rows.emplace(row.address, *end);
    if (!inserted) entry->second = std::max(entry->second, *end);
  }
  return {};
}

}  // namespace ipu_codegen
