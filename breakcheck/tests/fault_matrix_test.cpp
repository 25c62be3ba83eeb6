// The fault matrix: the whole command, in-process, against the simulated C600
// once for every fault the card can be made to show and for every platform
// call that can fail. Each row says what the user sees (the error report on
// standard error word for word, the exit status, the report line when the
// command prints it before failing) and what the card saw: every descriptor
// and mapping given back exactly once, the host buffer detached before it was
// unmapped, and the exchange buffers and CCSR back to their operational values
// whenever the loading configuration had been written.
//
// Release failures (close, munmap, unmapping the host buffer, the detach) are
// ignored by the command: those runs succeed, and their rows record what the
// card was left holding. Rows that combine a failure with a release failure
// show that releasing on the way out cannot change the error reported, since
// each injected failure sets its own errno.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "breakcheck/run.hpp"
#include "command_runner.hpp"
#include "ipu_driver/ioctl.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_sim/knobs.hpp"
#include "ipu_sim/simulated_c600.hpp"
#include "support/file.hpp"

namespace {

namespace fs = std::filesystem;
namespace io = ipu_driver::ioctl;
using ipu_sim::CallFailure;
using ipu_sim::PlatformCall;
using ipu_sim::Release;

// The requests in the order one successful run issues them: the device is
// attached and identified, initialised, then the load attaches its host
// buffer and detaches it when it is done.
constexpr unsigned long request_order[] = {
    io::attach_ipu,         io::set_ipu_id,         io::stop_monitoring, io::icu_mailbox,
    io::start_monitoring,   io::accumulate_errors,  io::notify_reset,    io::set_secondary_ipu_id,
    io::attach_host_buffer, io::detach_host_buffer,
};
constexpr std::size_t all_requests = std::size(request_order);

// A fault by the name breakcheck-sim's --fault takes.
struct Fault {
  std::string_view name;
  std::optional<std::string_view> value;
};

struct Row {
  const char* name;
  std::vector<Fault> faults;
  // Failures that need an occurrence or a request the named faults do not
  // offer.
  std::vector<CallFailure> calls;
  // Standard error, exactly; empty for a run that succeeds.
  std::string err;
  // Standard output, exactly, with "{pc}" standing for the program counter
  // the card's tile 0 stopped at; empty when nothing may be printed.
  std::string out;
  // What the card counted by the end of the run.
  Release card;
  // How many of the requests of request_order the card saw, in that order
  // and nothing else.
  std::size_t requests;
  // The card's diagnostics of broken rules, exactly.
  std::vector<std::string> diagnostics;
  // How the report's debug reads left context 0 of tile 0: its bit in the
  // stop mask (a stop that timed out stays requested), and how often the
  // host released it after stopping it itself.
  std::uint32_t stop_mask = 0;
  std::uint32_t releases = 0;
  // The exit status when it is not 0 or 1 as `err` says: 128 + the signal
  // of a run a stop signal ended.
  std::optional<int> status = std::nullopt;
};

// A failing row names itself, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// --- what the card saw ------------------------------------------------------

// Nothing reached the device file.
Release untouched() { return {}; }

// The device file was opened and closed, but its window never mapped.
Release opened() {
  Release r;
  r.opens = 1;
  r.closes = 1;
  return r;
}

// The device was opened, mapped, and released: unmapped and closed once.
Release device() {
  Release r = opened();
  r.window_maps = 1;
  r.window_unmaps = 1;
  return r;
}

// ... and the host buffer was allocated and unmapped, never attached.
Release buffer() {
  Release r = device();
  r.anonymous_maps = 1;
  r.anonymous_unmaps = 1;
  return r;
}

// ... and attached, the loading configuration written, the buffer detached.
Release loaded() {
  Release r = buffer();
  r.buffer_attaches = 1;
  r.buffer_detaches = 1;
  r.guard_seen = true;
  return r;
}

// The huge-page mapping was refused advice and replaced by a second one.
Release remapped(Release r) {
  r.anonymous_maps = 2;
  r.anonymous_unmaps = 2;
  return r;
}

// The detach failed: the card still has the buffer attached.
Release detach_failed(Release r) {
  r.buffer_detaches = 0;
  r.attached_buffers = 1;
  return r;
}

// Unmapping the host buffer failed: the mapping is still there.
Release unmap_failed(Release r) {
  r.anonymous_unmaps = 0;
  r.anonymous_mappings = 1;
  return r;
}

// The release steps in the only order that is safe for the card: the guard
// puts the exchange buffers and the CCSR back before the buffer they guard is
// detached, the buffer is detached before its pages are unmapped, and the
// window is unmapped before the descriptor is closed.
// A host buffer mapping that was refused its advice is unmapped at once,
// before any of these.
std::vector<std::string> release_order(const Release& r) {
  std::vector<std::string> steps;
  for (std::uint32_t refused = 1; refused < r.anonymous_maps; ++refused) {
    steps.emplace_back("unmap buffer");
  }
  if (r.guard_seen) steps.emplace_back("restore CCSR");
  if (r.buffer_attaches != 0) steps.emplace_back("detach buffer");
  if (r.anonymous_maps != 0) steps.emplace_back("unmap buffer");
  if (r.window_maps != 0) steps.emplace_back("unmap window");
  if (r.opens != 0) steps.emplace_back("close device");
  return steps;
}

std::string describe(const Release& r) {
  return fmt::format(
      "opens={} closes={} window_maps={} window_unmaps={} buffer_attaches={} buffer_detaches={} "
      "anonymous_maps={} anonymous_unmaps={} device_open={} window_mapped={} attached_buffers={} "
      "anonymous_mappings={} guard_seen={}",
      r.opens, r.closes, r.window_maps, r.window_unmaps, r.buffer_attaches, r.buffer_detaches,
      r.anonymous_maps, r.anonymous_unmaps, r.device_open, r.window_mapped, r.attached_buffers,
      r.anonymous_mappings, r.guard_seen);
}

// --- what the user sees -----------------------------------------------------

// A failed system call of the open or the load: the runtime's wrapper over
// the driver's Io error over the operating-system error.
std::string io_failure(std::string_view operation, std::string_view os) {
  return fmt::format("Error: driver error: {0}: {1}\n\nCaused by:\n    0: {0}: {1}\n    1: {1}\n",
                     operation, os);
}

// A driver error without a cause of its own, behind the runtime's wrapper.
std::string driver_failure(std::string_view message) {
  return fmt::format("Error: driver error: {0}\n\nCaused by:\n    {0}\n", message);
}

std::string mark_timeout(std::string_view phase, std::uint32_t observed) {
  return driver_failure(fmt::format(
      "device timeout: {}: device timeout: HSP register 0x302c: expected 0, observed {}", phase,
      observed));
}

constexpr std::string_view eperm = "Operation not permitted (os error 1)";
constexpr std::string_view eio = "Input/output error (os error 5)";
constexpr std::string_view enxio = "No such device or address (os error 6)";
constexpr std::string_view eagain = "Resource temporarily unavailable (os error 11)";
constexpr std::string_view enomem = "Cannot allocate memory (os error 12)";
constexpr std::string_view eacces = "Permission denied (os error 13)";
constexpr std::string_view efault = "Bad address (os error 14)";
constexpr std::string_view ebusy = "Device or resource busy (os error 16)";
constexpr std::string_view enodev = "No such device (os error 19)";
constexpr std::string_view einval = "Invalid argument (os error 22)";
constexpr std::string_view etimedout = "Connection timed out (os error 110)";

constexpr char probe_line[] =
    "tile=0 context_state=3 pc={pc} status=0x00000020 exception=TEXCPT_PBRK0\n";
constexpr char wrong_trap[] = "Error: trap 0 did not produce TEXCPT_PBRK0\n";

// The 23 batches of the C600's 1472 tiles: the final mark the loader chooses.
constexpr std::uint32_t c600_batches = 23;

CallFailure nth(PlatformCall call, int error, std::uint32_t occurrence) {
  return CallFailure{call, error, 0, occurrence, -1};
}

// The rows are laid out by hand, each on as few lines as reads well.
// clang-format off
const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      {"NoFault", {}, {}, "", probe_line, loaded(), all_requests, {}},

