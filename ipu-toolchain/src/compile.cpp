// Compiling one device source into a cache entry. A hit needs a root and an
// entry that the trust rules of cache_trust.hpp accept, all three files, and
// an object that passes inspection; anything less is compiled again. The
// root is opened once (cache_root.hpp) and everything after that is relative
// to descriptors that were examined: the entry and its files are looked up
// in the root's descriptor, and the object is read through the descriptor
// whose owner and mode were judged.
//
// A new entry is built in a staging directory of our own in the root, the
// tools reaching it only through its descriptor (/proc/self/fd/N/...), and
// renamed into place whole, so processes sharing the cache see no entry or a
// complete one. An entry that exists but is no hit (a file missing, damaged
// or open to others) gets the new files renamed over its own, one at a time;
// each rename is atomic, so nobody inspects a file still being written.
//
// When a root or an entry cannot be trusted, or a fallback root cannot be
// written (another user's directory, a read-only home in a container), the
// kernel is compiled without the cache into a private temporary directory,
// which lives as long as the returned artifact, and a warning says which
// root and why. A root named by IPU_KERNEL_CACHE that cannot be written
// stays an error.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cache_directory.hpp"
#include "cache_root.hpp"
#include "cache_trust.hpp"
#include "ipu_toolchain/cache.hpp"
#include "ipu_toolchain/run.hpp"
#include "ipu_toolchain/toolchain.hpp"
#include "staging_directory.hpp"
#include "support/file.hpp"
#include "support/log.hpp"

