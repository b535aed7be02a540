/* The harness image: one loadable block at 1 MiB, where the multiboot loader
   places it. Low memory and the resume-script area stay outside it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);  /* read, execute */
  data PT_LOAD FLAGS(6);  /* read, write */
}

SECTIONS
{
  . = 0x00100000;
  __image_start = .;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  } :text
  .rodata : { *(.rodata .rodata.*) } :text
  . = ALIGN(4096);
  .data : { *(.data .data.*) } :data
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  } :data
  __image_end = .;
  /DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) *(.init_array) *(.ctors) }
}
