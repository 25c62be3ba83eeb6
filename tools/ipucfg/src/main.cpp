// ipucfg: makes and reads device-configuration images.
//
//   ipucfg build TEXT OUT   one "offset value" pair a line -> binary image
//   ipucfg dump FILE        the records of an image, as text build reads back

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ipu_driver/registers.hpp"
#include "ipucfg/config_image.hpp"
#include "support/command_main.hpp"
#include "support/file.hpp"
#include "support/stream.hpp"

namespace {

namespace reg = ipu_driver::reg;

// Returns the exit status. The output file is written only after the whole text has parsed and
// encoded, so an error in the text leaves OUT as it was.
int build(const std::string& text_path, const std::string& out_path) {
  const auto text = support::read_file(text_path, support::input_limit);
  if (!text) {
    support::print(stderr, "ipucfg: {}: {}\n", text_path, text.error().display());
    return 1;
  }
  // A view into `text`, which must outlive the parse; the records hold plain numbers and do not
  // refer to it.
  const std::string_view source(reinterpret_cast<const char*>(text->data()), text->size());
  const auto records = ipucfg::parse_text(source);
  if (!records) {
    support::print(stderr, "ipucfg: {}: {}\n", text_path, records.error().display());
    return 1;
  }
  const auto image = ipucfg::encode(*records);
  if (!image) {
    support::print(stderr, "ipucfg: {}: {}\n", text_path, image.error().display());
    return 1;
  }
  if (const auto written = support::write_file(out_path, *image); !written) {
    support::print(stderr, "ipucfg: {}: {}\n", out_path, written.error().display());
    return 1;
  }
  return 0;
}

// Records go to standard output and complaints to standard error, so the listing can be redirected
// to a file and given to build.
int dump(const std::string& path) {
  const auto bytes = support::read_file(path, support::input_limit);
  if (!bytes) {
    support::print(stderr, "ipucfg: {}: {}\n", path, bytes.error().display());
    return 1;
  }
  const auto records = ipucfg::decode(*bytes);
  if (!records) {
    support::print(stderr, "ipucfg: {}: {}\n", path, records.error().display());
    return 1;
  }
  // The leading "#" makes this line a comment to parse_text.
  support::print(stdout, "# IPUCFG1 image, {} record{}\n", records->size(),
                 records->size() == 1 ? "" : "s");
  // A bad offset does not end the listing: its record is printed, the problem is reported and the
  // status becomes 1, so one run shows every bad record.
  int status = 0;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const ipucfg::Record& r = (*records)[i];
    std::string line = fmt::format("{:#x} {:#010x}", r.offset, r.value);
    const ipu_driver::RegisterOffset offset(r.offset);
    if (offset == reg::hsp_mark || offset == reg::hsp_sync_control) {
      // Also behind a "#", so build drops the note when it reads the dump back.
      line += "  # host-sync register: the replay skips it";
    }
    support::print(stdout, "{}\n", line);
    if (std::string problem = ipucfg::offset_problem(r.offset); !problem.empty()) {
      // Records are numbered from 0, and the byte is the record's place in the image: 12 for
      // record 0, 20 for record 1.
      support::print(stderr, "ipucfg: {}: record {} (byte {}): {}\n", path, i,
                     ipu_driver::ConfigurationImage::record_position(i), problem);
      status = 1;
    }
  }
  // A failure to finish standard output gives 1 even when every record was good; otherwise a
  // cut-off listing could pass for a complete one.
  if (auto written = support::finish(stdout, "standard output"); !written) {
    support::print(stderr, "ipucfg: {}\n", support::chain(written.error()));
    return 1;
  }
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Makes and reads C600 device-configuration images (IPUCFG1)."};
  // Exactly one subcommand must be given. Without one, parse throws and the exit status is 2,
  // apart from the 1 that build and dump return for bad input.
  app.require_subcommand(1);

  // The options store into these strings by reference, so they have to live until parse has run.
  std::string text_path;
  std::string out_path;
  CLI::App* build_command =
      app.add_subcommand("build", "Build an image from text: one \"offset value\" pair a line; "
                                  "decimal or 0x hexadecimal; # or // comments.");
  build_command->add_option("TEXT", text_path, "the text form")->required();
  build_command->add_option("OUT", out_path, "the image to write")->required();

  std::string dump_path;
  CLI::App* dump_command =
      app.add_subcommand("dump", "Print an image's records in the text form build reads.");
  dump_command->add_option("FILE", dump_path, "the image")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a ParseError that exits 0; a usage error exits 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // A subcommand converts to true once it has been parsed. One is required, so if it was not build
  // it was dump.
  if (*build_command) return build(text_path, out_path);
  return dump(dump_path);
}

int main(int argc, char** argv) {
  return support::command_main([&] { return run(argc, argv); });
}
