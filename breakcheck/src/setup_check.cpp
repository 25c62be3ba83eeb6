// The preflight's checks of the files a probe reads and the toolchain it runs:
// CONFIG, the SDK's tools and bootloader, the runtime source and its compile
// through the kernel cache. The host's checks are in setup_host.cpp.

#include "setup_check.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"
#include "devices.hpp"
#include "ipu_driver/configuration_image.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_toolchain/cache.hpp"
#include "ipu_toolchain/run.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "runtime_source.hpp"
#include "support/file.hpp"
#include "support/log.hpp"

namespace breakcheck {

namespace {

namespace fs = std::filesystem;

SetupFinding pass(std::string name, std::string found) {
  return SetupFinding{std::move(name), Verdict::Pass, std::move(found), {}};
}
SetupFinding warn(std::string name, std::string found, std::string fix) {
  return SetupFinding{std::move(name), Verdict::Warn, std::move(found), std::move(fix)};
}
SetupFinding fail(std::string name, std::string found, std::string fix) {
  return SetupFinding{std::move(name), Verdict::Fail, std::move(found), std::move(fix)};
}

// Reading and parsing fail with separate advice, since a missing file and a file of the wrong
// format are mended differently. The image is only parsed here; no register is written.
SetupFinding check_config(const std::string& path) {
  auto image = support::read_file(path, config_limit);
  if (!image) {
    return fail("config", fmt::format("{}: {}", path, image.error().display()),
                "give the captured device-configuration image of this node's cards as CONFIG");
  }
  auto configuration = ipu_driver::ConfigurationImage::read(*image);
  if (!configuration) {
    return fail("config", fmt::format("{}: {}", path, configuration.error().display()),
                "CONFIG is no IPUCFG1 image: capture it again, or make one with ipucfg build");
  }
  return pass("config", fmt::format("{}: {} register writes", path, configuration->count()));
}

// The first line a tool prints for --version, or why there is none.
std::expected<std::string, std::string> tool_version(const fs::path& tool, std::string_view name) {
  // The tool's output goes to an anonymous memory file instead of a pipe, so the tool cannot block
  // on a full pipe while nobody reads, and no file is left on disk to remove. MFD_CLOEXEC keeps
  // this descriptor from leaking into programs the process executes.
  const int memory = ::memfd_create("tool-version", MFD_CLOEXEC);
  if (memory < 0) return std::unexpected(support::IoError::last().display());
  auto ran = ipu_elf::run(ipu_elf::Command{tool, {"--version"}, memory}, name);
  std::string text;
  if (ran) {
    char chunk[512];
    // pread at offset 0 is needed because a writer sharing this open file leaves its position at
    // the end of the output, where a plain read would find nothing. At most 512 bytes are taken,
    // so a longer first line is cut there.
    const ssize_t got = ::pread(memory, chunk, sizeof chunk, 0);
    if (got > 0) text.assign(chunk, static_cast<std::size_t>(got));
  }
  ::close(memory);
  // The outcome is looked at only after the descriptor is closed, so that the error return and the
  // ones below it share one close.
  if (!ran) return std::unexpected(one_line(ran.error()));
  // Output "popc 1.0\nbuilt x" becomes "popc 1.0". Without a newline find gives npos and substr
  // keeps the whole text; output that begins with a newline becomes empty and is reported as no
  // version.
  text = text.substr(0, text.find('\n'));
  if (text.empty()) return std::unexpected(std::string("it printed nothing for --version"));
  return text;
}

// Goes from the cheapest question to the dearest: does the file exist, is it regular, may it be
// executed, does it run. Each step relies on the one before, and the first that fails decides the
// finding.
SetupFinding check_tool(const fs::path& sdk, std::string_view name) {
  const fs::path tool = sdk / "bin" / name;
  const std::string fix = fmt::format(
      "SDK must be the root of the IPU SDK, which holds an executable bin/{}", name);
  // stat follows symbolic links, so a link to a regular file is judged by its target.
  struct stat info {};
  if (::stat(tool.c_str(), &info) != 0) {
    return fail(std::string(name), fmt::format("{}: {}", tool.string(),
                                               support::IoError::last().display()),
                fix);
  }
  // This must come before the access check, because a directory usually carries execute permission
  // and would pass that one.
  if (!S_ISREG(info.st_mode)) {
    return fail(std::string(name), fmt::format("{} is not a regular file", tool.string()), fix);
  }
  if (::access(tool.c_str(), X_OK) != 0) {
    return fail(std::string(name), fmt::format("{} is not executable", tool.string()),
                fmt::format("chmod +x {}, or point SDK at an SDK installed whole", tool.string()));
  }
  auto version = tool_version(tool, name);
  // Only a warning, which leaves tools_ready true in check_setup: the compile in check_runtime is
  // still tried and shows whether the tool does its work.
  if (!version) {
    return warn(std::string(name),
                fmt::format("{} reports no version: {}", tool.string(), version.error()),
                fmt::format("check that {} is the SDK's own tool and runs on this machine",
                            tool.string()));
  }
  return pass(std::string(name), fmt::format("{}: {}", tool.string(), *version));
}

SetupFinding check_bootloader(const fs::path& sdk) {
  const fs::path path = sdk / bootloader_path;
  auto bytes = support::read_file(path, bootloader_file_limit);
  if (!bytes) {
    return fail("bootloader", fmt::format("{}: {}", path.string(), bytes.error().display()),
                fmt::format("SDK must hold the tile bootloader at {}", bootloader_path));
  }
  // The bytes are parsed as the loader parses them, so a file that is readable but is no
  // bootloader fails here. The size reported on a pass is that of the parsed image, not of the
  // file.
  auto image = ipu_driver::Loader::bootloader_image(*bytes);
  if (!image) {
    return fail("bootloader", fmt::format("{}: {}", path.string(), one_line(image.error())),
                "reinstall the SDK: this file is no tile bootloader the loader can install");
  }
  return pass("bootloader", fmt::format("{}: a tile bootloader of {} bytes", path.string(),
                                        image->size()));
}

// The runtime source and its compile, and what the compile told of the cache:
// a root that may not be trusted makes the compile go around the cache, with
// a warning naming the root and the reason.
void check_runtime(const Options& options, bool tools_ready,
                   std::vector<SetupFinding>& findings) {
  const ipu_elf::KernelCacheRoot cache = ipu_elf::kernel_cache_location();
  auto source = find_runtime_source(options.runtime);
  if (!source) {
    findings.push_back(fail("runtime", source.error().display(),
                            "run from the directory holding device/static_runtime.S, or name "
                            "the runtime source with --runtime FILE"));
    return;
  }
  // The order matters: --runtime may name the same path as the working directory's copy, and is
  // then still reported as named. The comparison works because find_runtime_source returns that
  // local path exactly as runtime_source spells it.
  const char* where = options.runtime             ? "named by --runtime"
                      : *source == fs::path(runtime_source) ? "in the working directory"
                                                          : "installed with the command";
  const std::string root = cache.path.string();
  const char* kind = cache.named ? "named by IPU_KERNEL_CACHE" : "the default for this user";
  // Both lines are still reported when the compile cannot be tried. The cache gets a warning, not
  // a failure, because nothing has been learned about it.
  if (!tools_ready) {
    findings.push_back(fail("runtime",
                            fmt::format("{} ({}): not compiled, the SDK's tools are missing",
                                        source->string(), where),
                            "mend popc and pop-objdump above first"));
    findings.push_back(warn("kernel cache", fmt::format("{} ({}): not tried", root, kind),
                            "mend the runtime line above first"));
    return;
  }
  // Holds a value only if the compile reported going around the cache, and then the reason it
  // gave.
  std::optional<std::string> bypass;
  const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(*options.sdk);
  // The capture lives for the compile only; the previous sink is back after.
  auto compile = [&] {
    const support::log::Capture capture(support::log::Level::Warn);
    auto result = toolchain.compile(*source, "static_runtime", {});
    // The log message is the only sign of a bypass, so this text must stay the same as the one the
    // toolchain logs. If the two drift apart, bypass stays empty and an unused cache is reported
    // as trusted. With several such events the last reason is kept.
    for (const auto& event : capture.with_message("compiling without the kernel cache")) {
      const std::string* reason = event.field("reason");
      bypass = reason != nullptr ? *reason : std::string("no reason given");
    }
    return result;
  };
  const auto compiled = compile();

  // The compile and the cache are judged separately from here on, so a source that does not
  // compile can still come with a reason for the cache being bypassed.
  if (!compiled) {
    findings.push_back(fail("runtime",
                            fmt::format("{} ({}) does not compile: {}", source->string(), where,
                                        one_line(compiled.error())),
                            "give a runtime source written for this SDK (--runtime FILE)"));
  } else {
    findings.push_back(
        pass("runtime", fmt::format("{} ({}) compiles with {}", source->string(), where,
                                    toolchain.popc.string())));
  }

  // The bypass is tested first because it is known even when the compile failed. A pass needs a
  // successful compile without a bypass; a failed compile without one proves nothing about the
  // cache, hence "not tried".
  if (bypass) {
    findings.push_back(warn("kernel cache",
                            fmt::format("{} ({}) is not used: {}", root, kind, *bypass),
                            "give IPU_KERNEL_CACHE a directory owned by this user or root that "
                            "nobody else can write; until then every run compiles privately"));
  } else if (compiled) {
    findings.push_back(pass("kernel cache", fmt::format("{} ({}): trusted and writable", root,
                                                        kind)));
  } else {
    findings.push_back(warn("kernel cache", fmt::format("{} ({}): not tried", root, kind),
                            "mend the runtime line above first"));
  }
}

}  // namespace

// options.config and options.sdk are dereferenced unchecked, so both must be set before the call.
// No finding ends the sequence early: one run lists the problems of the files, the tools and the
// host together.
std::vector<SetupFinding> check_setup(const Options& options, ipu_driver::Platform& platform) {
  std::vector<SetupFinding> findings;
  findings.push_back(check_config(*options.config));
  const fs::path sdk(*options.sdk);
  findings.push_back(check_tool(sdk, "popc"));
  findings.push_back(check_tool(sdk, "pop-objdump"));
  // Indexes 1 and 2 are the popc and pop-objdump findings, by the order of the pushes above; a
  // check inserted before them must move these numbers. A Warn still counts as ready.
  const bool tools_ready = findings[1].verdict != Verdict::Fail &&
                           findings[2].verdict != Verdict::Fail;
  findings.push_back(check_bootloader(sdk));
  check_runtime(options, tools_ready, findings);
  check_host(options, platform, findings);
  return findings;
}

// Each cause is compared with the end of the text built so far. "open x: denied" with the cause
// "denied" stays as it is, while "load failed" with the same cause becomes "load failed: denied".
std::string one_line(const support::Error& error) {
  std::string text = error.display();
  for (const support::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    const std::string next = cause->display();
    if (!text.ends_with(next)) text += ": " + next;
  }
  return text;
}

// Warnings do not count against the setup, and an empty list passes.
bool setup_passed(const std::vector<SetupFinding>& findings) {
  for (const SetupFinding& finding : findings) {
    if (finding.verdict == Verdict::Fail) return false;
  }
  return true;
}

}  // namespace breakcheck
