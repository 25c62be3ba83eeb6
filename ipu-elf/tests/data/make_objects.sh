#!/bin/sh
# Regenerates the checked-in objects from kernel.c with a real compiler, so
# the reader is tested against files that no one here wrote. None of them is
# for the IPU tile; tests rewrite the machine field to 248 where an IPU tile
# object is needed.
#   arm_le.o    ELF32 little-endian, ARM (40): mapping symbols, file and section symbols
#   arm_be.o    ELF32 big-endian, ARM
#   aarch64.o   ELF64 little-endian
#   x32.o       ELF32 little-endian, x86-64 (62)
#   arm_g.o     arm_le.o with debug information
#   arm_gz.o    the same with zlib-compressed (SHF_COMPRESSED) debug sections
set -eu
cd "$(dirname "$0")"
CLANG=${CLANG:-clang-14}
cc() { "$CLANG" -O0 -c kernel.c -fno-ident "$@"; }
cc --target=armv7-none-eabi -o arm_le.o
cc --target=armebv7-none-eabi -o arm_be.o
cc --target=aarch64-none-elf -o aarch64.o
cc --target=x86_64-linux-gnux32 -o x32.o
cc --target=armv7-none-eabi -g -fdebug-prefix-map="$(pwd)"=. -o arm_g.o
cc --target=armv7-none-eabi -g -gz=zlib -fdebug-prefix-map="$(pwd)"=. -o arm_gz.o
