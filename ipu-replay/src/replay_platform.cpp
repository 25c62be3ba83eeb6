// The replaying Platform. A cursor walks the recorded calls (and the rounds
// of each folded poll); every call of the host is rendered with the
// recording's own texts and must equal the call under the cursor.

#include "ipu_replay/replay_platform.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipu_driver/ioctl.hpp"

namespace ipu_replay {

namespace rc = ipu_recording;
using ipu_recording::CallKind;
using ipu_recording::ClockCall;
using ipu_recording::RecordedCall;
using ipu_recording::Recording;
using ipu_recording::shown_line;

namespace {

// After a divergence the host's clock jumps this far on every reading, so
// every deadline of its polls has passed at once.
constexpr std::chrono::hours dead_clock_step{24};

// A single round with clock calls counts as a fold too, because the cursor has to step through
// those clock calls before it leaves the entry.
bool is_fold(const RecordedCall& call) { return call.rounds > 1 || !call.clock.empty(); }

// Writes the recorded answer of the mailbox through its record.
void apply_mailbox_answer(std::string_view after, std::uintptr_t argument) {
  // `argument` is the address of the host's MailboxArgument, and the reply goes where its
  // `received` field points; the record itself is left as it is. Nothing is written when the
  // recorded text holds no message or when either address is zero.
  const auto words = rc::received_message(after);
  if (!words || argument == 0) return;
  ipu_driver::MailboxArgument record;
  std::memcpy(&record, reinterpret_cast<const void*>(argument), sizeof record);
  if (record.received == 0) return;
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(record.received)), words->data(),
              sizeof *words);
}

void apply_u32(std::string_view after, std::uintptr_t argument) {
  // Here `argument` is itself the address of the 32-bit result. Without a recorded value, or with
  // a zero address, the host's memory stays untouched.
  const auto value = rc::u32_record(after);
  if (!value || argument == 0) return;
  std::memcpy(reinterpret_cast<void*>(argument), &*value, sizeof *value);
}

}  // namespace

std::string Difference::display() const {
  // The recorded line as the recording has it, then what the card answered.
  std::string text =
      fmt::format("recording line {}: {}{}{}, the card answered {}", line, shown_line(call),
                  rc::separator::result, shown_line(recorded), shown_line(card));
  if (rounds > 1) {
    // `first_round` counts from zero and is shown from one: rounds 5, differing 2 and first_round
    // 2 print "(2 of 5 rounds differ, from round 3)".
    text +=
        fmt::format(" ({} of {} rounds differ, from round {})", differing, rounds, first_round + 1);
  }
  return text;
}

ReplayPlatform::ReplayPlatform(const Recording& recording, ipu_driver::Platform* card)
    : recording_(&recording), card_(card) {}

ReplayPlatform::~ReplayPlatform() {
  // Releases the buffers the host did not unmap itself, each through the side that made it.
  // `card_` cannot be null for an entry marked `card`, as only a mapping made by the card gets
  // that mark.
  for (const Mapping& m : mappings_) {
    if (m.card) {
      (void)card_->unmap_anonymous(m.address, m.length);
    } else {
      ::munmap(m.address, m.length);
    }
  }
}

// --- The cursor ---------------------------------------------------------------

std::optional<ReplayPlatform::Expected> ReplayPlatform::peek() const {
  // Looks at the cursor without moving it; an empty result means that every recorded call has been
  // played.
  if (next_ >= recording_->calls.size()) return std::nullopt;
  const RecordedCall& call = recording_->calls[next_];
  Expected e;
  e.call = &call;
  e.round = round_;
  e.step = step_;
  // Step 0 of a round is the entry's own request and step n is clock[n - 1], so a fold with two
  // clock calls expects a read, then the two clock calls, in each round.
  if (!is_fold(call) || step_ == 0) {
    e.kind = call.kind;
    e.request = call.request;
  } else {
    const ClockCall& clock = call.clock[step_ - 1];
    e.kind = clock.is_now ? CallKind::Now : CallKind::Sleep;
    e.request = clock.request;
  }
  return e;
}

