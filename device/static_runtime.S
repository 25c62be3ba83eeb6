// The static device runtime of breakcheck, for the ipu21 tile instruction
// set of the substitute SDK (docs/isa.md). Every tile links it; generated
// tile code calls its routines with their operands in $m registers and a
// link register, and every routine returns through that link register.
//
// Register conventions shared with generated code:
//   $m0        scratch; jump targets
//   $m2..$m9   operands, reloaded by generated code before every call
//   $m11       stack pointer: repeat frames live at non-negative offsets from
//              it, so every routine leaves it as it found it
//   $m15       zero, set by the start routine; the delta of loads and stores
// Routines may overwrite $m0..$m6, $m8 and $m10; they keep $m7, $m9 (a
// routine linked through it returns through it), $m11 and $m15.
//
// The package builder supplies six values per tile as undefined symbols:
//   korvane_static_worker_sync_context   logical tile x 8
//   korvane_static_worker_stack_base     top of the stack (0x580e0)
//   korvane_static_prng_seed             (logical tile + 1) x 8
//   korvane_static_program               address of the tile's generated code
//   korvane_static_completion            the completion word (0x58000)
//   korvane_static_host_staging          host staging address (0)
// The start routine records them for debuggers in six words just above the
// stack base, inside the runtime state block, where the downward-growing
// stack never reaches:
//   base+0 worker sync context, base+4 PRNG seed, base+8 program,
//   base+12 host staging, base+16 completion word address, base+20 stack base
//
// A tile proves its own link before it runs anything. The start routine
// checks that it was entered at its first word, through the entry stub at
// 0x4c010 (setzi $m0, start; br $m0, so $m0 holds the start), and that each
// external is what this tile must have been given: it reads its physical
// number (get, csr 4), turns it into its logical number as the C600 numbers
// its tiles, and compares. The probe's routine checks its operands and that
// it was called from the probe's call, 8 bytes into the generated code at
// the program address. Any difference raises TEXCPT_PBRK1 (trap 1) instead
// of TEXCPT_PBRK0, so a host that linked, relocated, stubbed or placed a
// tile wrongly sees that tile fail.
// Some references carry an addend on purpose: a linker that dropped the
// addends of external sites would pass a check made without one.

// Sections: the start routine shares its section with the helpers that
// generated code calls but the package builder does not retain by name
// (sample_cycle, host_run, repeat_call, patch_row, patch_word), so they
// survive every link with the entry. The completion, worker-barrier,
// breakcheck and halfword-copy routines have sections of their own, kept
// only when a program uses them.

// ---------------------------------------------------------------------------
// Entry and always-retained helpers
// ---------------------------------------------------------------------------

    .section .text.korvane_static_start, "ax", @progbits
    .balign 4

// Reached from the entry stub at 0x4c010 (setzi $m0, start; br $m0).
    .globl korvane_static_start
    .type korvane_static_start, @function
korvane_static_start:
    setzi $m15, 0
    // The stub set $m0 to the start and branched there. A stub that entered
    // a word late skipped only the word above, so this check still runs.
    setzi $m1, korvane_static_start
    sub $m1, $m1, $m0
    brnz $m1, .Lwrong_link

    // Physical tile P = 64 row + 4 (column / 2) + 2 side + (column mod 2);
    // odd columns run their rows from 22 down to 0. The logical tile is
    // 2 (23 column + row) + side, so its sync context is
    // 368 column + 16 row + 8 side.
    get $m1, 4
    shr $m2, $m1, 6                // row
    shr $m4, $m1, 1
    and $m5, $m4, 1                // side
    and $m4, $m4, 0x1e             // twice (column / 2)
    and $m6, $m1, 1                // column mod 2
    sub $m3, $m15, $m6
    sub $m4, $m4, $m3              // column
    brz $m6, .Lrow_ascends
    setzi $m3, 22
    sub $m2, $m3, $m2
