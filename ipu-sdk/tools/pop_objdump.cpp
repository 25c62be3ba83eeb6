// pop-objdump, the substitute SDK's object tool:
//   pop-objdump extract ipu21 FILE    the ELF object of a .gp container, to stdout
//   pop-objdump metadata ipu21 FILE   its metadata document (JSON), to stdout
//   pop-objdump disasm FILE           a listing of a container, object or executable
// Any error exits 1 with one line on standard error that names the file.

#include <cstdio>
#include <expected>
#include <span>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ipu_sdk/container.hpp"
#include "ipu_sdk/disasm.hpp"
#include "support/command_main.hpp"
#include "support/error.hpp"
#include "support/file.hpp"
#include "support/stream.hpp"

namespace {

using support::AnyError;

// Writes all of `bytes` to standard output; a short write or a failing flush
// (a full disk behind a redirection) is an error, never a silent truncation.
std::expected<int, AnyError> emit(std::span<const std::uint8_t> bytes) {
  if ((!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) ||
      std::fflush(stdout) != 0) {
    return std::unexpected(AnyError(support::IoError::last()).context("writing standard output"));
  }
  return 0;
}

std::expected<ipu_sdk::Container, AnyError> open_container(const std::string& target,
                                                           const std::string& path) {
  if (target != ipu_sdk::target_ipu21) return std::unexpected(ipu_sdk::SdkError::target(target));
  auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) return std::unexpected(AnyError(bytes.error()).context(path));
  auto container = ipu_sdk::read_container(*bytes);
  if (!container) return std::unexpected(AnyError(container.error()).context(path));
  if (container->target != target) {
    return std::unexpected(AnyError::message(fmt::format(
        "{} was assembled for target '{}', not '{}'", path, container->target, target)));
  }
  return std::move(*container);
}

// What each subcommand takes, said when it is given anything else.
constexpr const char* extract_usage = "extract wants a target and a container file";
constexpr const char* metadata_usage = "metadata wants a target and a container file";
constexpr const char* disasm_usage = "disasm wants one file: a container, object or executable";
constexpr const char* subcommands = "extract, metadata or disasm";

// The exit status, or the error that ends the run; main reports it on one
// line.
std::expected<int, AnyError> run(int argc, char** argv) {
  CLI::App app{"pop-objdump: reads popc containers, objects and executables"};
  app.require_subcommand(1);
  std::string target;
  std::string file;
  // The operands are checked here rather than by the parser, whose messages
  // name the operand it could not fill ("file is required" when only the
  // target is missing) instead of what the subcommand wants.
  CLI::App* extract = app.add_subcommand("extract", "write the ELF object to standard output");
  extract->add_option("target", target, "target (ipu21)");
  extract->add_option("file", file, "popc container");
  CLI::App* metadata = app.add_subcommand("metadata", "write the metadata document (JSON)");
  metadata->add_option("target", target, "target (ipu21)");
  metadata->add_option("file", file, "popc container");
  CLI::App* disasm = app.add_subcommand("disasm", "print a disassembly listing");
  disasm->add_option("file", file, "container, object or executable");
  for (CLI::App* subcommand : {extract, metadata, disasm}) subcommand->allow_extras();
  app.set_version_flag("--version", "pop-objdump (breakcheck substitute SDK) " IPU_SDK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError&) {
    // Only the subcommand itself can be wrong here: the subcommands take
    // whatever follows them.
    if (argc < 2 || argv[1][0] == '-') {
      return std::unexpected(
          AnyError::message(fmt::format("expected a subcommand: {}", subcommands)));
    }
    return std::unexpected(AnyError::message(
        fmt::format("unknown subcommand '{}': expected {}", argv[1], subcommands)));
  }
  if (disasm->parsed() && (file.empty() || !disasm->remaining().empty())) {
    return std::unexpected(AnyError::message(disasm_usage));
  }
  for (CLI::App* subcommand : {extract, metadata}) {
    if (subcommand->parsed() &&
        (target.empty() || file.empty() || !subcommand->remaining().empty())) {
      return std::unexpected(
          AnyError::message(subcommand == extract ? extract_usage : metadata_usage));
    }
  }

  if (extract->parsed() || metadata->parsed()) {
    auto container = open_container(target, file);
    if (!container) return std::unexpected(std::move(container.error()));
    if (extract->parsed()) return emit(container->object);
    const auto& text = container->metadata;
    return emit({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  auto bytes = support::read_file(file, support::input_limit);
  if (!bytes) return std::unexpected(AnyError(bytes.error()).context(file));
  auto listing = ipu_sdk::disassembly_listing(*bytes);
  if (!listing) return std::unexpected(AnyError(listing.error()).context(file));
  return emit({reinterpret_cast<const std::uint8_t*>(listing->data()), listing->size()});
}

}  // namespace

int main(int argc, char** argv) {
  return support::command_main([&] {
    auto status = run(argc, argv);
    if (status) return *status;
    // The file, the error and its causes on one line.
    support::print(stderr, "pop-objdump: error: {}\n", support::chain(status.error()));
    return 1;
  });
}
