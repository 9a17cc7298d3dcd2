// How a run on the target ends, and what it reports.
//
// Contract:
// - end_run() runs on the kernel's finisher at the run's last tick: it stops the serial wire
//   (bytes not yet through their stop bit never leave) and the converters, then writes the report
//   on the semihosting console and ends QEMU with kExitOk, or kExitStackExhausted when some task's
//   stack paint is all gone:
//     tavrel-target: run ended at tick T      the tick that ended it
//     stack NAME USED SIZE        one line per task in creation order, then idle and handlers
//     heap USED SIZE
//     serial BYTES NS             bytes that left the wire; ns from the last stop bit to the end
//     conversions ADDR RATE N CYCLES  each converter (0x49, then 0x48) since its last
//                                 configuration write: its data-rate code, its N conversion ends
//                                 and the cycles from the first to the last (models::grid)
//     var NAME VALUE              every host-visible global, in the order of their one list
//     var NAME float 0xBITS       (board/host_variables.h), an array element by element as
//                                 NAME[i]: integers in decimal, floats as their IEEE
//                                 single-precision bits (exact; the runner adds the shortest
//                                 decimal, target/report_text.py)
// - halt_no_heap(what, name): the kernel's fatal error, as on the board: the processor halts; here
//   the run ends with one line, `tavrel-target: processor halted: no kernel heap for WHAT NAME`
//   (WHAT is "task" for a task's record and stack, "the I2C context of task" for its bus buffers),
//   and kExitHalted.
// - print_edges_and_end(): opens Serial and prints every case of print_edges.h, one line each
//   (`print(value, arg)` then CR LF), then ends with kExitOk.
#pragma once

namespace target {

[[noreturn]] void end_run();
[[noreturn]] void halt_no_heap(const char* what, const char* task_name);
[[noreturn]] void print_edges_and_end();

} // namespace target
