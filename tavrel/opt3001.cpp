#include <Energia.h>

#include "sensor.h"

void setupopt3001() {}

void loopopt3001() {}
