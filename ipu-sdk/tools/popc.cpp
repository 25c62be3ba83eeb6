// popc, the substitute SDK's tile assembler:
//   popc --target ipu21 [-O0|-O1|-O2|-O3|-Os|-Ofast] [-g] SOURCE -o OUT
// writes a container (.gp) holding the ELF32 object and its metadata.
// Diagnostics go to standard error as file:line:column; any error exits 1.

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ipu_sdk/assembler.hpp"
#include "ipu_sdk/container.hpp"
#include "ipu_sdk/elf_writer.hpp"
#include "ipu_sdk/metadata.hpp"
#include "support/command_main.hpp"
#include "support/error.hpp"
#include "support/file.hpp"
#include "support/sha256.hpp"
#include "support/stream.hpp"

namespace {

// The exit status, or the error that ends the run; main reports it.
std::expected<int, support::AnyError> run(int argc, char** argv) {
  CLI::App app{"popc: assembles tile code for the ipu21 target into a .gp container"};
  std::string target;
  std::string optimisation;
  bool debug_info = false;
  std::string source;
  std::string output;
  app.add_option("--target", target, "target architecture (ipu21)")->required();
  // When -O is repeated the last one counts for the parser, so -O1 -O3 parses as 3. The parsed
  // value is only checked against the list; what the metadata records is gathered from argv below.
  app.add_option("-O", optimisation, "optimisation level: 0, 1, 2, 3, s or fast")
      ->check(CLI::IsMember({"0", "1", "2", "3", "s", "fast"}))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-g", debug_info, "keep debugging information (accepted, nothing to keep)");
  app.add_option("-o", output, "output container")->required();
  app.add_option("source", source, "assembly source")->required();
  app.set_version_flag("--version", "popc (breakcheck substitute SDK) " IPU_SDK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    // Help and version requests derive from ParseError in CLI11, so their handlers have to stand
    // before the general one, or --help would end as an error.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(support::AnyError::message(e.what()));
  }
  // The parser takes any string as the target, so an unsupported one is turned away here, before
  // the source is read.
  if (target != ipu_sdk::target_ipu21) return std::unexpected(ipu_sdk::SdkError::target(target));

  std::vector<std::string> options;
  // Keeps the flags as typed and in order: "-O1 -g -O3" gives all three, although the parser
  // settles on 3. The lower-case -o does not match the prefix.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-O") || arg == "-g") options.emplace_back(arg);
  }

  auto text = support::read_file(source, support::input_limit);
  if (!text) return std::unexpected(ipu_sdk::SdkError::io(source, text.error()));
  // The view borrows the bytes of `text`, which must stay alive and unchanged while it is in use;
  // the same bytes are hashed for the metadata further down.
  const std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
  auto object = ipu_sdk::assemble(view, source);
  if (!object) {
    for (const auto& diagnostic : object.error().diagnostics()) {
      support::print(stderr, "{}\n", diagnostic.to_string());
    }
    // Without diagnostics nothing has been printed yet, so the error itself goes to main.
    // Otherwise the plain status 1 keeps main from adding a second report.
    if (object.error().diagnostics().empty()) return std::unexpected(std::move(object.error()));
    return 1;
  }
  auto elf = ipu_sdk::write_relocatable(*object);
  if (!elf) return std::unexpected(std::move(elf.error()));

  ipu_sdk::Container container;
  container.target = target;
  container.metadata = ipu_sdk::metadata_json(
      *object, {target, source, support::sha256_hex(*text), std::move(options)});
  container.object = std::move(*elf);
  // Writing comes last, so a source that fails to assemble leaves an existing output file as it
  // was.
  if (auto written = support::write_file(output, ipu_sdk::write_container(container)); !written) {
    return std::unexpected(ipu_sdk::SdkError::io(output, written.error()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return support::command_main([&] {
    auto status = run(argc, argv);
    // A status can be 1 here too, when run has already printed the diagnostics.
    if (status) return *status;
    support::print(stderr, "popc: error: {}\n", support::report(status.error()));
    return 1;
  });
}