.Lrow_ascends:
    // What the package builder gave, less what this tile must have: zero.
    setzi $m1, korvane_static_worker_sync_context
    mul $m3, $m4, 368
    sub $m3, $m1, $m3
    shl $m2, $m2, 4
    sub $m3, $m3, $m2
    shl $m5, $m5, 3
    sub $m3, $m3, $m5
    brnz $m3, .Lwrong_link

    // Each of the other externals once, checked and recorded.
    setzi $m11, korvane_static_worker_stack_base
    setzi $m2, 0x580e0
    sub $m2, $m11, $m2
    brnz $m2, .Lwrong_link
    st32 $m1, $m11, $m15, 0
    setzi $m2, korvane_static_prng_seed - 8
    sub $m3, $m2, $m1
    brnz $m3, .Lwrong_link
    add $m2, $m2, 8
    st32 $m2, $m11, $m15, 1
    setzi $m0, korvane_static_program
    st32 $m0, $m11, $m15, 2
    setzi $m1, korvane_static_host_staging
    brnz $m1, .Lwrong_link
    st32 $m1, $m11, $m15, 3
    setzi $m1, korvane_static_completion
    add $m2, $m1, 0xe0             // the completion word sits 0xe0 below the stack base
    sub $m2, $m2, $m11
    brnz $m2, .Lwrong_link
    st32 $m1, $m11, $m15, 4
    st32 $m11, $m11, $m15, 5
    br $m0

// A tile that was not built as the package builder meant: TEXCPT_PBRK1,
// with the pc here and the registers as the failed check left them.
.Lwrong_link:
    trap 1
    halt
    .size korvane_static_start, . - korvane_static_start

// Stores the cycle counter at $m2. Link $m10.
    .globl korvane_static_sample_cycle
    .type korvane_static_sample_cycle, @function
korvane_static_sample_cycle:
    get $m0, 2
    st32 $m0, $m2, $m15, 0
    br $m10
    .size korvane_static_sample_cycle, . - korvane_static_sample_cycle

// Active host phases. $m2 phases in the run, $m3 the run table, $m4 the
// phase routine. Calls the phase once per entry of the run table, with the
// entry in $m2 and link $m10; a phase keeps $m11 and $m15. Link $m9.
    .globl korvane_static_host_run
    .type korvane_static_host_run, @function
korvane_static_host_run:
    brz $m2, .Lhost_run_done
    add $m11, $m11, -16
    st32 $m9, $m11, $m15, 0
    st32 $m2, $m11, $m15, 1
    st32 $m3, $m11, $m15, 2
    st32 $m4, $m11, $m15, 3
.Lhost_run_next:
    ld32 $m3, $m11, $m15, 2
    ld32 $m2, $m3, $m15, 0
    add $m3, $m3, 4
    st32 $m3, $m11, $m15, 2
    ld32 $m0, $m11, $m15, 3
    call $m10, .Lcall_m0
    ld32 $m1, $m11, $m15, 1
    add $m1, $m1, -1
    st32 $m1, $m11, $m15, 1
    brnz $m1, .Lhost_run_next
    ld32 $m9, $m11, $m15, 0
    add $m11, $m11, 16
.Lhost_run_done:
    br $m9
    .size korvane_static_host_run, . - korvane_static_host_run

// Inactive host phases. $m2 phases in the run, $m3 the first phase routine,
// called $m2 times with link $m10. Link $m9.
    .globl korvane_static_repeat_call
    .type korvane_static_repeat_call, @function
korvane_static_repeat_call:
    brz $m2, .Lrepeat_call_done
    add $m11, $m11, -16
    st32 $m9, $m11, $m15, 0
    st32 $m2, $m11, $m15, 1
    st32 $m3, $m11, $m15, 2
.Lrepeat_call_next:
    ld32 $m0, $m11, $m15, 2
    call $m10, .Lcall_m0
    ld32 $m1, $m11, $m15, 1
    add $m1, $m1, -1
    st32 $m1, $m11, $m15, 1
    brnz $m1, .Lrepeat_call_next
    ld32 $m9, $m11, $m15, 0
    add $m11, $m11, 16
.Lrepeat_call_done:
    br $m9
    .size korvane_static_repeat_call, . - korvane_static_repeat_call

// A call through a register: the caller has put the return address in $m10
// (call $m10, .Lcall_m0) and the routine in $m0.
.Lcall_m0:
    br $m0

// Exchange setup patch. $m2 the exchange program, $m3 the offsets row, $m4
// the values row, $m5 the number of values: program word offsets[k] becomes
// values[k]. Link $m9.
    .globl korvane_static_patch_row
    .type korvane_static_patch_row, @function
