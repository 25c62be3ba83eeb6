// Configuration replay of arbitrary CONFIG bytes against a simulated card
// at power-up, initialised as the runtime does before it replays. An image is
// applied only when it is exactly 12 + 8 * count bytes with the magic. The
// card counts the host's writes per register, which shows what the replay
// did: every record up to the first one with an offset outside the
// configuration space reached the card, in full and nothing else, and the
// host-sync records never did; an image without such a record succeeds,
// writes each host-sync register exactly once (the clear) and leaves both
// reading zero. Dropping the device releases the card cleanly whatever the
// records did to its registers.
//
// One card serves every input, reset to power-up after each: a reset card
// behaves as a new one (ipu-sim's reset test), and costs only what the last
// input touched rather than a new window, write counts and tile array.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/bytes.hpp"

namespace {

namespace reg = ipu_driver::reg;

constexpr std::array<std::uint8_t, 8> magic{'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
// The two host-sync registers, by the offsets the card counts its writes at.
constexpr std::uint32_t hsp_mark = reg::hsp_mark.number();
constexpr std::uint32_t hsp_sync_control = reg::hsp_sync_control.number();

bool well_formed(std::span<const std::uint8_t> image) {
  if (image.size() < 12 || !std::equal(magic.begin(), magic.end(), image.begin())) return false;
  return image.size() == 12 + 8 * std::uint64_t{support::load_le32(image.data() + 8)};
}

bool host_sync(std::uint32_t offset) { return offset == hsp_mark || offset == hsp_sync_control; }

bool in_window(std::uint32_t offset) { return offset % 4 == 0 && offset <= 0x7FFFC; }

using Counts = std::map<std::uint32_t, std::uint32_t>;

Counts write_counts(const ipu_sim::SimulatedC600& card, const std::vector<std::uint32_t>& offsets) {
  Counts counts{{hsp_mark, card.write_count(hsp_mark)},
                {hsp_sync_control, card.write_count(hsp_sync_control)}};
  for (const std::uint32_t offset : offsets) counts[offset] = card.write_count(offset);
  return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const bool formed = well_formed(image);
  std::vector<std::uint32_t> offsets;
  if (formed) {
    for (std::size_t at = 12; at < size; at += 8) offsets.push_back(support::load_le32(data + at));
  }
  // Records the replay must apply: those before the first bad offset.
  const auto first_bad = std::find_if(offsets.begin(), offsets.end(), [](std::uint32_t offset) {
    return !host_sync(offset) && !in_window(offset);
  });

  static ipu_sim::SimulatedC600 card;
  {
    auto device = ipu_driver::Device::open(card, ipu_sim::device_path);
    fuzz::check(device.has_value(), "the card does not open");
    fuzz::check(device->initialize().has_value(), "the card does not initialise");

    const Counts before = write_counts(card, offsets);
    const auto replayed = device->replay_configuration(image);
    if (!replayed) fuzz::render(replayed.error());
    fuzz::check(replayed.has_value() == (formed && first_bad == offsets.end()),
                "the outcome does not follow the image");

    if (formed) {
      Counts expected;
      for (auto record = offsets.begin(); record != first_bad; ++record) {
        if (!host_sync(*record)) ++expected[*record];
      }
      const std::uint32_t clears = replayed ? 1 : 0;
      expected[hsp_mark] = clears;
      expected[hsp_sync_control] = clears;
      for (const auto& [offset, count] : write_counts(card, offsets)) {
        if (!in_window(offset)) continue;
        const auto want = expected.find(offset);
        fuzz::check(count - before.at(offset) == (want == expected.end() ? 0 : want->second),
                    "a register was written other than the image says");
      }
    }
    if (replayed) {
      fuzz::check((card.peek(hsp_mark) & reg::hsp_mark_mask) == 0 &&
                      (card.peek(hsp_sync_control) & reg::hsp_mark_mask) == 0,
                  "a host-sync register is not clear after the replay");
    }
  }
  fuzz::check(card.released_cleanly(), "the card was not released cleanly");
  // Reset after the input rather than before the next, so that the input
  // frees what it allocated and libFuzzer sees no leak to look for.
  card.reset();
  return 0;
}
