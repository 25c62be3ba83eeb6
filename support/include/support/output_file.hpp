#pragma once
// The one way the tools write a file. A run as root must not write through
// a path another user can prepare: a symbolic link at the target would make
// it truncate whatever the link names, and a file put there in advance would
// be written into and stay that user's. So the bytes go to a temporary file
// created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) beside the target and
// reach the target only by a rename over it, after they are on the disk:
//
//   - no file, a regular file or a symbolic link at the target: replaced
//     whole at commit; a link's target is never opened;
//   - a character device (/dev/null, /dev/full, a terminal): written
//     directly, since there is no file to replace;
//   - /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N: the process's
//     own descriptor, written directly (the names are links into /proc that
//     must not be replaced);
//   - a FIFO, a socket, a block device or a directory: refused, "PATH is a
//     FIFO, not a regular file"; nothing waits for a FIFO's reader.
//
// On any failure, or when the OutputFile goes without a commit, the
// temporary file is removed and the target is as it was. A process killed
// outright leaves it behind under its name, ".{target name}.{6 characters}";
// with remove_temporaries_on_stop_signals a SIGINT, SIGTERM or SIGHUP takes
// it away too.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/descriptor.hpp"
#include "support/error.hpp"

namespace support {

class OutputFile {
 public:
  struct Options {
    // The new file's permissions, through the umask unless `exact_mode`
    // (for a file another user's program reads whatever the umask says).
    mode_t mode = 0644;
    bool exact_mode = false;
  };

  // Prepares to write `target`: its directory is opened and, unless the
  // target is a device or a stream, the temporary file created. The
  // directory's own errors are the bare operating-system error; a target of
  // a kind that is refused is IoError::wrong_kind.
  [[nodiscard]] static std::expected<OutputFile, IoError> create(
      const std::filesystem::path& target, Options options);
  [[nodiscard]] static std::expected<OutputFile, IoError> create(
      const std::filesystem::path& target) {
    return create(target, Options{});
  }

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a commit, removes the temporary file.
  ~OutputFile();

  // The descriptor written to (read-write for a temporary file, so that it
  // can be mapped); -1 after commit.
  [[nodiscard]] int descriptor() const { return file_.get(); }
  // Whether the bytes go to a temporary file that commit renames over the
  // target (false: a device or a stream, written directly).
  [[nodiscard]] bool replaces_target() const { return !temporary_.empty(); }

  // Writes all of `bytes`.
  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, IoError> write(std::string_view text);

  // A temporary file is flushed to the disk, closed and renamed over the
  // target; a device or a stream is closed. On failure the temporary file
  // is removed and the target left as it was.
  [[nodiscard]] std::expected<void, IoError> commit();

 private:
  OutputFile() = default;
  void discard();

  Descriptor directory_;
  Descriptor file_;
  std::string name_;       // the target's name in directory_
  std::string temporary_;  // empty when written directly
  int slot_ = -1;          // where the signal handler finds temporary_
};

// Installs a handler for SIGINT, SIGTERM and SIGHUP, where their disposition
// is the default, that removes the temporary file of every OutputFile not yet
// committed and raises the signal again, so that the process still ends by
// it. A signal the process ignores or handles itself is left alone, and a
// blocked one is never delivered to the handler (whoever waits for it takes
// it, and the run ends through its usual path, removing them there).
void remove_temporaries_on_stop_signals();

}  // namespace support
