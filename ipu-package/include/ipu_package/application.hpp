#pragma once
// The application: everything that is loaded onto the device, held in memory
// as plain owned values. Records refer to each other only by number (physical
// tiles, page indices), never by reference, so every record can be copied
// freely; the package builder copies shared segments from tile to tile.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_package/error.hpp"
#include "support/tile.hpp"

namespace ipu_package {

using support::PhysicalTile;

// A debug region on this tile number applies to every tile.
inline constexpr PhysicalTile kEveryTile{0xFFFFFFFFu};

// Segment flag words written by the package builder; the package itself
// carries them without interpreting them.
inline constexpr std::uint32_t kSegmentFlagsCode = 5;
inline constexpr std::uint32_t kSegmentFlagsData = 3;

struct Segment {
  std::uint32_t address = 0;
  // Bytes occupied; the part beyond `data` is zero when loaded.
  std::uint32_t memory_size = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t flags = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  PhysicalTile physical_tile;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
  PhysicalTile tile;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;  // must fit 32 bits

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 0;
  // Strictly increasing slice counts, the last equal to the slice count.
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // a multiple of 4, unique within the application
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};

enum class ProfileExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1 };

struct ProfileMetadata {
  std::string name;
  std::string value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileExchangeActivity {
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  std::uint32_t exchange_event_cycles = 0;

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct TileProfilePlan {
  PhysicalTile physical_tile;
  std::vector<ProfileStep> steps;  // step k has local_index k

  friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

// The measured counterparts of the plans; nothing in this system fills them.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  PhysicalTile physical_tile;
  std::vector<CycleSample> samples;

  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

struct DebugSymbol {
  std::string name;
  std::uint32_t address = 0;

  friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

struct DebugRegion {
  PhysicalTile physical_tile;  // kEveryTile for every tile
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string name;

  friend bool operator==(const DebugRegion&, const DebugRegion&) = default;
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  // Whether the application is consistent and fits tile memory; the first
  // broken rule is reported as PackageError::Invalid.
  [[nodiscard]] std::expected<void, PackageError> validate() const;

  // The contiguous image of one tile, from its lowest segment address up to
  // the end of its highest segment, zero wherever no segment supplies data.
  // The caller derives the load base (the lowest segment address) itself.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> tile_image(
      PhysicalTile physical_tile) const;

  friend bool operator==(const Application&, const Application&) = default;
};

// The batch-boundary rule for one direction ("input" or "output") of a host
// call: boundaries strictly increase, none exceeds the slice count and the
// last equals it.
[[nodiscard]] std::expected<void, PackageError> validate_host_batch_ends(
    const HostCall& call, std::string_view direction, std::span<const std::uint32_t> batch_ends,
    std::size_t slice_count);

}  // namespace ipu_package
