// The serial port: the UART's wire timing and ring, HardwareSerial as tasks use it, the interrupt
// mask, and the report tab DisplayData with its handshake.
//
// Wire times are checked against the line rate itself: byte k of an unbroken stretch ends at the
// picosecond nearest to 10 * (k + 1) bit periods after the stretch began.
#include "HardwareSerial.h"
#include "node/node.h"

#include "board/uart.h"
#include "sketch_state.h"

#include <Energia.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

void setupDisplayData();
void loopDisplayData();

namespace tavrel::testing {
namespace {

struct WireByte {
  std::uint8_t byte;
  Picoseconds at; // when its stop bit ended
};

std::string text_of(const std::vector<WireByte>& wire) {
  std::string text;
  for (const WireByte& b : wire) {
    text.push_back(static_cast<char>(b.byte));
  }
  return text;
}

// True when `t` is the picosecond nearest to `start` + bits / baud seconds.
bool is_nearest_bit_time(Picoseconds t, Picoseconds start, std::int64_t bits, std::int64_t baud) {
  const __int128 error =
      static_cast<__int128>(t - start) * baud - static_cast<__int128>(bits) * kSecond;
  return 2 * (error < 0 ? -error : error) <= baud;
}

// Every byte of `wire` from index `first` ends 10 bit times after the one before, counted from
// `start` without drift.
::testing::AssertionResult unbroken_stretch(const std::vector<WireByte>& wire, std::size_t first,
                                            Picoseconds start, std::int64_t baud) {
  for (std::size_t k = first; k < wire.size(); ++k) {
    const std::int64_t bits = 10 * static_cast<std::int64_t>(k - first + 1);
    if (!is_nearest_bit_time(wire[k].at, start, bits, baud)) {
      return ::testing::AssertionFailure()
             << "byte " << k << " left the wire at " << wire[k].at << " ps, not " << bits
             << " bit times at " << baud << " baud after " << start << " ps";
    }
  }
  return ::testing::AssertionSuccess();
}

// A UART on a bare board: no kernel, time moved by hand.
struct UartOnBoard {
  explicit UartOnBoard(const std::vector<std::string>& assignments = {})
      : board(settings_of(assignments)), uart(board) {
    board.trace().attach(&trace);
    uart.sent().subscribe<&UartOnBoard::on_sent>(*this);
  }
  UartOnBoard(const UartOnBoard&) = delete;
  UartOnBoard& operator=(const UartOnBoard&) = delete;

  void on_sent(const Uart::WireByte& sent) { wire.push_back({sent.byte, sent.left_wire}); }

