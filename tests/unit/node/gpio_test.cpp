// The GPIO port: which board pins exist, what a pulled-up input reads, and how a falling edge
// reaches its callback through the port interrupt.
#include "node/node.h"
#include "support/node_fixture.h"

#include <Energia.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

struct PinCase {
  int board_pin;
  const char* processor_pin; // "" when not modelled
};

class GpioPinTable : public ::testing::TestWithParam<PinCase> {};

TEST_P(GpioPinTable, MapsBoardPinsToPortThree) {
  const PinCase& c = GetParam();
  const Settings settings = settings_of();
  Board board(settings);
  GpioPort port(board, node::ready_pins());
  EXPECT_EQ(port.processor_pin(c.board_pin), c.processor_pin);
  const bool modelled = *c.processor_pin != '\0';
  EXPECT_EQ(port.set_mode(c.board_pin, GpioPort::Mode::input_pullup), modelled);
  EXPECT_EQ(port.enable_interrupt(c.board_pin, GpioPort::Edge::falling, [] {}), modelled);
  // A pulled-up input with nothing driving it reads high; a pin that is not modelled stays the low
  // output Board_init made it.
  EXPECT_EQ(port.level(c.board_pin), modelled ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Board, GpioPinTable,
                         ::testing::Values(PinCase{31, "P3.7"}, PinCase{32, "P3.5"},
                                           PinCase{30, ""}, PinCase{33, ""}, PinCase{0, ""}));

// A port on a bare board, with the trace captured and a callback that records what it sees.
class GpioPortTest : public ::testing::Test {
protected:
  GpioPortTest() : settings_(settings_of()), board_(settings_), port_(board_, node::ready_pins()) {
    board_.trace().attach(&trace_);
  }

  // Schedules a device edge on `pin` at `when`.
  void edge_at(int pin, Picoseconds when, bool high) {
    board_.timeline().at(when, [this, pin, high] { port_.drive(pin, high); });
  }

  GpioPort::Callback recorder(int pin) {
    return [this, pin] { calls_.push_back({pin, board_.now(), port_.pending(pin)}); };
  }

  std::vector<std::pair<int, int>> pin_trace() const {
    std::vector<std::pair<int, int>> seen;
    for (const PinEvent& e : Trace::parse(trace_.str()).pins()) {
      seen.emplace_back(e.pin, e.level);
    }
    return seen;
  }

  struct Call {
    int pin;
    Picoseconds at;
    bool pending_seen;
  };

  Settings settings_;
  Board board_;
  GpioPort port_;
  std::ostringstream trace_;
  std::vector<Call> calls_;
};

TEST_F(GpioPortTest, PulledUpInputFollowsTheDeviceAndTracesEveryEdgeWithoutACallback) {
  port_.set_mode(32, GpioPort::Mode::input_pullup);
  edge_at(32, 10 * kMicrosecond, false);
  board_.timeline().advance_to(10 * kMicrosecond);
  EXPECT_EQ(port_.level(32), 0);
  edge_at(32, 18 * kMicrosecond, true);
  board_.timeline().advance_to(20 * kMicrosecond);
  EXPECT_EQ(port_.level(32), 1);
  // The switch from low output to pulled-up input is itself a rising level.
  const std::vector<std::pair<int, int>> expected{{32, 1}, {32, 0}, {32, 1}};
  EXPECT_EQ(pin_trace(), expected);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(GpioPortTest, LowOutputAndUnpulledInputsShowNoEdges) {
  // Board_init's low output, and inputs without a pull-up: a released open-drain line reads low.
  port_.set_mode(31, GpioPort::Mode::input_pulldown);
  port_.enable_interrupt(31, GpioPort::Edge::falling, recorder(31));
  port_.enable_interrupt(32, GpioPort::Edge::falling, recorder(32));
  edge_at(31, 10 * kMicrosecond, false);
  edge_at(32, 10 * kMicrosecond, false);
  edge_at(31, 18 * kMicrosecond, true);
  edge_at(32, 18 * kMicrosecond, true);
  board_.timeline().advance_to(20 * kMicrosecond);
  EXPECT_TRUE(pin_trace().empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(port_.level(31), 0);
  EXPECT_EQ(port_.level(32), 0);
}

TEST_F(GpioPortTest, FallingEdgeCallsTheCallbackAtOnceWithThePendingFlagCleared) {
  port_.set_mode(32, GpioPort::Mode::input_pullup);
  port_.enable_interrupt(32, GpioPort::Edge::falling, recorder(32));
  edge_at(32, 10 * kMicrosecond, false);
  edge_at(32, 18 * kMicrosecond, true); // the rising end of the pulse calls nothing
  edge_at(32, 30 * kMicrosecond, false);
  board_.timeline().advance_to(40 * kMicrosecond);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].at, 10 * kMicrosecond);
  EXPECT_EQ(calls_[1].at, 30 * kMicrosecond);
  EXPECT_FALSE(calls_[0].pending_seen);
  EXPECT_FALSE(port_.pending(32));
}

TEST_F(GpioPortTest, RisingEdgeSelectCallsOnlyOnRisingEdges) {
  port_.set_mode(31, GpioPort::Mode::input_pullup);
  port_.enable_interrupt(31, GpioPort::Edge::rising, recorder(31));
  edge_at(31, 10 * kMicrosecond, false);
  edge_at(31, 18 * kMicrosecond, true);
  board_.timeline().advance_to(20 * kMicrosecond);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].at, 18 * kMicrosecond);
}

