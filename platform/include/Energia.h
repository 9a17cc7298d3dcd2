/* The Energia core as the sketch sees it: board start-up, time, pins.
 *
 * Contract:
 * - Board_init builds the board (in the simulator: from the options read before main) and makes the
 *   pins of ports 1 to 10 low outputs.
 * - delay(ms): ms == 0 yields; otherwise the caller sleeps ms kernel ticks of 0.9765625 ms, ending
 * at the ms-th tick interrupt after the call, and then waits for its turn.
 * - pinMode(pin, INPUT_PULLUP) and attachInterrupt(pin, callback, FALLING) configure a board pin;
 *   the pin's port interrupt clears its pending flag and calls the callback in interrupt context.
 *   Only the converters' ready pins, 31 (P3.7) and 32 (P3.5), are modelled; calls naming another
 *   pin change nothing and digitalRead of one reads LOW. attachInterrupt takes FALLING or RISING.
 * - Every call costs the board's modelled call time; none of them blocks except delay.
 * - noInterrupts() and interrupts() set and clear the processor's interrupt mask (one bit, not a
 *   count: a second noInterrupts() changes nothing, one interrupts() unmasks). An interrupt raised
 *   while masked is held and runs when the mask is cleared. Each is one instruction on the board:
 *   they cost no modelled time.
 */
#ifndef TAVREL_ENERGIA_H
#define TAVREL_ENERGIA_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "HardwareSerial.h"
#include "Print.h"

#define LOW 0x0
#define HIGH 0x1

#define INPUT 0x0
#define OUTPUT 0x1
#define INPUT_PULLUP 0x2
#define INPUT_PULLDOWN 0x4

#define CHANGE 2
#define FALLING 3
#define RISING 4

#ifdef __cplusplus
extern "C" {
#endif

void Board_init(void);

#ifdef __cplusplus
}
#endif

void delay(uint32_t milliseconds);
unsigned long millis(void);
unsigned long micros(void);
void pinMode(uint8_t pin, uint8_t mode);
int digitalRead(uint8_t pin);
void attachInterrupt(uint8_t pin, void (*callback)(void), int mode);
void detachInterrupt(uint8_t pin);
void noInterrupts(void);
void interrupts(void);

#endif
