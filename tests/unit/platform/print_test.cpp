// Print: the bytes the board's core emits for numbers and lines, and the counts it returns.
#include "Print.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Records every byte, and how the bytes arrived: block writes are counted, and a byte written
// directly (not through a block write) is counted separately.
class CapturePrint : public Print {
public:
  using Print::printFloat;
  using Print::printNumber;
  using Print::write;

  size_t write(uint8_t byte) override {
    if (!in_block_) {
      ++direct_byte_writes;
    }
    bytes.push_back(static_cast<char>(byte));
    return 1;
  }

  // Goes through the default block path so that it is exercised too.
  size_t write(const uint8_t* buffer, size_t size) override {
    ++block_writes;
    in_block_ = true;
    const size_t queued = Print::write(buffer, size);
    in_block_ = false;
    return queued;
  }

  std::string bytes;
  int block_writes = 0;
  int direct_byte_writes = 0;

private:
  bool in_block_ = false;
};

// A port that is closed: every byte is refused.
class ClosedPrint : public Print {
public:
  using Print::printFloat;
  size_t write(uint8_t) override { return 0; }
};

// Refuses one byte value and records every byte it is offered.
class RefusingPrint : public Print {
public:
  using Print::write;

  explicit RefusingPrint(char refused) : refused_(refused) {}
  size_t write(uint8_t byte) override {
    offered.push_back(static_cast<char>(byte));
    return static_cast<char>(byte) == refused_ ? 0 : 1;
  }
  std::string offered;

private:
  char refused_;
};

// --- printFloat
// ------------------------------------------------------------------------------------

struct FloatCase {
  const char* name;
  float value;
  uint8_t digits;
  const char* expected;
};

class PrintFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(PrintFloat, FormatsAsTheBoard) {
  const FloatCase& c = GetParam();
  CapturePrint out;
  const size_t count = out.printFloat(c.value, c.digits);
  EXPECT_EQ(out.bytes, c.expected);
  EXPECT_EQ(count, out.bytes.size());
}

constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, PrintFloat,
    ::testing::Values(
        FloatCase{"HalfHundredthBelowRoundsDown", 0.005f, 2, "0.00"},
        FloatCase{"JustAboveHalfHundredthRoundsUp", 0.0051f, 2, "0.01"},
        // 0.125f + 0.005f in float is just below 0.13; double arithmetic would print "0.13".
        FloatCase{"EighthRoundsDownInSinglePrecision", 0.125f, 2, "0.12"},
        FloatCase{"TwoSixSevenFive", 2.675f, 2, "2.68"},
        FloatCase{"RoundingCarriesIntoWholePart", 99.995f, 2, "100.00"},
        FloatCase{"LargeWithDecimals", 123456.78f, 2, "123456.78"},
        FloatCase{"SmallNegativeKeepsSign", -0.001f, 2, "-0.00"},
        FloatCase{"NegativeZeroHasNoSign", -0.0f, 2, "0.00"},
        // 16777217 is not a float; the literal is 16777216.
        FloatCase{"AboveTwoToTheTwentyFour", 16777217.0f, 2, "16777216.00"},
        FloatCase{"Zero", 0.0f, 2, "0.00"}, FloatCase{"MinusThirtyTwoK", -32768.0f, 2, "-32768.00"},
        FloatCase{"MinusOne", -1.0f, 2, "-1.00"}, FloatCase{"NoDecimalsNoPoint", 2.5f, 0, "3"},
        FloatCase{"FourDecimals", 0.5f, 4, "0.5000"},
        FloatCase{"PositiveInfinitySaturates", kInf, 2, "4294967295.21474836472147483647"},
        FloatCase{"NegativeInfinitySaturates", -kInf, 2, "-4294967295.21474836472147483647"},
        FloatCase{"NaNIsZero", std::numeric_limits<float>::quiet_NaN(), 2, "0.00"}),
    [](const ::testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.name); });

