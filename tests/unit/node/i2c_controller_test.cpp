// The I2C controller model: bus time of each transfer, how devices answer, the time-out, the
// closed bus, and the trace event of every transaction.
#include "node/node.h"
#include "support/node_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

using devices::BusResponse;

// A controller on a bare board, opened at 400 kHz, with one fake device at 0x49.
class I2cControllerTest : public ::testing::Test {
protected:
  // Derived fixtures pass "key=value" overrides here because the board and controller are built
  // from the settings in this initialiser list; by the time a derived constructor body runs, both
  // already exist.
  explicit I2cControllerTest(const std::vector<std::string>& assignments = {})
      : settings_(settings_of(assignments)), board_(settings_), controller_(board_),
        device_(board_.timeline()) {
    board_.trace().attach(&trace_);
    controller_.attach(0x49, &device_);
  }

  // What a completion reported and when. The fixture holds it in an optional, so "never completed"
  // stays distinct from "completed with ok false".
  struct Outcome {
    Picoseconds at = -1;
    bool ok = false;
    Bytes received;
  };

  // The span only views the bytes, so they are copied into the outcome for checks made after the
  // handler returns. A later completion overwrites an earlier one: tests see the last call, not
  // how many there were.
  I2cController::Completion recorder() {
    return [this](bool ok, std::span<const std::uint8_t> received) {
      outcome_ = Outcome{board_.now(), ok, Bytes(received.begin(), received.end())};
    };
  }

  // Relative to the current time, so run_for(d - 1) followed by run_for(1) lands exactly on d.
  void run_for(Picoseconds duration) { board_.timeline().advance_to(board_.now() + duration); }

  // Parses the whole trace afresh on each call; the result is a snapshot that does not grow with
  // later transfers.
  std::vector<nlohmann::json> i2c_events() const { return Trace::parse(trace_.str()).of("i2c"); }

  // Declaration order matters: the board is built from the settings, and the controller and device
  // from the board, so each must come after what it uses.
  Settings settings_;
  Board board_;
  I2cController controller_;
  FakeDevice device_;
  std::ostringstream trace_;
  std::optional<Outcome> outcome_;
};

// Bus time: start + 9 bits per byte with the address byte + stop, 2.5 µs a bit at 400 kHz.
struct BusTimeCase {
  const char* name;
  bool is_read;
  // Data bytes only; the address byte is extra and is counted in the expected time.
  std::size_t bytes;
  Picoseconds expected;
};

class I2cBusTime : public I2cControllerTest, public ::testing::WithParamInterface<BusTimeCase> {};

