/* Multiboot (version 1) entry of the emulator harness. The loader leaves the
   processor in 32-bit protected mode with flat 4 GiB code and data segments,
   paging and interrupts off, EAX holding the loader's magic and EBX its
   information record. Nothing here depends on a stack set up by the loader. */

        .set MULTIBOOT_HEADER_MAGIC, 0x1BADB002
        .set MULTIBOOT_HEADER_FLAGS, 0x00000000  /* ELF image: no address fields */
        .set MULTIBOOT_HEADER_CHECKSUM, -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)

        /* The loader searches the first 8 KiB of the image for the header. */
        .section .multiboot, "a"
        .balign 4
        .long MULTIBOOT_HEADER_MAGIC
        .long MULTIBOOT_HEADER_FLAGS
        .long MULTIBOOT_HEADER_CHECKSUM

        .text
        .globl _start
        .type _start, @function
_start:
        cli
        cld
        movl %eax, %esi             /* keep the loader's magic and record */
        movl %ebx, %edx
        /* The loader need not clear the image's zero-initialised data. */
        movl $__bss_start, %edi
        movl $__bss_end, %ecx
        subl %edi, %ecx
        xorl %eax, %eax
        rep stosb
        movl $__stack_top, %esp
        xorl %ebp, %ebp
        pushl %edx                  /* HarnessMain(magic, info) */
        pushl %esi
        call HarnessMain
        /* HarnessMain leaves through the debug-exit port; if that device is
           missing, stop here. */
1:      hlt
        jmp 1b
        .size _start, . - _start

        .section .bss
        .balign 16
__stack_bottom:
        .skip 65536
        .globl __stack_top
__stack_top:

        .section .note.GNU-stack, "", @progbits
