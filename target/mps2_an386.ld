/* Memory of QEMU's mps2-an386 (the AN386 FPGA image for a Cortex-M4 with FPU): code in SSRAM1 at
 * 0x00000000, data in SSRAM2/3 at 0x20000000, 4 MiB each. The image is loaded by QEMU from the ELF,
 * so .data is placed where it runs and also kept at its load address in SSRAM1; the reset handler
 * copies it, as a flash-based board would.
 *
 * The main stack (MSP) is what the reset handler and every interrupt handler run on; tasks run on
 * their own stacks (PSP) taken from the kernel heap, which is a .bss array. */
ENTRY(Reset_Handler)

MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4M
  DATA (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

MAIN_STACK_BYTES = 8K;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    /* The string routines take paths by their operand's alignment (8 bytes), so how long a run's
     * prints take depends on where its strings lie: constants start on an 8-byte boundary, and the
     * sketch's strings, first among them, keep their alignment whatever the code's size. */
    . = ALIGN(8);
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(4);
  } > CODE

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > CODE

  .data : ALIGN(8)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(8);
    __data_end = .;
  } > DATA AT > CODE
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(8)
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > DATA

  .main_stack (NOLOAD) : ALIGN(8)
  {
    __main_stack_bottom = .;
    . += MAIN_STACK_BYTES;
    __main_stack_top = .;
  } > DATA

}
