// The recording Platform: each call is passed on to the wrapped platform and
// written to the recording with what it returned. The errno the wrapped call
// left is put back after the recording's own write, so the driver's
// io_error reports the call, never the recording.

#include "ipu_recording/recording_platform.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace ipu_recording {

namespace {

// Keeps the errno of the wrapped call across the recording's own writes.
class SavedErrno {
 public:
  SavedErrno() : saved_(errno) {}
  ~SavedErrno() { errno = saved_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved_;
};

}  // namespace

RecordingPlatform::RecordingPlatform(ipu_driver::Platform& inner, RecordingFile& file)
    : inner_(&inner), file_(&file) {
  line(fmt::format("{} {}", format_name, format_version));
}

RecordingPlatform::~RecordingPlatform() { settle(); }

void RecordingPlatform::note(std::string_view text) {
  settle();
  line(text);
}

void RecordingPlatform::end(int status) {
  settle();
  if (ended_) return;
  ended_ = true;
  line(fmt::format("end status={}", status));
}

void RecordingPlatform::line(std::string_view text) {
  file_->write(text);
  file_->write("\n");
}

namespace {

// "0x" and the lower-case hexadecimal digits of `value`, as {:#x} writes it.
void append_hex(std::string& out, std::uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "0x";
  while (n > 0) out += digits[--n];
}

}  // namespace

// Register accesses are nearly every line of a recording, so their text is
// put together by hand in one reused buffer: the same text as the request
// functions give, at a fraction of a general format's cost.
void RecordingPlatform::access_line(const char* kind, const volatile void* address,
                                    std::uint32_t value, bool is_read) {
  buffer_.clear();
  if (const auto offset = book_.window_offset(address)) {
    buffer_ += kind;
    buffer_ += ' ';
    append_hex(buffer_, *offset);
    buffer_ += is_read ? " -> " : " ";
    append_hex(buffer_, value);
  } else if (is_read) {
    buffer_ = read_request(book_, address) + " -> ";
    append_hex(buffer_, value);
  } else {
    buffer_ = write_request(book_, address, value);
  }
}

bool RecordingPlatform::same_round(const Round& a, const Round& b) {
  return a.address == b.address && a.value == b.value && a.clock_calls == b.clock_calls &&
         a.sleep == b.sleep;
}

void RecordingPlatform::close_round() {
  if (!round_) return;
  Round round = std::move(*round_);
  round_.reset();
  if (fold_ && same_round(fold_->round, round)) {
    ++fold_->count;
    fold_->penultimate = fold_->last;
    fold_->last = round.now;
    return;
  }
  write_fold();
  fold_ = Fold{.round = round,
               .count = 1,
               .first = round.now,
               .penultimate = round.now,
               .last = round.now};
}

void RecordingPlatform::write_fold() {
  if (!fold_) return;
  const Fold fold = std::move(*fold_);
  fold_.reset();
  const Round& r = fold.round;
  access_line("read", r.address, r.value, true);
  if (fold.count == 1) {
    line(buffer_);
    for (const char call : r.clock_calls) {
      line(call == 'n' ? fmt::format("{} -> {}", now_request(), r.now.count())
                       : sleep_request(r.sleep));
    }
    return;
  }
  std::string text = fmt::format("{} x{}", buffer_, fold.count);
  for (const char call : r.clock_calls) {
    if (call == 's') {
      text += " | " + sleep_request(r.sleep);
      continue;
    }
    // The clock values of a fold: all of them for up to three rounds, else
    // the first and the last-but-one (the rounds between read evenly spaced
    // values) and the last. A poll decides on the last value only, so a
    // replay takes the very same decisions.
    if (fold.count == 2) {
      text += fmt::format(" | now -> {},{}", fold.first.count(), fold.last.count());
    } else if (fold.count == 3) {
      text += fmt::format(" | now -> {},{},{}", fold.first.count(), fold.penultimate.count(),
                          fold.last.count());
    } else {
      text += fmt::format(" | now -> {}..{},{}", fold.first.count(), fold.penultimate.count(),
                          fold.last.count());
    }
  }
  line(text);
}

void RecordingPlatform::settle() {
  close_round();
  write_fold();
}

int RecordingPlatform::open(const char* path, int flags) {
  settle();
  file_->write(open_request(path, flags));
  const int fd = inner_->open(path, flags);
  const SavedErrno saved;
  line(fd >= 0 ? fmt::format(" -> {}", fd) : fmt::format(" -> {}", status_result(fd, errno)));
  return fd;
}

int RecordingPlatform::close(int fd) {
  settle();
  file_->write(close_request(fd));
  const int result = inner_->close(fd);
  const SavedErrno saved;
  line(" -> " + status_result(result, errno));
  return result;
}

int RecordingPlatform::lock_exclusive(int fd) {
  settle();
  file_->write(lock_request(fd));
  const int result = inner_->lock_exclusive(fd);
  const SavedErrno saved;
  line(" -> " + status_result(result, errno));
  return result;
}

int RecordingPlatform::list_devices(std::vector<std::string>& paths) {
  settle();
  file_->write(list_devices_request());
  const int result = inner_->list_devices(paths);
  const SavedErrno saved;
  line(" -> " + list_devices_result(result, errno, paths));
  return result;
}

ipu_driver::Platform& RecordingPlatform::device_platform(std::string_view path) {
  inner_ = &inner_->device_platform(path);
  return *this;
}

void* RecordingPlatform::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                              off_t offset) {
  settle();
  file_->write(mmap_request(length, protection, flags, fd, offset));
  void* mapping = inner_->mmap(address, length, protection, flags, fd, offset);
  const SavedErrno saved;
  if (mapping == MAP_FAILED) {
    line(fmt::format(" -> failed errno={}", errno));
  } else {
    book_.set_window(mapping, length);
    line(" -> window");
  }
  return mapping;
}

