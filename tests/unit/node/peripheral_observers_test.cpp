// Observers on the board's peripherals and the converter model: each sees what the trace records,
// at the same moments, and nothing the node did not do.
#include "node/node.h"
#include "support/node_fixture.h"

#include "board/uart.h"
#include "devices/converter.h"
#include "devices/signal.h"
#include "support/devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tavrel::testing {
namespace {

using devices::BusResponse;

// --- I2C controller ------------------------------------------------------------------------------

struct Seen {
  int address;
  std::string op;
  Bytes bytes;
  bool ok;
  // Holds the text describe() gives for the error, which is empty after a success.
  std::string error;
  Picoseconds start;
  Picoseconds end;
  std::string task;
};

struct TransferCase {
  const char* name;
  // When false, the test never opens the controller, so the transfer is refused whatever the
  // device would answer.
  bool open;
  bool is_read;
  BusResponse response;
  const char* error; // as the trace names it; "" for success
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const TransferCase& c, std::ostream* out) {
  *out << c.name;
}

class I2cObserver : public ::testing::TestWithParam<TransferCase> {};

// Makes one transfer and compares the observer's record with the event parsed back from the trace
// text. The error and the length are also checked against values worked out from the case, since
// the observer and the trace could agree and both be wrong.
TEST_P(I2cObserver, SeesEachTransferAsItsTraceEventRecordsIt) {
  const TransferCase& c = GetParam();
  const Settings settings = settings_of();
  Board board(settings);
  std::ostringstream trace;
  board.trace().attach(&trace);
  I2cController controller(board);
  FakeDevice device(board.timeline());
  device.response = c.response;
  device.reply = {0x12, 0x34};
  controller.attach(0x49, &device);
  std::vector<Seen> seen;
  const auto on_transfer = [&seen](const I2cTransfer& t) {
    // The bytes and the task name are copied into owning types, so a record does not depend on the
    // transfer once the callback returns.
    seen.push_back({t.address, t.op == I2cTransfer::Op::read ? "read" : "write",
                    Bytes(t.bytes.begin(), t.bytes.end()), t.ok, describe(t.error), t.start, t.end,
                    std::string(t.task)});
  };
  controller.transfers().subscribe(on_transfer);
  board.timeline().advance_to(kMillisecond);
  if (c.open) {
    ASSERT_TRUE(controller.open(I2cController::kFastModeHz));
  }
  const Bytes written = {0x01, 0xC4, 0x60};
  const bool started = c.is_read ? controller.start_read(0x49, 2, "reader", {})
                                 : controller.start_write(0x49, written, "writer", {});
  // A closed bus refuses the start, yet the refusal still has to reach both the trace and the
  // observer as one failed transfer.
  EXPECT_EQ(started, c.open);
  // A stuck transfer ends only at its time-out, so the timeline must pass that moment before the
  // events are counted.
  board.timeline().advance_to(100 * kMillisecond);

  const std::vector<BusEvent> events = Trace::parse(trace.str()).bus();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  const BusEvent& event = events.front();
  EXPECT_EQ(seen[0].address, event.addr);
  EXPECT_EQ(seen[0].op, event.op);
  EXPECT_EQ(seen[0].bytes, event.bytes);
  EXPECT_EQ(seen[0].ok, event.ok);
  EXPECT_EQ(seen[0].error, event.error);
  EXPECT_EQ(seen[0].error, c.error);
  EXPECT_EQ(seen[0].start, event.start);
  EXPECT_EQ(seen[0].end, event.end);
  EXPECT_EQ(seen[0].task, event.task);
  // Bus time of the transfer, or the time-out, or none on a closed bus.
  const Picoseconds expected_length =
      !c.open ? 0
      : c.response == BusResponse::stuck
          ? I2cController::kDefaultTimeout
          : I2cController::bus_time(c.is_read ? 2 : written.size(), I2cController::kFastModeHz);
  // The length follows from the data bytes, 2 for a read and 3 for the write. On the closed bus
  // start and end must be the same moment.
  EXPECT_EQ(seen[0].end - seen[0].start, expected_length);
}

// The lambda turns the case names into test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, I2cObserver,
    ::testing::Values(TransferCase{"WriteAcked", true, false, BusResponse::ack, ""},
                      TransferCase{"ReadAcked", true, true, BusResponse::ack, ""},
                      TransferCase{"ReadNacked", true, true, BusResponse::nack, "nack"},
                      TransferCase{"WriteStuck", true, false, BusResponse::stuck, "timeout"},
                      TransferCase{"ReadOnClosedBus", false, true, BusResponse::ack, "closed"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- GPIO port -----------------------------------------------------------------------------------

TEST(GpioObserver, SeesEveryLevelChangeTheTraceRecordsAndNoOther) {
  const Settings settings = settings_of();
  Board board(settings);
  std::ostringstream trace;
  board.trace().attach(&trace);
  // Only the pins in this map exist for the port; the steps below use 31 and 32, and events carry
  // these board pin numbers.
  GpioPort port(board, node::ready_pins());
  std::vector<PinEvent> seen;
  const auto on_change = [&seen](const GpioPort::LevelChange& change) {
    seen.push_back({change.at, change.board_pin, change.level});
  };
  port.level_changes().subscribe(on_change);
  const auto at = [&board](Picoseconds when, std::function<void()> action) {
    board.timeline().at(when, std::move(action));
  };
  // Pull-up on pin 32 raises it; a device pulse lowers and releases it; a pull on pin 31 while it
  // is a low output changes nothing that can be seen, until its pull-up is on.
  at(1 * kMicrosecond, [&port] { port.set_mode(32, GpioPort::Mode::input_pullup); });
  at(2 * kMicrosecond, [&port] { port.drive(32, false); });
  at(10 * kMicrosecond, [&port] { port.drive(32, true); });
  at(11 * kMicrosecond, [&port] { port.drive(31, false); });
  at(12 * kMicrosecond, [&port] { port.set_mode(31, GpioPort::Mode::input_pullup); });
  // Pin 31 is still held low when its pull-up comes on, so only this release lets it rise. The
  // three steps on that pin therefore give a single event, at 13 µs.
  at(13 * kMicrosecond, [&port] { port.drive(31, true); });
  board.timeline().advance_to(kMillisecond);

  const std::vector<PinEvent> traced = Trace::parse(trace.str()).pins();
  // Six actions give four changes, three on pin 32 and one on pin 31. The size checks are
  // assertions because the loop below indexes both vectors and the expected list.
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(traced.size(), seen.size());
  const std::vector<std::tuple<Picoseconds, int, int>> expected = {{1 * kMicrosecond, 32, 1},
                                                                   {2 * kMicrosecond, 32, 0},
                                                                   {10 * kMicrosecond, 32, 1},
                                                                   {13 * kMicrosecond, 31, 1}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(std::make_tuple(seen[i].at, seen[i].pin, seen[i].level), expected[i]) << i;
    EXPECT_EQ(std::make_tuple(traced[i].at, traced[i].pin, traced[i].level), expected[i]) << i;
  }
}

// --- UART ----------------------------------------------------------------------------------------

TEST(UartObserver, SeesQueuedBytesAndEachByteOnTheWire) {
  const Settings settings = settings_of();
  Board board(settings);
  Uart uart(board);
  std::string queued;
  std::vector<Picoseconds> queued_at;
  std::vector<Uart::WireByte> wired;
  const auto on_queued = [&queued, &queued_at](const Uart::QueuedByte& byte) {
    queued.push_back(static_cast<char>(byte.byte));
    queued_at.push_back(byte.queued);
  };
  const auto on_sent = [&wired](const Uart::WireByte& byte) { wired.push_back(byte); };
  uart.queued().subscribe(on_queued);
  uart.sent().subscribe(on_sent);

  const std::string refused = "closed";
  // A closed port takes nothing and must not signal either: any letter of this text seen by the
  // observer would break the comparison of queued bytes below.
  EXPECT_EQ(uart.queue(reinterpret_cast<const std::uint8_t*>(refused.data()), refused.size()), 0u);
  ASSERT_EQ(uart.open(115200), Uart::OpenResult::opened);
  // More than the ring holds: the observer sees only what was taken.
  const std::string offered(Uart::kMaxWaiting + 10, 'x');
  board.timeline().advance_to(kMillisecond);
  // The test does not fix how many bytes fit; it uses the count the port returns as the measure
  // for both signals.
  const std::size_t taken =
      uart.queue(reinterpret_cast<const std::uint8_t*>(offered.data()), offered.size());
  EXPECT_EQ(queued, offered.substr(0, taken));
  // Each byte carries the moment of the queue call, even those that wait in the ring long after it
  // for their turn on the wire.
  EXPECT_EQ(queued_at, std::vector<Picoseconds>(taken, kMillisecond));
  // One second carries 11,520 bytes at this rate, and the size check below needs the whole queue
  // to have left by then.
  board.timeline().advance_to(kSecond);

  ASSERT_EQ(wired.size(), taken);
  // 10 bits at 115200 baud: 86,805,555.6 ps a byte, back to back from the first start at 1 ms.
  EXPECT_EQ(wired.front().started, kMillisecond);
  for (std::size_t k = 0; k < wired.size(); ++k) {
    EXPECT_EQ(wired[k].byte, 'x');
    // A byte time is not a whole number of picoseconds, so single bytes may differ by one from
    // rounding.
    EXPECT_NEAR(wired[k].left_wire - wired[k].started, 86'805'556, 1) << k;
    if (k > 0) {
      // This comparison is exact: rounding may change a byte's length but must not open a gap or
      // an overlap between neighbours.
      EXPECT_EQ(wired[k].started, wired[k - 1].left_wire) << k;
    }
  }
}

// --- converter -----------------------------------------------------------------------------------

TEST(ConverterObserver, SeesEachConversionEndWithTheCodeLatched) {
  Timeline timeline;
  devices::Converter adc(timeline, devices::SignalSource::constant(-2), {});
  std::vector<std::pair<Picoseconds, std::uint16_t>> seen;
  const auto on_conversion = [&seen](const devices::ConversionEnd& end) {
    seen.push_back({end.at, end.code});
  };
  adc.conversions().subscribe(on_conversion);
  // Time moves on before the configuration write, so the expected ends count from the write at 3
  // ms and not from the timeline's zero.
  timeline.advance_to(3 * kMillisecond);
  // Continuous at 860/s from this write: conversions at w + k·1,162,790,698 ps.
  ASSERT_EQ(devices::testing::write_register(adc, 0x01, 0xC4E0), BusResponse::ack);
  constexpr Picoseconds kPeriod = 1'162'790'698; // 10^12 / 860, to the nearest picosecond
  // Stops one picosecond before the fourth conversion ends, so exactly three must have been seen;
  // one signalled early would make it four.
  timeline.advance_to(3 * kMillisecond + 4 * kPeriod - 1);
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    // The first end lies a full period after the write, at 3,000,000,000 + 1,162,790,698 =
    // 4,162,790,698 ps. Later ends are multiples of the rounded period: rounding each multiple of
    // the exact period instead would put the third end 1 ps earlier.
    EXPECT_EQ(seen[k].first, 3 * kMillisecond + static_cast<Picoseconds>(k + 1) * kPeriod);
    EXPECT_EQ(seen[k].second, 0xFFFE); // -2 in two's complement
  }
}

// --- subscribing late ----------------------------------------------------------------------------

// The node seals its parts' signals as its run starts: an observer that came later would have
// missed what happened before it.
TEST(ObserverDeathTest, SubscribingToANodesSignalAfterTheRunStartedAborts) {
  // Both parts are built so that each signal tried below exists on the node.
  NodeFixture fixture({}, NodeParts{.devices = true, .serial_port = true});
  fixture.run_until(1 * kMillisecond);
  devices::Converter* converter = fixture.node().devices().converter("adc1");
  // Asserted here because the "conversions" entry dereferences the pointer; a null one would crash
  // there for the wrong reason.
  ASSERT_NE(converter, nullptr);
  const std::vector<std::pair<const char*, std::function<void()>>> late = {
      {"gpio",
       [&] {
         // The unary plus turns the captureless lambda into a plain function pointer, passed with
         // a null context as no state is needed.
         fixture.gpio().level_changes().subscribe(
             +[](void*, const GpioPort::LevelChange&) {}, nullptr);
       }},
      {"i2c",
       [&] {
         fixture.i2c().transfers().subscribe(
             +[](void*, const I2cTransfer&) {}, nullptr);
       }},
      {"uart queued",
       [&] {
         fixture.uart()->queued().subscribe(
             +[](void*, const Uart::QueuedByte&) {}, nullptr);
       }},
      {"uart sent",
       [&] {
         fixture.uart()->sent().subscribe(
             +[](void*, const Uart::WireByte&) {}, nullptr);
       }},
      {"conversions",
       [&] {
         converter->conversions().subscribe(
             +[](void*, const devices::ConversionEnd&) {}, nullptr);
       }},
      {"setting changes",
       [&] {
         fixture.node().setting_changes().subscribe(
             +[](void*, const node::Node::SettingChange&) {}, nullptr);
       }},
  };
  for (const auto& [signal, subscribe] : late) {
    // EXPECT_DEATH runs the call in a child process, so the abort leaves this process and its node
    // as they were for the next signal. The text is matched as a regular expression against what
    // the child writes to stderr.
    EXPECT_DEATH(subscribe(), "tavrel: internal error: every subscriber of a node's signal "
                              "subscribes before the run starts")
        << signal;
  }
}

} // namespace
} // namespace tavrel::testing
