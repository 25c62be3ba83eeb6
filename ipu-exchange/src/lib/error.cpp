/*
 * Turns an ExchangeError into text in two forms: a sentence for people from display(), and the
 * variant's name with its payload from debug(). Both visit the stored variant with a set of
 * lambdas, one per alternative and with no catch-all, so a variant added to the header does not
 * compile until both methods handle it.
 */
#include "ipu_exchange/error.hpp"

#include <fmt/format.h>

#include "support/debug.hpp"

namespace ipu_exchange {

namespace {

// Merges the lambdas into one callable; the using-declaration brings their call operators into one
// overload set, as the call would otherwise be ambiguous between the bases.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 16 does not deduce aggregate bases from the initialiser on its own.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

using support::debug_quoted;

// std::visit needs one return type from all the lambdas, so fixed texts are wrapped in
// std::string.
std::string ExchangeError::display() const {
  return std::visit(
      Overloaded{
          [](const Tile& e) {
            return fmt::format("logical tile {} is out of range", e.tile.number());
          },
          [](const DuplicateTile&) { return std::string("exchange endpoints must be distinct"); },
          [](const Count& e) {
            // The upper bound is inclusive: a count of 0 reads "exchange count 0 is outside
            // 1..=4148".
            return fmt::format("exchange count {} is outside 1..={}", e.count, max_exchange_count);
          },
          [](const ReceiverSet&) { return std::string("invalid multicast receiver set"); },
          [](const Schedule& e) {
            return fmt::format("exchange schedule is not encodable: {}", e.what);
          },
          [](const PlanOffsetRange& e) {
            return fmt::format(
                "exchange event offset {} cycles from the phase-entry sync exceeds the encodable "
                "maximum of {} cycles",
                e.cycles, e.maximum);
          },
          [](const Address& e) {
            // Hexadecimal here but decimal in debug(): address 255 gives 0xff here and
            // Address(255) there.
            return fmt::format("tile address 0x{:x} is not encodable", e.address);
          },
          [](const HostPacket&) {
            return std::string("host exchange address or length is not encodable");
          },
      },
      value_);
}

std::string ExchangeError::debug() const {
  return std::visit(
      Overloaded{
          [](const Tile& e) { return fmt::format("Tile({})", e.tile.number()); },
          [](const DuplicateTile&) { return std::string("DuplicateTile"); },
          [](const Count& e) { return fmt::format("Count({})", e.count); },
          [](const ReceiverSet&) { return std::string("ReceiverSet"); },
          [](const Schedule& e) { return fmt::format("Schedule({})", debug_quoted(e.what)); },
          [](const PlanOffsetRange& e) {
            // Doubled braces print as single ones, as in "PlanOffsetRange { cycles: 9, maximum: 8
            // }".
            return fmt::format("PlanOffsetRange {{ cycles: {}, maximum: {} }}", e.cycles,
                               e.maximum);
          },
          [](const Address& e) { return fmt::format("Address({})", e.address); },
          [](const HostPacket&) { return std::string("HostPacket"); },
      },
      value_);
}

}  // namespace ipu_exchange