void ReplayPlatform::advance() {
  // Needs `next_` to be in range, which take() ensures by calling this only after peek() returned
  // a call.
  const RecordedCall& call = recording_->calls[next_];
  if (is_fold(call)) {
    // With 2 rounds and 1 clock call the (round, step) pairs run (0,0), (0,1), (1,0), (1,1), and
    // only then does `next_` move. Both counters are back at zero by that time, so the next entry
    // starts clean.
    if (++step_ <= call.clock.size()) return;
    step_ = 0;
    if (++round_ < call.rounds) return;
    round_ = 0;
  }
  ++next_;
}

// An empty `actual` stands for the host having ended, and an empty `expected` for the recording
// having ended. Setting `divergence_` makes live() false, which turns every later take() into a
// failure.
void ReplayPlatform::diverge(const std::optional<Expected>& expected, const std::string& actual) {
  Divergence d;
  d.actual = actual;
  const std::string did = actual.empty() ? std::string("the host ended the run")
                                         : fmt::format("the host did \"{}\"", shown_line(actual));
  if (!expected) {
    d.line = 0;
    // A recording without calls has no last call to point at, so its line count is shown instead.
    const std::size_t last =
        recording_->calls.empty() ? recording_->lines : recording_->calls.back().line;
    d.where = fmt::format("after the last recorded call (line {})", last);
    d.message = fmt::format("{}: {}", d.where, did);
  } else {
    d.line = expected->call->line;
    d.expected = expected->request;
    d.where = is_fold(*expected->call) ? fmt::format("recording line {} (round {} of {})", d.line,
                                                     expected->round + 1, expected->call->rounds)
                                       : fmt::format("recording line {}", d.line);
    d.message = fmt::format("{}: expected \"{}\", {}", d.where, shown_line(d.expected), did);
  }
  divergence_ = std::move(d);
}

const RecordedCall* ReplayPlatform::take(CallKind kind, const std::string& request,
                                         std::uint64_t* round) {
  // Keeps the first divergence: the calls the host makes on its way out are neither compared nor
  // reported. After a null return live() is false in every case, and the callers rely on that.
  if (!live()) return nullptr;
  const std::optional<Expected> expected = peek();
  if (!expected || expected->kind != kind || expected->request != request) {
    diverge(expected, request);
    return nullptr;
  }
  // The texts match, but the recorded call never finished, so there is no answer to give. It is
  // stored as a divergence as well, so that callers which look only at divergence() also stop.
  if (!expected->call->complete) {
    reached_crash_ = true;
    Divergence d;
    d.line = expected->call->line;
    d.where = fmt::format("recording line {}", d.line);
    d.expected = request;
    d.actual = request;
    d.message = fmt::format("{}: the recorded run ended inside \"{}\"; the replay stops there",
                            d.where, request);
    divergence_ = std::move(d);
    return nullptr;
  }
  // The round is read from the peeked copy, since advance() may already move `round_` on or reset
  // it. For a clock call inside a fold the returned entry is the fold itself, so now() and
  // sleep_for() must look at its kind before using its fields.
  if (round != nullptr) *round = expected->round;
  const RecordedCall* call = expected->call;
  advance();
  return call;
}

void ReplayPlatform::differ(const RecordedCall& call, std::uint64_t round, std::string recorded,
                            std::string card) {
  // Calls are played in recorded order, so rounds of one fold arrive one after another and
  // comparing with the last entry is enough to merge them. The first differing answer and its
  // round are kept; later ones only raise the count.
  if (!differences_.empty() && differences_.back().line == call.line) {
    ++differences_.back().differing;
    return;
  }
  differences_.push_back(Difference{.line = call.line,
                                    .call = call.request,
                                    .recorded = std::move(recorded),
                                    .card = std::move(card),
                                    .rounds = call.rounds,
                                    .differing = 1,
                                    .first_round = round});
}

