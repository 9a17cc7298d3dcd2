// The light sensor: the OPT3001 is configured once, then its scaled result lands in light_reading
// about every 0.98 s (1000 ticks of sleep plus the bus time).
#include <Energia.h>
#include <OPT3001.h>

#include "sensor.h"

// The one driver instance; it bears its class's name, which it hides from here on, hence the
// elaborated type specifier.
class opt3001 opt3001;

void setupopt3001() {
  opt3001.begin();
}

void loopopt3001() {
  light_reading = opt3001.readResult();
  delay(1000);
}