      // The platform calls, in the order the run first makes them.
      {"SignalMaskFails",
       {{"signal-mask-fails", "EPERM"}}, {},
       io_failure("block device interrupt signals", eperm), "", untouched(), 0, {}},
      {"OpenFails",
       {{"open-fails", "EACCES"}}, {},
       io_failure("open IPU device", eacces) + "    2: device /dev/ipu0\n", "", untouched(), 0,
       {}},
      // The lock comes right after the open; nothing reaches a card that
      // another probe holds.
      {"LockFails",
       {{"lock-fails", "EIO"}}, {},
       io_failure("lock IPU device", eio), "", opened(), 0, {}},
      // The file another process would hold the card's lock through cannot
      // be opened: the lock fails with the open's errno.
      {"LockFileMissing",
       {{"locked-by", "/nonexistent/ipu0.lock"}}, {},
       io_failure("lock IPU device", "No such file or directory (os error 2)"), "", opened(), 0,
       {}},
      {"HeldByAnotherProbe",
       {{"held", "3"}}, {},
       "Error: device /dev/ipu0 is held by another probe\n", "", opened(), 0, {}},
      {"MmapFails",
       {{"mmap-fails", "ENOMEM"}}, {},
       io_failure("map configuration BAR", enomem), "", opened(), 0, {}},
      {"MmapFailsAndTheCloseAfterItFails",
       {{"mmap-fails", "ENOMEM"}, {"close-fails", "EIO"}}, {},
       io_failure("map configuration BAR", enomem), "", opened(), 0, {}},
      {"MapAnonymousFails",
       {{"map-anonymous-fails", "ENOMEM"}}, {},
       io_failure("allocate pinned host buffer", enomem), "", device(), 8, {}},
      // Without transparent huge pages (advice refused) the buffer is mapped
      // again, pre-faulted on base pages, and the run goes on.
      {"AdviseAnonymousFails",
       {{"advise-anonymous-fails", "EINVAL"}}, {},
       "", probe_line, remapped(loaded()), all_requests, {}},
      // One host buffer serves every batch: a second allocation never comes.
      {"SecondMapAnonymousWouldFail",
       {}, {nth(PlatformCall::MapAnonymous, ENOMEM, 2)},
       "", probe_line, loaded(), all_requests, {}},