void ReplayPlatform::finish(int status) {
  if (!live()) return;
  // Leftover calls are reported ahead of a differing status. A host that stopped in the middle of
  // a fold is caught too, since the cursor still rests on that entry.
  if (const std::optional<Expected> expected = peek()) {
    diverge(expected, "");
    return;
  }
  // A recording without an end status has nothing to compare, so any status passes.
  if (recording_->end_status && *recording_->end_status != status) {
    Divergence d;
    d.line = recording_->end_line;
    d.where = fmt::format("recording line {}", d.line);
    d.message = fmt::format("{}: the recorded run ended with status {}, the replayed run with {}",
                            d.where, *recording_->end_status, status);
    divergence_ = std::move(d);
  }
}

// --- The calls ------------------------------------------------------------------

int ReplayPlatform::open(const char* path, int flags) {
  const RecordedCall* call = take(CallKind::Open, rc::open_request(path, flags));
  if (call == nullptr) {
    errno = EIO;
    return -1;
  }
  if (card_ != nullptr) {
    card_fd_ = card_->open(path, flags);
    const int error = errno;
    // Compares success with success and error with error, never the descriptor numbers: a recorded
    // 3 and a card's 7 agree. The errno was saved right after the call because later calls may
    // overwrite it.
    if ((card_fd_ >= 0) != (call->status >= 0) || (card_fd_ < 0 && error != call->error)) {
      differ(*call, 0, call->result, rc::open_result(card_fd_, error));
    }
  }
  if (call->status < 0) errno = call->error;
  // The host gets the recorded descriptor, which its later requests must show to match; the card's
  // own number stays in `card_fd_` and is put in its place when a call is passed on.
  return static_cast<int>(call->status);
}

int ReplayPlatform::close(int fd) {
  const RecordedCall* call = take(CallKind::Close, rc::close_request(fd));
  // The card's descriptor is closed after a divergence too, so the host's error path does not
  // leave it open. Its answer is compared only when there is a recorded one.
  if (card_ != nullptr && card_fd_ >= 0 && (call != nullptr || !live())) {
    const int result = card_->close(card_fd_);
    const int error = errno;
    card_fd_ = -1;
    if (call != nullptr && (result != call->status || (result != 0 && error != call->error))) {
      differ(*call, 0, call->result, rc::status_result(result, error));
    }
  }
  if (call == nullptr) return 0;
  if (call->status != 0) errno = call->error;
  return static_cast<int>(call->status);
}

int ReplayPlatform::lock_exclusive(int fd) {
  const RecordedCall* call = take(CallKind::LockExclusive, rc::lock_request(fd));
  if (call == nullptr) {
    errno = EIO;
    return -1;
  }
  // Skipped when the card's open failed: that was already noted as a difference, and there is no
  // descriptor to lock.
  if (card_ != nullptr && card_fd_ >= 0) {
    const int result = card_->lock_exclusive(card_fd_);
    const int error = errno;
    if (result != call->status || (result != 0 && error != call->error)) {
      differ(*call, 0, call->result, rc::status_result(result, error));
    }
  }
  if (call->status != 0) errno = call->error;
  return static_cast<int>(call->status);
}

int ReplayPlatform::list_devices(std::vector<std::string>& paths) {
  const RecordedCall* call = take(CallKind::ListDevices, rc::list_devices_request());
  if (call == nullptr) {
    errno = EIO;
    return -1;
  }
  if (card_ != nullptr) {
    // The card lists into a vector of its own, so that `paths` receives only the recorded devices
    // and stays unchanged when the recorded call failed.
    std::vector<std::string> listed;
    const int result = card_->list_devices(listed);
    const std::string answer = rc::list_devices_result(result, errno, listed);
    if (answer != call->result) differ(*call, 0, call->result, answer);
  }
  if (call->status != 0) {
    errno = call->error;
    return static_cast<int>(call->status);
  }
  paths = call->paths;
  return 0;
}

ipu_driver::Platform& ReplayPlatform::device_platform(std::string_view path) {
  // The swap lasts: later calls are played to the platform the card returns for `path`, not to the
  // one given to the constructor.
  if (card_ != nullptr) card_ = &card_->device_platform(path);
  return *this;
}