  std::size_t queue(const std::string& bytes) {
    return uart.queue(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  // Runs events until the ring is empty and the last byte has left the wire.
  void drain() {
    while (uart.busy() || uart.waiting() > 0) {
      board.spend(*board.timeline().next_time() - board.now());
    }
  }

  std::vector<SerialLine> serial_lines() const { return Trace::parse(trace.str()).serial(); }

  std::ostringstream trace;
  Board board;
  Uart uart;
  std::vector<WireByte> wire;
};

// --- the UART on its own -------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  std::vector<std::string> settings;
  std::vector<std::uint32_t> rates; // successive open attempts
  bool opens;
  std::uint32_t baud; // when open
};

class UartOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(UartOpen, FirstSuccessOpensAndLaterAttemptsChangeNothing) {
  const OpenCase& c = GetParam();
  UartOnBoard on(c.settings);
  for (const std::uint32_t rate : c.rates) {
    on.uart.open(rate);
  }
  EXPECT_EQ(on.uart.is_open(), c.opens);
  if (c.opens) {
    EXPECT_EQ(on.uart.baud(), c.baud);
    EXPECT_EQ(on.queue("x"), 1u);
  } else {
    EXPECT_EQ(on.queue("x"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UartOpen,
    ::testing::Values(
        OpenCase{"Standard115200", {}, {115200}, true, 115200},
        OpenCase{"Slowest9600", {}, {9600}, true, 9600},
        OpenCase{"Fastest921600", {}, {921600}, true, 921600},
        OpenCase{"SecondRateIgnored", {}, {115200, 9600}, true, 115200},
        OpenCase{"NonStandardRefused", {}, {12345}, false, 0},
        OpenCase{"ZeroRefused", {}, {0}, false, 0},
        OpenCase{"OneAboveRefused", {}, {115201}, false, 0},
        OpenCase{"MegabaudRefused", {}, {1000000}, false, 0},
        OpenCase{"RefusedThenRetried", {}, {12345, 115200}, true, 115200},
        OpenCase{"InjectedFailure", {"serial.fail_opens=1"}, {115200}, false, 0},
        OpenCase{
            "InjectedFailureThenRetried", {"serial.fail_opens=1"}, {115200, 115200}, true, 115200},
        OpenCase{
            "TwoInjectedFailures", {"serial.fail_opens=2"}, {115200, 115200, 9600}, true, 9600}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

class UartTiming : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UartTiming, EachByteTakesTenBitTimesBackToBack) {
  UartOnBoard on;
  on.uart.open(GetParam());
  on.board.spend(3 * kMicrosecond);
  const Picoseconds start = on.board.now();
  const std::string bytes = "0123456789abcdefghij";
  ASSERT_EQ(on.queue(bytes), bytes.size());
  on.drain();
  EXPECT_EQ(text_of(on.wire), bytes);
  EXPECT_TRUE(unbroken_stretch(on.wire, 0, start, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Rates, UartTiming, ::testing::Values(9600u, 115200u, 921600u));

TEST(UartWire, AtTheNodesRateOneByteTakes86Point805Microseconds) {
  UartOnBoard on;
  on.uart.open(115200);
  on.queue("abc");
  on.drain();
  ASSERT_EQ(on.wire.size(), 3u);
  // 10 / 115200 s = 86,805,555.55... ps; instants rounded to the nearest picosecond.
  EXPECT_EQ(on.wire[0].at, 86'805'556);
  EXPECT_EQ(on.wire[1].at, 173'611'111);
  EXPECT_EQ(on.wire[2].at, 260'416'667);
}

TEST(UartWire, AHundredThousandBytesInOneStretchDoNotDrift) {
  UartOnBoard on;
  on.uart.open(115200);
  const std::string block(Uart::kMaxWaiting, 'u');
  std::size_t offered = 0;
  constexpr std::size_t kBytes = 100'000;
  while (on.wire.size() < kBytes) {
    if (offered < kBytes) {
      const std::size_t room = std::min(on.uart.room(), kBytes - offered);
      offered += on.queue(block.substr(0, room));
    }
    on.board.spend(*on.board.timeline().next_time() - on.board.now());
  }
  // 1,000,000 bits at 115200 baud: 8.680555...s.
  EXPECT_EQ(on.wire.back().at, 8'680'555'555'556);
  EXPECT_TRUE(unbroken_stretch(on.wire, 0, 0, 115200));
}

TEST(UartWire, RingHoldsAtMost127WaitingAndNeverDropsAQueuedByte) {
  UartOnBoard on;
  on.uart.open(115200);
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 7));
  }
  std::size_t offered = on.queue(bytes);
  EXPECT_LE(on.uart.waiting(), Uart::kMaxWaiting);
  while (offered < bytes.size()) {
    on.board.spend(*on.board.timeline().next_time() - on.board.now());
    offered += on.queue(bytes.substr(offered));
    EXPECT_LE(on.uart.waiting(), Uart::kMaxWaiting);
  }
  on.drain();
  EXPECT_EQ(text_of(on.wire), bytes);
  EXPECT_EQ(on.uart.stats().peak_waiting, Uart::kMaxWaiting);
}

TEST(UartWire, ClosedPortQueuesNothing) {
  UartOnBoard on;
  EXPECT_EQ(on.queue("hello\r\n"), 0u);
  EXPECT_EQ(on.uart.waiting(), 0u);
  EXPECT_FALSE(on.uart.busy());
  EXPECT_FALSE(on.board.timeline().next_time().has_value());
  EXPECT_EQ(on.uart.stats().bytes_refused, 7u);
}

TEST(UartWire, MaskedInterruptPausesTheWireAndItsLateHandlerStartsNothingTwice) {
  UartOnBoard on;
  on.uart.open(115200);
  on.queue("xyz");
  on.board.mask_interrupts();
  on.board.spend(kMillisecond);
  // The first byte ends; its transmit interrupt is held, so nothing else goes out.
  ASSERT_EQ(on.wire.size(), 1u);
  EXPECT_EQ(on.uart.waiting(), 2u);
  const Picoseconds unmasked = on.board.now();
  on.board.unmask_interrupts();
  on.drain();
  EXPECT_EQ(text_of(on.wire), "xyz");
  EXPECT_TRUE(unbroken_stretch(on.wire, 1, unmasked, 115200));
}

TEST(UartWire, DriverRestartMovesTheWireOnWhileInterruptsStayMasked) {
  UartOnBoard on;
  on.uart.open(115200);
  on.queue("xyz");
  on.board.mask_interrupts();
  on.board.spend(*on.board.timeline().next_time() - on.board.now());
  ASSERT_EQ(on.wire.size(), 1u);
  // Restarted at the instant each byte ends, so the wire never idles.
  on.uart.kick();
  on.board.spend(*on.board.timeline().next_time() - on.board.now());
  on.uart.kick();
  on.board.spend(*on.board.timeline().next_time() - on.board.now());
  // The handlers held meanwhile find the transmitter busy or done and send nothing again.
  on.board.unmask_interrupts();
  EXPECT_FALSE(on.board.timeline().next_time().has_value());
  EXPECT_EQ(text_of(on.wire), "xyz");
  EXPECT_TRUE(unbroken_stretch(on.wire, 0, 0, 115200));
}

TEST(UartWire, TraceHasOneEventPerLineAtItsLastByteWithItsFirstStart) {
  UartOnBoard on;
  on.uart.open(115200);
  on.queue("a\r\nb\xB0\r\nzz");
  on.drain();
  on.uart.finish();
  const auto events = on.serial_lines();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "a\r\n");
  EXPECT_EQ(events[0].first, 0);
  EXPECT_EQ(events[0].last, on.wire[2].at);
  // A byte above 0x7F appears as the code point of the same value.
  EXPECT_EQ(events[1].text, "b\u00b0\r\n");
  EXPECT_EQ(events[1].first, on.wire[2].at);
  EXPECT_EQ(events[1].last, on.wire[6].at);
  // The unterminated tail, written at the end of the run.
  EXPECT_EQ(events[2].text, "zz");
  EXPECT_EQ(events[2].last, on.wire[8].at);
}

// --- HardwareSerial in tasks
// -----------------------------------------------------------------------

// A node with a serial port whose bytes are captured with their wire times. Costs are pinned so
// that the tests can place events inside a call.
class SerialNode {
public:
  explicit SerialNode(std::vector<std::string> assignments = {})
      : node(with_pinned_costs(std::move(assignments)), NodeParts{false, true}) {
    node.uart()->sent().subscribe<&SerialNode::on_sent>(*this);
  }
  SerialNode(const SerialNode&) = delete;
  SerialNode& operator=(const SerialNode&) = delete;

  void on_sent(const Uart::WireByte& sent) { wire.push_back({sent.byte, sent.left_wire}); }

  static constexpr Picoseconds kCall = kMicrosecond;

  Board& board() { return node.board(); }
  Uart& uart() { return *node.uart(); }
  std::string text() const { return text_of(wire); }

  NodeFixture node;
  std::vector<WireByte> wire;

private:
  static std::vector<std::string> with_pinned_costs(std::vector<std::string> assignments) {
    assignments.insert(assignments.begin(), {"cpu.call_cost=1us", "cpu.pass_cost=4us"});
    return assignments;
  }
};

TEST(HardwareSerialPort, ReportLinesQueueTheirBytesAndCount) {
  SerialNode s;
  std::vector<size_t> counts;
  s.node.add_script("writer", [&] {
    Serial.begin(115200);
    counts.push_back(Serial.println("a"));
    counts.push_back(Serial.println(-1234.0f, 2));
    counts.push_back(Serial.println("b"));
    counts.push_back(Serial.println(32767.0f, 2));
  });
  s.node.run_until(10 * kMillisecond);
  EXPECT_EQ(counts, (std::vector<size_t>{3, 10, 3, 10}));
  const std::string expected = "\x61\x0D\x0A\x2D\x31\x32\x33\x34\x2E\x30\x30\x0D\x0A\x62\x0D\x0A"
                               "\x33\x32\x37\x36\x37\x2E\x30\x30\x0D\x0A";
  ASSERT_EQ(expected.size(), 26u);
  EXPECT_EQ(s.text(), expected);
}

TEST(HardwareSerialPort, AWriteReturnsOnceQueuedWithoutWaitingForTheWire) {
  SerialNode s;
  Picoseconds before = 0;
  Picoseconds after = 0;
  s.node.add_script("writer", [&] {
    Serial.begin(115200);
    before = s.board().now();
    Serial.write(reinterpret_cast<const uint8_t*>("0123456789"), 10);
    after = s.board().now();
  });
  s.node.run_until(5 * kMillisecond);
  ASSERT_EQ(s.wire.size(), 10u);
  EXPECT_LT(after, s.wire[0].at);
  // One call, one call cost, whatever the number of bytes.
  EXPECT_EQ(after - before, SerialNode::kCall);
  EXPECT_TRUE(unbroken_stretch(s.wire, 0, after, 115200));
}

TEST(HardwareSerialPort, ClosedPortSendsNothingAndCountsZero) {
  SerialNode s;
  std::vector<size_t> counts;
  s.node.add_script("writer", [&] {
    counts.push_back(Serial.println("a"));
    counts.push_back(Serial.println(-1234.0f, 2));
    counts.push_back(Serial.write(static_cast<uint8_t>('x')));
    Serial.flush();
  });
  s.node.run_until(5 * kMillisecond);
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 0}));
  EXPECT_TRUE(s.wire.empty());
  EXPECT_TRUE(s.node.trace_events("serial").empty());
}

TEST(HardwareSerialPort, SecondBeginFromAnotherTaskChangesNothing) {
  SerialNode s;
  Picoseconds queued_at = 0;
  s.node.add_script("loopDisplayData", [] { Serial.begin(115200); });
  s.node.add_script("loophdc1010", [&] {
    Serial.begin(9600);
    Serial.write(static_cast<uint8_t>('h'));
    queued_at = s.board().now();
  });
  s.node.run_until(5 * kMillisecond);
  EXPECT_TRUE(s.uart().is_open());
  EXPECT_EQ(s.uart().baud(), 115200u);
  EXPECT_EQ(s.uart().stats().open_attempts, 1u);
  ASSERT_EQ(s.text(), "h");
  EXPECT_TRUE(unbroken_stretch(s.wire, 0, queued_at, 115200));
}

TEST(HardwareSerialPort, FailedOpenIsRetriedByALaterBegin) {
  SerialNode s({"serial.fail_opens=1"});
  std::vector<size_t> counts;
  s.node.add_script("writer", [&] {
    Serial.begin(115200);
    counts.push_back(Serial.println("lost"));
    Serial.begin(115200);
    counts.push_back(Serial.println("sent"));
  });
  s.node.run_until(5 * kMillisecond);
  EXPECT_EQ(counts, (std::vector<size_t>{0, 6}));
  EXPECT_EQ(s.text(), "sent\r\n");
  EXPECT_EQ(s.uart().stats().opens_failed, 1u);
}

TEST(HardwareSerialPort, Serial1NeverOpens) {
  SerialNode s;
  size_t count = 99;
  s.node.add_script("writer", [&] {
    Serial1.begin(115200);
    count = Serial1.println("second port");
  });
  s.node.run_until(kMillisecond);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(s.wire.empty());
  EXPECT_FALSE(s.uart().is_open());
}

TEST(HardwareSerialPort, ReadsNothing) {
  SerialNode s;
  std::vector<int> results;
  s.node.add_script("reader", [&] {
    Serial.begin(115200);
    results = {Serial.available(), Serial.read(), Serial.peek()};
  });
  s.node.run_until(kMillisecond);
  EXPECT_EQ(results, (std::vector<int>{0, -1, -1}));
}

TEST(HardwareSerialPort, FlushReturnsOnceTheLastByteHasLeftTheWire) {
  SerialNode s;
  Picoseconds flushed = 0;
  std::size_t on_wire_at_return = 0;
  s.node.add_script("writer", [&] {
    Serial.begin(115200);
    Serial.print("0123456789");
    Serial.flush();
    flushed = s.board().now();
    on_wire_at_return = s.wire.size();
  });
  s.node.run_until(5 * kMillisecond);
  ASSERT_EQ(s.wire.size(), 10u);
  EXPECT_EQ(on_wire_at_return, 10u);
  EXPECT_GE(flushed, s.wire.back().at);
}

// More than the ring holds, written faster than the wire drains it.
class SerialWriterWaits : public ::testing::TestWithParam<bool> {};

TEST_P(SerialWriterWaits, SpinsWithoutGivingWayAndEveryByteArrivesInOrderOnTime) {
  const bool byte_by_byte = GetParam();
  SerialNode s;
  std::string payload;
  for (int i = 0; i < 300; ++i) {
    payload.push_back(static_cast<char>('!' + i % 90));
  }
  std::uint64_t other_passes = 0;
  std::uint64_t passes_before = 0;
  std::uint64_t passes_after = 0;
  Picoseconds started = 0;
  Picoseconds returned = 0;
  s.node.add_script("writer", [&] {
    Serial.begin(115200);
    passes_before = other_passes;
    started = s.board().now();
    if (byte_by_byte) {
      for (const char c : payload) {
        Serial.write(static_cast<uint8_t>(c));
      }
    } else {
      Serial.write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    }
    returned = s.board().now();
    passes_after = other_passes;
  });
  s.node.add_task(
      "other", [] {}, [&] { ++other_passes; });
  s.node.run_until(40 * kMillisecond);

  EXPECT_EQ(passes_after, passes_before) << "another task ran while the writer waited";
  EXPECT_GT(other_passes, passes_after);
  ASSERT_EQ(s.text(), payload);
  // The first byte is queued once its call's cost is spent, and the wire never pauses after it.
  EXPECT_TRUE(unbroken_stretch(s.wire, 0, started + SerialNode::kCall, 115200));
  // The last byte found room only when at most 127 others were waiting and one was on the wire:
  // byte 300 - 129 had left, and the writer did not wait for the next one.
  EXPECT_GE(returned, s.wire[300 - 129].at);
  EXPECT_LT(returned, s.wire[300 - 128].at);
  EXPECT_EQ(s.uart().stats().peak_waiting, Uart::kMaxWaiting);
}

INSTANTIATE_TEST_SUITE_P(Writes, SerialWriterWaits, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ByteByByte" : "OneBlock");
                         });

TEST(HardwareSerialPort, LinesOfTwoTasksNeverInterleaveEvenWhenTheRingIsFull) {
  SerialNode s;
  const std::string line_a = std::string(200, 'A') + "\r\n";
  const std::string line_b = std::string(200, 'B') + "\r\n";
  int passes_a = 0;
  int passes_b = 0;
  s.node.add_task(
      "a", [] { Serial.begin(115200); },
      [&] {
        if (passes_a++ < 3) {
          Serial.print(line_a.c_str());
        }
      });
  s.node.add_task(
      "b", [] {},
      [&] {
        if (passes_b++ < 3) {
          Serial.print(line_b.c_str());
        }
      });
  s.node.run_until(200 * kMillisecond);
  EXPECT_EQ(s.text(), line_a + line_b + line_a + line_b + line_a + line_b);
}

// --- the interrupt mask
// ----------------------------------------------------------------------------

TEST(InterruptMask, IsOneBitNotACount) {
  SerialNode s;
  int handled = 0;
  noInterrupts();
  s.board().raise_interrupt([&] { ++handled; });
  noInterrupts();
  EXPECT_EQ(handled, 0);
  interrupts();
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(s.board().interrupts_masked());
  // A second interrupts() has nothing to undo.
  interrupts();
  s.board().raise_interrupt([&] { ++handled; });
  EXPECT_EQ(handled, 2);
}

// --- the report tab
// ----------------------------------------------------------------------------------

const std::string kReport = "a\r\n-1234.00\r\nb\r\n32767.00\r\n";

class DisplayDataTab : public ::testing::Test {
protected:
  explicit DisplayDataTab(std::vector<std::string> assignments = {}) : s_(std::move(assignments)) {
    reset_shared_state();
    raw_adc_1 = -1234.0f;
    raw_adc_2 = 32767.0f;
  }