      // Each request failing, in the order the run issues them.
      {"AttachIpuFails",
       {{"ioctl-fails", "attach-ipu:EBUSY"}}, {},
       io_failure("attach IPU", ebusy), "", device(), 1, {}},
      {"SetIpuIdFails",
       {{"ioctl-fails", "set-ipu-id:ENODEV"}}, {},
       io_failure("set IPU ID", enodev), "", device(), 2, {}},
      {"SetIpuIdReturnsPositive",
       {{"ioctl-returns-positive", "set-ipu-id"}}, {},
       io_failure("set IPU ID", eio), "", device(), 2, {}},
      {"StopMonitoringFails",
       {{"ioctl-fails", "stop-monitoring:EIO"}}, {},
       io_failure("stop monitoring", eio), "", device(), 3, {}},
      {"IcuMailboxFails",
       {{"ioctl-fails", "icu-mailbox:ETIMEDOUT"}}, {},
       io_failure("ICU mailbox transaction", etimedout), "", device(), 4,
       {"device closed with the kernel driver's monitoring stopped"}},
      {"StartMonitoringFails",
       {{"ioctl-fails", "start-monitoring:EAGAIN"}}, {},
       io_failure("start monitoring", eagain), "", device(), 5,
       {"device closed with the kernel driver's monitoring stopped"}},
      {"AccumulateErrorsFails",
       {{"ioctl-fails", "accumulate-errors:EINVAL"}}, {},
       io_failure("accumulate errors", einval), "", device(), 6,
       {"device closed with monitoring resumed after the ICU reset but no errors accumulated",
        "device closed without the ICU reset notified to the kernel driver"}},
      {"NotifyResetFails",
       {{"ioctl-fails", "notify-reset:ENXIO"}}, {},
       io_failure("notify reset", enxio), "", device(), 7,
       {"device closed without the ICU reset notified to the kernel driver"}},
      {"SetSecondaryIpuIdFails",
       {{"ioctl-fails", "set-secondary-ipu-id:EFAULT"}}, {},
       io_failure("set secondary IPU ID", efault), "", device(), 8, {}},
      // A buffer that was never attached is not detached, only unmapped.
      {"AttachHostBufferFails",
       {{"ioctl-fails", "attach-host-buffer:ENOMEM"}}, {},
       io_failure("attach host buffer", enomem), "", buffer(), 9, {}},