void* ReplayPlatform::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                           off_t offset) {
  // The `address` hint is not part of the compared request, so a host that passes another hint
  // still matches.
  const RecordedCall* call =
      take(CallKind::Mmap, rc::mmap_request(length, protection, flags, fd, offset));
  if (call == nullptr) {
    errno = EIO;
    return MAP_FAILED;
  }
  if (card_ != nullptr) {
    void* mapping = card_->mmap(address, length, protection, flags, card_fd_, offset);
    const int error = errno;
    const bool mapped = mapping != MAP_FAILED;
    if (mapped != call->mapped || (!mapped && error != call->error)) {
      differ(*call, 0, call->result,
             mapped ? std::string(rc::word::window) : rc::failed_mapping_result(error));
    }
    // The host is about to be told that the mapping failed and will never unmap it, so a window
    // that only the card granted is given back at once.
    if (mapped && !call->mapped) (void)card_->munmap(mapping, length);
    if (mapped && call->mapped) card_window_ = static_cast<std::uint32_t*>(mapping);
  }
  if (!call->mapped) {
    errno = call->error;
    return MAP_FAILED;
  }
  // If the card refused a window the recording has, `card_window_` stays null: the host walks on
  // in memory of the replay's own, and its reads and writes are not played to the card. The word
  // count rounds up, so 10 bytes get 3 words.
  if (card_window_ != nullptr) {
    window_ = card_window_;
  } else {
    // The host only hands the window's addresses back to load32/store32;
    // real memory all the same, so a stray access reads zeros, not a crash.
    own_window_ = std::make_unique<std::uint32_t[]>(length / 4 + 1);
    window_ = own_window_.get();
  }
  // From here on the book can turn an address in this window into an offset, which load32() and
  // store32() need to render their requests.
  book_.set_window(window_, length);
  return window_;
}

int ReplayPlatform::munmap(void* address, std::size_t length) {
  // Has to be rendered while the book still knows the window; the clearing below would take that
  // knowledge away.
  const RecordedCall* call = take(CallKind::Munmap, rc::munmap_request(book_, address, length));
  // Runs with or without a matching call, so the window is released after a divergence as well.
  // The null test keeps an unmap of a null address from counting as the window when there is none.
  if (address == window_ && window_ != nullptr) {
    if (card_window_ != nullptr) {
      const int result = card_->munmap(card_window_, length);
      const int error = errno;
      if (call != nullptr && (result != call->status || (result != 0 && error != call->error))) {
        differ(*call, 0, call->result, rc::status_result(result, error));
      }
    }
    book_.clear_window();
    own_window_.reset();
    window_ = nullptr;
    card_window_ = nullptr;
  }
  if (call == nullptr) return 0;
  if (call->status != 0) errno = call->error;
  return static_cast<int>(call->status);
}

std::uint32_t ReplayPlatform::load32(const volatile std::uint32_t* address) {
  std::uint64_t round = 0;
  const RecordedCall* call = take(CallKind::Read, rc::read_request(book_, address), &round);
  // A read has no error return, so all ones is the host's only sign here that the recording no
  // longer applies.
  if (call == nullptr) return 0xFFFFFFFF;
  if (card_window_ != nullptr) {
    if (const auto offset = book_.window_offset(address)) {
      // The offset is in bytes and the window in words: offset 0x302c is word 0xc0b. Each round of
      // a fold is loaded from the card separately and compared with the fold's one recorded value.
      const std::uint32_t answer = card_->load32(card_window_ + *offset / 4);
      ++reads_checked_;
      if (answer != call->value) {
        differ(*call, round, rc::read_result(call->value), rc::read_result(answer));
      }
    }
  }
  return call->value;
}

void ReplayPlatform::store32(volatile std::uint32_t* address, std::uint32_t value) {
  const RecordedCall* call = take(CallKind::Write, rc::write_request(book_, address, value));
  // Only a write equal to the recorded one reaches the card; after a divergence nothing more is
  // written to it. The host gets no sign of the failure here and meets it at its next call that
  // returns something.
  if (call == nullptr || card_window_ == nullptr) return;
  if (const auto offset = book_.window_offset(address)) {
    card_->store32(card_window_ + *offset / 4, value);
  }
}

