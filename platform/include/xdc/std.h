/* Basic types of the kernel's runtime, as the launcher uses them.
 * Contract: widths match the board (pointer-sized UArg, 32-bit Int/UInt32); plain C, usable from
 * C++11 sketch code. */
#ifndef TAVREL_XDC_STD_H
#define TAVREL_XDC_STD_H

#include <stddef.h>
#include <stdint.h>

typedef uintptr_t xdc_UArg;
typedef int xdc_Int;
typedef unsigned int xdc_UInt;
typedef uint32_t xdc_UInt32;
typedef unsigned short xdc_Bool;
typedef void* xdc_Ptr;
typedef size_t xdc_SizeT;
typedef const char* xdc_String;

typedef xdc_UArg UArg;
typedef xdc_Int Int;
typedef xdc_UInt UInt;
typedef xdc_UInt32 UInt32;
typedef xdc_SizeT SizeT;

#endif