  void run_tab() {
    s_.node.add_task("loopDisplayData", setupDisplayData, loopDisplayData);
    s_.node.run_until(10 * kMillisecond);
  }

  SerialNode s_;
};

TEST_F(DisplayDataTab, ReadingsAreTakenAsEachLineIsWritten) {
  interrupt_adc_1 = 2;
  interrupt_adc_2 = 2;
  raw_adc_1 = 0.0f;
  raw_adc_2 = -32767.0f;
  run_tab();
  EXPECT_EQ(s_.text(), "a\r\n0.00\r\nb\r\n-32767.00\r\n");
  EXPECT_EQ(printCounter, 11);
}

// What one pass makes of the flags it finds: a report exactly when they add up to 4, the flags
// then back to idle; otherwise no byte, and nothing changes. The report never writes a reading.
struct FlagCase {
  const char* name;
  std::vector<std::string> settings;
  int flag1;
  int flag2;
  std::string text;  // on the wire
  int print_counter; // it holds 77 before the pass
  int after1;
  int after2;
};

void PrintTo(const FlagCase& c, std::ostream* out) {
  *out << c.name;
}

class DisplayDataFlags : public DisplayDataTab, public ::testing::WithParamInterface<FlagCase> {
protected:
  DisplayDataFlags() : DisplayDataTab(GetParam().settings) {}
};

TEST_P(DisplayDataFlags, ReportOnlyWhenTheFlagsAddUpToFour) {
  const FlagCase& c = GetParam();
  interrupt_adc_1 = c.flag1;
  interrupt_adc_2 = c.flag2;
  printCounter = 77;
  run_tab();
  EXPECT_EQ(s_.text(), c.text);
  EXPECT_EQ(s_.uart().stats().bytes_queued, c.text.size());
  EXPECT_EQ(printCounter, c.print_counter);
  EXPECT_EQ(interrupt_adc_1, c.after1);
  EXPECT_EQ(interrupt_adc_2, c.after2);
  EXPECT_EQ(raw_adc_1, -1234.0f);
  EXPECT_FALSE(s_.board().interrupts_masked());
}

INSTANTIATE_TEST_SUITE_P(
    Flags, DisplayDataFlags,
    ::testing::Values(
        // Both channels taken: one report; its last line, "32767.00" CR LF, is 10 bytes.
        FlagCase{"BothTaken", {}, 2, 2, kReport, 10, 0, 0},
        // Flags adding up to four from a host report like both taken.
        FlagCase{"HostFourAndZero", {}, 4, 0, kReport, 10, 0, 0},
        // A port that never opened: the report goes nowhere, counts 0 and still clears the flags.
        FlagCase{"BothTakenPortNeverOpened", {"serial.fail_opens=1"}, 2, 2, "", 0, 0, 0},
        FlagCase{"Flags21", {}, 2, 1, "", 77, 2, 1}, FlagCase{"Flags12", {}, 1, 2, "", 77, 1, 2},
        FlagCase{"Flags20", {}, 2, 0, "", 77, 2, 0}, FlagCase{"Flags00", {}, 0, 0, "", 77, 0, 0},
        FlagCase{"Flags11", {}, 1, 1, "", 77, 1, 1}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// A ready edge while the report is being written: the flag it sets survives the end of the report.
struct EdgeCase {
  const char* name;
  bool edge1;
  bool edge2;
};

class DisplayDataEdge : public DisplayDataTab, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(DisplayDataEdge, ReadyFlagSetDuringTheReportIsKept) {
  interrupt_adc_1 = 2;
  interrupt_adc_2 = 2;
  const EdgeCase& c = GetParam();
  // The setup's begin takes the first call; the report's first line is being queued at 2.5 us, and
  // the report (about twenty calls) is far from done.
  s_.node.at(2 * kMicrosecond + 500 * kNanosecond, [this, c] {
    s_.board().raise_interrupt([c] {
      if (c.edge1) {
        interrupt_adc_1 = 1;
      }
      if (c.edge2) {
        interrupt_adc_2 = 1;
      }
    });
  });
  run_tab();
  EXPECT_EQ(s_.text(), kReport) << "one whole report, and no second one";
  EXPECT_EQ(interrupt_adc_1, c.edge1 ? 1 : 0);
  EXPECT_EQ(interrupt_adc_2, c.edge2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, DisplayDataEdge,
                         ::testing::Values(EdgeCase{"Channel1", true, false},
                                           EdgeCase{"Channel2", false, true},
                                           EdgeCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DisplayDataTab, NoOtherTasksLineLandsInsideAReportWhileTheRingIsFull) {
  interrupt_adc_1 = 2;
  interrupt_adc_2 = 2;
  // Each chatter line leaves room for fewer bytes than a report has.
  const std::string chatter = std::string(120, 'x') + "\r\n";
  s_.node.add_task(
      "chatter", [] { Serial.begin(115200); }, [&chatter] { Serial.print(chatter.c_str()); });
  s_.node.add_task("loopDisplayData", setupDisplayData, loopDisplayData);
  s_.node.run_until(50 * kMillisecond);
  const std::string text = s_.text();
  const std::size_t at = text.find("a\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at, kReport.size()), kReport);
  EXPECT_GT(s_.uart().stats().writer_waits, 0u) << "the ring was never full";
  // Everything else is whole chatter lines.
  const std::string rest = text.substr(0, at) + text.substr(at + kReport.size());
  for (std::size_t i = 0; i + chatter.size() <= rest.size(); i += chatter.size()) {
    EXPECT_EQ(rest.substr(i, chatter.size()), chatter) << "at byte " << i;
  }
}

} // namespace
} // namespace tavrel::testing
