/* Relocatable link of the sketch's objects (ld -r): its writable data, initialised and zeroed
   alike, is gathered into one section of its own, so that the program's link defines
   __start_/__stop_ symbols around it and the simulator knows the bounds of the memory the sketch's
   tasks read (node/node.cpp). One section, not one for .data and one for .bss, which the program's
   link would place apart: fast-forward compares this memory with its copy at every pass's end, and
   one contiguous span is one comparison. The zeroed part becomes zero bytes in the file (a few
   dozen). Everything else keeps its input section name. */
SECTIONS
{
  tavrel_sketch_data : {
    *(.data .data.* .gnu.linkonce.d.*)
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
  }
}
