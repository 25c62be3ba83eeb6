#pragma once
// ExchangeError: what the topology and the supervisor instruction encoders
// refuse. The variants exchange planning defines but this host never raises
// (all but Tile and Schedule) are kept so that the planner, which is not part
// of this tool, shares the one type and its messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/tile.hpp"
#include "support/variant_error.hpp"

namespace ipu_exchange {

// The largest number of exchange events one schedule may hold.
inline constexpr std::uint32_t max_exchange_count = 4148;

// The variants of ExchangeError, each with its payload.
namespace exchange_variant {

// A logical tile number beyond the topology.
struct Tile {
  support::LogicalTile tile;
  friend bool operator==(const Tile&, const Tile&) = default;
};
struct DuplicateTile {
  friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
};
struct Count {
  std::uint32_t count;
  friend bool operator==(const Count&, const Count&) = default;
};
struct ReceiverSet {
  friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
};
// `what` is always a static text naming the operand class, so the error
// owns no data and copies cheaply.
struct Schedule {
  std::string_view what;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
struct PlanOffsetRange {
  std::uint32_t cycles;
  std::uint32_t maximum;
  friend bool operator==(const PlanOffsetRange&, const PlanOffsetRange&) = default;
};
struct Address {
  std::uint32_t address;
  friend bool operator==(const Address&, const Address&) = default;
};
struct HostPacket {
  friend bool operator==(const HostPacket&, const HostPacket&) = default;
};

using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, PlanOffsetRange,
                             Address, HostPacket>;

}  // namespace exchange_variant

class ExchangeError final : public support::VariantError<exchange_variant::Variant> {
 public:
  using Tile = exchange_variant::Tile;
  using DuplicateTile = exchange_variant::DuplicateTile;
  using Count = exchange_variant::Count;
  using ReceiverSet = exchange_variant::ReceiverSet;
  using Schedule = exchange_variant::Schedule;
  using PlanOffsetRange = exchange_variant::PlanOffsetRange;
  using Address = exchange_variant::Address;
  using HostPacket = exchange_variant::HostPacket;
  using Variant = exchange_variant::Variant;

  ExchangeError(Variant value) : VariantError(value) {}  // NOLINT(google-explicit-constructor)
  // Any single variant converts, so `ExchangeError(ExchangeError::Count{7})` and a
  // bare `ExchangeError::Count{7}` where an ExchangeError is expected both work.
  template <typename V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, Variant> &&
             !std::is_same_v<std::remove_cvref_t<V>, ExchangeError> &&
             std::is_constructible_v<Variant, V>)
  ExchangeError(V value) : VariantError(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static ExchangeError schedule(std::string_view what) {
    return ExchangeError(Schedule{what});
  }

  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace ipu_exchange