TEST_F(GpioPortTest, MaskedEdgesWaitMergePerPinAndAreServicedLowestBitFirst) {
  for (int pin : {31, 32}) {
    port_.set_mode(pin, GpioPort::Mode::input_pullup);
    port_.enable_interrupt(pin, GpioPort::Edge::falling, recorder(pin));
  }
  board_.mask_interrupts();
  // Pin 31 (P3.7) falls first, twice; pin 32 (P3.5) once.
  edge_at(31, 10 * kMicrosecond, false);
  edge_at(31, 12 * kMicrosecond, true);
  edge_at(31, 14 * kMicrosecond, false);
  edge_at(32, 16 * kMicrosecond, false);
  board_.timeline().advance_to(20 * kMicrosecond);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(port_.pending(31));
  EXPECT_TRUE(port_.pending(32));
  board_.unmask_interrupts();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].pin, 32); // bit 5 before bit 7
  EXPECT_EQ(calls_[1].pin, 31);
  EXPECT_FALSE(port_.pending(31));
  EXPECT_FALSE(port_.pending(32));
}

TEST_F(GpioPortTest, DisablingForgetsTheCallbackAndAPendingEdge) {
  port_.set_mode(32, GpioPort::Mode::input_pullup);
  port_.enable_interrupt(32, GpioPort::Edge::falling, recorder(32));
  board_.mask_interrupts();
  edge_at(32, 10 * kMicrosecond, false);
  board_.timeline().advance_to(10 * kMicrosecond);
  port_.disable_interrupt(32);
  board_.unmask_interrupts();
  edge_at(32, 18 * kMicrosecond, true);
  edge_at(32, 30 * kMicrosecond, false);
  board_.timeline().advance_to(40 * kMicrosecond);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(GpioPortTest, ALineOnAPinThatIsNotModelledIsRefused) {
  EXPECT_THROW(port_.line(30), std::out_of_range);
}

// The Energia functions the sketch calls, on a node's port.
int g_ready_calls = 0;
void count_ready() {
  ++g_ready_calls;
}

TEST(GpioEnergiaApi, PinModeAttachInterruptAndDigitalReadDriveThePort) {
  NodeFixture node;
  g_ready_calls = 0;
  int level_before = -1;
  int level_during = -1;
  node.add_script("pins", [&] {
    level_before = digitalRead(32);
    pinMode(32, INPUT_PULLUP);
    attachInterrupt(32, count_ready, FALLING);
    // Not modelled pins: nothing happens, and they read LOW.
    pinMode(7, INPUT_PULLUP);
    attachInterrupt(7, count_ready, FALLING);
    EXPECT_EQ(digitalRead(7), LOW);
    delay(2);
    level_during = digitalRead(32);
    delay(2);
    detachInterrupt(32);
  });
  // A ready pulse while attached, another after detaching.
  const auto pulse = [&node](Picoseconds when) {
    node.at(when, [&node] { node.gpio().drive(32, false); });
    node.at(when + 8 * kMicrosecond, [&node] { node.gpio().drive(32, true); });
  };
  node.at(1 * kMillisecond + 500 * kMicrosecond, [&node] { node.gpio().drive(32, false); });
  node.at(2 * kMillisecond + 500 * kMicrosecond, [&node] { node.gpio().drive(32, true); });
  pulse(8 * kMillisecond);
  node.run_until(10 * kMillisecond);
  EXPECT_EQ(level_before, LOW); // Board_init's low output
  EXPECT_EQ(level_during, LOW); // held low by the device from 1.5 ms to 2.5 ms
  EXPECT_EQ(digitalRead(32), HIGH);
  EXPECT_EQ(g_ready_calls, 1);
}

} // namespace
} // namespace tavrel::testing