int ReplayPlatform::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  const rc::IoctlCall ioctl_call{.request = request, .argument = argument};
  const RecordedCall* call = take(CallKind::Ioctl, rc::ioctl_request(book_, fd, ioctl_call));
  if (call == nullptr) {
    errno = EIO;
    return -1;
  }
  if (card_ != nullptr) {
    // The card gets its own descriptor but the host's `argument`, so what it writes lands in the
    // host's memory. That is why the request was rendered by take() beforehand.
    const int result = card_->ioctl(card_fd_, request, argument);
    const int error = errno;
    // Must be rendered before the switch below, which puts the recorded answer into the same
    // memory and would hide what the card wrote.
    const std::string answer = rc::ioctl_result(book_, result, error, ioctl_call);
    if (answer != call->result) differ(*call, 0, call->result, answer);
  }
  // Two kinds of request hand data back through `argument`, and for these the host is given the
  // recorded data. The other two need only the result and errno.
  switch (rc::ioctl_argument(request)) {
    case rc::IoctlArgument::Mailbox: apply_mailbox_answer(call->after, argument); break;
    case rc::IoctlArgument::U32: apply_u32(call->after, argument); break;
    case rc::IoctlArgument::AttachBuffer:
    case rc::IoctlArgument::Value: break;
  }
  if (call->status != 0) errno = call->error;
  return static_cast<int>(call->status);
}

void* ReplayPlatform::map_anonymous(std::size_t length, int flags) {
  const RecordedCall* call = take(CallKind::MapAnonymous, rc::map_anonymous_request(length, flags));
  if (call == nullptr) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (!call->mapped) {
    // A mapping that failed in the recording is asked of the card too: a
    // card that maps it answers otherwise, and gives it back at once.
    if (card_ != nullptr) {
      void* mapping = card_->map_anonymous(length, flags);
      const int error = errno;
      if (mapping != MAP_FAILED) {
        differ(*call, 0, call->result, "mapped");
        (void)card_->unmap_anonymous(mapping, length);
      } else if (error != call->error) {
        differ(*call, 0, call->result, rc::failed_mapping_result(error));
      }
    }
    errno = call->error;
    return MAP_FAILED;
  }
  // The card's mapping is preferred so that both sides share the buffer. `on_card` remembers who
  // made it, which decides how it is released later.
  void* mapping = MAP_FAILED;
  bool on_card = false;
  if (card_ != nullptr) {
    mapping = card_->map_anonymous(length, flags);
    const int error = errno;
    if (mapping == MAP_FAILED) {
      differ(*call, 0, call->result, rc::failed_mapping_result(error));
    } else {
      on_card = true;
    }
  }
  if (mapping == MAP_FAILED) {
    // The host writes its transport into the buffer: it must be real.
    mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return MAP_FAILED;
  }
  // Entered in the book so that later requests naming this buffer can be rendered, and in
  // `mappings_` so that it can be released.
  book_.add_buffer(mapping, length);
  mappings_.push_back(Mapping{mapping, length, on_card});
  return mapping;
}

int ReplayPlatform::advise_anonymous(void* address, std::size_t length, int advice) {
  const RecordedCall* call =
      take(CallKind::AdviseAnonymous, rc::advise_anonymous_request(book_, address, length, advice));
  // Advice on the card's own mapping is given to it too; a mapping of the
  // replay's own needs none.
  for (const Mapping& m : mappings_) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(m.address);
    // `at < base` is tested first so that the unsigned subtraction cannot wrap. With base 0x1000
    // and length 0x2000, addresses 0x1000 to 0x2fff match; an address inside the buffer is enough,
    // not just its start.
    if (!m.card || at < base || at - base >= m.length) continue;
    const int result = card_->advise_anonymous(address, length, advice);
    const int error = errno;
    if (call != nullptr && (result != call->status || (result != 0 && error != call->error))) {
      differ(*call, 0, call->result, rc::status_result(result, error));
    }
    break;
  }
  if (call == nullptr) return 0;
  if (call->status != 0) errno = call->error;
  return static_cast<int>(call->status);
}

