#include "cache_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <fmt/format.h>

namespace ipu_elf::detail {

namespace {

// As many links as the kernel follows in one path.
constexpr int kLinkLimit = 40;

using Outcome = RootOpening::Outcome;

RootOpening untrusted(std::string reason) {
  RootOpening opening;
  opening.outcome = Outcome::Untrusted;
  opening.reason = std::move(reason);
  return opening;
}

RootOpening failed(support::IoError error, std::string reason) {
  RootOpening opening;
  opening.outcome = Outcome::Failed;
  opening.reason = std::move(reason);
  opening.error = std::move(error);
  return opening;
}

std::deque<std::string> components(const std::filesystem::path& path) {
  std::deque<std::string> names;
  for (const std::filesystem::path& part : path.relative_path()) {
    std::string name = part.string();
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  return names;
}

// The whole path in one call when no component is a link, which is what a
// walk on a machine without links on the way finds: the kernel then looks up
// one component after the other, as the walk does, refusing any link. No
// result (a link on the way, a missing directory, a kernel without openat2)
// leaves it to the walk.
std::optional<Directory> open_without_links(const NamedPath& named) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const std::filesystem::path opened = named.path.empty() ? std::filesystem::path(".") : named.path;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, opened.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  return Directory(Descriptor(static_cast<int>(fd)), named.shown);
}

RootOpening opened_root(Directory directory, CacheRootKind kind,
                        const std::filesystem::path& shown) {
  const auto info = directory.status();
  if (!info) {
    return failed(info.error(), fmt::format("cannot be examined: {}", info.error().display()));
  }
  CacheTrust trust(kind, *info);
  if (auto problem = trust.root_problem(*info, shown)) return untrusted(std::move(*problem));
  RootOpening opened;
  opened.outcome = Outcome::Opened;
  opened.root.emplace(OpenRoot{std::move(directory), trust});
  return opened;
}

}  // namespace

RootOpening open_cache_root(const NamedPath& root, CacheRootKind kind, bool create) {
  const std::filesystem::path& path = root.path;
  const std::filesystem::path& shown = root.shown;
  if (auto whole = open_without_links(root)) return opened_root(std::move(*whole), kind, shown);
  const bool absolute = path.is_absolute();
  auto start = absolute ? Directory::open({.path = "/", .shown = "/"})
                        : Directory::open({.path = ".", .shown = ""});
  if (!start) {
    return failed(start.error(), fmt::format("cannot be examined: {}", start.error().display()));
  }
  Directory current = std::move(*start);
  std::deque<std::string> pending = components(path);
  int links = 0;
  int attempts = 0;
  // The root as named, until a link leads elsewhere: messages about the root
  // itself then say only what is wrong, as the warning names the root.
  bool as_named = true;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    const std::filesystem::path here = current.shown() / name;
    const bool last = pending.empty();
    const auto where = [&](const std::string& what) {
      return last && as_named ? what : fmt::format("{} {}", here.string(), what);
    };

    auto next = current.open_directory(name);
    if (next) {
      current = std::move(*next);
      continue;
    }
    const int code = next.error().code();
    if (code == ENOENT) {
      if (!create) return RootOpening{};
      if (++attempts > kLinkLimit) {
        return failed(next.error(),
                      fmt::format("cannot create {}: {}", here.string(), next.error().display()));
      }
      if (kind == CacheRootKind::Fallback) {
        const auto parent = current.status();
        if (!parent) {
          return failed(parent.error(),
                        fmt::format("{} cannot be examined: {}", current.shown().string(),
                                    parent.error().display()));
        }
        if (auto problem = open_to_others(*parent, current.shown())) {
          return untrusted(fmt::format("cannot create {}: {}", here.string(), *problem));
        }
      }
      // Someone else may make it first; then it is opened and judged as
      // any directory found on the way.
      if (auto made = current.make_directory(name, kind == CacheRootKind::Fallback ? 0700 : 0777);
          !made && made.error().code() != EEXIST) {
        return failed(made.error(),
                      fmt::format("cannot create {}: {}", here.string(), made.error().display()));
      }
      pending.push_front(name);
      continue;
    }
    if (code != ELOOP && code != ENOTDIR) {
      return failed(next.error(),
                    where(fmt::format("cannot be examined: {}", next.error().display())));
    }
    const auto link = current.status_of(name);
    if (!link) {
      return failed(link.error(),
                    where(fmt::format("cannot be examined: {}", link.error().display())));
    }
    if (!S_ISLNK(link->st_mode)) {
      if (last && as_named) {
        // A root that is no directory: a fallback compiles privately, a
        // named one fails as unusable.
        return failed(support::IoError(ENOTDIR), "is not a directory");
      }
      return failed(support::IoError(ENOTDIR), fmt::format("{} is not a directory", here.string()));
    }
    if (++links > kLinkLimit) {
      return failed(support::IoError(ELOOP), where(fmt::format("cannot be examined: {}",
                                                               support::IoError(ELOOP).display())));
    }
    const auto parent = current.status();
    if (!parent) {
      return failed(parent.error(),
                    fmt::format("{} cannot be examined: {}", current.shown().string(),
                                parent.error().display()));
    }
    if (auto problem = planted_link(*parent, current.shown(), *link, here)) {
      return untrusted(std::move(*problem));
    }
    const auto target = current.link_target(name);
    if (!target) {
      return failed(target.error(),
                    where(fmt::format("cannot be examined: {}", target.error().display())));
    }
    as_named = false;
    const std::filesystem::path target_path(*target);
    std::deque<std::string> rest = components(target_path);
    pending.insert(pending.begin(), rest.begin(), rest.end());
    if (target_path.is_absolute()) {
      auto top = Directory::open({.path = "/", .shown = "/"});
      if (!top) {
        return failed(top.error(), fmt::format("/ cannot be examined: {}", top.error().display()));
      }
      current = std::move(*top);
    }
  }

  return opened_root(std::move(current), kind, shown);
}

}  // namespace ipu_elf::detail