      // Release failures are ignored: the run succeeds.
      {"CloseFails",
       {{"close-fails", "EIO"}}, {},
       "", probe_line, loaded(), all_requests, {}},
      {"MunmapFails",
       {{"munmap-fails", "EFAULT"}}, {},
       "", probe_line, loaded(), all_requests, {}},
      {"UnmapAnonymousFails",
       {{"unmap-anonymous-fails", "EINVAL"}}, {},
       "", probe_line, unmap_failed(loaded()), all_requests, {}},
      {"DetachHostBufferFails",
       {{"ioctl-fails", "detach-host-buffer:EINVAL"}}, {},
       "", probe_line, detach_failed(loaded()), all_requests,
       {"host buffer 0 unmapped while still attached to the card",
        "device closed with 1 host buffer(s) still attached"}},
      // The tenth request of the run, whatever it is, is the detach.
      {"TenthIoctlFails",
       {}, {nth(PlatformCall::Ioctl, EIO, 10)},
       "", probe_line, detach_failed(loaded()), all_requests,
       {"host buffer 0 unmapped while still attached to the card",
        "device closed with 1 host buffer(s) still attached"}},

      // Release failures on the way out of a failure keep its report.
      {"AttachIpuFailsAndTheReleaseFails",
       {{"ioctl-fails", "attach-ipu:EBUSY"}, {"munmap-fails", "EFAULT"}, {"close-fails", "EIO"}},
       {},
       io_failure("attach IPU", ebusy), "", device(), 1, {}},
      {"AttachHostBufferFailsAndItsUnmapFails",
       {{"ioctl-fails", "attach-host-buffer:ENOMEM"}, {"unmap-anonymous-fails", "EINVAL"}}, {},
       io_failure("attach host buffer", enomem), "", unmap_failed(buffer()), 9, {}},
      {"UnacknowledgedBatchAndTheDetachAndUnmapFail",
       {{"missing-ack", "batch:0"},
        {"ioctl-fails", "detach-host-buffer:EINVAL"},
        {"unmap-anonymous-fails", "EFAULT"}},
       {},
       mark_timeout("bootloader batch 0", 1), "", unmap_failed(detach_failed(loaded())),
       all_requests, {"device closed with 1 host buffer(s) still attached"}},

      // The ICU's answer to the reset request.
      {"IcuAnswersAnotherKind",
       {{"icu-answer", "0x4079020E"}}, {},
       driver_failure("invalid device data: unexpected ICU reset response"), "", device(), 4,
       {"device closed with the kernel driver's monitoring stopped"}},
      // Only the upper half of word 0 names the kind of answer.
      {"IcuAnswersTheResetKindWithAnyCode",
       {{"icu-answer", "0x4078FFFF"}}, {},
       "", probe_line, loaded(), all_requests, {}},
      {"IcuLeavesItsAnswerUntouched",
       {{"icu-silent", std::nullopt}}, {},
       driver_failure("invalid device data: unexpected ICU reset response"), "", device(), 4,
       {"device closed with the kernel driver's monitoring stopped"}},

