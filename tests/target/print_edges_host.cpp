// The formatter's edge values through the host build's Print, on standard output: the reference
// that the target image's --print-edges output must equal byte for byte. Each case is
// `print(value, arg)` then `println()`, exactly as the image prints it (target/run_end.cpp).
#include "Print.h"

#include "target/print_edges.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

class StdoutPrint : public Print {
public:
  using Print::write;
  size_t write(uint8_t byte) override { return std::fputc(byte, stdout) == EOF ? 0 : 1; }
};

} // namespace

int main() {
  StdoutPrint out;
  for (const print_edges::Case& c : print_edges::kCases) {
    switch (c.kind) {
    case print_edges::kFloat: {
      const auto bits = static_cast<std::uint32_t>(c.bits);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      out.print(value, c.arg);
      break;
    }
    case print_edges::kDouble: {
      double value;
      std::memcpy(&value, &c.bits, sizeof value);
      out.print(value, c.arg);
      break;
    }
    case print_edges::kLong:
      // The board's long is 32 bits: the case holds its pattern.
      out.print(static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(c.bits))),
                c.arg);
      break;
    case print_edges::kUnsignedLong:
      out.print(static_cast<unsigned long>(static_cast<std::uint32_t>(c.bits)), c.arg);
      break;
    }
    out.println();
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
