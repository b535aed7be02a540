/* Sections of a PEIM's PE32 image: code, read-only constants, writable data
   with the zeroed cells folded into it, the (empty) import directory and the
   base relocations a PEI core applies when it loads the image elsewhere.

   A core may run the image in place, from the firmware volume it was
   found in: it then applies the relocations to the file's own bytes and
   zero-fills each section's uninitialised tail there. Both are right only
   if every section's file bytes sit at its RVA (file alignment equal to
   section alignment) and no section has an uninitialised tail that would
   overlay the next section's file bytes: the zeroed cells are therefore
   part of .data, which holds them as zero bytes in the file, instead of a
   .bss section between .data and .reloc.

   The PEIMs have no constructors or destructors, so the image carries no
   lists of them. */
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
  .data BLOCK(__section_alignment__) : { *(.data) *(.data.*) *(.bss) *(.bss.*) *(COMMON) }
  .idata BLOCK(__section_alignment__) : { *(.idata$2) *(.idata$3) *(.idata$4) *(.idata$5) *(.idata$6) *(.idata$7) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  /DISCARD/ : { *(.ctors) *(.dtors) *(.comment) *(.note*) *(.eh_frame) }
}
