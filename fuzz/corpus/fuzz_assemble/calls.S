    .section .text.main, "ax", @progbits
    .balign 4
    .globl main
    .type main, @function
main:
    setzi $m0, helper
    call $m10, helper
    brz $m1, .Lout
    setzi $m2, table
.Lout:
    br $m10
    .size main, . - main
    .section .text.helper, "ax", @progbits
    .weak helper
    .type helper, @function
helper:
    add $m1, $m1, -1
    br $m10
