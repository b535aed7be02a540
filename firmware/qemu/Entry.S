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
        jmp 2f

        /* Back from S3: the wake trampoline arrives here in flat 32-bit
           protected mode. The image is entered as if freshly loaded (zeroed
           data), with magic 0 in place of the loader's. */
        .globl HarnessWakeEntry
        .type HarnessWakeEntry, @function
HarnessWakeEntry:
        cli
        cld
        xorl %esi, %esi
        xorl %edx, %edx
2:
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

        /* Wake trampoline: the boot firmware jumps to the FACS waking
           vector in real mode. The harness copies these bytes to
           WAKE_TRAMPOLINE_BASE (below 1 MiB) and points the vector there;
           they load a flat GDT, enter protected mode and continue at
           HarnessWakeEntry. */
        .set WAKE_TRAMPOLINE_BASE, 0x00010000
        .section .rodata
        .globl WakeTrampolineStart, WakeTrampolineEnd
        .balign 16
WakeTrampolineStart:
        .code16
        cli
        cld
        inb $0x92, %al              /* fast A20 gate: the image lies above 1 MiB */
        orb $0x02, %al
        andb $0xFE, %al             /* bit 0 would reset the processor */
        outb %al, $0x92
        movw %cs, %ax
        movw %ax, %ds
        lgdtl (WakeGdtDescriptor - WakeTrampolineStart)
        movl %cr0, %eax
        orl $1, %eax                /* CR0.PE */
        movl %eax, %cr0
        /* ljmpl $0x08, $WakeProtected (32-bit offset from 16-bit code) */
        .byte 0x66, 0xEA
        .long WAKE_TRAMPOLINE_BASE + (WakeProtected - WakeTrampolineStart)
        .word 0x08
        .code32
WakeProtected:
        movw $0x10, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movw %ax, %fs
        movw %ax, %gs
        movl $HarnessWakeEntry, %eax
        jmp *%eax
        .balign 8
WakeGdt:
        .quad 0                     /* null */
        .quad 0x00CF9A000000FFFF    /* 0x08: code, base 0, limit 4 GiB */
        .quad 0x00CF92000000FFFF    /* 0x10: data, base 0, limit 4 GiB */
WakeGdtDescriptor:
        .word WakeGdtDescriptor - WakeGdt - 1
        .long WAKE_TRAMPOLINE_BASE + (WakeGdt - WakeTrampolineStart)
WakeTrampolineEnd:

        .section .bss
        .balign 16
__stack_bottom:
        .skip 65536
        .globl __stack_top
__stack_top:

        .section .note.GNU-stack, "", @progbits
