/* Relocatable link of the sketch's objects (ld -r): its writable data is gathered into two sections
   of its own, so that the program's link defines __start_/__stop_ symbols around them and the
   simulator knows the bounds of the memory the sketch's tasks read (node/sketch_memory.cpp).
   Everything else keeps its input section name. */
SECTIONS
{
  tavrel_sketch_data : { *(.data .data.* .gnu.linkonce.d.*) }
  tavrel_sketch_bss : { *(.bss .bss.* .gnu.linkonce.b.* COMMON) }
}
