#pragma once
// The preflight (--check-setup): everything a probe needs of the machine,
// checked in the order a run needs it, without changing anything on any card.
// Each finding says what was found and, unless it passed, how to fix it, so a
// first run on a new machine fails here, naming the file or the device,
// instead of halfway through a probe.

#include <cstdio>
#include <string>
#include <vector>

#include "breakcheck/options.hpp"
#include "ipu_driver/platform.hpp"
#include "support/error.hpp"

namespace breakcheck {

enum class Verdict : std::uint8_t { Pass, Warn, Fail };

struct SetupFinding {
  std::string name;   // "config", "popc", "device /dev/ipu0", ...
  Verdict verdict = Verdict::Pass;
  std::string found;  // what was found, naming the file or device
  std::string fix;    // empty for a pass
};

// Every check, in order: CONFIG, the SDK's tools, the bootloader, the runtime
// source and its compile through the kernel cache, the cache root, each
// selected device, transparent huge pages and memory for the cards' buffers.
// The compile fills the kernel cache as a probe would; nothing else is
// written.
[[nodiscard]] std::vector<SetupFinding> check_setup(const Options& options,
                                                    ipu_driver::Platform& platform);

// The host's side, appended to `findings`: each selected device, huge pages
// and memory (setup_host.cpp).
void check_host(const Options& options, ipu_driver::Platform& platform,
                std::vector<SetupFinding>& findings);

// The host's side of the checks (huge pages and memory), from the files the
// kernel publishes; apart so that tests can hand them other contents.
[[nodiscard]] SetupFinding check_huge_pages(const std::string& enabled_file);
[[nodiscard]] SetupFinding check_memory(const std::string& meminfo_file, std::size_t cards);

// "PASS name: found", and for a warning or a failure "  fix: ..." below it.
void write_setup_text(const std::vector<SetupFinding>& findings, std::FILE* out);
// {"checks": [{"name", "result", "found", "fix"}...], "passed": bool}.
void write_setup_json(const std::vector<SetupFinding>& findings, std::FILE* out);

// An error and its causes on one line, for a finding: each cause joined with
// ": " unless the text already ends with it (many displays end with their
// cause's).
[[nodiscard]] std::string one_line(const support::Error& error);

// Nothing failed: the exit status is 0.
[[nodiscard]] bool setup_passed(const std::vector<SetupFinding>& findings);

}  // namespace breakcheck
