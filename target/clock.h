// Time on the target: a free-running count of 25 MHz cycles since the time base started, and
// one-shot alarms for drivers that must act a known time from now.
//
// Contract:
// - now_cycles() is monotonic and 64 bits wide, extended in software from the dual timer's first
//   32-bit down counter; it must be called at least once per wrap (171 s), which the node's
//   periodic bus traffic does many times over. Any context; it masks interrupts briefly.
// - set_alarm(alarm, cycles, callback): `callback` runs once, in the dual timer's interrupt, no
//   earlier than `cycles` from now. One pending alarm per slot (a new one replaces it); the slots
//   share the dual timer's second counter, which is always set for the earliest one. Alarms due
//   together run in slot order. Any context.
// - set_alarm_at(alarm, due, callback): the same, due at the absolute count `due` (now_cycles()'s
//   scale); a due time already past runs at the next chance. Periodic work that re-arms from its
//   own previous due time this way keeps its exact rate whatever the handler's latency.
#pragma once

#include <stdint.h>

namespace target::clock {

enum Alarm { kBusAlarm, kUartAlarm, kAlarmCount };

void start();
uint64_t now_cycles();
void set_alarm(Alarm alarm, uint32_t cycles, void (*callback)());
void set_alarm_at(Alarm alarm, uint64_t due, void (*callback)());

} // namespace target::clock
