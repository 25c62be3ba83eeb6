#pragma once
// One card job: open, load and probe one card with its own runtime, and
// leave what happened in a CardResult. A job never throws and never touches
// another card; whatever fails, its card is released before it returns.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "breakcheck/options.hpp"
#include "breakcheck/result.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/application.hpp"

namespace breakcheck {

struct CardInputs {
  const ipu_package::Application& application;
  std::span<const std::uint8_t> configuration;
  std::span<const std::uint8_t> bootloader;
  std::chrono::nanoseconds lock_wait{0};
  TileSelection tiles = TileSelection::First;
  // The card's tile numbering, for the logical numbers of the tiles read.
  const ipu_exchange::Topology& topology;
  // The host's steady clock at the start of the run.
  std::chrono::steady_clock::time_point run_start;
};

// Probes the card at `device` through the platform `host` hands out for it.
[[nodiscard]] CardResult run_card(ipu_driver::Platform& host, const std::string& device,
                                  const CardInputs& inputs);

}  // namespace breakcheck