      // The replay clears both host-sync registers; only their low 16 bits
      // count.
      {"MarkRegisterDoesNotClear",
       {{"mark-does-not-clear", "0x10007"}}, {},
       driver_failure("invalid device data: HSP register 0x302c did not clear: observed 7"), "",
       device(), 8, {}},
      {"SyncControlRegisterDoesNotClear",
       {{"sync-control-does-not-clear", "0xABCD0009"}}, {},
       driver_failure("invalid device data: HSP register 0x3030 did not clear: observed 9"), "",
       device(), 8, {}},

      // Installing the bootloader: no buffer exists yet.
      {"AutoloaderJobOneStaysBusy",
       {{"stuck-autoloader", "1"}}, {},
       driver_failure("device timeout: hardware autoloader"), "", device(), 8, {}},
      {"AutoloaderJobTwoStaysBusy",
       {{"stuck-autoloader", "2"}}, {},
       driver_failure("device timeout: hardware autoloader"), "", device(), 8, {}},

      // The mark handshake of the load, phase by phase.
      {"FirstBatchUnacknowledged",
       {{"missing-ack", "batch:0"}}, {},
       mark_timeout("bootloader batch 0", 1), "", loaded(), all_requests, {}},
      {"LastBatchUnacknowledged",
       {{"missing-ack", "batch:22"}}, {},
       mark_timeout("bootloader batch 22", 1), "", loaded(), all_requests, {}},
      {"MarkRaisedAgainBeforeTheSentinel",
       {{"missing-ack", "before-sentinel"}}, {},
       mark_timeout("before execute sentinel", 1), "", loaded(), all_requests, {}},
      {"SentinelUnacknowledged",
       {{"missing-ack", "sentinel"}}, {},
       mark_timeout("execute sentinel", 1), "", loaded(), all_requests, {}},
      {"InitialSyncUnacknowledged",
       {{"missing-ack", "initial-sync"}}, {},
       mark_timeout("application initial sync", c600_batches), "", loaded(), all_requests, {}},

      // After the load: the poll and the report's debug reads. Their errors
      // are the driver's own, without the runtime's wrapper.
      {"TileNeverTraps",
       {{"hanging-tile", "0"}}, {},
       "Error: memory-resident trap timed out\n", "", loaded(), all_requests, {}},
      {"TileRowNeverTraps",
       {{"hanging-row", "0"}}, {},
       "Error: memory-resident trap timed out\n", "", loaded(), all_requests, {}},
      {"TdiStaysBusy",
       {{"tdi-busy", std::nullopt}}, {},
       "Error: device timeout: TDI instruction\n", "", loaded(), all_requests, {}},
      {"TdiFails",
       {{"tdi-error", "5"}}, {},
       "Error: invalid device data: TDI instruction failed with status 0x5\n", "", loaded(),
       all_requests, {}},
      // A context that left the trapped state must be stopped for the reads.
      {"ContextLeavesTheTrapAndNeverStops",
       {{"state-after-trap", "1"}, {"context-never-stops", std::nullopt}}, {},
       "Error: device timeout: stopping tile context\n", "", loaded(), all_requests,
       {"device closed with tile 0 context 0 left stopped by the host"}, 1, 0},
      // Stopped and released once for the status, once for the pc.
      {"ContextLeavesTheTrapForARunningState",
       {{"state-after-trap", "1"}}, {},
       wrong_trap, "tile=0 context_state=1 pc={pc} status=0x00000020 exception=TEXCPT_PBRK0\n",
       loaded(), all_requests, {}, 0, 2},
      {"ContextLeavesTheTrapForAStoppedState",
       {{"state-after-trap", "2"}}, {},
       wrong_trap, "tile=0 context_state=2 pc={pc} status=0x00000020 exception=TEXCPT_PBRK0\n",
       loaded(), all_requests, {}},
      {"TileTrapsWithPatchedBreakOne",
       {{"trap", "0"}}, {},
       wrong_trap, "tile=0 context_state=3 pc={pc} status=0x00000030 exception=TEXCPT_PBRK1\n",
       loaded(), all_requests, {}},
      {"TileTrapsWithNoException",
       {{"trap", "0:TEXCPT_NONE"}}, {},
       wrong_trap, "tile=0 context_state=3 pc={pc} status=0x00000000 exception=TEXCPT_NONE\n",
       loaded(), all_requests, {}},

