/* The board's I2C masters as the sketch sees them: `Wire` (the board's first I2C bus, the one the
 * node's sensors are on) and `Wire1` (constructed closed; nothing is wired to it in this node).
 *
 * Contract:
 * - Called from tasks. Every call costs the board's modelled call time; the calls that wait (for
 *   the bus lock, for a transfer) block the calling task and let the other tasks run. Outside any
 *   task, begin() still opens the bus and every other call fails at once (4, 0, 0 or -1).
 * - begin(): the first call opens the bus as master at 400 kHz; once the bus is open, later calls
 *   return at once. If the controller refuses to open (setting i2c.open_fault=fail, or Wire1, which
 *   has no controller here), the bus stays closed, every transaction on it fails at once without
 *   bus time (endTransmission 4, requestFrom 0), and the next begin() tries again.
 * - Bus lock: one per bus, held from beginTransmission() to endTransmission() and for a whole
 *   requestFrom(), so transactions of different tasks never interleave. A task that finds it held
 *   blocks ("bus_lock") and the lock is handed over in the order the tasks asked for it. A second
 *   beginTransmission() by the holder restarts its transaction.
 * - Per-task buffers: each task gets its own 32-byte transmit and 32-byte receive buffer, created
 *   by its first begin(), beginTransmission() or requestFrom() and paid once from the kernel heap
 *   (80 bytes: both buffers and 16 bytes of bookkeeping). No heap left: the processor halts,
 *   naming the task.
 * - write(value) queues the low 8 bits into the caller's transmit buffer during a transaction and
 *   returns 1; outside a transaction or with the buffer full it queues nothing and returns 0.
 * - endTransmission() sends the queued bytes as one write transaction ended by a stop, blocks the
 *   task for the transfer ("i2c_transfer"), releases the lock and returns 0 on success, 4 on any
 *   failure (NACK, time-out, bus closed, no transaction begun). endTransmission(false) is the same:
 *   a repeated start is not modelled, the stop always goes out.
 * - requestFrom(address, n): one read transaction of n bytes (n above 32 is cut to 32), holding the
 *   lock throughout; returns n on success and 0 on failure. Afterwards available() reports n either
 *   way on an open bus; on failure the receive buffer keeps what it held, normally that task's
 *   previous read. On a bus that never opened nothing was received and available() reports 0.
 *   requestFrom(address, 0) makes no transfer and returns 0.
 * - available() is the count of received bytes the calling task has not read; read() returns the
 *   next one (0..255) or -1 when none is left; peek() the same without taking it.
 * - Every transfer is bounded by the controller's time-out (setting i2c.timeout, 25 ms by default),
 *   after which it fails and the lock goes to the next waiter: a stuck device cannot hang the bus.
 */
#ifndef TAVREL_WIRE_H
#define TAVREL_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "Stream.h"

#define BUFFER_LENGTH 32

class TwoWire : public Stream {
public:
  explicit TwoWire(uint8_t module) : module_(module) {}

  void begin();

  void beginTransmission(uint8_t address);
  void beginTransmission(int address);
  uint8_t endTransmission();
  uint8_t endTransmission(bool sendStop);

  uint8_t requestFrom(uint8_t address, uint8_t quantity);
  uint8_t requestFrom(uint8_t address, uint8_t quantity, uint8_t sendStop);
  uint8_t requestFrom(int address, int quantity);
  uint8_t requestFrom(int address, int quantity, int sendStop);

  size_t write(uint8_t value) override;
  size_t write(const uint8_t* data, size_t size) override;
  size_t write(int value) { return write(static_cast<uint8_t>(value)); }
  size_t write(unsigned int value) { return write(static_cast<uint8_t>(value)); }
  size_t write(long value) { return write(static_cast<uint8_t>(value)); }
  size_t write(unsigned long value) { return write(static_cast<uint8_t>(value)); }
  using Print::write;

  int available() override;
  int read() override;
  int peek() override;
  // Transfers complete inside endTransmission and requestFrom: nothing is ever pending here.
  void flush() override {}

private:
  uint8_t module_;
};

extern TwoWire Wire;
extern TwoWire Wire1;

#endif
