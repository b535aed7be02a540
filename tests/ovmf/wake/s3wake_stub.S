/*
 * The waking stub: 16-bit real-mode code that the firmware enters through
 * FACS.FirmwareWakingVector after an S3 resume (CS = vector >> 4, IP =
 * vector & 0xF; the application places it at a page boundary, so IP = 0).
 *
 * The application copies the bytes between s3wake_stub_start and
 * s3wake_stub_end into a page below 1 MiB and patches the two data fields
 * before suspending. Everything here is relative to the stub's start and
 * addressed through CS, so the copy runs wherever it lands.
 *
 * What it does: announce itself on the debug console, then power the
 * machine off (S5) through the PM1a control register, so the test sees both
 * that the resume reached the vector and that the machine stopped.
 */

#include "s3wake_stub.h"

        .section .text.s3wake_stub, "ax"
        .code16

        .globl  s3wake_stub_start
        .globl  s3wake_stub_end
        .globl  s3wake_stub_pm1a_cnt
        .globl  s3wake_stub_slp_typ_s5

s3wake_stub_start:
        cli
        cld
        movw    %cs, %ax
        movw    %ax, %ds

        /* The line, byte by byte, to the debug console. */
        movw    $(message - s3wake_stub_start), %si
        movw    $S3WAKE_DEBUG_CONSOLE_PORT, %dx
1:      lodsb
        testb   %al, %al
        jz      2f
        outb    %al, %dx
        jmp     1b

        /* PM1a_CNT <- (SLP_TYP_S5 << 10) | SLP_EN: the machine goes to S5. */
2:      movzbw  %cs:(s3wake_stub_slp_typ_s5 - s3wake_stub_start), %ax
        andw    $7, %ax
        shlw    $10, %ax
        orw     $S3WAKE_PM1_SLP_EN, %ax
        movw    %cs:(s3wake_stub_pm1a_cnt - s3wake_stub_start), %dx
        outw    %ax, %dx

        /* Should the power-off not take, stay stopped. */
3:      cli
        hlt
        jmp     3b

message:
        .ascii  "s3wake: waking vector reached\n"
        .byte   0

        /* Patched by the application before it suspends. */
        .balign 2
s3wake_stub_pm1a_cnt:
        .word   0
s3wake_stub_slp_typ_s5:
        .byte   0
s3wake_stub_end:

        .section .note.GNU-stack, "", @progbits
