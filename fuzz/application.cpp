// Application validation and tile-image reconstruction on structured input.
// The fuzz bytes are decoded into an Application by a small decoder that
// draws small numbers for tiles, pages and names (so duplicates and dangling
// references are common) and addresses near the edges of tile memory (so
// the window and overflow rules are met), with raw 32- and 64-bit values now
// and then. Then:
// - a valid application reconstructs every tile that has segments into the
//   image a plain reference model builds, and refuses the others (tiles whose
//   image would span more than 64 KiB are left out, see kLargestImage);
// - an invalid one may still be asked for images (the loader never does,
//   but the function must not write outside its image): an image is only
//   returned when every segment fits 32-bit addresses and its memory size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "ipu_package/application.hpp"
#include "support/c600.hpp"

namespace {

using namespace ipu_package;

// Reads fields from the front of the input; an exhausted input reads zeros,
// so every input decodes to some application.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | std::uint32_t{u16()} << 16; }
  std::uint64_t u64() { return u32() | std::uint64_t{u32()} << 32; }
  std::size_t count(std::size_t limit) { return u8() % (limit + 1); }
  bool flag() { return (u8() & 1) != 0; }

  PhysicalTile tile() { return PhysicalTile{std::uint32_t{u8()} % 8}; }
  std::string name() {
    static const char* const names[] = {"", "a", "b", "c"};
    return names[u8() % 4];
  }
  // Tile addresses around the window [0x4c000, 0xe8000) and its edges.
  std::uint32_t address() {
    switch (u8() % 4) {
      case 0: return support::c600::tile_memory_base + 4u * u16();
      case 1: return support::c600::tile_memory_base - 16u + u8();
      case 2: return support::c600::tile_memory_end - u16();
      default: return u32();
    }
  }
  std::uint32_t size32() { return flag() ? u16() : u32(); }
  std::uint64_t size64() {
    switch (u8() % 3) {
      case 0: return u16();
      case 1: return u32();
      default: return u64();
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<RegionSlice> region_slices(Decoder& in) {
  std::vector<RegionSlice> slices(in.count(2));
  for (RegionSlice& slice : slices) {
    slice.tile = in.tile();
    slice.tile_address = in.address();
    slice.file_offset = in.u16();
    slice.size = in.size64();
  }
  return slices;
}

std::vector<Binding> bindings(Decoder& in) {
  std::vector<Binding> list(in.count(2));
  for (Binding& binding : list) {
    binding.name = in.name();
    binding.dtype = "u32";
    binding.shape = {in.u8()};
    binding.slices = region_slices(in);
  }
  return list;
}

std::vector<HostSlice> host_slices(Decoder& in) {
  std::vector<HostSlice> slices(in.count(3));
  for (HostSlice& slice : slices) {
    slice.page = in.u8() % 5;
    slice.page_offset = in.size64();
    slice.file_offset = in.u16();
    slice.size = in.size64();
  }
  return slices;
}

std::vector<std::uint32_t> batch_ends(Decoder& in) {
  std::vector<std::uint32_t> ends(in.count(3));
  for (std::uint32_t& end : ends) end = in.u8() % 5;
  return ends;
}

Application decode(std::span<const std::uint8_t> bytes) {
  Decoder in(bytes);
  Application app;
  app.tiles.resize(in.count(4));
  for (TileImage& tile : app.tiles) {
    tile.physical_tile = in.flag() ? PhysicalTile{in.u32()} : in.tile();
    tile.entry_point = in.u32();
    tile.segments.resize(in.count(4));
    for (Segment& segment : tile.segments) {
      segment.address = in.address();
      segment.memory_size = in.size32();
      segment.data.assign(in.u16() % 4096, in.u8());
      segment.flags = in.u8();
    }
  }
  app.device_config_writes.resize(in.count(3));
  for (DeviceConfigWrite& write : app.device_config_writes) {
    write.offset = in.u8();
    write.value = in.u32();
  }
  app.profile_tiles.resize(in.count(2));
  for (TileProfilePlan& plan : app.profile_tiles) {
    plan.physical_tile = in.tile();
    plan.steps.resize(in.count(2));
    for (ProfileStep& step : plan.steps) step.local_index = in.u8() % 3;
  }
  app.debug_symbols.resize(in.count(2));
  for (DebugSymbol& symbol : app.debug_symbols) {
    symbol.name = in.name();
    symbol.address = in.u32();
  }
  app.debug_regions.resize(in.count(2));
  for (DebugRegion& region : app.debug_regions) {
    region.physical_tile = in.flag() ? kEveryTile : in.tile();
    region.address = in.address();
    region.size = in.size32();
    region.name = in.name();
  }
  app.inputs = bindings(in);
  app.outputs = bindings(in);
  app.weights = bindings(in);

  HostExchange& host = app.host_exchange;
  host.command_page = in.u8() % 4;
  host.command_offset = in.size64();
  host.pages.resize(in.count(3));
  for (HostPage& page : host.pages) {
    page.index = in.u8() % 4;
    page.size = in.size64();
  }
  host.attach_order.resize(in.count(2));
  for (std::uint32_t& index : host.attach_order) index = in.u8() % 5;
  host.calls.resize(in.count(2));
  for (HostCall& call : host.calls) {
    call.name = in.name();
    call.invocations = in.u8() % 3;
    call.inputs = host_slices(in);
    call.outputs = host_slices(in);
    call.input_batch_ends = batch_ends(in);
    call.output_batch_ends = batch_ends(in);
  }
  return app;
}

// The image as the loader must see it, built byte by byte into `image`;
// false when the tile's segments do not describe one. The caller keeps one
// buffer for every input, so a large image costs a fill, not a fresh mapping
// that the kernel must fault in page by page.
bool reference_image(const TileImage& tile, std::vector<std::uint8_t>& image) {
  if (tile.segments.empty()) return false;
  std::uint64_t base = UINT64_MAX;
  std::uint64_t end = 0;
  for (const Segment& segment : tile.segments) {
    if (segment.data.size() > segment.memory_size) return false;
    const std::uint64_t segment_end = std::uint64_t{segment.address} + segment.memory_size;
    if (segment_end > UINT32_MAX + std::uint64_t{1}) return false;
    base = std::min<std::uint64_t>(base, segment.address);
    end = std::max(end, segment_end);
  }
  image.assign(end - base, 0);
  for (const Segment& segment : tile.segments) {
    std::copy(segment.data.begin(), segment.data.end(),
              image.begin() + static_cast<std::ptrdiff_t>(segment.address - base));
  }
  return true;
}

// The bytes from the lowest segment address to the highest segment end.
std::uint64_t image_span(const TileImage& tile) {
  if (tile.segments.empty()) return 0;
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const Segment& segment : tile.segments) {
    low = std::min<std::uint64_t>(low, segment.address);
    high = std::max(high, std::uint64_t{segment.address} + segment.memory_size);
  }
  return high - low;
}

// Tiles are reconstructed only where their image spans at most 64 KiB, valid
// or not. Larger images take the same path through the reconstruction, but
// the sanitizer's allocator maps every block above 128 KiB afresh and unmaps
// it when it is freed: as the corpus came to prefer large images, the
// kernel's page faults took over half of each input's time (3,800 inputs a
// second after a quarter of an hour, from 11,000 at the start). The unit tests
// reconstruct an image of the whole tile window.
constexpr std::uint64_t kLargestImage = std::uint64_t{64} << 10;

const TileImage* first_tile(const Application& app, PhysicalTile physical) {
  for (const TileImage& tile : app.tiles) {
    if (tile.physical_tile == physical) return &tile;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> expected;
  const Application app = decode({data, size});
  const auto valid = app.validate();
  if (!valid) fuzz::render(valid.error());

  for (const TileImage& listed : app.tiles) {
    const TileImage& tile = *first_tile(app, listed.physical_tile);
    if (image_span(tile) > kLargestImage) continue;
    const auto image = app.tile_image(tile.physical_tile);
    const bool described = reference_image(tile, expected);
    if (!image) {
      fuzz::check(!valid || !described, "a valid tile with segments is not reconstructed");
      fuzz::render(image.error());
      continue;
    }
    fuzz::check(described,
                "reconstructed a tile whose segments leave 32 bits or their memory size");
    fuzz::check(*image == expected, "the image differs from the reference");
    if (valid) {
      fuzz::check(image->size() <= support::c600::tile_memory_bytes, "image beyond tile memory");
    }
  }

  const PhysicalTile absent{kEveryTile.number() - 1};
  if (!first_tile(app, absent)) {
    const auto unknown = app.tile_image(absent);
    fuzz::check(!unknown, "reconstructed a tile the application does not have");
    fuzz::render(unknown.error());
  }
  return 0;
}
