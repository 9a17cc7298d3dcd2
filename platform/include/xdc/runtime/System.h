/* System output of the kernel's runtime. The node is configured with an empty flush hook: flushing
 * has no visible effect and costs no time beyond the loop pass it belongs to. */
#ifndef TAVREL_XDC_RUNTIME_SYSTEM_H
#define TAVREL_XDC_RUNTIME_SYSTEM_H

#ifdef __cplusplus
extern "C" {
#endif

void xdc_runtime_System_flush__E(void);

#ifdef __cplusplus
}
#endif

#endif
