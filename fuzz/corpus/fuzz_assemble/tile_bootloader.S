// The secondary bootloader of the substitute SDK.
//
// The card's autoloader places this image at 0x4c000 on every tile. It
// begins with the signature the card checks before it accepts the image
// (ipu_sdk/bootloader.hpp): four sync words, which do nothing when executed.
// On the simulated card the bootloader's side of the load protocol (frames,
// the execute sentinel, the initial sync) is carried out by the card model,
// which then starts context 0 at the application's entry point; application
// images begin at 0x4c010, over everything that follows the signature. A
// tile that enters the bootloader itself only stops, so that it never runs
// into words the loader is still writing.

    .section .text.tile_bootloader, "ax", @progbits
    .balign 4
    .globl tile_bootloader_start
    .type tile_bootloader_start, @function
tile_bootloader_start:
    sync 0x524f4b           // "KOR"
    sync 0x4e4156           // "VAN"
    sync 0x4f4f42           // "BOO"
    sync 0x313254           // "T21"
    halt
    .size tile_bootloader_start, . - tile_bootloader_start