int ReplayPlatform::unmap_anonymous(void* address, std::size_t length) {
  const RecordedCall* call =
      take(CallKind::UnmapAnonymous, rc::unmap_anonymous_request(book_, address, length));
  // After a divergence there is no recorded answer, and the unmap counts as a success so that the
  // host's cleanup really frees its memory.
  const bool recorded_release = call == nullptr || call->status == 0;
  for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
    // Only a whole mapping is released: both the address and the length must be those
    // map_anonymous() stored.
    if (it->address != address || it->length != length) continue;
    // The card is asked whatever the recording says; what it answers
    // decides whether its mapping is gone.
    bool released = recorded_release;
    if (it->card) {
      const int result = card_->unmap_anonymous(address, length);
      const int error = errno;
      if (call != nullptr && (result != call->status || (result != 0 && error != call->error))) {
        differ(*call, 0, call->result, rc::status_result(result, error));
      }
      // If the card refuses, the entry stays in `mappings_` and the destructor tries again. If the
      // card releases a buffer whose recorded unmap failed, the entry goes but the book keeps its
      // name, as later recorded calls may still use it.
      released = result == 0;
    } else if (released) {
      ::munmap(address, length);
    }
    // Erasing invalidates the iterator, so the loop has to end right after it.
    if (released) mappings_.erase(it);
    break;
  }
  // The host's names for its buffers follow the recording.
  if (recorded_release) book_.remove_buffer(address);
  if (call == nullptr) return 0;
  if (call->status != 0) errno = call->error;
  return static_cast<int>(call->status);
}

int ReplayPlatform::signal_mask(int how, const sigset_t* set, sigset_t* old_set) {
  const RecordedCall* call =
      take(CallKind::SignalMask, rc::signal_mask_request(how, set, old_set != nullptr));
  // The error is the return value here, not errno, in the manner of pthread_sigmask.
  if (call == nullptr) return EINVAL;
  if (card_ != nullptr) {
    // The card's old mask goes into a local, so the host sees only the recorded one.
    sigset_t old;
    const int result = card_->signal_mask(how, set, old_set != nullptr ? &old : nullptr);
    if (result != call->status) differ(*call, 0, call->result, fmt::format("{}", result));
  }
  // The mask is not applied to this process: the replay raises no
  // interrupts, and the replaying process keeps its signals.
  if (old_set != nullptr && call->old_set) *old_set = *call->old_set;
  return static_cast<int>(call->status);
}

std::chrono::nanoseconds ReplayPlatform::now() {
  std::uint64_t round = 0;
  const RecordedCall* call = take(CallKind::Now, rc::now_request(), &round);
  if (call == nullptr) {
    // Counts on from the last time handed out, so the clock never runs backwards: after a last
    // reading of 5 s the host sees 24 h 5 s, then 48 h 5 s.
    dead_clock_ += dead_clock_step;
    return dead_clock_;
  }
  // For a clock call inside a fold take() returns the fold's read, whose time depends on the
  // round; a clock call recorded on its own carries its time directly.
  dead_clock_ = call->kind == CallKind::Read ? call->round_time(round) : call->time;
  return dead_clock_;
}

int ReplayPlatform::sleep_for(std::chrono::nanoseconds duration) {
  const RecordedCall* call = take(CallKind::Sleep, rc::sleep_request(duration));
  // The card's clock follows the host's sleeps; this process never sleeps.
  if (call != nullptr && card_ != nullptr) (void)card_->sleep_for(duration);
  // A sleep of a fold ran its whole time; one that a stop signal ended
  // hands the host the recorded signal, as it ended the recorded run.
  if (call != nullptr && call->kind == CallKind::Sleep && call->status != 0) {
    stop_ = static_cast<int>(call->status);
  }
  // `stop_` is never reset, so after a recorded stop signal every later sleep returns it at once,
  // also after a divergence.
  return stop_;
}

// Not a recorded call: it does not go through take(), so the host may ask at any time without
// moving the cursor.
int ReplayPlatform::stop_signal() { return stop_; }

}  // namespace ipu_replay
