// Configuration replay of arbitrary CONFIG bytes against a fresh simulated
// card, initialised as the runtime does before it replays. Every image is
// either refused or applied; an applied image was exactly 12 + 8 * count
// bytes with the magic, it leaves both host-sync registers clear, and
// dropping the device releases the card cleanly whatever the records did to
// its registers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/bytes.hpp"

namespace {

constexpr std::array<std::uint8_t, 8> magic{'I', 'P', 'U', 'C', 'F', 'G', '1', 0};

bool well_formed(std::span<const std::uint8_t> image) {
  if (image.size() < 12 || !std::equal(magic.begin(), magic.end(), image.begin())) return false;
  return image.size() == 12 + 8 * std::uint64_t{support::load_le32(image.data() + 8)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  ipu_sim::SimulatedC600 card;
  {
    auto device = ipu_driver::Device::open(card, ipu_sim::device_path);
    fuzz::check(device.has_value(), "the card does not open");
    fuzz::check(device->initialize().has_value(), "the card does not initialise");

    const auto replayed = device->replay_configuration(image);
    if (replayed) {
      fuzz::check(well_formed(image), "replayed a malformed image");
      fuzz::check((card.peek(ipu_driver::reg::hsp_mark) & ipu_driver::reg::hsp_mark_mask) == 0 &&
                      (card.peek(ipu_driver::reg::hsp_sync_control) &
                       ipu_driver::reg::hsp_mark_mask) == 0,
                  "a host-sync register is not clear after the replay");
    } else {
      fuzz::render(replayed.error());
    }
  }
  fuzz::check(card.released_cleanly(), "the card was not released cleanly");
  return 0;
}
