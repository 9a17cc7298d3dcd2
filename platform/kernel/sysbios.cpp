// The kernel's C entry points, as the launcher calls them, forwarded to the current runtime's
// kernel. Task_Params_init, the same on the target, is platform/portable/task_params.cpp.
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>

#include "platform/runtime.h"

extern "C" {

const xdc_Int ti_sysbios_knl_Task_numPriorities__C = tavrel::kernel::Kernel::kPriorities;

ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_create(ti_sysbios_knl_Task_FuncPtr fxn,
                                                      const ti_sysbios_knl_Task_Params* params,
                                                      xdc_runtime_Error_Block* eb) {
  auto& runtime = tavrel::platform::current();
  const char* name = params->instance != nullptr ? params->instance->name : nullptr;
  tavrel::kernel::Task* task = nullptr;
  {
    // A halt leaves this frame for good, without unwinding it: the message is handed to the
    // board in a scope of its own, so nothing owning is left on the stack when halt() runs.
    std::string error;
    task = runtime.kernel->create_task(name != nullptr ? name : "(unnamed)", params->priority, fxn,
                                       params->arg0, params->arg1, params->stackSize, &error);
    if (task == nullptr && eb == nullptr) {
      runtime.board->request_end(tavrel::RunEnd::halted, error);
    }
  }
  if (task == nullptr) {
    if (eb != nullptr) {
      eb->id = 1;
      return nullptr;
    }
    tavrel::platform::halt(runtime.board->end_detail());
  }
  task->env = params->env;
  return reinterpret_cast<ti_sysbios_knl_Task_Handle>(task);
}

void ti_sysbios_knl_Task_yield__E(void) {
  tavrel::platform::current().kernel->end_pass();
}

void ti_sysbios_knl_Task_sleep__E(xdc_UInt32 ticks) {
  tavrel::platform::current().kernel->sleep(ticks);
}

void xdc_runtime_System_flush__E(void) {
  // Configured with an empty flush hook: nothing to do, and its time is part of the loop pass.
}

// On the board this never returns. Here it returns once the run has ended, so that the firmware's
// main returns to whoever started it (platform::run_firmware).
void ti_sysbios_BIOS_start__E(void) {
  tavrel::platform::current().kernel->run();
}

} // extern "C"
