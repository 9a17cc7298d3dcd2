/* The board's serial ports. (Transmit path: see the UART model.) */
#ifndef TAVREL_HARDWARESERIAL_H
#define TAVREL_HARDWARESERIAL_H

#include "Stream.h"

#endif
