    .data
    .balign 8
    .globl table
    .type table, @object
table:
    .word 1, 2, external_value, table
    .size table, 16
    .bss
    .balign 16
scratch:
    .zero 64
    .text
    .globl entry
entry:
    ld32 $m1, $m2, $m15, 1
    st32 $m1, $m2, $m15, 2
    ldz16 $m3, $m2, $m15, 0
    st16 $m3, $m2, $m15, 1
    trap 0
    halt