namespace ipu_elf {

namespace {

using detail::CacheRootKind;
using detail::Directory;
using detail::OpenRoot;
using detail::RootOpening;
using detail::StagingDirectory;

constexpr std::string_view kGp = "kernel.gp";
constexpr std::string_view kObject = "kernel.o";
constexpr std::string_view kMetadata = "kernel.json";
// The order the files are produced and placed in.
constexpr std::array<std::string_view, 3> kEntryFiles = {kGp, kObject, kMetadata};

// What a look at one entry found.
struct Lookup {
  enum class Outcome {
    Hit,         // `object` holds the inspected object's bytes
    Missing,     // there is no entry
    Incomplete,  // `entry` exists and may be trusted, but is no hit
    Untrusted,   // `problem` says why the entry may not be used or touched
  };
  Outcome outcome = Outcome::Missing;
  std::optional<Directory> entry{};
  std::vector<std::uint8_t> object{};
  std::string problem{};
};

Lookup untrusted_entry(std::string problem) {
  Lookup lookup;
  lookup.outcome = Lookup::Outcome::Untrusted;
  lookup.problem = std::move(problem);
  return lookup;
}

// The entry `key` of an open root, judged and, when it is a hit, read.
Lookup look_up(const OpenRoot& root, const std::string& key, const KernelArtifact& artifact) {
  const std::filesystem::path shown = artifact.gp.parent_path();
  auto entry = root.directory.open_directory(key);
  if (!entry) {
    const int code = entry.error().code();
    if (code == ENOENT) return Lookup{};
    if (code == ELOOP || code == ENOTDIR) {
      return untrusted_entry(shown.string() + " is not a directory");
    }
    return untrusted_entry(shown.string() + " cannot be examined: " + entry.error().display());
  }
  const auto info = entry->status();
  if (!info)
    return untrusted_entry(shown.string() + " cannot be examined: " + info.error().display());
  if (auto problem = root.trust.entry_problem(*info, shown)) return untrusted_entry(*problem);

  Lookup incomplete;
  incomplete.outcome = Lookup::Outcome::Incomplete;
  incomplete.entry = std::move(*entry);
  const Directory& directory = *incomplete.entry;
  // The entry's own files only: what a link names could be anybody's.
  for (const std::string_view name : {kGp, kMetadata}) {
    const auto file = directory.status_of(name);
    if (!file || !S_ISREG(file->st_mode) || root.trust.entry_problem(*file, shown / name)) {
      return incomplete;
    }
  }
  auto object = directory.open_regular(kObject);
  if (!object || root.trust.entry_problem(object->opened_as(), artifact.object)) return incomplete;
  auto bytes = object->read_all(support::input_limit, artifact.object.native());
  if (!bytes || !inspect_object(std::span<const std::uint8_t>(*bytes))) return incomplete;
  Lookup hit;
  hit.outcome = Lookup::Outcome::Hit;
  hit.object = std::move(*bytes);
  return hit;
}

// The mode a produced file keeps: a private file is writable by its owner
// only, whatever the umask or the program that wrote it chose.
mode_t kept_mode(mode_t mode, bool private_files) {
  return private_files ? (mode & 0755) : (mode & 07777);
}

// Runs pop-objdump in `mode` on the staged kernel.gp, its standard output
// going into the new file `output` there; its failures name it
// "pop-objdump {mode}".
std::expected<void, ElfError> run_objdump(const Toolchain& toolchain, std::string_view mode,
                                          const Directory& staging, std::string_view output,
                                          bool private_files) {
  const std::string name = fmt::format("pop-objdump {}", mode);
  auto file = staging.create_file(output, 0666);
  if (!file) return std::unexpected(std::move(file.error()));
  const Command command{
      .program = toolchain.pop_objdump,
      .arguments = {std::string(mode), toolchain.target, staging.inherited_path(kGp)},
      .stdout_fd = file->fd(),
      .directory_fd = staging.fd(),
  };
  if (auto ran = run(command, name); !ran) return ran;
  auto info = file->status();
  if (!info) return std::unexpected(std::move(info.error()));
  if (auto kept = file->set_mode(kept_mode(info->st_mode, private_files)); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  // A failed close can mean lost writes, so it fails the file.
  if (auto closed = file->close(); !closed) return std::unexpected(std::move(closed.error()));
  return {};
}

// popc, then both pop-objdump runs, into the staging directory; then the
// fresh object is read back through the directory, inspected, and its bytes
// returned.
std::expected<std::vector<std::uint8_t>, ElfError> build_into(
    const Toolchain& toolchain, const Directory& staging, const std::filesystem::path& source,
    std::span<const std::string> options, bool private_files, const std::string& shown_object) {
  Command command{.program = toolchain.popc, .arguments = {"--target", toolchain.target}};
  if (needs_default_optimisation(options)) command.arguments.emplace_back("-O2");
  command.arguments.insert(command.arguments.end(), options.begin(), options.end());
  command.arguments.push_back(source.string());
  command.arguments.emplace_back("-o");
  command.arguments.push_back(staging.inherited_path(kGp));
  command.directory_fd = staging.fd();
  if (auto ran = run(command, "popc"); !ran) return std::unexpected(std::move(ran.error()));
  {
    auto gp = staging.open_regular(kGp);
    if (!gp) return std::unexpected(std::move(gp.error()));
    if (auto kept = gp->set_mode(kept_mode(gp->opened_as().st_mode, private_files)); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  if (auto ran = run_objdump(toolchain, "extract", staging, kObject, private_files); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  if (auto ran = run_objdump(toolchain, "metadata", staging, kMetadata, private_files); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  auto object = staging.open_regular(kObject);
  if (!object) return std::unexpected(std::move(object.error()));
  auto bytes = object->read_all(support::input_limit, shown_object);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto summary = inspect_object(std::span<const std::uint8_t>(*bytes)); !summary) {
    return std::unexpected(std::move(summary.error()));
  }
  return std::move(*bytes);
}

// The directory a private compile is made in: TMPDIR, or /tmp when TMPDIR
// is not set or is open to other users (they could rename our directory
// away and leave it behind in a place of theirs).
std::expected<Directory, support::IoError> private_parent() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') {
    if (auto chosen = Directory::open({.path = tmp, .shown = tmp})) {
      const auto info = chosen->status();
      if (info && !detail::open_to_others(*info, chosen->shown())) return chosen;
    }
  }
  return Directory::open({.path = "/tmp", .shown = "/tmp"});
}

// Compiles outside the cache: the root and the reason go into the warning.
std::expected<CompiledKernel, ElfError> compile_privately(const Toolchain& toolchain,
                                                          const std::filesystem::path& source,
                                                          std::span<const std::string> options,
                                                          const std::filesystem::path& root,
                                                          const std::string& reason) {
  support::log::warn("compiling without the kernel cache",
                     {{"root", root.string()}, {"reason", reason}});
  auto parent = private_parent();
  if (!parent) return std::unexpected(ElfError(std::move(parent.error())));
  auto scratch = StagingDirectory::create(*parent, "korvane-kernel-");
  if (!scratch) return std::unexpected(ElfError(std::move(scratch.error())));
  const std::filesystem::path directory = (*scratch)->path();
  KernelArtifact artifact{
      .gp = directory / kGp,
      .object = directory / kObject,
      .metadata = directory / kMetadata,
      .scratch = *scratch,
  };
  auto object = build_into(toolchain, (*scratch)->directory(), source, options, true,
                           artifact.object.string());
  if (!object) return std::unexpected(std::move(object.error()));
  support::log::info("kernel artifact created", {{"object", artifact.object.string()},
                                                 {"metadata", artifact.metadata.string()}});
  return CompiledKernel{std::move(artifact), std::move(*object)};
}

// The mode a new entry directory gets: 0700 under a fallback root; the
// umask's mode under a named one, as its users share it, but never writable
// by every user, which the trust rules would refuse.
mode_t entry_mode(CacheRootKind kind) {
  if (kind == CacheRootKind::Fallback) return 0700;
  return 0777 & ~detail::current_umask() & ~static_cast<mode_t>(S_IWOTH);
}

}  // namespace

std::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, std::string_view name,
    std::span<const std::string> options) const {
  auto artifact = cached_artifact(source, options);
  if (!artifact) return artifact;
  auto compiled = compile_entry(std::move(*artifact), source, name, options);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::move(compiled->artifact);
}

std::expected<CompiledKernel, ElfError> Toolchain::compile_entry(
    KernelArtifact artifact, const std::filesystem::path& source, std::string_view name,
    std::span<const std::string> options) const {
  const std::filesystem::path entry = artifact.gp.parent_path();
  const std::string key = entry.filename().string();
  const std::filesystem::path root_path = entry.parent_path();
  const std::filesystem::path shown_root = root_path.empty() ? "." : root_path;
  const detail::NamedPath cache_root{.path = root_path, .shown = shown_root};
  const bool named = kernel_cache_location().named;
  const CacheRootKind kind = named ? CacheRootKind::Named : CacheRootKind::Fallback;

  RootOpening opening = detail::open_cache_root(cache_root, kind, false);
  Lookup lookup;
  if (opening.outcome == RootOpening::Outcome::Opened) {
    lookup = look_up(*opening.root, key, artifact);
    if (lookup.outcome == Lookup::Outcome::Hit) {
      support::log::debug("using cached kernel artifact",
                          {{"source", source.string()}, {"name", std::string(name)}});
      return CompiledKernel{std::move(artifact), std::move(lookup.object)};
    }
  }
  support::log::info(
      "compiling kernel",
      {{"source", source.string()}, {"name", std::string(name)}, {"target", target}});

  const auto privately = [&](const std::string& reason) {
    return compile_privately(*this, source, options, shown_root, reason);
  };
  // The root, created if need be. A named root that cannot be opened or
  // created is an error, as any unusable named root is.
  if (opening.outcome == RootOpening::Outcome::Absent) {
    opening = detail::open_cache_root(cache_root, kind, true);
    if (opening.outcome == RootOpening::Outcome::Opened)
      lookup = look_up(*opening.root, key, artifact);
  }
  switch (opening.outcome) {
    case RootOpening::Outcome::Opened: break;
    case RootOpening::Outcome::Untrusted: return privately(opening.reason);
    case RootOpening::Outcome::Absent:
    case RootOpening::Outcome::Failed:
      if (named) return std::unexpected(ElfError(std::move(opening.error)));
      return privately(opening.reason);
  }
  const OpenRoot& root = *opening.root;
  // A directory someone else planted is left alone, under either kind of root.
  if (lookup.outcome == Lookup::Outcome::Untrusted) return privately(lookup.problem);
  // Made by another process since the first look.
  if (lookup.outcome == Lookup::Outcome::Hit) {
    return CompiledKernel{std::move(artifact), std::move(lookup.object)};
  }

  // An entry that is there already gets our files; one we cannot write into
  // is an error under a named root, as any unwritable named root is.
  const auto writable = [&](const Directory& existing) -> std::optional<support::IoError> {
    if (::faccessat(existing.fd(), ".", W_OK, AT_EACCESS) == 0) return std::nullopt;
    return support::IoError::last();
  };
  if (lookup.entry) {
    if (auto denied = writable(*lookup.entry)) {
      if (named) return std::unexpected(ElfError(std::move(*denied)));
      return privately(entry.string() + " is not writable: " + denied->display());
    }
  }
  // A new entry is staged in the root, files for an entry that is there in
  // the entry itself, which is all that must be writable then.
  auto staging = lookup.entry ? StagingDirectory::create(*lookup.entry, ".kernel.")
                              : StagingDirectory::create(root.directory, "." + key + ".");
  if (!staging) {
    if (named) return std::unexpected(ElfError(std::move(staging.error())));
    return privately("cannot create " + entry.string() + ": " + staging.error().display());
  }
  const Directory& files = (*staging)->directory();

  auto object = build_into(*this, files, source, options, !named, artifact.object.string());
  if (!object) return std::unexpected(std::move(object.error()));

  if (!lookup.entry) {
    if (auto mode = files.set_mode(entry_mode(kind)); !mode) {
      return std::unexpected(ElfError(std::move(mode.error())));
    }
    auto placed = (*staging)->place(key);
    if (!placed && placed.error().code() != EEXIST && placed.error().code() != ENOTEMPTY) {
      return std::unexpected(ElfError(std::move(placed.error())));
    }
    if (!placed) {
      // Another process placed the entry first: it is judged as any entry.
      lookup = look_up(root, key, artifact);
      if (lookup.outcome == Lookup::Outcome::Untrusted) return privately(lookup.problem);
      if (lookup.outcome == Lookup::Outcome::Missing) {
        return std::unexpected(ElfError(std::move(placed.error())));
      }
      if (lookup.outcome == Lookup::Outcome::Incomplete) {
        if (auto denied = writable(*lookup.entry)) {
          if (named) return std::unexpected(ElfError(std::move(*denied)));
          return privately(entry.string() + " is not writable: " + denied->display());
        }
      }
    }
  }
  if (lookup.outcome == Lookup::Outcome::Incomplete) {
    for (const std::string_view file : kEntryFiles) {
      if (auto renamed = files.rename(file, *lookup.entry, file); !renamed) {
        return std::unexpected(ElfError(std::move(renamed.error())));
      }
    }
  }
  support::log::info("kernel artifact created", {{"object", artifact.object.string()},
                                                 {"metadata", artifact.metadata.string()}});
  return CompiledKernel{std::move(artifact), std::move(*object)};
}

}  // namespace ipu_elf
