/* The board's program: entry first at 0x700000, everything below the pool at
   0x780000, no start-up code. The loader loads the segments, zero-fills .bss
   and sets the stack before it calls updater_entry with the image address. */
ENTRY(updater_entry)

MEMORY
{
  PROGRAM (rwx) : ORIGIN = 0x00700000, LENGTH = 0x7FF00
  MARK (rx)     : ORIGIN = 0x0077FF00, LENGTH = 0x100
}

SECTIONS
{
  .text : {
    KEEP(*(.text.updater_entry))
    *(.text .text.*)
  } > PROGRAM
  .rodata : { *(.rodata .rodata.*) } > PROGRAM
  .data : {
    *(.data .data.*)
    *(program_state)
  } > PROGRAM
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > PROGRAM
  /* The endless-loop mark sits at a fixed address below the pool. */
  .board_endless : { KEEP(*(.board_mark)) } > MARK
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } > PROGRAM
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .fini_array* .dtors*) }
}

ASSERT(updater_entry == 0x00700000, "updater_entry must be the first instruction at 0x700000")
ASSERT(SIZEOF(.init_array) == 0, "the program must not have static constructors")
