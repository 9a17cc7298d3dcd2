// The dual timer as the time base and the alarm. See clock.h.
#include "clock.h"

#include "machine.h"

namespace target::clock {

namespace {

constexpr uintptr_t kCounter2 = kDualTimer1 + 0x20;
constexpr uintptr_t kIntClear = 0x0C;
constexpr uint32_t kEnable = 1u << 7;
constexpr uint32_t kPeriodic = 1u << 6;
constexpr uint32_t kInterrupt = 1u << 5;
constexpr uint32_t k32Bit = 1u << 1;
constexpr uint32_t kOneShot = 1u << 0;
constexpr uint32_t kDualTimerIrq = 10;

uint64_t g_elapsed = 0;
uint32_t g_last = 0xFFFFFFFFu;
void (*g_alarm)() = nullptr;

} // namespace

void start() {
  reg(kDualTimer1 + kDualCtrl) = 0;
  reg(kDualTimer1 + kDualLoad) = 0xFFFFFFFFu;
  g_last = 0xFFFFFFFFu;
  g_elapsed = 0;
  // Free-running (not periodic) wraps to 0xFFFFFFFF: a 32-bit down counter without interrupt.
  reg(kDualTimer1 + kDualCtrl) = kEnable | k32Bit;
  reg(kNvicPriority + kDualTimerIrq) = 0x80;
  reg(kNvicEnable) = 1u << kDualTimerIrq;
}

uint64_t now_cycles() {
  const uint32_t primask = mask_interrupts();
  const uint32_t value = reg(kDualTimer1 + kDualValue);
  g_elapsed += g_last - value; // the counter counts down; unsigned arithmetic absorbs one wrap
  g_last = value;
  const uint64_t now = g_elapsed;
  restore_interrupts(primask);
  return now;
}

void start_alarm(uint32_t cycles, void (*callback)()) {
  reg(kCounter2 + kDualCtrl) = 0;
  reg(kCounter2 + kIntClear) = 1;
  g_alarm = callback;
  reg(kCounter2 + kDualLoad) = cycles == 0 ? 1 : cycles;
  reg(kCounter2 + kDualCtrl) = kEnable | kPeriodic | kInterrupt | k32Bit | kOneShot;
}

} // namespace target::clock

extern "C" void target_dual_timer_handler() {
  using namespace target;
  reg(clock::kCounter2 + clock::kIntClear) = 1;
  reg(clock::kCounter2 + kDualCtrl) = 0;
  void (*callback)() = clock::g_alarm;
  clock::g_alarm = nullptr;
  if (callback != nullptr) {
    callback();
  }
}
