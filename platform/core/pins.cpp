// Energia's pin functions on the board's GPIO port model.
//
// Only the modelled pins (board/gpio.h: 31 and 32) respond; calls naming another pin, or an
// interrupt mode other than FALLING or RISING, change nothing, as the sketch checks no result. Each
// call costs the board's call time.
#include <Energia.h>

#include "board/gpio.h"
#include "platform/runtime.h"

namespace {

tavrel::GpioPort* charged_port() {
  auto& runtime = tavrel::platform::current();
  runtime.board->charge_call();
  return runtime.gpio;
}

} // namespace

void pinMode(uint8_t pin, uint8_t mode) {
  tavrel::GpioPort* port = charged_port();
  if (port == nullptr) {
    return;
  }
  using Mode = tavrel::GpioPort::Mode;
  switch (mode) {
  case INPUT:
    port->set_mode(pin, Mode::input);
    break;
  case OUTPUT:
    port->set_mode(pin, Mode::output_low);
    break;
  case INPUT_PULLUP:
    port->set_mode(pin, Mode::input_pullup);
    break;
  case INPUT_PULLDOWN:
    port->set_mode(pin, Mode::input_pulldown);
    break;
  default:
    break;
  }
}

int digitalRead(uint8_t pin) {
  tavrel::GpioPort* port = charged_port();
  return port == nullptr ? LOW : port->level(pin);
}

void attachInterrupt(uint8_t pin, void (*callback)(void), int mode) {
  tavrel::GpioPort* port = charged_port();
  if (port == nullptr || callback == nullptr) {
    return;
  }
  using Edge = tavrel::GpioPort::Edge;
  if (mode == FALLING) {
    port->enable_interrupt(pin, Edge::falling, callback);
  } else if (mode == RISING) {
    port->enable_interrupt(pin, Edge::rising, callback);
  }
}

void detachInterrupt(uint8_t pin) {
  tavrel::GpioPort* port = charged_port();
  if (port != nullptr) {
    port->disable_interrupt(pin);
  }
}
