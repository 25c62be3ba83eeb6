#pragma once
// The interface of the card's kernel driver: the device file's open flags and
// mapping, the ten requests the driver issues, and the records passed with
// them. Requests are type 0xED; direction in bits 31..30, argument size in
// bits 29..16, number in bits 7..0 (the Linux ioctl encoding).

#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/c600.hpp"

namespace ipu_driver {

namespace ioctl {
inline constexpr unsigned long attach_ipu = 0xC008ED0A;            // value 0
inline constexpr unsigned long set_ipu_id = 0xC008ED0E;            // value 0
inline constexpr unsigned long stop_monitoring = 0x0000ED22;       // value 0
inline constexpr unsigned long start_monitoring = 0x0000ED23;      // value 0
inline constexpr unsigned long accumulate_errors = 0x0000ED24;     // value 0
inline constexpr unsigned long notify_reset = 0x4004ED2D;          // value 0
inline constexpr unsigned long set_secondary_ipu_id = 0x4008ED2F;  // &u32 holding 0
inline constexpr unsigned long icu_mailbox = 0xC008ED1F;           // &MailboxArgument
inline constexpr unsigned long attach_host_buffer = 0xC008ED0B;    // &AttachBufferData
inline constexpr unsigned long detach_host_buffer = 0xC008ED0C;    // the index as value

inline constexpr std::uint8_t request_type = 0xED;
}  // namespace ioctl

// The device file and its configuration BAR mapping.
inline constexpr int device_open_flags = O_RDWR | O_CLOEXEC;
static_assert(device_open_flags == 0x80002, "the kernel driver expects O_RDWR | O_CLOEXEC");
// While another probe holds the device, the lock is tried again this often
// until the wait the caller allowed runs out.
inline constexpr std::chrono::milliseconds device_lock_retry{50};
inline constexpr int config_map_protection = PROT_READ | PROT_WRITE;
inline constexpr int config_map_flags = MAP_SHARED;
inline constexpr std::size_t config_map_size = support::c600::config_space_bytes;
inline constexpr long config_map_offset = 0;
// Host buffers: anonymous and private, and populated before the kernel
// driver pins them. A buffer is first mapped without pre-faulting, in whole
// huge pages (the kernel aligns such a mapping to them), advised to
// transparent huge pages and then populated for writing: MAP_POPULATE would
// fault base pages in during mmap, before any advice could apply. Where a
// step is refused the buffer is mapped pre-faulted on base pages instead.
inline constexpr int host_buffer_lazy_map_flags = MAP_PRIVATE | MAP_ANONYMOUS;
inline constexpr int host_buffer_map_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
static_assert(host_buffer_lazy_map_flags == 0x22 && host_buffer_map_flags == 0x8022);
// The x86-64 transparent huge page (PMD) size.
inline constexpr std::size_t host_buffer_huge_page = 0x200000;

// One ICU message: five little-endian words, 20 bytes.
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};
static_assert(sizeof(MailboxMessage) == 20);

// The mailbox request's argument: the kernel driver reads the message at
// `sent` and writes its answer to `received`.
struct MailboxArgument {
  std::uint64_t sent = 0;      // address of the request MailboxMessage
  std::uint64_t received = 0;  // address of the response MailboxMessage
};
static_assert(sizeof(MailboxArgument) == 16);
static_assert(offsetof(MailboxArgument, sent) == 0);
static_assert(offsetof(MailboxArgument, received) == 8);

// The "attach host buffer" argument.
struct AttachBufferData {
  std::uint32_t index = 0;    // host buffer slot
  std::uint32_t size = 0;     // length in bytes
  std::uint64_t address = 0;  // the buffer's address in this process
};
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, index) == 0);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

// The ICU reset request and the part of the answer that is checked.
inline constexpr MailboxMessage icu_reset_request{{0x4078020E, 0, 0, 0, 0}};
inline constexpr std::uint32_t icu_reply_kind_mask = 0xFFFF0000;

}  // namespace ipu_driver
