// TwoWire: results, per-task buffers and their heap cost, the FIFO bus lock, blocking transfers
// that take their bus time, and the time-out that keeps a stuck device from hanging the bus.
#include "support/node_fixture.h"

#include <Energia.h>
#include <Wire.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

using devices::BusResponse;

// --- results -------------------------------------------------------------------------------------

struct ResultCase {
  const char* name;
  std::optional<BusResponse> response; // nullopt: no device at the address
  // Expected endTransmission result: 0 when the device acknowledged, 4 for a refusal, a time-out
  // or an empty address alike.
  int end_transmission;
  // Expected byte count from requestFrom: the full 2 on success and 0 on failure, with no partial
  // count in between.
  int request_from;
};

class TwoWireResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(TwoWireResults, EndTransmissionAndRequestFromReportTheOutcome) {
  const ResultCase& c = GetParam();
  NodeFixture node;
  // The device sits at 0x48 in every case; the case without a response addresses 0x47 instead,
  // where nothing is attached.
  FakeDevice& device = node.add_device(0x48);
  if (c.response) {
    device.response = *c.response;
  }
  device.reply = {0xAB, 0xCD};
  const int address = c.response ? 0x48 : 0x47;
  // The results start at -1, which no case expects, so a script that stops before its assignments
  // fails the checks instead of passing by chance.
  int ended = -1;
  int requested = -1;
  int available = -1;
  node.add_script("t", [&] {
    Wire.begin();
    Wire.beginTransmission(address);
    Wire.write(0x00);
    ended = Wire.endTransmission();
    requested = Wire.requestFrom(address, 2);
    available = Wire.available();
  });
  // The stuck case times out twice, once for the write and once for the read. At 25 ms each that
  // is 50 ms, so the run needs well over that to reach the last assignment.
  node.run_until(100 * kMillisecond);
  EXPECT_EQ(ended, c.end_transmission);
  EXPECT_EQ(requested, c.request_from);
  // In the failing cases requestFrom returns 0 while available still reports the 2 bytes asked
  // for, so the return value tells a failure and available does not.
  EXPECT_EQ(available, 2); // whatever the outcome
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TwoWireResults,
                         ::testing::Values(ResultCase{"Ack", BusResponse::ack, 0, 2},
                                           ResultCase{"Nack", BusResponse::nack, 4, 0},
                                           ResultCase{"Stuck", BusResponse::stuck, 4, 0},
                                           ResultCase{"NoDevice", std::nullopt, 4, 0}),
                         [](const ::testing::TestParamInfo<ResultCase>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores, so a case name must not hold
                           // spaces or punctuation.
                           return std::string(info.param.name);
                         });

