// Arm semihosting, the channel between the image and QEMU (started with -semihosting-config
// enable=on): text to the emulator's standard error, the command line QEMU was given, and the end
// of the run with an exit status.
//
// Contract:
// - Each call is a `bkpt 0xAB` trap that QEMU services synchronously; from a task, a handler or
//   start-up code alike. Without a debugger or emulator behind it the trap would fault: this image
//   runs only under QEMU.
// - write() sends a NUL-terminated string as it is.
// - command_line() copies the command line (QEMU's -append text behind the image's own name) into
//   `buffer`, NUL-terminated; returns false when it does not fit or QEMU gives none.
// - exit() ends the emulator with `status` (0..255) as its process exit status; it does not return.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace target::semihosting {

void write(const char* text);
// The decimal digits of `value`.
void write_unsigned(uint32_t value);
bool command_line(char* buffer, size_t size);
[[noreturn]] void exit(uint32_t status);

} // namespace target::semihosting
