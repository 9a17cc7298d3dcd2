// The light sensor: the OPT3001 is configured once, then its scaled result lands in light_reading
// about every 0.98 s (1000 ticks of sleep plus the bus time).
//
// Bus errors: a configuration write that failed is sent again (without the two start-up lines) at
// the start of each cycle until the sensor takes it; a cycle whose pointer write or read failed
// leaves light_reading as it was, so a failure shows as a value not updated. Without a bus error
// the traffic and timing are those of a tab that checks nothing.
#include <Energia.h>
#include <OPT3001.h>

#include "sensor.h"

// The one driver instance; it bears its class's name, which it hides from here on, hence the
// elaborated type specifier.
class opt3001 opt3001;

// The configuration write not yet taken by the sensor.
bool opt3001_configuration_pending;

void setupopt3001() {
  opt3001_configuration_pending = !opt3001.begin();
}

void loopopt3001() {
  if (opt3001_configuration_pending) {
    opt3001_configuration_pending = !opt3001.writeConfiguration();
  }
  uint32_t reading = 0;
  if (opt3001.readResult(reading)) {
    light_reading = reading;
  }
  delay(1000);
}
