// The I2C transaction log. See bus_trace.h.
#include "bus_trace.h"

#include "semihosting.h"

namespace target::bus_trace {

namespace {
uint32_t g_left = 0;

// Out of line, so that its line buffer is on the stack only while a line is written: record()
// runs in every bus call, traced or not, and keeps a small frame.
__attribute__((noinline)) void write_line(const char* task, uint8_t address, bool write, bool ok,
                                          const uint8_t* bytes, size_t count);

} // namespace

void start(uint32_t transactions) {
  g_left = transactions;
}

void record(const char* task, uint8_t address, bool write, bool ok, const uint8_t* bytes,
            size_t count) {
  if (g_left == 0) {
    return;
  }
  --g_left;
  write_line(task, address, write, ok, bytes, count);
}

namespace {

void write_line(const char* task, uint8_t address, bool write, bool ok, const uint8_t* bytes,
                size_t count) {
  // One line in one call, so nothing else on the console lands inside it.
  char line[160];
  size_t at = 0;
  auto put = [&](const char* text) {
    while (*text != '\0' && at < sizeof line - 1) {
      line[at++] = *text++;
    }
  };
  auto put_hex = [&](uint8_t value) {
    const char digits[] = "0123456789abcdef";
    const char text[4] = {' ', digits[value >> 4], digits[value & 0xF], '\0'};
    put(text);
  };
  put("i2c ");
  put(task != nullptr ? task : "(none)");
  put_hex(address);
  put(write ? " write" : " read");
  put(ok ? " ok" : " fail");
  for (size_t i = 0; i < count && (write || ok); ++i) {
    put_hex(bytes[i]);
  }
  put("\n");
  line[at] = '\0';
  semihosting::write(line);
}

} // namespace

} // namespace target::bus_trace