      // A stop signal ends whichever wait takes it; the card is released
      // as on any failure, the exchange buffers restored. The loads take
      // well under a millisecond of the card's time.
      {"StopSignalWhileTheAutoloaderIsBusy",
       {{"stuck-autoloader", "1"}, {"signal", "SIGINT@1"}}, {},
       "Error: stopped by SIGINT\n", "", device(), 8, {}, 0, 0, 130},
      {"StopSignalWhileABatchIsUnacknowledged",
       {{"missing-ack", "batch:3"}, {"signal", "SIGTERM@5"}}, {},
       "Error: stopped by SIGTERM\n", "", loaded(), all_requests, {}, 0, 0, 143},
      {"StopSignalInTheTrapPoll",
       {{"hanging-tile", "0"}, {"signal", "SIGHUP@1.5"}}, {},
       "Error: stopped by SIGHUP\n", "", loaded(), all_requests, {}, 0, 0, 129},
      // A signal after the run's last wait is never taken: the run ends as
      // it would have.
      {"StopSignalAfterTheLastWait",
       {{"signal", "SIGTERM@60"}}, {}, "", probe_line, loaded(), all_requests, {}},
  };
  return table;
}
// clang-format on

using breakcheck_test::build_dir;
using breakcheck_test::Outcome;

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    // One kernel cache for the matrix: the first run compiles the runtime,
    // the others find it.
    const fs::path cache = fs::path(::testing::TempDir()) / "breakcheck-fault-matrix-cache";
    fs::create_directories(cache);
    ::setenv("IPU_KERNEL_CACHE", cache.c_str(), 1);
  }

  // Follows the card's trace for the release steps (the last CCSR write
  // standing for the guard's restore) and for accesses the card does not
  // know, such as a register written after the window was unmapped.
  void watch() {
    card_.trace().enable(true);
    card_.trace().set_sink(
        [this](const ipu_sim::Transaction& t) {
          using Kind = ipu_sim::Transaction::Kind;
          ++seen_;
          switch (t.kind) {
            case Kind::Write:
              if (t.address == ipu_driver::reg::ccsr.number()) last_ccsr_write_ = seen_;
              break;
            case Kind::Ioctl:
              if (t.address == io::detach_host_buffer) steps_.emplace_back(seen_, "detach buffer");
              break;
            case Kind::UnmapAnonymous: steps_.emplace_back(seen_, "unmap buffer"); break;
            case Kind::Munmap: steps_.emplace_back(seen_, "unmap window"); break;
            case Kind::Close: steps_.emplace_back(seen_, "close device"); break;
            case Kind::Unknown: unknown_.push_back(ipu_sim::format_transaction(t)); break;
            default: break;
          }
        },
        false);
  }

  std::vector<std::string> released() {
    card_.trace().flush();
    std::vector<std::pair<std::size_t, std::string>> steps = steps_;
    if (card_.release().guard_seen && last_ccsr_write_ != 0) {
      steps.emplace_back(last_ccsr_write_, "restore CCSR");
    }
    std::sort(steps.begin(), steps.end());
    std::vector<std::string> names;
    for (auto& [at, name] : steps) names.push_back(std::move(name));
    return names;
  }

  Outcome run() {
    const std::vector<std::string> arguments{(build_dir() / "examples" / "c600.ipucfg").string(),
                                             (build_dir() / "sdk").string()};
    return breakcheck_test::run_command(arguments, card_);
  }

  ipu_sim::SimulatedC600 card_;
  std::size_t seen_ = 0;
  std::size_t last_ccsr_write_ = 0;
  std::vector<std::pair<std::size_t, std::string>> steps_;
  std::vector<std::string> unknown_;
};

