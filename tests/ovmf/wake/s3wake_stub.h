/*
 * What the waking stub (s3wake_stub.S) and the application that installs it
 * (s3wake.c) share. Included from both C and assembly: constants only,
 * unless __ASSEMBLER__ is not defined.
 */
#ifndef S3WAKE_STUB_H
#define S3WAKE_STUB_H

/* The test's debug console: QEMU's isa-debugcon, placed at this port by the
 * test's command line (-global isa-debugcon.iobase=...). */
#define S3WAKE_DEBUG_CONSOLE_PORT 0x402

/* PM1 control register: SLP_TYP in bits 12:10, SLP_EN in bit 13. */
#define S3WAKE_PM1_SLP_TYP_SHIFT 10
#define S3WAKE_PM1_SLP_TYP_MASK 0x1C00
#define S3WAKE_PM1_SLP_EN 0x2000

#ifndef __ASSEMBLER__
/* The stub's bytes and its two patch fields (inside those bytes). */
extern const unsigned char s3wake_stub_start[];
extern const unsigned char s3wake_stub_end[];
extern const unsigned char s3wake_stub_pm1a_cnt[];   /* 16-bit I/O port */
extern const unsigned char s3wake_stub_slp_typ_s5[]; /* 3-bit SLP_TYP for S5 */
#endif

#endif
