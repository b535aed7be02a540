/* Sections of the module's PE32 image: code, read-only constants, the
   zeroed cache cell, the (empty) import directory and the base relocations a
   PEI core applies when it loads the image elsewhere. The module has no
   constructors or destructors, so the image carries no lists of them. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text) *(.text.*)
  }
  .rodata BLOCK(__section_alignment__) : { *(.rodata) *(.rodata.*) *(.rdata) }
  .data BLOCK(__section_alignment__) : { *(.data) *(.data.*) }
  .bss BLOCK(__section_alignment__) : { *(.bss) *(.bss.*) *(COMMON) }
  .idata BLOCK(__section_alignment__) : { *(.idata$2) *(.idata$3) *(.idata$4) *(.idata$5) *(.idata$6) *(.idata$7) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  /DISCARD/ : { *(.ctors) *(.dtors) *(.comment) *(.note*) *(.eh_frame) }
}
