// The preflight's checks of the host: each selected device, looked at through
// the platform without a request to its driver; transparent huge pages, which
// the transport buffer asks for; and memory for the buffers of the cards that
// are probed at once.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "devices.hpp"
#include "ipu_driver/device_check.hpp"
#include "ipu_driver/transport.hpp"
#include "setup_check.hpp"
#include "support/file.hpp"

namespace breakcheck {

namespace {

constexpr const char* huge_pages_file = "/sys/kernel/mm/transparent_hugepage/enabled";
constexpr const char* meminfo_file = "/proc/meminfo";
constexpr std::size_t mebibyte = std::size_t{1} << 20;

// The fix for a device that does not open, by the reason.
std::string device_fix(const ipu_driver::DriverError& error, const std::string& path) {
  // The error may have no system error behind it, so the pointer is tested before each use and
  // such errors get the general advice at the end.
  const support::IoError* io = error.io_source();
  if (io != nullptr && io->code() == ENOENT) {
    return fmt::format("load the card's kernel driver and check that {} exists (ls /dev/ipu*), "
                       "or name the card with --device",
                       path);
  }
  if (io != nullptr && (io->code() == EACCES || io->code() == EPERM)) {
    return fmt::format("run as root, or as a user the device's group may read and write {}",
                       path);
  }
  return "check the card and its kernel driver (dmesg)";
}

// The kernel's small text files (/proc, /sys): regular files read to their
// end, like every input, so that nothing put in their place can make the
// preflight wait.
std::optional<std::string> read_small_file(const std::string& path) {
  // The limit is 1 MiB. Every read error collapses to nullopt, which the callers report as a
  // warning, since an unreadable kernel file does not show that a probe would fail.
  const auto bytes = support::read_file(path, std::uint64_t{1} << 20);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

SetupFinding check_huge_pages(const std::string& enabled_file) {
  const char* name = "huge pages";
  const std::string fix = fmt::format(
      "echo madvise > {} (the transport buffer then lies on huge pages; without, on base pages, "
      "every batch costs more)",
      huge_pages_file);
  const auto text = read_small_file(enabled_file);
  if (!text) {
    return SetupFinding{name, Verdict::Warn,
                        fmt::format("{} cannot be read: transparent huge pages unknown",
                                    enabled_file),
                        fix};
  }
  // The kernel lists every mode and puts brackets around the active one, as in "always [madvise]
  // never", so the brackets must be part of the search: the bare words are there whatever is
  // chosen.
  for (const char* mode : {"[always]", "[madvise]"}) {
    if (text->find(mode) != std::string::npos) {
      return SetupFinding{name, Verdict::Pass,
                          fmt::format("transparent huge pages: {}", mode), {}};
    }
  }
  return SetupFinding{name, Verdict::Warn, "transparent huge pages are off ([never])", fix};
}

SetupFinding check_memory(const std::string& file, std::size_t cards) {
  const char* name = "memory";
  // One transport buffer for each card that is probed at the same time, in bytes.
  const std::size_t needed = cards * ipu_driver::transport::buffer_bytes;
  const auto text = read_small_file(file);
  std::size_t available_kib = 0;
  bool found = false;
  if (text) {
    std::istringstream lines(*text);
    std::string key;
    // Each round reads the first word of a line and skips the rest, so the next word read is again
    // a key. "MemAvailable: 2048 kB" stores 2048 and stops. If no number follows the key, the
    // stream fails, the loop ends and found stays false.
    while (lines >> key) {
      if (key == "MemAvailable:" && (lines >> available_kib)) {
        found = true;
        break;
      }
      lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  if (!found) {
    return SetupFinding{name, Verdict::Warn,
                        fmt::format("{} tells no MemAvailable; {} MiB are needed", file,
                                    needed / mebibyte),
                        "check the free memory by hand (free -m)"};
  }
  // The kernel's figure is in units of 1024 bytes: 2048 becomes 2097152 bytes, shown as 2 MiB.
  const std::size_t available = available_kib * 1024;
  const std::string found_text =
      fmt::format("{} MiB available, {} MiB needed for the buffers of {} card{} at once",
                  available / mebibyte, needed / mebibyte, cards, cards == 1 ? "" : "s");
  // Compared in bytes, while the text shows MiB rounded down, so a failure by less than one MiB
  // can print the same number twice. Exactly enough memory passes.
  if (available < needed) {
    return SetupFinding{name, Verdict::Fail, found_text,
                        "free memory, or probe fewer cards at once with --jobs N"};
  }
  return SetupFinding{name, Verdict::Pass, found_text, {}};
}

void check_host(const Options& options, ipu_driver::Platform& platform,
                std::vector<SetupFinding>& findings) {
  // If the selection fails, one finding stands for all devices and the huge page and memory checks
  // still run.
  auto devices = select_devices(options, platform);
  if (!devices) {
    findings.push_back(SetupFinding{"devices", Verdict::Fail, one_line(devices.error()),
                                    "load the card's kernel driver, or name the cards with "
                                    "--device"});
  } else {
    for (const std::string& path : *devices) {
      const std::string name = "device " + path;
      // Three outcomes: an error fails with advice chosen by its cause, a device held elsewhere
      // only warns because a probe can wait for it, and anything else passes.
      auto access = ipu_driver::check_device_access(platform.device_platform(path), path);
      if (!access) {
        findings.push_back(SetupFinding{
            name, Verdict::Fail, one_line(access.error()),
            device_fix(access.error(), path)});
      } else if (*access == ipu_driver::DeviceAccess::Held) {
        findings.push_back(SetupFinding{
            name, Verdict::Warn, "held by another probe",
            "wait for the other probe to end, or give the probe --wait SECONDS"});
      } else {
        findings.push_back(SetupFinding{
            name, Verdict::Pass,
            "opened for reading and writing, lock free, BAR mapped, released",
            {}});
      }
    }
  }
  findings.push_back(check_huge_pages(huge_pages_file));
  // Without a device list the memory check assumes one card, so that it still says something
  // useful.
  const std::size_t cards = devices ? devices->size() : 1;
  // The same bound run_cards puts on its threads: 4 cards with --jobs 2 need 2 buffers at once,
  // and without --jobs all 4.
  findings.push_back(check_memory(meminfo_file, std::min<std::size_t>(
                                                    cards, options.jobs.value_or(cards))));
}

}  // namespace breakcheck
