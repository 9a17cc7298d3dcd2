// Semihosting calls: operation number in r0, parameter (a pointer or a value) in r1, result in r0.
#include "semihosting.h"

namespace target::semihosting {

namespace {

constexpr uint32_t kWrite0 = 0x04;
constexpr uint32_t kGetCmdline = 0x15;
constexpr uint32_t kExitExtended = 0x20;
// ADP_Stopped_ApplicationExit: the reason that carries an exit status (semihosting v2).
constexpr uint32_t kApplicationExit = 0x20026;

uint32_t call(uint32_t operation, const void* parameter) {
  register uint32_t r0 asm("r0") = operation;
  register const void* r1 asm("r1") = parameter;
  asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

} // namespace

void write(const char* text) {
  call(kWrite0, text);
}

void write_unsigned(uint32_t value) {
  char digits[11];
  char* first = &digits[10];
  *first = '\0';
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  write(first);
}

bool command_line(char* buffer, size_t size) {
  // The block's length field is in and out: the buffer's size, then the length of the text.
  uint32_t block[2] = {reinterpret_cast<uint32_t>(buffer), static_cast<uint32_t>(size)};
  if (call(kGetCmdline, block) != 0) {
    return false;
  }
  return block[1] < size;
}

void exit(uint32_t status) {
  // A 32-bit core passes the extended exit's reason and status as a two-word block.
  const uint32_t block[2] = {kApplicationExit, status};
  for (;;) {
    call(kExitExtended, block);
  }
}

} // namespace target::semihosting
