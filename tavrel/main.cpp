// The launcher: one kernel task per tab, each running the tab's setup once and then its loop for
// ever, with a flush of the system output and a yield after every pass.
#include <Energia.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>
#include <xdc/std.h>

void setup();
void loop();
void setupAdc1Data();
void loopAdc1Data();
void setupAdc2Data();
void loopAdc2Data();
void setupDisplayData();
void loopDisplayData();
void setuphdc1010();
void loophdc1010();
void setupopt3001();
void loopopt3001();

#define NUM_SKETCHES 6

void (*func_ptr[NUM_SKETCHES][2])(void) = {
    {setup, loop},
    {setupAdc1Data, loopAdc1Data},
    {setupAdc2Data, loopAdc2Data},
    {setupDisplayData, loopDisplayData},
    {setuphdc1010, loophdc1010},
    {setupopt3001, loopopt3001},
};

const char* taskNames[NUM_SKETCHES] = {
    "loop", "loopAdc1Data", "loopAdc2Data", "loopDisplayData", "loophdc1010", "loopopt3001",
};

ti_sysbios_knl_Task_Params taskParams;

void the_task(xdc_UArg _task_setup, xdc_UArg _task_loop) {
  void (*setupFunction)(void) = (void (*)(void))_task_setup;
  void (*loopFunction)(void) = (void (*)(void))_task_loop;

  setupFunction();
  for (;;) {
    loopFunction();
    xdc_runtime_System_flush__E();
    ti_sysbios_knl_Task_yield__E();
  }
}

int main() {
  Board_init();

  ti_sysbios_knl_Task_Params_init(&taskParams);
  taskParams.priority = ti_sysbios_knl_Task_numPriorities__C - 2;
  taskParams.stackSize = 2048;

  for (int i = 0; i < NUM_SKETCHES; i++) {
    taskParams.arg0 = (xdc_UArg)func_ptr[i][0];
    taskParams.arg1 = (xdc_UArg)func_ptr[i][1];
    taskParams.instance->name = taskNames[i];
    ti_sysbios_knl_Task_create(the_task, &taskParams, NULL);
  }

  // Does not return.
  ti_sysbios_BIOS_start__E();
  return 0;
}