int RecordingPlatform::munmap(void* address, std::size_t length) {
  settle();
  file_->write(munmap_request(book_, address, length));
  const bool window = book_.has_window() && book_.window_offset(address) == 0;
  const int result = inner_->munmap(address, length);
  const SavedErrno saved;
  line(" -> " + status_result(result, errno));
  if (window) book_.clear_window();
  return result;
}

std::uint32_t RecordingPlatform::load32(const volatile std::uint32_t* address) {
  const std::uint32_t value = inner_->load32(address);
  const SavedErrno saved;
  close_round();
  // Assigned, not emplaced: clang 16 judges the nested struct not default
  // constructible inside std::optional::emplace.
  round_ = Round{};
  round_->address = address;
  round_->value = value;
  return value;
}

void RecordingPlatform::store32(volatile std::uint32_t* address, std::uint32_t value) {
  {
    // Written first: a store the process does not survive is still seen.
    const SavedErrno saved;
    settle();
    access_line("write", address, value, false);
    line(buffer_);
  }
  inner_->store32(address, value);
}

int RecordingPlatform::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  settle();
  file_->write(ioctl_request(book_, fd, request, argument));
  const int result = inner_->ioctl(fd, request, argument);
  const SavedErrno saved;
  const int error = errno;
  std::string text = " -> " + status_result(result, error);
  if (const std::string after = ioctl_record_after(book_, request, argument); !after.empty()) {
    text += ' ';
    text += after;
  }
  line(text);
  return result;
}

void* RecordingPlatform::map_anonymous(std::size_t length, int flags) {
  settle();
  file_->write(map_anonymous_request(length, flags));
  void* mapping = inner_->map_anonymous(length, flags);
  const SavedErrno saved;
  if (mapping == MAP_FAILED) {
    line(fmt::format(" -> failed errno={}", errno));
  } else {
    line(" -> " + book_.add_buffer(mapping, length));
  }
  return mapping;
}

int RecordingPlatform::advise_anonymous(void* address, std::size_t length, int advice) {
  settle();
  file_->write(advise_anonymous_request(book_, address, length, advice));
  const int result = inner_->advise_anonymous(address, length, advice);
  const SavedErrno saved;
  line(" -> " + status_result(result, errno));
  return result;
}

int RecordingPlatform::unmap_anonymous(void* address, std::size_t length) {
  settle();
  file_->write(unmap_anonymous_request(book_, address, length));
  const int result = inner_->unmap_anonymous(address, length);
  const SavedErrno saved;
  line(" -> " + status_result(result, errno));
  if (result == 0) book_.remove_buffer(address);
  return result;
}

int RecordingPlatform::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  settle();
  file_->write(signal_mask_request(how, set, old_set != nullptr));
  const int result = inner_->signal_mask(how, set, old_set);
  const SavedErrno saved;
  // pthread_sigmask returns its error number rather than setting errno.
  std::string text = fmt::format(" -> {}", result);
  if (result == 0 && old_set != nullptr) text += " old=" + signal_set_text(old_set);
  line(text);
  return result;
}

std::chrono::nanoseconds RecordingPlatform::now() {
  const std::chrono::nanoseconds time = inner_->now();
  const SavedErrno saved;
  if (round_ && round_->clock_calls.find('n') == std::string::npos) {
    round_->clock_calls += 'n';
    round_->now = time;
    return time;
  }
  settle();
  line(fmt::format("{} -> {}", now_request(), time.count()));
  return time;
}

int RecordingPlatform::sleep_for(std::chrono::nanoseconds duration) {
  // A sleep that ran its whole time may be part of a poll round; one that a
  // stop signal ended has a result and ends the poll, so it is a line of its
  // own after the round.
  if (round_ && round_->clock_calls.find('s') == std::string::npos) {
    const int stop = inner_->sleep_for(duration);
    if (stop == 0) {
      round_->clock_calls += 's';
      round_->sleep = duration;
      return 0;
    }
    const SavedErrno saved;
    settle();
    line(sleep_request(duration) + " -> " + sleep_result(stop));
    return stop;
  }
  // Otherwise the request is written before the sleep: a run stopped while
  // it sleeps shows where it was.
  {
    const SavedErrno saved;
    settle();
    file_->write(sleep_request(duration));
  }
  const int stop = inner_->sleep_for(duration);
  const SavedErrno saved;
  line(stop == 0 ? std::string() : " -> " + sleep_result(stop));
  return stop;
}

int RecordingPlatform::stop_signal() { return inner_->stop_signal(); }

}  // namespace ipu_recording