korvane_static_patch_row:
    brz $m5, .Lpatch_row_done
.Lpatch_row_next:
    ld32 $m0, $m3, $m15, 0
    ld32 $m1, $m4, $m15, 0
    shl $m0, $m0, 2
    st32 $m1, $m2, $m0, 0
    add $m3, $m3, 4
    add $m4, $m4, 4
    add $m5, $m5, -1
    brnz $m5, .Lpatch_row_next
.Lpatch_row_done:
    br $m9
    .size korvane_static_patch_row, . - korvane_static_patch_row

// Per-iteration patch. $m2 the program word, $m3 the values row (one value
// per iteration), $m4 the iterations still to run including this one, $m5
// the repeat count: the word becomes values[count - remaining]. Link $m9.
    .globl korvane_static_patch_word
    .type korvane_static_patch_word, @function
korvane_static_patch_word:
    sub $m0, $m5, $m4
    shl $m0, $m0, 2
    ld32 $m1, $m3, $m0, 0
    st32 $m1, $m2, $m15, 0
    br $m9
    .size korvane_static_patch_word, . - korvane_static_patch_word

// ---------------------------------------------------------------------------
// Routines kept only when a program uses them
// ---------------------------------------------------------------------------

// The end of every generated program (reached by a jump through $m0):
// stores 1 in the completion word and stops the context.
    .section .text.korvane_static_complete, "ax", @progbits
    .balign 4
    .globl korvane_static_complete
    .type korvane_static_complete, @function
korvane_static_complete:
    setzi $m1, korvane_static_completion
    setzi $m2, 1
    st32 $m2, $m1, $m15, 0
    halt
    .size korvane_static_complete, . - korvane_static_complete

// Workers of a tile meet before an active exchange. The model runs one
// context per tile, so there is nobody to wait for. Link $m7.
    .section .text.korvane_static_worker_barrier, "ax", @progbits
    .balign 4
    .globl korvane_static_worker_barrier
    .type korvane_static_worker_barrier, @function
korvane_static_worker_barrier:
    sync 0
    br $m7
    .size korvane_static_worker_barrier, . - korvane_static_worker_barrier

// The probe's compute step: $m2 output, $m3 input, both 0x4c000, called
// with link $m10 from the third word of the tile's generated code (two
// setzi for the operands, then the call), with the stack pointer the start
// routine set. Raises TEXCPT_PBRK0, so context 0
// stops in state 3 with its pc on the trap; a debugger that resumes it past
// the trap returns to the program. A call that differs raises TEXCPT_PBRK1
// (the start routine's trap).
    .section .text.korvane_static_breakcheck, "ax", @progbits
    .balign 4
    .globl korvane_static_breakcheck
    .type korvane_static_breakcheck, @function
korvane_static_breakcheck:
    setzi $m0, korvane_static_program + 12
    sub $m0, $m0, $m10
    brnz $m0, .Lwrong_link
    sub $m0, $m2, $m3
    brnz $m0, .Lwrong_link
    setzi $m0, 0x4c000
    sub $m0, $m2, $m0
    brnz $m0, .Lwrong_link
    trap 0
    br $m10
    .size korvane_static_breakcheck, . - korvane_static_breakcheck

// Halfword copies. $m4 pairs; the pairs (source word, destination word)
// follow the call inline, so $m10 points at the first and the routine
// returns past the last, to $m10 + 8 x count. Link $m10.
    .section .text.korvane_static_copy_u16, "ax", @progbits
    .balign 4
    .globl korvane_static_copy_u16
    .type korvane_static_copy_u16, @function
korvane_static_copy_u16:
    brz $m4, .Lcopy_done
.Lcopy_next:
    ld32 $m0, $m10, $m15, 0
    ld32 $m1, $m10, $m15, 1
    ldz16 $m2, $m0, $m15, 0
    st16 $m2, $m1, $m15, 0
    add $m10, $m10, 8
    add $m4, $m4, -1
    brnz $m4, .Lcopy_next
.Lcopy_done:
    br $m10
    .size korvane_static_copy_u16, . - korvane_static_copy_u16
