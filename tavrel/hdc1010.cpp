#include <Energia.h>

#include "sensor.h"

void setuphdc1010() {}

void loophdc1010() {}