TEST(TwoWireReceive, FailedReadLeavesThePreviousBytesToBeReadAgain) {
  NodeFixture node;
  FakeDevice& device = node.add_device(0x49);
  device.reply = {0x12, 0x34};
  std::vector<int> got;
  int second_result = -1;
  node.add_script("t", [&] {
    Wire.begin();
    Wire.requestFrom(0x49, 2);
    got.push_back(Wire.read());
    got.push_back(Wire.read());
    got.push_back(Wire.read()); // nothing left
    // FakeDevice looks at response when a transaction reaches it, so changing it in the middle of
    // the script affects the next transfer and leaves the finished one alone.
    device.response = BusResponse::nack;
    // FakeDevice fills the output from reply even when it answers nack. If the bytes of a failed
    // read got into the receive buffer, 0x99 would appear below in place of 0x12 and 0x34.
    device.reply = {0x99, 0x99};
    second_result = Wire.requestFrom(0x49, 2);
    got.push_back(Wire.available());
    got.push_back(Wire.peek());
    got.push_back(Wire.read());
    got.push_back(Wire.read());
    got.push_back(Wire.available());
    got.push_back(Wire.peek());
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(second_result, 0);
  // The first three values come from the good read, with -1 once it is drained. The failed read
  // then rewinds the buffer: 2 available, peek shows 0x12 without consuming it, two reads give
  // 0x12 and 0x34, and the drained buffer reports 0 and -1.
  EXPECT_EQ(got, std::vector<int>({0x12, 0x34, -1, 2, 0x12, 0x12, 0x34, 0, -1}));
}

// Only a read that succeeded fills the receive buffer: a write's bytes went to the device, and a
// failed read after one must not hand them back as if received.
struct WriteBetweenCase {
  const char* name;
  bool read_first; // a good read of 0x12 0x34 before the write
  Bytes written;
  // Two zeros here stand for a buffer that was never filled; they differ from the -1 that read
  // returns when nothing is left.
  std::vector<int> after_failed_read; // read() twice
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of WriteBetweenCase. Without it a failure would print the struct in a generic form.
void PrintTo(const WriteBetweenCase& c, std::ostream* out) {
  *out << c.name;
}

class TwoWireWriteBetween : public ::testing::TestWithParam<WriteBetweenCase> {};

TEST_P(TwoWireWriteBetween, LeavesTheReceiveBufferToTheLastGoodRead) {
  const WriteBetweenCase& c = GetParam();
  NodeFixture node;
  FakeDevice& device = node.add_device(0x49);
  device.reply = {0x12, 0x34};
  std::vector<int> got;
  int write_result = -1;
  node.add_script("t", [&] {
    Wire.begin();
    if (c.read_first) {
      Wire.requestFrom(0x49, 2);
      // Both bytes are consumed here, so what the failed read hands back later has to come from
      // rewinding the buffer and cannot be an unread remainder.
      Wire.read();
      Wire.read();
    }
    Wire.beginTransmission(0x49);
    for (std::uint8_t byte : c.written) {
      Wire.write(byte);
    }
    write_result = Wire.endTransmission();
    // The refusal is set after endTransmission, so the write itself is still acknowledged and its
    // bytes do reach the device.
    device.response = BusResponse::nack;
    Wire.requestFrom(0x49, 2);
    got.push_back(Wire.read());
    got.push_back(Wire.read());
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(write_result, 0);
  EXPECT_EQ(got, c.after_failed_read);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, TwoWireWriteBetween,
    ::testing::Values(WriteBetweenCase{"PointerAfterARead", true, {0x00}, {0x12, 0x34}},
                      WriteBetweenCase{
                          "RegisterAfterARead", true, {0x01, 0xC4, 0x60}, {0x12, 0x34}},
                      // Never received anything: the buffer holds its zeros, not 0x01 0xC4.
                      WriteBetweenCase{"RegisterBeforeAnyRead", false, {0x01, 0xC4, 0x60}, {0, 0}}),
    [](const ::testing::TestParamInfo<WriteBetweenCase>& info) {
      return std::string(info.param.name);
    });

TEST(TwoWireReceive, ReceiveBuffersArePerTask) {
  NodeFixture node;
  FakeDevice& first = node.add_device(0x48);
  FakeDevice& second = node.add_device(0x49);
  first.reply = {0x01, 0x02};
  second.reply = {0x03, 0x04};
  std::vector<int> a;
  std::vector<int> b;
  node.add_script("a", [&] {
    Wire.begin();
    Wire.requestFrom(0x48, 2);
    // The sleep puts b's whole read between a's request and a's first read. With one buffer for
    // both tasks, a would pick up 0x03 and 0x04.
    delay(2); // b reads meanwhile
    a.push_back(Wire.read());
    a.push_back(Wire.read());
  });
  node.add_script("b", [&] {
    Wire.begin();
    Wire.requestFrom(0x49, 2);
    b.push_back(Wire.read());
    b.push_back(Wire.read());
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(a, std::vector<int>({0x01, 0x02}));
  EXPECT_EQ(b, std::vector<int>({0x03, 0x04}));
}

// --- transmit buffer -----------------------------------------------------------------------------

TEST(TwoWireTransmit, WriteSendsTheLowEightBitsAndQueuesOnlyInsideATransaction) {
  NodeFixture node;
  FakeDevice& device = node.add_device(0x49);
  std::vector<std::size_t> queued;
  node.add_script("t", [&] {
    Wire.begin();
    queued.push_back(Wire.write(0x55)); // no transaction yet
    Wire.beginTransmission(0x49);
    // 0x1C4 does not fit in a byte and goes out as 0xC4; the -1 that follows goes out as 0xFF.
    // Each still counts as one queued byte.
    queued.push_back(Wire.write(0x1C4));
    queued.push_back(Wire.write(-1));
    queued.push_back(Wire.write(static_cast<uint8_t>(0x60)));
    Wire.endTransmission();
    queued.push_back(Wire.write(0x55)); // after the transaction
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(queued, std::vector<std::size_t>({0, 1, 1, 1, 0}));
  // One entry with three bytes shows that the queued bytes travel as a single transfer, and that
  // neither 0x55 written outside the transaction leaked into it.
  EXPECT_EQ(device.writes(), std::vector<Bytes>({{0xC4, 0xFF, 0x60}}));
}

TEST(TwoWireTransmit, BufferHoldsThirtyTwoBytes) {
  NodeFixture node;
  FakeDevice& device = node.add_device(0x49);
  std::size_t accepted = 0;
  node.add_script("t", [&] {
    Wire.begin();
    Wire.beginTransmission(0x49);
    // Forty writes overrun the buffer by eight. The values 0 to 31 are taken and each return 1;
    // the values 32 to 39 return 0 and are dropped.
    for (int i = 0; i < 40; ++i) {
      accepted += Wire.write(i);
    }
    Wire.endTransmission();
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(accepted, 32u);
  ASSERT_EQ(device.writes().size(), 1u);
  EXPECT_EQ(device.writes()[0].size(), 32u);
  // The last byte sent is 31, so the surplus writes neither replaced the final byte nor wrapped
  // round to the start.
  EXPECT_EQ(device.writes()[0].back(), 31);
}

// --- blocking and the lock -----------------------------------------------------------------------

TEST(TwoWireBlocking, TransferBlocksItsTaskForItsBusTimeWhileOthersRun) {
  NodeFixture node;
  node.add_device(0x49);
  Picoseconds before = 0;
  Picoseconds after = 0;
  std::uint64_t passes_during = 0;
  // Captured by reference and filled in after the writer is added. That order works because task
  // bodies do not run before run_until.
  kernel::Task* poller = nullptr;
  node.add_script("writer", [&] {
    Wire.begin();
    Wire.beginTransmission(0x49);
    Wire.write(0x01);
    Wire.write(0xC4);
    Wire.write(0x60);
    before = node.board().now();
    // Holds the poller's pass count at the start of the transfer, and becomes the difference once
    // the transfer is over. In 95 µs about 23 passes of 4 µs fit, so the lower bound of 20 leaves
    // some room.
    passes_during = poller->passes;
    Wire.endTransmission();
    after = node.board().now();
    passes_during = poller->passes - passes_during;
  });
  poller = node.add_task(
      "poller", [] {}, [] {});
  node.run_until(10 * kMillisecond);
  const auto events = node.bus_events();
  ASSERT_EQ(events.size(), 1u);
  // 38 bit times at 400 kHz.
  EXPECT_EQ(events[0].end - events[0].start, 95 * kMicrosecond);
  EXPECT_GE(after - before, 95 * kMicrosecond);
  // The poller filled the transfer's time with its passes (4 µs each by default).
  EXPECT_GE(passes_during, 20u);
  const auto blocked = node.trace_events("task_blocked");
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked[0]["reason"], "i2c_transfer");
}

TEST(TwoWireLock, IsHandedOverInRequestOrderNotCreationOrder) {
  NodeFixture node;
  node.add_device(0x49);
  // beginTransmission is the call that waits for the lock, and endTransmission runs the transfer
  // and gives the lock back.
  const auto transaction = [](int tag) {
    Wire.beginTransmission(0x49);
    Wire.write(tag);
    Wire.endTransmission();
  };
  // "holder" keeps the lock across a sleep; the others ask for it in the order d, b, c.
  node.add_script("holder", [&] {
    Wire.begin();
    Wire.beginTransmission(0x49);
    Wire.write(0xA0);
    // The sleep has to outlast the delays of b and c, so that all three requests queue up while
    // the lock is held. Creation order would serve b, c, d, which sets it apart from the expected
    // d, b, c.
    delay(5);
    Wire.endTransmission();
  });
  node.add_script("b", [&] {
    delay(1);
    transaction(0xB0);
  });
  node.add_script("c", [&] {
    delay(2);
    transaction(0xC0);
  });
  node.add_script("d", [&] { transaction(0xD0); });
  node.run_until(20 * kMillisecond);
  std::vector<std::string> order;
  for (const BusEvent& e : node.bus_events()) {
    order.push_back(e.task);
  }
  EXPECT_EQ(order, std::vector<std::string>({"holder", "d", "b", "c"}));
  // The holder's transaction kept everyone off the bus until it ended.
  const auto events = node.bus_events();
  ASSERT_EQ(events.size(), 4u);
  // Bytes are only queued until endTransmission, so the recorded transfer starts after the
  // holder's sleep and not at its beginTransmission.
  EXPECT_GE(events[0].start, 4 * kTickPeriod);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i].start, events[i - 1].end);
  }
  std::vector<std::string> waited;
  for (const auto& e : node.trace_events("task_blocked")) {
    if (e["reason"] == "bus_lock") {
      waited.push_back(e["task"].get<std::string>());
    }
  }
  // The holder is missing from this list because it found the lock free. The waiting order matches
  // the order of the transfers above.
  EXPECT_EQ(waited, std::vector<std::string>({"d", "b", "c"}));
}

TEST(TwoWireTimeout, StuckDeviceFailsAfterTheTimeOutAndTheOthersGoOn) {
  NodeFixture node;
  node.add_device(0x48).response = BusResponse::stuck;
  FakeDevice& good = node.add_device(0x49);
  good.reply = {0x7F, 0xFF};
  int stuck_result = -1;
  Picoseconds stuck_returned = 0;
  int good_result = -1;
  std::uint64_t bystander_passes_in_stall = 0;
  kernel::Task* bystander = nullptr;
  node.add_script("stuck", [&] {
    Wire.begin();
    // The lock is taken here, before the waiter gets to run, so the waiter's read has to sit out
    // the entire stall.
    Wire.beginTransmission(0x48);
    Wire.write(0x00);
    bystander_passes_in_stall = bystander->passes;
    stuck_result = Wire.endTransmission();
    stuck_returned = node.board().now();
    // Turns the count saved before the stall into the passes made during it. A lone task at 4 µs a
    // pass would make 6250 in 25 ms, so the bound of 1000 allows for sharing the processor.
    bystander_passes_in_stall = bystander->passes - bystander_passes_in_stall;
  });
  node.add_script("waiter", [&] { good_result = Wire.requestFrom(0x49, 2); });
  bystander = node.add_task(
      "bystander", [] {}, [] {});
  node.run_until(50 * kMillisecond);
  // Default time-out: 25 ms from the start of the transfer.
  const auto events = node.bus_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].task, "stuck");
  EXPECT_FALSE(events[0].ok);
  EXPECT_EQ(events[0].error, "timeout");
  EXPECT_EQ(events[0].end - events[0].start, 25 * kMillisecond);
  EXPECT_EQ(stuck_result, 4);
  EXPECT_GE(stuck_returned, events[0].end);
  EXPECT_EQ(events[1].task, "waiter");
  EXPECT_TRUE(events[1].ok);
  // The waiter's transfer can start only after the stalled one has ended, which shows that a
  // time-out also gives the lock back.
  EXPECT_GE(events[1].start, events[0].end);
  EXPECT_EQ(good_result, 2);
  // The node kept running during the stall (4 µs passes for 25 ms, shared by the runnable tasks).
  EXPECT_GT(bystander_passes_in_stall, 1000u);
}

// --- per-task context on the kernel heap ---------------------------------------------------------

TEST(TwoWireHeap, EachTaskPaysEightyBytesOnItsFirstBusCallOnly) {
  NodeFixture node;
  node.add_device(0x49);
  std::vector<std::size_t> a_saw;
  std::vector<std::size_t> b_saw;
  node.add_script("a", [&] {
    a_saw.push_back(node.kernel().heap_used());
    Wire.begin();
    a_saw.push_back(node.kernel().heap_used());
    Wire.beginTransmission(0x49);
    Wire.write(0);
    Wire.endTransmission();
    Wire.requestFrom(0x49, 2);
    // While a waits for its transfers, b runs and claims its own 80 bytes, so this third sample
    // includes the buffers of both tasks.
    a_saw.push_back(node.kernel().heap_used());
  });
  node.add_script("b", [&] {
    b_saw.push_back(node.kernel().heap_used());
    Wire.requestFrom(0x49, 2); // a first call without begin: the buffers come with it
    b_saw.push_back(node.kernel().heap_used());
  });
  node.run_until(10 * kMillisecond);
  ASSERT_EQ(a_saw.size(), 3u);
  ASSERT_EQ(b_saw.size(), 2u);
  EXPECT_EQ(a_saw[1] - a_saw[0], 80u);
  EXPECT_EQ(b_saw[1] - b_saw[0], 80u);
  // a's later calls cost nothing more: only b's buffers came after a's first call.
  EXPECT_EQ(a_saw[2], a_saw[1] + 80u);
}

TEST(TwoWireHeap, NoHeapForATasksBuffersHaltsTheProcessorNamingTheTask) {
  // Two task records with stacks take 2 × (80 + 2048) = 4256 bytes; 40 more cannot hold 80.
  NodeFixture node({"kernel.heap_bytes=4296"});
  bool returned = false;
  // This task makes no bus call. It is here to use up heap with its record and stack, leaving 40
  // bytes for the other task's buffers.
  node.add_task(
      "loop", [] {}, [] {});
  node.add_script("loopAdc1Data", [&] {
    Wire.begin();
    returned = true;
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(node.board().end_reason(), RunEnd::halted);
  EXPECT_NE(node.board().end_detail().find("I2C context of task 'loopAdc1Data'"), std::string::npos)
      << node.board().end_detail();
  // The processor halts inside begin, so the line after it never runs and virtual time stops short
  // of the end that run_until asked for.
  EXPECT_FALSE(returned);
  EXPECT_LT(node.board().now(), 10 * kMillisecond);
}

// --- a bus that cannot be opened -----------------------------------------------------------------

TEST(TwoWireClosedBus, TransactionsFailAtOnceWithoutBusTimeAndNoDeviceSeesThem) {
  NodeFixture node({"i2c.open_fault=fail"});
  FakeDevice& device = node.add_device(0x49);
  int ended = -1;
  int requested = -1;
  int available = -1;
  Picoseconds spent = -1;
  node.add_script("t", [&] {
    Wire.begin();
    // Taken after begin so that its cost stays out of the sum. The four calls measured are
    // beginTransmission, write, endTransmission and requestFrom; available comes after the second
    // reading of the clock.
    const Picoseconds start = node.board().now();
    Wire.beginTransmission(0x49);
    Wire.write(0x00);
    ended = Wire.endTransmission();
    requested = Wire.requestFrom(0x49, 2);
    spent = node.board().now() - start;
    available = Wire.available();
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(requested, 0);
  // Nothing was received, so nothing is available (unlike a failed read on an open bus).
  EXPECT_EQ(available, 0);
  // Four calls at 1 µs each, no bus time.
  EXPECT_EQ(spent, 4 * kMicrosecond);
  // FakeDevice records a transaction whatever it answers, so an empty list means that nothing was
  // put to the device at all.
  EXPECT_TRUE(device.seen.empty());
  const auto opened = node.trace_events("i2c_open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["ok"], false);
}

TEST(TwoWireClosedBus, SecondWireHasNoControllerAndStaysClosed) {
  NodeFixture node;
  // The device hangs on the board's one controller. If Wire1 were joined to that bus, the write
  // would be acknowledged and show up in seen.
  FakeDevice& device = node.add_device(0x49);
  int ended = -1;
  node.add_script("t", [&] {
    Wire1.begin();
    Wire1.beginTransmission(0x49);
    Wire1.write(0x00);
    ended = Wire1.endTransmission();
  });
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(ended, 4);
  EXPECT_TRUE(device.seen.empty());
}

TEST(TwoWireOpen, FirstBeginOpensAtFourHundredKilohertzAndLaterOnesChangeNothing) {
  NodeFixture node;
  node.add_script("a", [] { Wire.begin(); });
  node.add_script("b", [] { Wire.begin(); });
  node.run_until(1 * kMillisecond);
  const auto opened = node.trace_events("i2c_open");
  // Two tasks call begin but one event is traced, so the second call did not open the bus again.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["hz"], 400000);
  EXPECT_EQ(opened[0]["ok"], true);
}

} // namespace
} // namespace tavrel::testing