TEST_P(FaultMatrix, ReportsTheFaultAndReleasesTheCard) {
  const Row& row = GetParam();
  for (const Fault& fault : row.faults) {
    const auto applied = ipu_sim::apply_fault(card_.faults(), fault.name, fault.value);
    ASSERT_TRUE(applied.has_value()) << applied.error();
  }
  for (const CallFailure& call : row.calls) card_.faults().call_failures.push_back(call);
  watch();

  const Outcome outcome = run();

  EXPECT_EQ(outcome.err, row.err);
  EXPECT_EQ(outcome.status, row.status.value_or(row.err.empty() ? 0 : 1));
  if (row.out.empty()) {
    EXPECT_EQ(outcome.out, "");
  } else {
    const auto tile = card_.tile_run(0);
    ASSERT_TRUE(tile.has_value());
    EXPECT_EQ(outcome.out, fmt::format(fmt::runtime(row.out),
                                       fmt::arg("pc", fmt::format("0x{:08x}", tile->pc))));
  }

  EXPECT_EQ(describe(card_.release()), describe(row.card));
  if (card_.release().guard_seen) {
    EXPECT_TRUE(card_.exchange_restored());
  }
  if (row.card.opens == 1 && row.card.attached_buffers == 0 && row.card.anonymous_mappings == 0) {
    EXPECT_TRUE(card_.released_cleanly());
  }
  const std::vector<unsigned long> expected_requests(request_order, request_order + row.requests);
  EXPECT_EQ(card_.ioctl_requests(), expected_requests);
  EXPECT_EQ(card_.diagnostics(), row.diagnostics);
  // What the host does after an injected fault follows from the fault: the
  // card holds none of it against the host.
  EXPECT_EQ(card_.violations(), std::vector<std::string>{});
  // Tile 0's debug window, as the card counts its accesses.
  const auto tile_0 = [](ipu_driver::TileDebugRegister r) {
    return static_cast<std::uint32_t>(ipu_driver::reg::tile_debug(support::PhysicalTile{0}, r));
  };
  EXPECT_EQ(card_.peek(tile_0(ipu_driver::reg::tdi::stop_mask)), row.stop_mask);
  EXPECT_EQ(card_.write_count(tile_0(ipu_driver::reg::tdi::release)), row.releases);
  EXPECT_EQ(released(), release_order(row.card));
  EXPECT_EQ(unknown_, std::vector<std::string>{});
}

// The report form of a JSON error object, as the text report prints it.
std::string report_of(const nlohmann::json& error) {
  std::string text = "Error: " + error["message"].get<std::string>();
  const nlohmann::json& causes = error["causes"];
  if (!causes.empty()) text += "\n\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    const std::string cause = causes[i];
    text += causes.size() == 1 ? "    " + cause : fmt::format("{:>5}: {}", i, cause);
    text += "\n";
  }
  return causes.empty() ? text + "\n" : text;
}