TEST_P(I2cBusTime, TransferEndsAfterItsBitsAtFourHundredKilohertz) {
  const BusTimeCase& c = GetParam();
  ASSERT_TRUE(controller_.open(400'000));
  // Starting at 1 ms instead of zero keeps a duration from passing for an absolute time in the
  // checks below.
  board_.timeline().advance_to(1 * kMillisecond);
  // One byte, although the reads ask for 2 and 32: the expected times follow the requested count,
  // not the length of this reply.
  device_.reply = {0x5A};
  const Bytes data(c.bytes, 0x11);
  const bool started = c.is_read ? controller_.start_read(0x49, c.bytes, "t", recorder())
                                 : controller_.start_write(0x49, data, "t", recorder());
  ASSERT_TRUE(started);
  EXPECT_TRUE(controller_.busy());
  // Stops one picosecond short of the end, so that together with the next step the completion is
  // pinned to an exact instant.
  run_for(c.expected - 1);
  EXPECT_FALSE(outcome_.has_value()) << "ended early";
  run_for(1);
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_EQ(outcome_->at, 1 * kMillisecond + c.expected);
  EXPECT_TRUE(outcome_->ok);
  EXPECT_FALSE(controller_.busy());
  ASSERT_EQ(device_.seen.size(), 1u);
  // The device is handed the transfer when its bits are over, not when it starts.
  EXPECT_EQ(device_.seen[0].at, 1 * kMillisecond + c.expected);
  const auto events = i2c_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["t_ps"].get<Picoseconds>(), 1 * kMillisecond);
  EXPECT_EQ(events[0]["end_ps"].get<Picoseconds>(), 1 * kMillisecond + c.expected);
}

// Reads and writes cost the same per byte. For the 32-byte read, 33 bytes with the address give
// 297 bits, plus start and stop 299; at 2,500,000 ps each that is 747,500,000 ps.
INSTANTIATE_TEST_SUITE_P(Transfers, I2cBusTime,
                         ::testing::Values(
                             // 1 + 9 + 1 = 11 bits
                             BusTimeCase{"AddressOnlyWrite", false, 0, 27'500'000},
                             // 1 + 18 + 1 = 20 bits
                             BusTimeCase{"PointerWrite", false, 1, 50 * kMicrosecond},
                             // 1 + 36 + 1 = 38 bits
                             BusTimeCase{"RegisterWrite", false, 3, 95 * kMicrosecond},
                             // 1 + 27 + 1 = 29 bits
                             BusTimeCase{"TwoByteRead", true, 2, 72'500'000},
                             // 1 + 297 + 1 = 299 bits
                             BusTimeCase{"FullBufferRead", true, 32, 747'500'000}),
                         [](const ::testing::TestParamInfo<BusTimeCase>& info) {
                           return std::string(info.param.name);
                         });

// How each answer of the device ends a 2-byte read, with the time-out at its 25 ms default.
struct AnswerCase {
  const char* name;
  std::optional<BusResponse> response; // nullopt: no device at the address
  bool ok;
  // Compared directly with the completion's absolute time, since the test starts its read without
  // first advancing the clock.
  Picoseconds ends_after;
  // Empty when the trace event is expected to carry no error text.
  const char* error;
};

class I2cAnswers : public I2cControllerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(I2cAnswers, DecideOutcomeEndTimeAndTrace) {
  const AnswerCase& c = GetParam();
  ASSERT_TRUE(controller_.open(400'000));
  // The fixture attaches a device at 0x49 only, so 0x4A is an address where nobody answers.
  const std::uint8_t address = c.response ? 0x49 : 0x4A;
  if (c.response) {
    device_.response = *c.response;
  }
  // Set for the failing cases too, so their empty result shows that a failed read hands over none
  // of the reply.
  device_.reply = {0xFB, 0x2E};
  ASSERT_TRUE(controller_.start_read(address, 2, "loopAdc1Data", recorder()));
  // Longer than the 25 ms time-out, so the stuck case has ended as well.
  run_for(30 * kMillisecond);
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_EQ(outcome_->ok, c.ok);
  EXPECT_EQ(outcome_->at, c.ends_after);
  EXPECT_EQ(outcome_->received, c.ok ? Bytes({0xFB, 0x2E}) : Bytes());
  const auto events = i2c_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ok"], c.ok);
  EXPECT_EQ(events[0]["bytes"].get<Bytes>(), outcome_->received);
  EXPECT_EQ(events[0].value("error", std::string()), c.error);
}

// A refusal and an absent device look alike to the driver: both take the full 29 bits (72.5 µs)
// and are traced as "nack". Only a stuck device runs into the time-out.
INSTANTIATE_TEST_SUITE_P(
    Devices, I2cAnswers,
    ::testing::Values(AnswerCase{"Ack", BusResponse::ack, true, 72'500'000, ""},
                      AnswerCase{"Nack", BusResponse::nack, false, 72'500'000, "nack"},
                      AnswerCase{"NoDevice", std::nullopt, false, 72'500'000, "nack"},
                      AnswerCase{"Stuck", BusResponse::stuck, false, 25 * kMillisecond, "timeout"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

class I2cShortTimeout : public I2cControllerTest {
protected:
  I2cShortTimeout() : I2cControllerTest({"i2c.timeout=3ms"}) {}
};

TEST_F(I2cShortTimeout, StuckTransferFailsAtTheConfiguredTimeOutAndFreesTheController) {
  ASSERT_TRUE(controller_.open(400'000));
  device_.response = BusResponse::stuck;
  // A write this time; the table above covers the time-out of a read.
  ASSERT_TRUE(controller_.start_write(0x49, Bytes{0x01}, "t", recorder()));
  run_for(3 * kMillisecond - 1);
  EXPECT_FALSE(outcome_.has_value());
  EXPECT_TRUE(controller_.busy());
  run_for(1);
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_FALSE(outcome_->ok);
  EXPECT_FALSE(controller_.busy());
}

TEST_F(I2cControllerTest, TransferOnAClosedBusFailsAtOnceAndNoDeviceSeesIt) {
  // The refusal is reported by the return value alone. Time is then run on to show that no
  // completion follows later.
  EXPECT_FALSE(controller_.start_write(0x49, Bytes{0x00}, "t", recorder()));
  run_for(1 * kMillisecond);
  EXPECT_FALSE(outcome_.has_value());
  EXPECT_FALSE(controller_.busy());
  EXPECT_TRUE(device_.seen.empty());
  const auto events = i2c_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["error"], "closed");
  // The refused transfer is still traced, as an event of zero length.
  EXPECT_EQ(events[0]["t_ps"], events[0]["end_ps"]);
}

class I2cOpenFault : public I2cControllerTest {
protected:
  I2cOpenFault() : I2cControllerTest({"i2c.open_fault=fail"}) {}
};

TEST_F(I2cOpenFault, ControllerRefusesToOpen) {
  EXPECT_FALSE(controller_.open(400'000));
  EXPECT_FALSE(controller_.is_open());
  // After a failed open, a transfer is refused just as on a bus that was never opened.
  EXPECT_FALSE(controller_.start_read(0x49, 2, "t", recorder()));
}

TEST_F(I2cControllerTest, WriteTraceEventCarriesEveryFieldStampedWithItsStart) {
  ASSERT_TRUE(controller_.open(400'000));
  board_.timeline().advance_to(2 * kMillisecond);
  ASSERT_TRUE(controller_.start_write(0x49, Bytes{0x01, 0xC4, 0x60}, "loopAdc1Data", recorder()));
  run_for(1 * kMillisecond);
  const auto events = i2c_events();
  ASSERT_EQ(events.size(), 1u);
  // The whole object is compared, so an extra field, such as an error on a successful write, fails
  // too. The bytes are decimal in the trace: 0xC4 is 196 and 0x60 is 96.
  const nlohmann::json expected = {{"t_ps", 2 * kMillisecond},
                                   {"ev", "i2c"},
                                   {"addr", 0x49},
                                   {"op", "write"},
                                   {"bytes", {1, 196, 96}},
                                   {"ok", true},
                                   {"task", "loopAdc1Data"},
                                   {"end_ps", 2 * kMillisecond + 95 * kMicrosecond}};
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(device_.writes(), std::vector<Bytes>({{0x01, 0xC4, 0x60}}));
}

// A write's completion hands over nothing as received, whether it runs at once or is held while
// interrupts are masked: the bytes went to the device.
class I2cWriteCompletion : public I2cControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(I2cWriteCompletion, ReceivesNothing) {
  const bool masked = GetParam();
  ASSERT_TRUE(controller_.open(400'000));
  ASSERT_TRUE(controller_.start_write(0x49, Bytes{0x01, 0xC4, 0x60}, "t", recorder()));
  if (masked) {
    // Masked after the start but before the write ends at 95 µs, so the completion falls due while
    // interrupts are held.
    board_.mask_interrupts();
  }
  run_for(1 * kMillisecond);
  if (masked) {
    // The held completion runs inside this call: the clock is not advanced again before the
    // outcome is checked.
    board_.unmask_interrupts();
  }
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_TRUE(outcome_->ok);
  EXPECT_EQ(outcome_->received, Bytes());
  EXPECT_EQ(device_.writes(), std::vector<Bytes>({{0x01, 0xC4, 0x60}}));
}

INSTANTIATE_TEST_SUITE_P(Interrupts, I2cWriteCompletion, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Masked" : "Unmasked");
                         });

TEST_F(I2cControllerTest, CompletionInterruptWaitsWhileInterruptsAreMasked) {
  ASSERT_TRUE(controller_.open(400'000));
  device_.reply = {0x12, 0x34};
  ASSERT_TRUE(controller_.start_read(0x49, 2, "t", recorder()));
  board_.mask_interrupts();
  run_for(1 * kMillisecond);
  EXPECT_FALSE(outcome_.has_value());
  // The controller itself is free again: only the driver's handler is held.
  EXPECT_FALSE(controller_.busy());
  // A transfer that begins and ends meanwhile does not change what the held handler receives.
  device_.reply = {0x56, 0x78, 0x9A};
  // This completion does nothing, so the outcome can come only from the first read. Its three
  // different bytes would show up there if the held handler shared a buffer with the later
  // transfer.
  ASSERT_TRUE(controller_.start_read(0x49, 3, "t", [](bool, std::span<const std::uint8_t>) {}));
  run_for(1 * kMillisecond);
  board_.unmask_interrupts();
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_TRUE(outcome_->ok);
  EXPECT_EQ(outcome_->received, Bytes({0x12, 0x34}));
}

using I2cControllerDeathTest = I2cControllerTest;

TEST_F(I2cControllerDeathTest, ATransferStartedWhileOneIsUnderWayAborts) {
  ASSERT_TRUE(controller_.open(400'000));
  const Bytes data{0x01, 0x02};
  ASSERT_TRUE(controller_.start_write(0x49, data, "t", recorder()));
  // Each death check runs its statement in a child process, so this process survives with the
  // first write still under way, and the second check meets the same busy controller.
  EXPECT_DEATH(controller_.start_read(0x49, 2, "t", recorder()),
               "tavrel: internal error: one I2C transfer at a time");
  EXPECT_DEATH(controller_.start_write(0x49, data, "t", recorder()),
               "tavrel: internal error: one I2C transfer at a time");
}

} // namespace
} // namespace tavrel::testing
