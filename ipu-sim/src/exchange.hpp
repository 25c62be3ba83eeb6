#pragma once
// The exchange fabric's registers: the sixteen exchange buffers and the
// CCSR. To the card they are plain registers; it only remembers the CCSR
// found when the loading configuration first appears (request id 63 routed
// to the bootloader), so that it can say at the close, and tests can see,
// whether the host put both back, and it checks the loading configuration
// whenever the bootloader side needs it.

#include <cstdint>
#include <optional>

#include "card_context.hpp"
#include "config_space.hpp"

namespace ipu_sim {

class ExchangeFabric {
 public:
  ExchangeFabric(CardContext& card, ConfigSpace& space) : card_(card), space_(space) {}

  // A host write to an exchange buffer (the CCSR is written as a plain
  // register).
  void write_buffer(std::uint32_t offset, std::uint32_t value);

  // Whether the exchange buffers and the CCSR hold the loading
  // configuration: buffers 0 to 7 routed to request 0, 8 to 15 to the
  // bootloader, the CCSR bits that must be clear while tiles load clear.
  // Diagnoses the first register that does not.
  [[nodiscard]] bool loading_configuration_ok();

  // A new load: the CCSR to restore is the one its guard will find.
  void new_load() { ccsr_before_loading_.reset(); }

  // At the close: each buffer not at its operational value and a CCSR not
  // back at what it held, as release violations (once the loading
  // configuration was written).
  void check_left();

  // The buffers at their operational values and the CCSR back (true when
  // the loading configuration never appeared).
  [[nodiscard]] bool restored() const;
  // The loading configuration appeared since power-up.
  [[nodiscard]] bool guard_seen() const { return guard_seen_; }

 private:
  CardContext& card_;
  ConfigSpace& space_;
  std::optional<std::uint32_t> ccsr_before_loading_;
  bool guard_seen_ = false;
};

}  // namespace ipu_sim
