// The device file: what opens, what maps, which requests succeed, and the
// errno of each misuse.

#include <fcntl.h>
#include <sys/mman.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_driver/ioctl.hpp"
#include "ipu_sim/knobs.hpp"
#include "ipu_sim/simulated_c600.hpp"

namespace ipu_sim {
namespace {

namespace io = ipu_driver::ioctl;
// Checks the card's versions of the system calls: open, lock, mmap, ioctl, close, anonymous
// mappings, sleep and the signal mask. Requests depend on an order: open the file, take its lock,
// attach, and then the rest. Tests leave out or repeat a step, or pass a bad argument, and check
// the return value and errno. Some misuse succeeds and only adds a line to the card's diagnostics.
// open_locked does the first two steps and the Attached fixture all three.
constexpr int flags = ipu_driver::device_open_flags;
// The one length that mmap accepts; a page more or a page less is refused.
constexpr std::size_t window = ipu_driver::config_map_size;

// An open file of the card that holds its lock, as the driver takes it.
int open_locked(SimulatedC600& card) {
  // ASSERT macros cannot be used in a function that returns a value, so a failure here is recorded
  // and the test goes on with the descriptor it got.
  const int fd = card.open(card.path().c_str(), flags);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(card.lock_exclusive(fd), 0);
  return fd;
}

struct OpenCase {
  const char* path;
  int flags;
  int error;  // 0: opens
};

TEST(DeviceFile, OpensOnlyIpu0ReadWrite) {
  // The second row leaves out O_CLOEXEC and still opens; the next test shows the diagnostic it
  // costs. A trailing slash is enough to make the path an unknown one.
  const OpenCase cases[] = {
      {"/dev/ipu0", flags, 0},
      {"/dev/ipu0", O_RDWR, 0},
      {"/dev/ipu1", flags, ENOENT},
      {"/dev/ipu0/", flags, ENOENT},
      {"", flags, ENOENT},
      {"/dev/ipu0", O_RDONLY | O_CLOEXEC, EACCES},
      {"/dev/ipu0", O_WRONLY | O_CLOEXEC, EACCES},
      {"/dev/ipu0", flags | O_DIRECTORY, ENOTDIR},
      {"/dev/ipu0", flags | O_CREAT | O_EXCL, EEXIST},
  };
  for (const OpenCase& c : cases) {
    SimulatedC600 card;
    errno = 0;
    const int fd = card.open(c.path, c.flags);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.path;
    } else {
      EXPECT_EQ(fd, -1) << c.path << " " << c.flags;
      EXPECT_EQ(errno, c.error) << c.path << " " << c.flags;
    }
  }
}

TEST(DeviceFile, OpenWithoutCloexecIsDiagnosed) {
  SimulatedC600 card;
  ASSERT_GE(card.open(device_path, O_RDWR), 0);
  ASSERT_EQ(card.diagnostics().size(), 1u);
  EXPECT_EQ(card.diagnostics()[0],
            "device file opened without O_CLOEXEC: child processes would inherit it");
}

TEST(DeviceFile, OnlyTheOpenFileHoldingTheLockDrivesTheCard) {
  SimulatedC600 card;
  const int first = card.open(device_path, flags);
  const int second = card.open(device_path, flags);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_NE(first, second);
  // Unlocked, neither may map or send a request.
  EXPECT_EQ(card.ioctl(first, io::attach_ipu, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(card.diagnostics().back(), "ioctl on a descriptor that does not hold the device lock");
  EXPECT_EQ(card.lock_exclusive(first), 0);
  // Locking again through the holder succeeds, as flock(2) allows; through the other open file it
  // would block.
  EXPECT_EQ(card.lock_exclusive(first), 0);
  EXPECT_EQ(card.lock_exclusive(second), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(card.mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, second, 0), MAP_FAILED);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(card.diagnostics().back(), "mmap on a descriptor that does not hold the device lock");
  EXPECT_EQ(card.ioctl(first, io::attach_ipu, 0), 0);
  // Closing the holder frees the lock and the attach with it.
  ASSERT_EQ(card.close(first), 0);
  // A descriptor that is already closed gives EBADF and does not add to the count, so closes is 2
  // at the end.
  EXPECT_EQ(card.close(first), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(card.lock_exclusive(first), -1);
  EXPECT_EQ(errno, EBADF);
  // The second descriptor is still open, so the device counts as open until that one is closed as
  // well.
  EXPECT_TRUE(card.release().device_open);
  EXPECT_EQ(card.lock_exclusive(second), 0);
  // The attach belonged to the first descriptor and ended with it; the new holder has to attach
  // for itself before this request works.
  EXPECT_EQ(card.ioctl(second, io::set_ipu_id, 0), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(card.ioctl(second, io::attach_ipu, 0), 0);
  ASSERT_EQ(card.close(second), 0);
  EXPECT_FALSE(card.release().device_open);
  EXPECT_EQ(card.release().opens, 2u);
  EXPECT_EQ(card.release().closes, 2u);
}

TEST(DeviceFile, AnotherProbeHoldsTheCardUntilTheCardsClockPassesItsTime) {
  SimulatedC600 card;
  // The lock is refused while the card's clock is below 3 s: at 2999 ms it still fails, and at
  // exactly 3000 ms it succeeds.
  card.faults().held_until = std::chrono::seconds(3);
  const int fd = card.open(device_path, flags);
  EXPECT_EQ(card.lock_exclusive(fd), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  (void)card.sleep_for(std::chrono::milliseconds(2999));
  EXPECT_EQ(card.lock_exclusive(fd), -1);
  (void)card.sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(card.lock_exclusive(fd), 0);
}

TEST(DeviceFile, AHostHoldsIndependentCardsEachWithItsOwnClock) {
  // The object that set_card_count is called on is itself card 0, so card(1) and card(2) are the
  // further ones.
  SimulatedC600 host;
  host.set_card_count(3);
  ASSERT_EQ(host.card_count(), 3u);
  std::vector<std::string> paths;
  // Asked of card 2, the list still covers the whole host; the lookup through card 1 below finds
  // card 2 as well.
  ASSERT_EQ(host.card(2).list_devices(paths), 0);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/ipu0", "/dev/ipu1", "/dev/ipu2"}));
  EXPECT_EQ(&host.device_platform("/dev/ipu0"), &host);
  EXPECT_EQ(&host.device_platform("/dev/ipu2"), &host.card(2));
  EXPECT_EQ(&host.card(1).device_platform("/dev/ipu2"), &host.card(2));
  // A path no card answers to fails to open, as on the system.
  ipu_driver::Platform& none = host.device_platform("/dev/ipu3");
  EXPECT_EQ(none.open("/dev/ipu3", flags), -1);
  EXPECT_EQ(errno, ENOENT);

  SimulatedC600& card = host.card(2);
  EXPECT_EQ(card.path(), "/dev/ipu2");
  EXPECT_EQ(card.open("/dev/ipu0", flags), -1);
  const int fd = open_locked(card);
  EXPECT_EQ(card.ioctl(fd, io::attach_ipu, 0), 0);
  (void)card.sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(card.now(), std::chrono::seconds(5));
  EXPECT_EQ(host.now(), std::chrono::nanoseconds(0));
  // Card 0 is untouched: its lock is free and nothing is attached.
  EXPECT_FALSE(host.release().device_open);
  const int fd0 = open_locked(host);
  EXPECT_EQ(host.ioctl(fd0, io::set_ipu_id, 0), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(card.close(fd), 0);
  EXPECT_EQ(host.close(fd0), 0);
  EXPECT_TRUE(card.released_cleanly());
}

struct MapCase {
  std::size_t length;
  int protection;
  int flags;
  off_t offset;
  int error;
};

TEST(DeviceFile, MapsOnlyTheWholeSharedBar) {
  const MapCase cases[] = {
      {window, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0},
      {window - 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 0, EINVAL},
      {window + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 0, EINVAL},
      {window, PROT_READ | PROT_WRITE, MAP_SHARED, 4096, EINVAL},
      {window, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, EINVAL},
      {window, PROT_READ, MAP_SHARED, 0, EACCES},
      {window, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED, 0, EPERM},
      {0, PROT_READ | PROT_WRITE, MAP_SHARED, 0, EINVAL},
  };
  for (const MapCase& c : cases) {
    SimulatedC600 card;
    // The lock comes first, since without it mmap fails with EBUSY and hides the errno under test.
    const int fd = open_locked(card);
    errno = 0;
    void* p = card.mmap(nullptr, c.length, c.protection, c.flags, fd, c.offset);
    if (c.error == 0) {
      EXPECT_NE(p, MAP_FAILED);
    } else {
      EXPECT_EQ(p, MAP_FAILED) << c.length << " " << c.flags << " " << c.offset;
      EXPECT_EQ(errno, c.error) << c.length << " " << c.flags << " " << c.offset;
    }
  }
}

TEST(DeviceFile, MapNeedsTheOpenDescriptorAndOnlyOnce) {
  SimulatedC600 card;
  // 1000 is the first descriptor the card gives out, but nothing has been opened yet.
  EXPECT_EQ(card.mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, 1000, 0), MAP_FAILED);
  EXPECT_EQ(errno, EBADF);
  const int fd = open_locked(card);
  void* p = card.mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(card.mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, EBUSY);
  // The window goes only as a whole: the tail without its first page is refused and the mapping
  // stays, so the full unmap after it works, once. Only that one is counted.
  EXPECT_EQ(card.munmap(static_cast<char*>(p) + 4096, window - 4096), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(card.munmap(p, window), 0);
  EXPECT_EQ(card.munmap(p, window), -1);
  EXPECT_EQ(card.release().window_unmaps, 1u);
}

TEST(DeviceFile, RequestsNeedAttachFirst) {
  SimulatedC600 card;
  const int fd = open_locked(card);
  EXPECT_EQ(card.ioctl(fd, io::set_ipu_id, 0), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(card.ioctl(fd, io::stop_monitoring, 0), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(card.ioctl(fd, io::attach_ipu, 0), 0);
  EXPECT_EQ(card.ioctl(fd, io::attach_ipu, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(card.ioctl(fd, io::set_ipu_id, 0), 0);
  EXPECT_EQ(card.ioctl(fd + 1, io::set_ipu_id, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(DeviceFile, UnknownRequestIsNotATty) {
  SimulatedC600 card;
  const int fd = open_locked(card);
  // Attached first, so that a missing attach cannot be the reason why a request is refused.
  ASSERT_EQ(card.ioctl(fd, io::attach_ipu, 0), 0);
  for (unsigned long request : {0xC008ED0DUL, 0x0000ED25UL, 0x5401UL, 0UL}) {
    EXPECT_EQ(card.ioctl(fd, request, 0), -1);
    EXPECT_EQ(errno, ENOTTY) << std::hex << request;
  }
}

// A card that is open, locked and attached, and still monitored by the kernel driver; a test that
// resets the ICU has to send stop_monitoring first.
class Attached : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = open_locked(card);
    ASSERT_EQ(card.ioctl(fd, io::attach_ipu, 0), 0);
  }
  // Sends one message and returns the reply. The ioctl takes the address of a record that holds
  // the addresses of both messages as integers. received starts as zeros, so a card that writes no
  // reply gives an all-zero message, which the silent case relies on.
  ipu_driver::MailboxMessage transact(const ipu_driver::MailboxMessage& sent) {
    ipu_driver::MailboxMessage received{};
    ipu_driver::MailboxArgument argument{reinterpret_cast<std::uintptr_t>(&sent),
                                         reinterpret_cast<std::uintptr_t>(&received)};
    EXPECT_EQ(card.ioctl(fd, io::icu_mailbox, reinterpret_cast<std::uintptr_t>(&argument)), 0);
    return received;
  }
  SimulatedC600 card;
  int fd = -1;
};

TEST_F(Attached, IcuAnswersTheResetWithItsKind) {
  ASSERT_EQ(card.ioctl(fd, io::stop_monitoring, 0), 0);
  // Only the bits under the mask are compared here; the answer forced by icu_answer below is
  // compared as a whole word.
  EXPECT_EQ(transact(ipu_driver::icu_reset_request).words[0] & ipu_driver::icu_reply_kind_mask,
            0x40780000u);
  card.faults().icu_answer = 0x4079020E;
  EXPECT_EQ(transact(ipu_driver::icu_reset_request).words[0], 0x4079020Eu);
  // icu_silent wins over icu_answer, which is still set. The ioctl itself still returns 0, as
  // transact expects.
  card.faults().icu_silent = true;
  EXPECT_EQ(transact(ipu_driver::icu_reset_request), ipu_driver::MailboxMessage{});
}

TEST_F(Attached, MonitoringFollowsTheRequests) {
  EXPECT_TRUE(card.monitoring().monitoring);
  ASSERT_EQ(card.ioctl(fd, io::stop_monitoring, 0), 0);
  (void)transact(ipu_driver::icu_reset_request);
  ASSERT_EQ(card.ioctl(fd, io::start_monitoring, 0), 0);
  ASSERT_EQ(card.ioctl(fd, io::accumulate_errors, 0), 0);
  ASSERT_EQ(card.ioctl(fd, io::notify_reset, 0), 0);
  const std::uint32_t id = 0;
  ASSERT_EQ(card.ioctl(fd, io::set_secondary_ipu_id, reinterpret_cast<std::uintptr_t>(&id)), 0);
  EXPECT_TRUE(card.monitoring().monitoring);
  EXPECT_TRUE(card.monitoring().accumulating_errors);
  EXPECT_TRUE(card.monitoring().reset_notified);
  EXPECT_EQ(card.monitoring().secondary_id, 0u);
  EXPECT_EQ(card.monitoring().icu_resets, 1u);
  EXPECT_TRUE(card.diagnostics().empty());
  // A reset while the kernel driver still monitors is refused.
  ipu_driver::MailboxMessage received{};
  ipu_driver::MailboxArgument argument{
      reinterpret_cast<std::uintptr_t>(&ipu_driver::icu_reset_request),
      reinterpret_cast<std::uintptr_t>(&received)};
  EXPECT_EQ(card.ioctl(fd, io::icu_mailbox, reinterpret_cast<std::uintptr_t>(&argument)), -1);
  EXPECT_EQ(errno, EBUSY);
  // The refused reset leaves the reply untouched and is not counted.
  EXPECT_EQ(received, ipu_driver::MailboxMessage{});
  EXPECT_EQ(card.monitoring().icu_resets, 1u);
  EXPECT_EQ(card.diagnostics().back(),
            "ICU reset requested while the kernel driver was still monitoring");
}

TEST_F(Attached, MailboxRecordPointersAreChecked) {
  // While the driver monitors, a reset gives EBUSY; stopping it leaves the pointers as the only
  // thing wrong.
  ASSERT_EQ(card.ioctl(fd, io::stop_monitoring, 0), 0);
  EXPECT_EQ(card.ioctl(fd, io::icu_mailbox, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  ipu_driver::MailboxArgument argument{};
  EXPECT_EQ(card.ioctl(fd, io::icu_mailbox, reinterpret_cast<std::uintptr_t>(&argument)), -1);
  EXPECT_EQ(errno, EFAULT);
  // Pointers into memory the process does not have, or cannot write, fail
  // as copy_from_user and copy_to_user fail.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // A PROT_NONE page is mapped but can be neither read nor written. It is tried in turn as the
  // record, as the reply, as the request and as the argument of two other requests.
  const auto unreadable = reinterpret_cast<std::uintptr_t>(page);
  EXPECT_EQ(card.ioctl(fd, io::icu_mailbox, unreadable), -1);
  EXPECT_EQ(errno, EFAULT);
  const ipu_driver::MailboxMessage sent = ipu_driver::icu_reset_request;
  argument = {reinterpret_cast<std::uintptr_t>(&sent), unreadable};
  EXPECT_EQ(card.ioctl(fd, io::icu_mailbox, reinterpret_cast<std::uintptr_t>(&argument)), -1);
  EXPECT_EQ(errno, EFAULT);
  argument = {unreadable, reinterpret_cast<std::uintptr_t>(&sent)};
  EXPECT_EQ(card.ioctl(fd, io::icu_mailbox, reinterpret_cast<std::uintptr_t>(&argument)), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(card.ioctl(fd, io::set_secondary_ipu_id, unreadable), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(card.ioctl(fd, io::attach_host_buffer, unreadable), -1);
  EXPECT_EQ(errno, EFAULT);
  munmap(page, 4096);
}

TEST_F(Attached, HostBuffersMustBeTheProcesssMappings) {
  void* buffer = card.map_anonymous(8192, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
  ASSERT_NE(buffer, MAP_FAILED);
  // Gives the errno of a refused attach, or 0; errno is cleared first so that an old value is not
  // reported.
  auto attach = [&](std::uint32_t index, std::uint32_t size, std::uintptr_t address) {
    ipu_driver::AttachBufferData data{index, size, address};
    errno = 0;
    const int r = card.ioctl(fd, io::attach_host_buffer, reinterpret_cast<std::uintptr_t>(&data));
    return r == 0 ? 0 : errno;
  };
  const auto at = reinterpret_cast<std::uintptr_t>(buffer);
  EXPECT_EQ(attach(0, 0, at), EINVAL);
  // The buffer has 8192 bytes: one byte more is too long, and a start at its end is outside. A
  // stack variable fails as well, since it does not come from map_anonymous.
  EXPECT_EQ(attach(0, 8193, at), EFAULT);
  EXPECT_EQ(attach(0, 4096, at + 8192), EFAULT);
  int local = 0;
  EXPECT_EQ(attach(0, 4, reinterpret_cast<std::uintptr_t>(&local)), EFAULT);
  EXPECT_EQ(attach(0, 8192, at), 0);
  // Index 0 is in use until it is detached, and index 1 was not attached.
  EXPECT_EQ(attach(0, 8192, at), EBUSY);
  EXPECT_EQ(card.ioctl(fd, io::detach_host_buffer, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(card.ioctl(fd, io::detach_host_buffer, 0), 0);
  EXPECT_EQ(card.unmap_anonymous(buffer, 8192), 0);
  EXPECT_EQ(card.release().buffer_attaches, 1u);
  EXPECT_EQ(card.release().buffer_detaches, 1u);
  EXPECT_EQ(card.release().anonymous_mappings, 0u);
}

// A buffer mapped without pre-faulting is advised and populated before it is
// attached; attached before populating, it is diagnosed (the kernel driver
// pins faulted-in pages). Advice outside a host buffer, or of another kind,
// is refused as madvise(2) refuses it.
TEST_F(Attached, LazyHostBuffersArePopulatedBeforeTheyAreAttached) {
  constexpr std::size_t size = 0x400000;
  void* buffer = card.map_anonymous(size, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_NE(buffer, MAP_FAILED);
  EXPECT_EQ(card.advise_anonymous(buffer, size, MADV_HUGEPAGE), 0);
  EXPECT_EQ(card.advise_anonymous(buffer, size, MADV_POPULATE_WRITE), 0);
  ipu_driver::AttachBufferData data{0, size, reinterpret_cast<std::uintptr_t>(buffer)};
  ASSERT_EQ(card.ioctl(fd, io::attach_host_buffer, reinterpret_cast<std::uintptr_t>(&data)), 0);
  EXPECT_TRUE(card.diagnostics().empty());
  EXPECT_EQ(card.ioctl(fd, io::detach_host_buffer, 0), 0);

  int local = 0;
  EXPECT_EQ(card.advise_anonymous(&local, sizeof local, MADV_HUGEPAGE), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(card.advise_anonymous(buffer, size + 4096, MADV_HUGEPAGE), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(card.advise_anonymous(buffer, size, MADV_DONTNEED), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(card.unmap_anonymous(buffer, size), 0);

  void* unpopulated = card.map_anonymous(4096, MAP_PRIVATE | MAP_ANONYMOUS);
  data = {1, 4096, reinterpret_cast<std::uintptr_t>(unpopulated)};
  // The attach succeeds all the same; only the diagnostic tells that the pages were not faulted
  // in. The data record is reused with index 1.
  ASSERT_EQ(card.ioctl(fd, io::attach_host_buffer, reinterpret_cast<std::uintptr_t>(&data)), 0);
  EXPECT_EQ(card.diagnostics(),
            std::vector<std::string>{"host buffer 1 attached before its pages were faulted in"});
  // Detached before unmapping, as the other order adds a diagnostic.
  EXPECT_EQ(card.ioctl(fd, io::detach_host_buffer, 1), 0);
  EXPECT_EQ(card.unmap_anonymous(unpopulated, 4096), 0);

  EXPECT_EQ(card.map_anonymous(4096, MAP_SHARED | MAP_ANONYMOUS), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Attached, UnmappingAnAttachedBufferIsDiagnosed) {
  // MAP_POPULATE avoids the diagnostic about pages not faulted in, so that the list has exactly
  // one entry. The unmap itself succeeds.
  void* buffer = card.map_anonymous(4096, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
  ipu_driver::AttachBufferData data{0, 4096, reinterpret_cast<std::uintptr_t>(buffer)};
  ASSERT_EQ(card.ioctl(fd, io::attach_host_buffer, reinterpret_cast<std::uintptr_t>(&data)), 0);
  EXPECT_EQ(card.unmap_anonymous(buffer, 4096), 0);
  ASSERT_EQ(card.diagnostics().size(), 1u);
  EXPECT_EQ(card.diagnostics()[0], "host buffer 0 unmapped while still attached to the card");
}

// A stop signal reaches the host at its time of the card's clock: the sleep
// that spans it ends there, every later sleep of every card of the host
// returns it too, and a reset card has none.
TEST(DeviceFile, AStopSignalEndsTheSleepThatReachesItsTimeOnEveryCard) {
  SimulatedC600 host;
  host.set_card_count(2);
  SimulatedC600& card = host.card(1);
  sigset_t all;
  sigfillset(&all);
  // A stop signal that the host has not blocked is recorded as a violation, as the last part
  // shows; this keeps the list empty.
  ASSERT_EQ(card.signal_mask(SIG_BLOCK, &all, nullptr), 0);
  // Due at 250 ms on card 1's clock. The first sleep ends at 200 ms and returns 0; the second
  // would end at 400 ms, so it is cut short at 250 ms and returns SIGTERM. The third returns at
  // once and the clock stands still.
  ASSERT_TRUE(ipu_sim::apply_fault(card.faults(), "signal", "SIGTERM@0.25").has_value());
  EXPECT_EQ(card.sleep_for(std::chrono::milliseconds(200)), 0);
  EXPECT_EQ(host.stop_signal(), 0);
  EXPECT_EQ(card.sleep_for(std::chrono::milliseconds(200)), SIGTERM);
  EXPECT_EQ(card.now(), std::chrono::milliseconds(250));
  EXPECT_EQ(card.sleep_for(std::chrono::milliseconds(200)), SIGTERM);
  EXPECT_EQ(card.now(), std::chrono::milliseconds(250));
  // Card 0's own clock is still at 0, yet the signal has reached the host as a whole, so this
  // sleep returns at once too.
  EXPECT_EQ(host.sleep_for(std::chrono::seconds(1)), SIGTERM);
  EXPECT_EQ(host.stop_signal(), SIGTERM);
  EXPECT_EQ(host.now(), std::chrono::nanoseconds(0));
  EXPECT_EQ(card.violations(), std::vector<std::string>{});
  host.reset();
  EXPECT_EQ(host.stop_signal(), 0);
  EXPECT_EQ(host.sleep_for(std::chrono::seconds(1)), 0);

  // One the host has not blocked would have ended a real process at once.
  SimulatedC600 unblocked;
  // Due at time 0, so even a sleep of no length meets it.
  unblocked.faults().stop_signal = ipu_sim::StopSignalFault{SIGINT, std::chrono::seconds(0)};
  EXPECT_EQ(unblocked.sleep_for(std::chrono::nanoseconds(0)), SIGINT);
  EXPECT_EQ(unblocked.violations(),
            std::vector<std::string>{"SIGINT reached the host unblocked: it would have ended the "
                                     "process without releasing the card"});
}

TEST(DeviceFile, SignalMaskIsKeptNotApplied) {
  SimulatedC600 card;
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  // With a null set pthread_sigmask only reads the mask, so the process's own mask can be compared
  // before and after.
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  ASSERT_EQ(card.signal_mask(SIG_BLOCK, &all, nullptr), 0);
  EXPECT_TRUE(card.signal_blocked(SIGINT));
  EXPECT_TRUE(card.signal_blocked(SIGTERM));
  // SIGKILL and SIGSTOP cannot be blocked, even when the set names them.
  EXPECT_FALSE(card.signal_blocked(SIGKILL));
  EXPECT_FALSE(card.signal_blocked(SIGSTOP));
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
  // Like pthread_sigmask, the call returns the error number itself and not -1.
  EXPECT_EQ(card.signal_mask(42, &all, nullptr), EINVAL);
}

TEST(DeviceFile, InjectedCallFailuresHitTheChosenCall) {
  SimulatedC600 card;
  // After the call and its errno come the request to match, which matching call fails, and what it
  // returns. Here the first set_ipu_id returns 1 with EIO and the next one works; the second open
  // fails with -1 and EMFILE.
  card.faults().call_failures.push_back({PlatformCall::Ioctl, EIO, io::set_ipu_id, 1, 1});
  card.faults().call_failures.push_back({PlatformCall::Open, EMFILE, 0, 2, -1});
  const int fd = open_locked(card);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(card.ioctl(fd, io::attach_ipu, 0), 0);
  EXPECT_EQ(card.ioctl(fd, io::set_ipu_id, 0), 1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(card.ioctl(fd, io::set_ipu_id, 0), 0);
  ASSERT_EQ(card.close(fd), 0);
  EXPECT_EQ(card.open(device_path, flags), -1);
  EXPECT_EQ(errno, EMFILE);
}

}  // namespace
}  // namespace ipu_sim
