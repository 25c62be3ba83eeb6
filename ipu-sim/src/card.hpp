#pragma once
// One simulated card, built from its blocks as the hardware is: each block
// owns its state and registers and reaches the others only through their
// own narrow calls, handed to it here; the register map (register_map.hpp)
// routes the host's accesses to the configuration space to them.
//
//   block                   file
//   card context            card_context.hpp   knobs, clock, trace, violations
//   configuration space     config_space.hpp   the window's memory
//   exchange fabric         exchange.hpp       exchange buffers and CCSR
//   captured configuration  configuration.hpp  the image the host was given
//   device file             device_file.hpp    descriptors, lock, BAR mapping
//   host process            host_process.hpp   host buffer mappings, signal mask
//   kernel driver           kernel_driver.hpp  requests, ICU, pinned buffers
//   tiles                   tiles.hpp          memory and contexts of the tiles
//   tile debug              tile_debug.hpp     the debug windows and the TDI
//   bootloader side         bootloader.hpp     the load, mark by mark
//   autoloader              autoloader.hpp     FIFO and jobs
//   host sync               host_sync.hpp      the mark registers

#include <memory>
#include <string>

#include "autoloader.hpp"
#include "bootloader.hpp"
#include "card_context.hpp"
#include "config_space.hpp"
#include "configuration.hpp"
#include "device_file.hpp"
#include "exchange.hpp"
#include "host_process.hpp"
#include "host_sync.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "kernel_driver.hpp"
#include "tile_debug.hpp"
#include "tiles.hpp"

namespace ipu_sim {

struct SimulatedC600::Card {
  // A card at power-up.
  Card(Latencies latencies, Faults faults, std::string path);
  // A card at power-up on the memory of one that was reset: its
  // configuration space cleared and its tiles emptied.
  Card(Latencies latencies, Faults faults, std::string path, ConfigSpace reused_space,
       std::unique_ptr<TileArray> reused_tiles);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // At the close of the file that held the lock: every state the card
  // keeps that the next user of the card would trip over (host buffers left
  // attached, exchange buffers or the CCSR not restored, a context stopped
  // and not released, the kernel driver's monitoring not brought back after
  // the ICU reset), each a release violation.
  void check_left_state();

  const std::string path;  // the card's device file
  CardContext context;
  ConfigSpace space;
  ExchangeFabric exchange;
  CapturedConfiguration configuration;
  DeviceFile file;
  HostProcess host;
  KernelDriver driver;
  std::unique_ptr<TileArray> tiles;
  TileDebug tile_debug;
  BootloaderSide bootloader;
  Autoloader autoloader;
  HostSync host_sync;
  // The stop signal of the faults has reached the host.
  bool stop_delivered = false;
};

}  // namespace ipu_sim
