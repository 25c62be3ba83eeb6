// breakcheck-replay FILE CONFIG SDK: runs the command once more, without a
// card, against a recording of an earlier run (breakcheck --record FILE).
// A full match prints what the recorded run printed and exits with its
// status; the first call of the host that differs from the recording stops
// the replay with the recording's line, the recorded call and the host's.

#include <string>

#include <CLI/CLI.hpp>

#include "ipu_replay/replay.hpp"
#include "support/out_of_memory.hpp"

int run_replay(int argc, char** argv) {
  CLI::App app{"Replays a recording of `breakcheck --record FILE CONFIG SDK` without the card.\n"
               "Exit status: the recorded command's own (0 or 1) when the run matches the "
               "recording; 2 when it cannot be replayed (usage, a malformed recording, another "
               "CONFIG or bootloader); 3 when the host left the recording."};
  app.name("breakcheck-replay");
  std::string file;
  std::string config;
  std::string sdk;
  app.add_option("FILE", file, "The recording")->required();
  app.add_option("CONFIG", config, "The recorded run's device-configuration image")->required();
  app.add_option("SDK", sdk, "An SDK holding the recorded run's bootloader")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : ipu_replay::exit_cannot_replay;
  }
  return ipu_replay::replay_command(file, config, sdk, stdout, stderr);
}

int main(int argc, char** argv) {
  return support::guard_main([&] { return run_replay(argc, argv); });
}