// The board has a single-precision FPU and prints doubles through the float path. These inputs are
// chosen because double arithmetic prints them differently, so a formatter that widens anywhere
// fails here.
TEST(PrintFloatPrecision, RoundsInSinglePrecisionLikeTheBoard) {
  {
    // In double, 0.125 + 0.005 reaches 0.13 and the second decimal becomes 3.
    CapturePrint out;
    out.printFloat(0.125f, 2);
    EXPECT_EQ(out.bytes, "0.12");
  }
  {
    // The double overload narrows first: same digits as the float.
    CapturePrint out;
    out.print(0.125, 2);
    EXPECT_EQ(out.bytes, "0.12");
  }
  {
    // 16777217 is exact in double but becomes 16777216 once narrowed.
    CapturePrint out;
    const size_t count = out.print(16777217.0, 2);
    EXPECT_EQ(out.bytes, "16777216.00");
    EXPECT_EQ(count, 11u);
  }
}

// --- printNumber
// -----------------------------------------------------------------------------------

struct NumberCase {
  const char* name;
  unsigned long n;
  uint8_t base;
  std::string expected;
};

class PrintNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(PrintNumber, WritesDigitsAsOneBlock) {
  const NumberCase& c = GetParam();
  CapturePrint out;
  const size_t count = out.printNumber(c.n, c.base);
  EXPECT_EQ(out.bytes, c.expected);
  EXPECT_EQ(count, c.expected.size());
  EXPECT_EQ(out.block_writes, 1);
  EXPECT_EQ(out.direct_byte_writes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PrintNumber,
    ::testing::Values(NumberCase{"ZeroIsOneDigit", 0, 10, "0"},
                      NumberCase{"HexUppercase", 255, 16, "FF"},
                      NumberCase{"BinaryAllOnes", 0xFFFFFFFFul, 2, std::string(32, '1')},
                      NumberCase{"BaseOneMeansTen", 1234, 1, "1234"},
                      NumberCase{"BaseZeroMeansTen", 1234, 0, "1234"},
                      NumberCase{"LargestDecimal", 4294967295ul, 10, "4294967295"},
                      NumberCase{"Octal", 8, 8, "10"}, NumberCase{"Base36TopDigit", 35, 36, "Z"},
                      // The board's unsigned long is 32 bits; a wider host value is cut to 32.
                      NumberCase{"ReducedToThirtyTwoBits",
                                 static_cast<unsigned long>(0x100000005ull), 10, "5"}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// --- integer print overloads
// -----------------------------------------------------------------------

struct IntegerCase {
  const char* name;
  std::function<size_t(Print&)> call;
  std::string expected;
};

class PrintIntegers : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(PrintIntegers, FormatsAsTheBoard) {
  const IntegerCase& c = GetParam();
  CapturePrint out;
  const size_t count = c.call(out);
  EXPECT_EQ(out.bytes, c.expected);
  EXPECT_EQ(count, c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Values, PrintIntegers,
    ::testing::Values(
        IntegerCase{"NegativeInt", [](Print& p) { return p.print(-5); }, "-5"},
        IntegerCase{"Zero", [](Print& p) { return p.print(0); }, "0"},
        IntegerCase{"Int32MinAsLong",
                    [](Print& p) { return p.print(static_cast<long>(INT32_MIN)); }, "-2147483648"},
        IntegerCase{"Int32MinAsInt", [](Print& p) { return p.print(INT32_MIN); }, "-2147483648"},
        IntegerCase{"Int32Max", [](Print& p) { return p.print(INT32_MAX); }, "2147483647"},
        IntegerCase{"Hex", [](Print& p) { return p.print(255, HEX); }, "FF"},
        IntegerCase{"NegativeHexIsUnsigned32", [](Print& p) { return p.print(-1, HEX); },
                    "FFFFFFFF"},
        IntegerCase{"NegativeLongBinaryIsUnsigned32", [](Print& p) { return p.print(-1L, BIN); },
                    std::string(32, '1')},
        IntegerCase{"NegativeOctalIsUnsigned32", [](Print& p) { return p.print(-8, OCT); },
                    "37777777770"},
        IntegerCase{"UnsignedOctal", [](Print& p) { return p.print(8u, OCT); }, "10"},
        IntegerCase{"UnsignedChar",
                    [](Print& p) { return p.print(static_cast<unsigned char>(200)); }, "200"},
        IntegerCase{"UnsignedCharHex",
                    [](Print& p) { return p.print(static_cast<unsigned char>(200), HEX); }, "C8"},
        IntegerCase{"LargestUnsignedLong", [](Print& p) { return p.print(4294967295ul); },
                    "4294967295"},
        IntegerCase{"CharIsTheCharacter", [](Print& p) { return p.print('A'); }, "A"},
        IntegerCase{"PrintlnNegative", [](Print& p) { return p.println(-5); }, "-5\r\n"},
        IntegerCase{"PrintlnHex", [](Print& p) { return p.println(255, HEX); }, "FF\r\n"},
        IntegerCase{"PrintlnUnsignedLong", [](Print& p) { return p.println(4294967295ul); },
                    "4294967295\r\n"},
        IntegerCase{"PrintlnChar", [](Print& p) { return p.println('z'); }, "z\r\n"}),
    [](const ::testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

// --- lines
// -----------------------------------------------------------------------------------------

TEST(PrintLines, PrintlnAppendsCrLfAndCountsIt) {
  {
    CapturePrint out;
    EXPECT_EQ(out.println(-1234.0f, 2), 10u);
    EXPECT_EQ(out.bytes, "-1234.00\r\n");
  }
  {
    CapturePrint out;
    EXPECT_EQ(out.println("a"), 3u);
    EXPECT_EQ(out.bytes, "a\r\n");
  }
  {
    CapturePrint out;
    EXPECT_EQ(out.println(), 2u);
    EXPECT_EQ(out.bytes, "\r\n");
  }
}

// One report as the node sends it: 26 bytes, and the count each line returns.
TEST(PrintLines, ReportBytesAreExact) {
  CapturePrint out;
  EXPECT_EQ(out.println("a"), 3u);
  EXPECT_EQ(out.println(-1234.0f, 2), 10u);
  EXPECT_EQ(out.println("b"), 3u);
  EXPECT_EQ(out.println(32767.0f, 2), 10u);

  const std::vector<uint8_t> expected = {0x61, 0x0D, 0x0A, 0x2D, 0x31, 0x32, 0x33, 0x34, 0x2E,
                                         0x30, 0x30, 0x0D, 0x0A, 0x62, 0x0D, 0x0A, 0x33, 0x32,
                                         0x37, 0x36, 0x37, 0x2E, 0x30, 0x30, 0x0D, 0x0A};
  EXPECT_EQ(out.bytes, std::string(expected.begin(), expected.end()));
}

// --- writes and refused bytes
// ----------------------------------------------------------------------

TEST(PrintWrite, StringWriteStopsAtNulAndToleratesNull) {
  {
    CapturePrint out;
    EXPECT_EQ(out.write("ab\0cd"), 2u);
    EXPECT_EQ(out.bytes, "ab");
    EXPECT_EQ(out.block_writes, 1);
  }
  {
    CapturePrint out;
    EXPECT_EQ(out.write(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(out.print(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(out.bytes, "");
  }
}

// The default block write offers every byte and returns how many were queued; a refused byte
// neither stops the rest nor counts.
TEST(PrintWrite, DefaultBlockWriteSumsWhatWasQueued) {
  RefusingPrint out('x');
  EXPECT_EQ(out.write("axbx"), 2u);
  EXPECT_EQ(out.offered, "axbx");
}

// Nothing queued on a closed port, so every call returns 0, line ends included.
TEST(PrintClosedPort, EveryCallReturnsZero) {
  ClosedPrint out;
  const std::vector<std::function<size_t()>> calls = {
      [&] { return out.println("a"); },         [&] { return out.println(); },
      [&] { return out.println(-5); },          [&] { return out.println(255, HEX); },
      [&] { return out.println(-1234.0f, 2); }, [&] { return out.printFloat(-kInf, 2); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i](), 0u) << "call " << i;
  }
}

} // namespace
