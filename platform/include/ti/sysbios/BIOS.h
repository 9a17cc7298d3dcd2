/* Kernel start. ti_sysbios_BIOS_start__E starts the tick timer and interrupts and runs the first
 * ready task; it never returns to its caller. */
#ifndef TAVREL_TI_SYSBIOS_BIOS_H
#define TAVREL_TI_SYSBIOS_BIOS_H

#ifdef __cplusplus
extern "C" {
#endif

void ti_sysbios_BIOS_start__E(void);

#ifdef __cplusplus
}
#endif

#endif
