// The floor of a whole run's load, as a process of its own: what any loader
// of the probe's application must do to the transport buffer, and nothing
// else. It maps the buffer the way the host buffer does (transparent huge
// pages where the kernel offers them, pre-faulted base pages otherwise),
// writes for each batch of 64 tiles the descriptors and, for every frame of
// every image, what the protocol makes non-zero (frame header and 0xFF tail)
// plus the image's data bytes, then the 0xFF execute sentinel over the whole
// buffer, and unmaps. The buffer starts zero and every batch has the same
// shape, so no batch has anything of the previous one to clear.
//
//   breakcheck-load-floor [FRAMES_PER_IMAGE [DATA_BYTES_PER_IMAGE [TILES]]]
//
// The defaults are the probe's: 1472 images of 50896 bytes (52 frames) with
// 336 data bytes each (entry stub, linked runtime, generated code, the
// completion word). scripts/whole-run-vs-floor runs it alternated with
// breakcheck-sim.
//
//   breakcheck-load-floor --card-reads [...]
//
// adds the least a card that trusts nothing must read, in the same process:
// every byte of each batch twice (as the host hands it over at the mark,
// and again at the answer, which is how a change in between shows), and
// the whole buffer once more for the sentinel, each through the C library's
// memcmp against what the process wrote. No run whose card checks the load
// can cost less than this process.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/platform.hpp"
#include "ipu_driver/transport.hpp"
#include "support/bytes.hpp"
#include "support/out_of_memory.hpp"

namespace transport = ipu_driver::transport;

namespace {

std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
  if (argc <= index) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(argv[index], &end, 10);
  if (end == argv[index] || *end != '\0') {
    std::fprintf(stderr, "breakcheck-load-floor: '%s' is not a number\n", argv[index]);
    std::exit(2);
  }
  return static_cast<std::size_t>(value);
}

// What memcmp found, kept so that the reads cannot be left out.
volatile int differences = 0;

const std::uint8_t zeros[transport::frame_payload_bytes] = {};

// The card's read of one batch of `images` images of `frames` frames: each
// frame's header and tail, its data and the zero payload after it.
void read_batch(const std::uint8_t* bytes, std::size_t first, std::size_t images,
                std::size_t frames, std::size_t data_bytes, const std::uint8_t* data) {
  const std::size_t framed = frames * transport::frame_bytes;
  std::uint8_t tail[transport::frame_bytes - transport::frame_tail_offset];
  std::memset(tail, transport::frame_tail_byte, sizeof tail);
  int found = 0;
  for (std::size_t j = 0; j < images; ++j) {
    std::size_t left = data_bytes;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* frame =
          bytes + transport::descriptor_area_bytes + j * framed + f * transport::frame_bytes;
      std::uint8_t header[transport::frame_payload_offset] = {};
      support::store_le32(header, static_cast<std::uint32_t>(f));
      support::store_le32(header + 4, static_cast<std::uint32_t>(first + j));
      if (f + 1 == frames) support::store_le32(header + 8, transport::frame_last_flag);
      const std::size_t here =
          left < transport::frame_payload_bytes ? left : transport::frame_payload_bytes;
      left -= here;
      // Tested for equality only, so that the compiler compares the header
      // and the tail inline.
      found |= std::memcmp(frame, header, sizeof header) != 0;
      if (here != 0) found |= std::memcmp(frame + transport::frame_payload_offset, data, here) != 0;
      found |= std::memcmp(frame + transport::frame_payload_offset + here, zeros,
                           transport::frame_payload_bytes - here) != 0;
      found |= std::memcmp(frame + transport::frame_tail_offset, tail, sizeof tail) != 0;
    }
  }
  differences = differences + found;
}

void read_sentinel(const std::uint8_t* bytes) {
  static std::uint8_t sentinel[std::size_t{64} * 1024];
  std::memset(sentinel, transport::sentinel_byte, sizeof sentinel);
  int found = 0;
  for (std::size_t at = 0; at < transport::buffer_bytes; at += sizeof sentinel) {
    const std::size_t n = std::min(sizeof sentinel, transport::buffer_bytes - at);
    found |= std::memcmp(bytes + at, sentinel, n) != 0;
  }
  differences = differences + found;
}

}  // namespace

int run_floor(int argc, char** argv) {
  const bool card_reads = argc > 1 && std::strcmp(argv[1], "--card-reads") == 0;
  if (card_reads) {
    --argc;
    ++argv;
  }
  const std::size_t frames = argument(argc, argv, 1, 52);
  const std::size_t data_bytes = argument(argc, argv, 2, 336);
  const std::size_t tiles = argument(argc, argv, 3, 1472);
  const std::size_t framed = frames * transport::frame_bytes;
  if (frames == 0 || frames > transport::max_frames ||
      data_bytes > frames * transport::frame_payload_bytes) {
    std::fprintf(stderr, "breakcheck-load-floor: the data does not fit the frames\n");
    return 2;
  }

  auto buffer =
      ipu_driver::HostBuffer::create(ipu_driver::linux_platform(), transport::buffer_bytes);
  if (!buffer) {
    std::fprintf(stderr, "breakcheck-load-floor: %s\n", buffer.error().display().c_str());
    return 1;
  }
  std::uint8_t* bytes = buffer->data();
  std::uint8_t data[transport::frame_payload_bytes];
  std::memset(data, 0x5A, sizeof data);

  for (std::size_t first = 0; first < tiles; first += transport::batch_tiles) {
    const std::size_t images = std::min<std::size_t>(transport::batch_tiles, tiles - first);
    for (std::size_t j = 0; j < images; ++j) {
      const std::size_t offset = transport::descriptor_area_bytes + j * framed;
      support::store_le32(bytes + transport::descriptor_bytes * j,
                          static_cast<std::uint32_t>(offset));
      support::store_le32(bytes + transport::descriptor_bytes * j + 4,
                          static_cast<std::uint32_t>(frames));
      std::size_t left = data_bytes;
      for (std::size_t f = 0; f < frames; ++f) {
        std::uint8_t* frame = bytes + offset + f * transport::frame_bytes;
        support::store_le32(frame, static_cast<std::uint32_t>(f));
        support::store_le32(frame + 4, static_cast<std::uint32_t>(first + j));
        if (f + 1 == frames) support::store_le32(frame + 8, transport::frame_last_flag);
        const std::size_t here = left < sizeof data ? left : sizeof data;
        std::memcpy(frame + transport::frame_payload_offset, data, here);
        left -= here;
        std::memset(frame + transport::frame_tail_offset, transport::frame_tail_byte,
                    transport::frame_bytes - transport::frame_tail_offset);
      }
    }
    // What the card reads: keep the writes of every batch.
    asm volatile("" : : "r"(bytes) : "memory");
    if (card_reads) {
      read_batch(bytes, first, images, frames, data_bytes, data);  // at the mark
      read_batch(bytes, first, images, frames, data_bytes, data);  // at the answer
    }
  }
  std::memset(bytes, transport::sentinel_byte, transport::buffer_bytes);
  asm volatile("" : : "r"(bytes) : "memory");
  if (card_reads) {
    read_sentinel(bytes);
    // The reads found what the process wrote; anything else is a fault of
    // this floor.
    if (differences != 0) {
      std::fprintf(stderr, "breakcheck-load-floor: the card's reads found other bytes\n");
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  return support::guard_main([&] { return run_floor(argc, argv); });
}