// The JSON document, the metrics and the exit status of the same fault say
// what the text report says, row by row.
TEST_P(FaultMatrix, EveryReaderTellsWhatTheTextReportTells) {
  const Row& row = GetParam();
  for (const Fault& fault : row.faults) {
    const auto applied = ipu_sim::apply_fault(card_.faults(), fault.name, fault.value);
    ASSERT_TRUE(applied.has_value()) << applied.error();
  }
  for (const CallFailure& call : row.calls) card_.faults().call_failures.push_back(call);
  const fs::path metrics = fs::path(::testing::TempDir()) / fmt::format("matrix-{}.prom", row.name);
  fs::remove(metrics);
  const Outcome outcome = breakcheck_test::run_command(
      {"--format", "json", "--metrics", metrics.string(),
       (build_dir() / "examples" / "c600.ipucfg").string(), (build_dir() / "sdk").string()},
      card_);
  const bool passed = row.err.empty();
  EXPECT_EQ(outcome.status, row.status.value_or(passed ? 0 : 1));
  EXPECT_EQ(outcome.err, "");
  const nlohmann::json doc = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(doc["passed"], passed);
  ASSERT_EQ(doc["cards"].size(), 1u);
  const nlohmann::json& card = doc["cards"][0];
  EXPECT_EQ(card["passed"], passed);
  // A run-wide error stands for the card's when the run failed before it.
  const nlohmann::json& error = doc["error"].is_null() ? card["error"] : doc["error"];
  EXPECT_EQ(error.is_null(), passed);
  if (!passed) {
    EXPECT_EQ(report_of(error), row.err);
  }
  // The report line was printed exactly when the JSON holds the report.
  EXPECT_EQ(card["report"].is_null(), row.out.empty());

  const auto read = support::read_file(metrics, support::input_limit);
  ASSERT_TRUE(read.has_value());
  const std::string file(read->begin(), read->end());
  const auto has = [&](const std::string& line) {
    return file.find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has(fmt::format("breakcheck_run_success {}", passed ? 1 : 0))) << file;
  EXPECT_TRUE(
      has(fmt::format("breakcheck_card_success{{device=\"/dev/ipu0\"}} {}", passed ? 1 : 0)))
      << file;
  if (passed) {
    EXPECT_EQ(file.find("breakcheck_run_error_info{"), std::string::npos) << file;
  } else {
    EXPECT_TRUE(has(fmt::format("breakcheck_run_error_info{{reason=\"/dev/ipu0: {}\"}} 1",
                                error["message"].get<std::string>())))
        << file;
  }
  EXPECT_EQ(has(fmt::format("breakcheck_report_info{{device=\"/dev/ipu0\",exception=\"{}\"}} 1",
                            card["report"].is_null() ? "" : card["report"]["exception"])),
            !card["report"].is_null())
      << file;
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// A fault or a failing call that the card gains later needs its own row.
TEST(FaultMatrixTable, CoversEveryFaultEveryPlatformCallAndEveryRequest) {
  std::set<std::string_view> faults;
  std::set<PlatformCall> calls;
  std::set<unsigned long> requests;
  for (const Row& row : rows()) {
    ipu_sim::Faults applied;
    for (const Fault& fault : row.faults) {
      faults.insert(fault.name);
      ASSERT_TRUE(ipu_sim::apply_fault(applied, fault.name, fault.value).has_value());
    }
    for (const CallFailure& call : row.calls) applied.call_failures.push_back(call);
    for (const CallFailure& call : applied.call_failures) {
      calls.insert(call.call);
      if (call.call == PlatformCall::Ioctl && call.request != 0 && call.occurrence == 1) {
        requests.insert(call.request);
      }
    }
  }
  for (const ipu_sim::FaultDescription& fault : ipu_sim::fault_descriptions()) {
    EXPECT_TRUE(faults.contains(fault.name)) << "no row injects " << fault.name;
  }
  for (auto call = PlatformCall::Open; call <= PlatformCall::Lock;
       call = static_cast<PlatformCall>(static_cast<int>(call) + 1)) {
    EXPECT_TRUE(calls.contains(call)) << "no row fails " << ipu_sim::platform_call_name(call);
  }
  for (const unsigned long request : request_order) {
    EXPECT_TRUE(requests.contains(request)) << fmt::format("no row fails request {:#x}", request);
  }
}

}  // namespace
