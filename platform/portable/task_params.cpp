// Task_Params_init, the kernel's defaults for a task record (ti/sysbios/knl/Task.h), the same on
// the host and on the target: only creating and running tasks differ between their kernels.
// Compiled as the sketch is on the board (C++11, no exceptions, RTTI or heap).
#include <ti/sysbios/knl/Task.h>

extern "C" void ti_sysbios_knl_Task_Params_init(ti_sysbios_knl_Task_Params* params) {
  *params = ti_sysbios_knl_Task_Params{};
  params->instance = &params->instance_storage;
  params->instance_storage.name = nullptr;
  params->priority = 1;
  params->stackSize = 2048;
  params->vitalTaskFlag = 1;
}
