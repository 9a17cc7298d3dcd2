// The kernel's C entry points, as the launcher calls them, on the target's kernel port.
// Task_Params_init, the same on the host, is platform/portable/task_params.cpp.
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>

#include "kernel.h"
#include "run_end.h"

extern "C" {

// The launcher runs every tab's task at this count minus 2, so changing kPriorities moves them
// all.
const xdc_Int ti_sysbios_knl_Task_numPriorities__C = target::kernel::kPriorities;

ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_create(ti_sysbios_knl_Task_FuncPtr fxn,
                                                      const ti_sysbios_knl_Task_Params* params,
                                                      xdc_runtime_Error_Block* eb) {
  const char* name = params->instance != nullptr ? params->instance->name : nullptr;
  target::kernel::Task* task =
      target::kernel::create(name != nullptr ? name : "(unnamed)", params->priority, fxn,
                             params->arg0, params->arg1, params->stackSize);
  // With an error block the caller gets null and id 1; the launcher passes NULL, so its failed
  // create ends the run here.
  if (task == nullptr) {
    if (eb != nullptr) {
      eb->id = 1;
      return nullptr;
    }
    target::halt_no_heap("task", name != nullptr ? name : "(unnamed)");
  }
  // TwoWire keeps the task's bus buffers in env: null, as Params_init leaves it, makes first use
  // allocate them, while any other value is taken as existing buffers.
  task->env = params->env;
  return reinterpret_cast<ti_sysbios_knl_Task_Handle>(task);
}

void ti_sysbios_knl_Task_yield__E(void) {
  target::kernel::yield();
}

void ti_sysbios_knl_Task_sleep__E(xdc_UInt32 ticks) {
  target::kernel::sleep(ticks);
}

void xdc_runtime_System_flush__E(void) {
  // Configured with an empty flush hook.
}

void ti_sysbios_BIOS_start__E(void) {
  target::kernel::start();
}

} // extern "C"
