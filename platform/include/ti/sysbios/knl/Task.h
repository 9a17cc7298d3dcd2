/* Tasks of the kernel.
 *
 * Contract:
 * - ti_sysbios_knl_Task_Params_init fills a record with the defaults: priority 1, stackSize 2048,
 *   no stack, no stack heap (the default heap), env NULL, vitalTaskFlag true, affinity 0, arg0 and
 *   arg1 0, and instance pointing at the record's own instance parameters with name NULL.
 * - ti_sysbios_knl_Task_create copies what it needs (the name pointer included) and returns a ready
 *   task; tasks created before the scheduler starts run first in creation order. With no error block,
 *   a creation that finds no heap memory is a fatal kernel error: the processor halts.
 * - Priorities run 0 to ti_sysbios_knl_Task_numPriorities__C - 1; the idle task has 0.
 * - ti_sysbios_knl_Task_yield__E moves the caller behind the other ready tasks of its priority.
 * - ti_sysbios_knl_Task_sleep__E(n) blocks the caller until the n-th tick interrupt after the call.
 */
#ifndef TAVREL_TI_SYSBIOS_KNL_TASK_H
#define TAVREL_TI_SYSBIOS_KNL_TASK_H

#include <xdc/runtime/Error.h>
#include <xdc/std.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ti_sysbios_knl_Task_FuncPtr)(xdc_UArg, xdc_UArg);
typedef struct ti_sysbios_knl_Task_Object* ti_sysbios_knl_Task_Handle;

typedef struct xdc_runtime_IInstance_Params {
  xdc_String name;
} xdc_runtime_IInstance_Params;

typedef struct ti_sysbios_knl_Task_Params {
  xdc_runtime_IInstance_Params* instance;
  xdc_UArg arg0;
  xdc_UArg arg1;
  xdc_Int priority;
  xdc_Ptr stack;
  xdc_SizeT stackSize;
  xdc_runtime_IHeap_Handle stackHeap;
  xdc_Ptr env;
  xdc_Bool vitalTaskFlag;
  xdc_UInt affinity;
  /* Storage that `instance` points at after Params_init. */
  xdc_runtime_IInstance_Params instance_storage;
} ti_sysbios_knl_Task_Params;

extern const xdc_Int ti_sysbios_knl_Task_numPriorities__C;

void ti_sysbios_knl_Task_Params_init(ti_sysbios_knl_Task_Params* params);
ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_create(ti_sysbios_knl_Task_FuncPtr fxn,
                                                      const ti_sysbios_knl_Task_Params* params,
                                                      xdc_runtime_Error_Block* eb);
void ti_sysbios_knl_Task_yield__E(void);
void ti_sysbios_knl_Task_sleep__E(xdc_UInt32 ticks);

#ifdef __cplusplus
}
#endif

#endif
