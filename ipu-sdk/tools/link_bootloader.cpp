// Build-time tool: links the assembled bootloader object with the project's
// tile linker and writes the SDK's bootloader executable.
//   ipu-sdk-link-bootloader OUTPUT INPUT...
// Each INPUT is a popc container or an ELF object.
// The result must be what the card accepts: one PT_LOAD segment at 0x4c000,
// at most 4096 bytes, starting with the signature; anything else fails the
// build here rather than on the card.

#include <algorithm>
#include <cstdio>
#include <expected>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "ipu_link/link.hpp"
#include "ipu_sdk/bootloader.hpp"
#include "ipu_sdk/container.hpp"
#include "ipu_sdk/elf_writer.hpp"
#include "support/command_main.hpp"
#include "support/error.hpp"
#include "support/file.hpp"
#include "support/stream.hpp"

namespace {

using support::AnyError;

// Nothing, or the error that ends the run; main reports it.
std::expected<void, AnyError> run(int argc, char** argv) {
  if (argc < 3) {
    return std::unexpected(AnyError::message("usage: ipu-sdk-link-bootloader OUTPUT INPUT..."));
  }
  std::vector<std::vector<std::uint8_t>> objects;
  for (int i = 2; i < argc; ++i) {
    auto bytes = support::read_file(argv[i], support::input_limit);
    if (!bytes) return std::unexpected(ipu_sdk::SdkError::io(argv[i], bytes.error()));
    const std::string_view magic = "POPC-GP";
    if (bytes->size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes->begin())) {
      auto container = ipu_sdk::read_container(*bytes);
      if (!container) return std::unexpected(AnyError(container.error()).context(argv[i]));
      objects.push_back(std::move(container->object));
    } else {
      objects.push_back(std::move(*bytes));
    }
  }

  ipu_elf::LinkOptions options;
  options.image_base = ipu_sdk::bootloader_load_address;
  options.regions = {{ipu_sdk::bootloader_load_address,
                      ipu_sdk::bootloader_load_address +
                          static_cast<std::uint32_t>(ipu_sdk::bootloader_max_size)}};
  options.entry_symbol = ipu_sdk::bootloader_entry_symbol;
  auto linked = ipu_elf::link(objects, options);
  if (!linked) return std::unexpected(std::move(linked.error()));

  if (linked->segments.size() != 1 ||
      linked->segments[0].address != ipu_sdk::bootloader_load_address) {
    return std::unexpected(AnyError::message(
        fmt::format("the bootloader links to {} segments; the card takes exactly one at {:#x}",
                    linked->segments.size(), ipu_sdk::bootloader_load_address)));
  }
  const auto& segment = linked->segments[0];
  if (segment.size > ipu_sdk::bootloader_max_size) {
    return std::unexpected(
        AnyError::message(fmt::format("the bootloader is {} bytes; the descriptor area holds {}",
                                      segment.size, ipu_sdk::bootloader_max_size)));
  }
  const auto begin = linked->bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset);
  const std::vector<std::uint8_t> bytes(begin, begin + static_cast<std::ptrdiff_t>(segment.size));
  if (bytes.size() < ipu_sdk::bootloader_signature.size() ||
      !std::equal(ipu_sdk::bootloader_signature.begin(), ipu_sdk::bootloader_signature.end(),
                  bytes.begin())) {
    return std::unexpected(AnyError::message("the bootloader does not begin with its signature"));
  }

  ipu_sdk::Executable executable;
  executable.entry = linked->entry;
  executable.segments.push_back({segment.address, bytes, false});
  for (const auto& [name, value] : linked->symbols) executable.symbols.emplace(name, value);
  auto elf = ipu_sdk::write_executable(executable);
  if (!elf) return std::unexpected(std::move(elf.error()));
  if (auto written = support::write_file(argv[1], *elf); !written) {
    return std::unexpected(ipu_sdk::SdkError::io(argv[1], written.error()));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  return support::command_main([&] {
    auto ran = run(argc, argv);
    if (ran) return 0;
    support::print(stderr, "ipu-sdk-link-bootloader: error: {}\n", support::report(ran.error()));
    return 1;
  });
}
