// Settings changed while a node runs: which keys may change, the one-line refusals that change
// nothing, and changes reaching the serial port and a ready line at the virtual time they are made.

#include "support/node_fixture.h"

#include "node/node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

// The storm set through adc1.fault pulses this pin, so the last test picks this pin's events out
// of the trace.
constexpr int kAdc1ReadyPin = 32;

TEST(NodeChangeSetting, OnlyDeviceFaultsAndInputsAndFailedOpensMayChange) {
  for (const char* key :
       {"adc1.fault", "adc2.fault", "hdc1010.fault", "opt3001.fault", "adc1.code", "adc2.code",
        "hdc1010.temperature_c", "hdc1010.humidity_pct", "hdc1010.temperature_raw",
        "hdc1010.humidity_raw", "opt3001.lux", "opt3001.result_raw", "serial.fail_opens"}) {
    EXPECT_TRUE(node::runtime_changeable(key)) << key;
  }
  // Each key fails in its own way: kernel settings are fixed for the run, "adc1" and "adc1." name
  // no field, adc3 is not a device here, and hdc1010.code and opt3001.temperature_c pair a real
  // device with another device's input.
  for (const char* key : {"kernel.heap_bytes", "kernel.fast_forward", "adc1", "adc1.", "adc3.code",
                          "hdc1010.code", "opt3001.temperature_c", ""}) {
    EXPECT_FALSE(node::runtime_changeable(key)) << key;
  }
}

TEST(NodeChangeSetting, RefusalsAreOneLineNamingTheKeyAndChangeNothing) {
  // The sensor starts with a nack plan, so a refused change that cleared or replaced it would show
  // in the write at the end. The serial port is there so that serial.fail_opens is refused for its
  // value, not for want of a port.
  NodeFixture fixture({"opt3001.fault=nack"}, {.devices = true, .serial_port = true});
  const struct {
    const char* key;
    const char* value;
    // Only the start of the message, matched with starts_with, so the wording after it is free to
    // change.
    const char* message;
  } cases[] = {
      {"opt3001.colour", "red", "unknown setting 'opt3001.colour'"},
      {"kernel.heap_bytes", "4096", "setting kernel.heap_bytes cannot change during a run"},
      {"opt3001.fault", "storm", "setting opt3001.fault='storm': 'storm' is not a fault for this"},
      {"opt3001.fault", "corrupt:smear", "setting opt3001.fault='corrupt:smear': "},
      {"opt3001.lux", "dark", "setting opt3001.lux='dark': 'dark' is not a number or a signal"},
      {"serial.fail_opens", "-1", "setting serial.fail_opens='-1': expected an integer from 0"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(fixture.node().change_setting(c.key, c.value, &error)) << c.key;
    EXPECT_TRUE(error.starts_with(c.message)) << "error: " << error << "\nwanted: " << c.message;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // The light sensor still answers with its plan from the start.
  I2cDevice& opt = *fixture.node().devices().by_address.at(0x44);
  EXPECT_EQ(opt.write(Bytes{0x7F}), BusResponse::nack);
  EXPECT_EQ(fixture.uart()->open(115200), Uart::OpenResult::opened) << "no failed opens set";
}

TEST(NodeChangeSetting, FailOpensCountsFromTheChangeAndReplacesWhatWasLeft) {
  NodeFixture fixture({"serial.fail_opens=3"}, {.serial_port = true});
  Uart& uart = *fixture.uart();
  EXPECT_EQ(uart.open(115200), Uart::OpenResult::injected_fault);
  std::string error;
  ASSERT_TRUE(fixture.node().change_setting("serial.fail_opens", "1", &error)) << error;
  // One of the three failures is used up and two are left. Adding the new count would give three
  // more failures and ignoring it two, so an open that succeeds right after this one shows that
  // exactly 1 was in force.
  EXPECT_EQ(uart.open(115200), Uart::OpenResult::injected_fault);
  EXPECT_EQ(uart.open(115200), Uart::OpenResult::opened) << "1 replaced the 2 left";

  // The key may change during a run, so this refusal comes from the missing port alone.
  NodeFixture portless({}, {});
  EXPECT_FALSE(portless.node().change_setting("serial.fail_opens", "1", &error));
  EXPECT_EQ(error, "setting serial.fail_opens: the node was built without a serial port");
}

TEST(NodeChangeSetting, AStormSwitchedOnAndOffMidRunShowsOnTheReadyPinInBetweenOnly) {
  NodeFixture fixture({}, {.devices = true});
  // The pull-up makes the line idle high; without it the device's low pulses would not show as a
  // fall and a rise.
  ASSERT_TRUE(fixture.gpio().set_mode(kAdc1ReadyPin, GpioPort::Mode::input_pullup));
  // 1000 pulses a second on the run's own grid: whole milliseconds. On at 1.5 ms, off at 4.5 ms.
  const auto change = [&fixture](const char* value) {
    return [&fixture, value] {
      std::string error;
      EXPECT_TRUE(fixture.node().change_setting("adc1.fault", value, &error)) << error;
    };
  };
  // Both changes fall between grid points: the first pulse comes at 2 ms, not at 1.5 ms, and the
  // one at 4 ms still goes out while the one at 5 ms does not.
  fixture.at(1500 * kMicrosecond, change("storm:1000"));
  fixture.at(4500 * kMicrosecond, change("none"));
  // Running well past the switch-off leaves room for pulses at 5 ms and later to show up if the
  // storm did not stop.
  fixture.run_until(10 * kMillisecond);

  std::vector<std::pair<Picoseconds, int>> seen;
  for (const PinEvent& event : fixture.trace().pins()) {
    if (event.pin == kAdc1ReadyPin) {
      seen.emplace_back(event.at, event.level);
    }
  }
  // The pull-up raises the idle line at the start.
  std::vector<std::pair<Picoseconds, int>> expected{{0, 1}};
  // Each pulse is a fall on the millisecond and a rise 8 µs later, so the first gives level 0 at
  // 2,000 µs and level 1 at 2,008 µs.
  for (const Picoseconds ms : {2, 3, 4}) {
    expected.emplace_back(ms * kMillisecond, 0);
    expected.emplace_back(ms * kMillisecond + 8 * kMicrosecond, 1);
  }
  EXPECT_EQ(seen, expected);
}

} // namespace
} // namespace tavrel::testing
