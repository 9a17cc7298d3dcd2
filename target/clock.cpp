// The dual timer as the time base and the alarms. See clock.h.
//
// Invariant: the second counter runs exactly when some slot is armed, set for the earliest due
// time; slots change only with interrupts masked or inside the timer's own handler.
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
struct Slot {
  uint64_t due;
  void (*callback)();
};
Slot g_slots[kAlarmCount];

// Sets the second counter for the earliest armed slot, or stops it when none is armed.
void program(uint64_t now) {
  reg(kCounter2 + kDualCtrl) = 0;
  reg(kCounter2 + kIntClear) = 1;
  const Slot* earliest = nullptr;
  for (const Slot& slot : g_slots) {
    if (slot.callback != nullptr && (earliest == nullptr || slot.due < earliest->due)) {
      earliest = &slot;
    }
  }
  if (earliest == nullptr) {
    return;
  }
  const uint64_t wait = earliest->due > now ? earliest->due - now : 1;
  reg(kCounter2 + kDualLoad) = wait > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(wait);
  reg(kCounter2 + kDualCtrl) = kEnable | kPeriodic | kInterrupt | k32Bit | kOneShot;
}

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

void set_alarm(Alarm alarm, uint32_t cycles, void (*callback)()) {
  const uint32_t primask = mask_interrupts();
  const uint64_t now = now_cycles();
  g_slots[alarm] = Slot{now + cycles, callback};
  program(now);
  restore_interrupts(primask);
}

void set_alarm_at(Alarm alarm, uint64_t due, void (*callback)()) {
  const uint32_t primask = mask_interrupts();
  g_slots[alarm] = Slot{due, callback};
  program(now_cycles());
  restore_interrupts(primask);
}

} // namespace target::clock

using target::reg;

extern "C" void target_dual_timer_handler() {
  using namespace target::clock;
  reg(kCounter2 + kIntClear) = 1;
  const uint64_t now = now_cycles();
  for (Slot& slot : g_slots) {
    if (slot.callback != nullptr && slot.due <= now) {
      void (*callback)() = slot.callback;
      slot.callback = nullptr;
      callback(); // may arm its slot again
    }
  }
  program(now_cycles());
}
