// The recording Platform: each call is passed on to the wrapped platform and
// written to the recording with what it returned. The errno the wrapped call
// left is put back after the recording's own write, so the driver's
// io_error reports the call, never the recording.

#include "ipu_recording/recording_platform.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "ipu_recording/header.hpp"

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
  line(format_line());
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
  line(end_line(status));
}

void RecordingPlatform::line(std::string_view text) {
  file_->write(text);
  file_->write(std::string_view(&separator::line, 1));
}

void RecordingPlatform::write_result(std::string_view text) {
  file_->write(separator::result);
  line(text);
}

// Register accesses are nearly every line of a recording, so their text is
// put together by hand in one reused buffer: the same text as the request
// functions give, at a fraction of a general format's cost.
void RecordingPlatform::access_line(const volatile void* address, std::uint32_t value,
                                    bool is_read) {
  buffer_.clear();
  if (const auto offset = book_.window_offset(address)) {
    buffer_ += call_word(is_read ? CallKind::Read : CallKind::Write);
    buffer_ += separator::field;
    append_hex(buffer_, *offset);
    if (is_read) {
      buffer_ += separator::result;
    } else {
      buffer_ += separator::field;
    }
    append_hex(buffer_, value);
  } else if (is_read) {
    buffer_ = read_request(book_, address);
    buffer_ += separator::result;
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
  access_line(r.address, r.value, true);
  if (fold.count == 1) {
    line(buffer_);
    for (const char call : r.clock_calls) {
      line(call == 'n' ? now_call(r.now) : sleep_request(r.sleep));
    }
    return;
  }
  std::string text = buffer_;
  text += separator::fold_count;
  text += std::to_string(fold.count);
  for (const char call : r.clock_calls) {
    text += separator::fold_clock;
    if (call == 's') {
      text += sleep_request(r.sleep);
      continue;
    }
    // The clock values of a fold: all of them for up to three rounds, else
    // the first and the last-but-one (the rounds between read evenly spaced
    // values) and the last. A poll decides on the last value only, so a
    // replay takes the very same decisions.
    text += now_request();
    text += separator::result;
    text += std::to_string(fold.first.count());
    if (fold.count == 2) {
      text += separator::list;
    } else if (fold.count == 3) {
      text += separator::list;
      text += std::to_string(fold.penultimate.count());
      text += separator::list;
    } else {
      text += separator::spaced;
      text += std::to_string(fold.penultimate.count());
      text += separator::list;
    }
    text += std::to_string(fold.last.count());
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
  write_result(open_result(fd, errno));
  return fd;
}

int RecordingPlatform::close(int fd) {
  settle();
  file_->write(close_request(fd));
  const int result = inner_->close(fd);
  const SavedErrno saved;
  write_result(status_result(result, errno));
  return result;
}

int RecordingPlatform::lock_exclusive(int fd) {
  settle();
  file_->write(lock_request(fd));
  const int result = inner_->lock_exclusive(fd);
  const SavedErrno saved;
  write_result(status_result(result, errno));
  return result;
}

int RecordingPlatform::list_devices(std::vector<std::string>& paths) {
  settle();
  file_->write(list_devices_request());
  const int result = inner_->list_devices(paths);
  const SavedErrno saved;
  write_result(list_devices_result(result, errno, paths));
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
    write_result(failed_mapping_result(errno));
  } else {
    book_.set_window(mapping, length);
    write_result(word::window);
  }
  return mapping;
}

int RecordingPlatform::munmap(void* address, std::size_t length) {
  settle();
  file_->write(munmap_request(book_, address, length));
  const bool window = book_.has_window() && book_.window_offset(address) == 0;
  const int result = inner_->munmap(address, length);
  const SavedErrno saved;
  write_result(status_result(result, errno));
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
    access_line(address, value, false);
    line(buffer_);
  }
  inner_->store32(address, value);
}

int RecordingPlatform::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  settle();
  const IoctlCall call{.request = request, .argument = argument};
  file_->write(ioctl_request(book_, fd, call));
  const int result = inner_->ioctl(fd, request, argument);
  const SavedErrno saved;
  const int error = errno;
  write_result(ioctl_result(book_, result, error, call));
  return result;
}

void* RecordingPlatform::map_anonymous(std::size_t length, int flags) {
  settle();
  file_->write(map_anonymous_request(length, flags));
  void* mapping = inner_->map_anonymous(length, flags);
  const SavedErrno saved;
  if (mapping == MAP_FAILED) {
    write_result(failed_mapping_result(errno));
  } else {
    write_result(book_.add_buffer(mapping, length));
  }
  return mapping;
}

int RecordingPlatform::advise_anonymous(void* address, std::size_t length, int advice) {
  settle();
  file_->write(advise_anonymous_request(book_, address, length, advice));
  const int result = inner_->advise_anonymous(address, length, advice);
  const SavedErrno saved;
  write_result(status_result(result, errno));
  return result;
}

int RecordingPlatform::unmap_anonymous(void* address, std::size_t length) {
  settle();
  file_->write(unmap_anonymous_request(book_, address, length));
  const int result = inner_->unmap_anonymous(address, length);
  const SavedErrno saved;
  write_result(status_result(result, errno));
  if (result == 0) book_.remove_buffer(address);
  return result;
}

int RecordingPlatform::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  settle();
  file_->write(signal_mask_request(how, set, old_set != nullptr));
  const int result = inner_->signal_mask(how, set, old_set);
  const SavedErrno saved;
  // pthread_sigmask returns its error number rather than setting errno.
  write_result(signal_mask_result(result, old_set));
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
  line(now_call(time));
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
    file_->write(sleep_request(duration));
    write_result(sleep_result(stop));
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
  if (stop == 0) {
    line("");
  } else {
    write_result(sleep_result(stop));
  }
  return stop;
}

int RecordingPlatform::stop_signal() { return inner_->stop_signal(); }

}  // namespace ipu_recording
