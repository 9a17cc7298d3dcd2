// Register models of the node's parts. See models.h.
#include "models.h"

#include "clock.h"
#include "devices/converter_registers.h"
#include "devices/hdc1010_registers.h"
#include "devices/opt3001_registers.h"
#include "kernel.h"
#include "machine.h"
#include "pins.h"

namespace target::models {

namespace {

namespace adc = tavrel::devices::converter_registers;
namespace hdc = tavrel::devices::hdc1010_registers;
namespace opt = tavrel::devices::opt3001_registers;

constexpr uint64_t kCyclesPerMs = kClockHz / 1000;
constexpr uint32_t kPsPerCycle = 1000000000000u / kClockHz;
static_assert(1000000000000u % kClockHz == 0, "a cycle is a whole number of picoseconds");

// High byte first, the order in which put_words sends words out.
uint16_t word_of(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Fills a read of any length: two bytes of `first`, two of `second`, then over again. Four bytes
// give both words once; an odd count ends on a high byte.
void put_words(uint8_t* bytes, size_t count, uint16_t first, uint16_t second) {
  for (size_t i = 0; i < count; ++i) {
    const uint16_t word = (i / 2) % 2 == 0 ? first : second;
    bytes[i] = static_cast<uint8_t>(i % 2 == 0 ? word >> 8 : word & 0xFF);
  }
}

struct Converter {
  uintptr_t timer;
  uint32_t irq;
  uint8_t ready_pin;
  uint16_t code;
  uint8_t number; // 1 or 2, as the changes name it
  const Change* changes = nullptr;
  uint32_t change_count = 0;
  uint32_t next_change = 0;
  uint8_t pointer = 0;
  uint16_t result = 0;
  uint16_t configuration = adc::kConfigurationReset;
  uint16_t low_threshold = adc::kLowReset;
  uint16_t high_threshold = adc::kHighReset;
  // The grid since the last restart: with P the simulator's period in ps, end n falls at
  // origin + floor((n·P + half a cycle) / cycle), the cycle nearest the simulator's w + n·P.
  // `due` is the next end's count on the time base; `remainder_ps` is what n·P + half a cycle
  // leaves over whole cycles after the n ends so far. Changed only with interrupts masked or in
  // this converter's own handler.
  uint32_t whole_cycles = 0;
  uint32_t fraction_ps = 0;
  uint32_t remainder_ps = 0;
  uint64_t due = 0;
  // The underflows as they fell since the restart, for the report.
  uint32_t ends = 0;
  uint64_t first_end = 0;
  uint64_t last_end = 0;

  bool ready_mode() const { return adc::ready_mode(configuration, low_threshold, high_threshold); }

  // Starts the grid at this write (anchored on the time base's count), or idles it.
  void restart() {
    const uint32_t primask = mask_interrupts();
    reg(timer + kTimerCtrl) = 0;
    reg(timer + kTimerIntClear) = 1;
    ends = 0;
    if ((configuration & adc::kMode) != 0) {
      restore_interrupts(primask);
      return; // single-shot without a start: idle
    }
    const uint64_t period_ps = adc::conversion_period_ps(adc::rate_code(configuration));
    whole_cycles = static_cast<uint32_t>(period_ps / kPsPerCycle);
    fraction_ps = static_cast<uint32_t>(period_ps % kPsPerCycle);
    remainder_ps = kPsPerCycle / 2;
    // A RELOAD write loads the counter too; load_until_due() sets it for the first end at once.
    reg(timer + kTimerReload) = whole_cycles - 1;
    reg(timer + kTimerCtrl) = (1u << 3) | 1u; // interrupt, enable
    due = clock::now_cycles();
    due += next_length();
    load_until_due();
    restore_interrupts(primask);
  }

  // The cycles from one end to the next: P's whole cycles, and one more whenever the fractions
  // carried so far make up another whole cycle.
  uint32_t next_length() {
    remainder_ps += fraction_ps;
    if (remainder_ps < kPsPerCycle) {
      return whole_cycles;
    }
    remainder_ps -= kPsPerCycle;
    return whole_cycles + 1;
  }

  // Loads the counter to reach zero at `due`. The first end and every reprogrammed one take this
  // same path from the reading to the store, so each lands the same few cycles after its count,
  // and an end is never more than the reading's one cycle off the grid.
  [[gnu::noinline]] void load_until_due() {
    // Masked: an interrupt between the reading and the store (SysTick preempts this handler too)
    // would leave the distance stale by its own length.
    const uint32_t primask = mask_interrupts();
    const uint64_t now = clock::now_cycles();
    reg(timer + kTimerValue) = due > now ? static_cast<uint32_t>(due - now) : 1u;
    restore_interrupts(primask);
  }

  // Where the underflow that raised this interrupt fell on the time base: since it, the counter
  // has held zero for a cycle and then counted down from RELOAD (whole_cycles - 1).
  void note_end() {
    const uint32_t primask = mask_interrupts();
    const uint64_t now = clock::now_cycles();
    const uint32_t since = whole_cycles - reg(timer + kTimerValue);
    restore_interrupts(primask);
    last_end = now - since;
    if (ends++ == 0) {
      first_end = last_end;
    }
  }

  // The code in force now: the last of this converter's changes whose time has come.
  void take_changes() {
    const uint64_t since_tick_zero = clock::now_cycles() - kernel::tick_zero_cycles();
    // Stops at the first entry not yet due, so the list has to be in time order. Entries for the
    // other converter are stepped over, and when several are due at once the last one wins.
    while (next_change < change_count &&
           since_tick_zero >= changes[next_change].at_ms * kCyclesPerMs) {
      if (changes[next_change].converter == number) {
        code = changes[next_change].code;
      }
      ++next_change;
    }
  }

  bool write(const uint8_t* bytes, size_t count) {
    if (count == 0) {
      return true;
    }
    if (bytes[0] > adc::kHigh) {
      return false;
    }
    pointer = bytes[0];
    if (count < 3) {
      return true;
    }
    const uint16_t value = word_of(bytes + 1);
    switch (pointer) {
    case adc::kConfiguration:
      configuration = value & static_cast<uint16_t>(~adc::kOs);
      restart();
      break;
    case adc::kLow:
      low_threshold = value;
      break;
    case adc::kHigh:
      high_threshold = value;
      break;
    default:
      break;
    }
    return true;
  }

  bool read(uint8_t* bytes, size_t count) const {
    uint16_t value = result;
    if (pointer == adc::kConfiguration) {
      value = configuration | adc::kOs; // OS reads 1: no single conversion under way
    } else if (pointer == adc::kLow) {
      value = low_threshold;
    } else if (pointer == adc::kHigh) {
      value = high_threshold;
    }
    put_words(bytes, count, value, value);
    return true;
  }

  void conversion_end() {
    if ((reg(timer + kTimerIntStatus) & 1u) == 0) {
      return; // pended before a restart or stop cleared it: no conversion ended
    }
    reg(timer + kTimerIntClear) = 1;
    note_end();
    // The hardware has just reloaded whole_cycles - 1: the next end is whole_cycles away unless
    // this period carries the extra cycle.
    const uint32_t length = next_length();
    due += length;
    if (length != whole_cycles) {
      load_until_due();
    }
    take_changes();
    result = code;
    if (ready_mode()) {
      pins::falling_edge(ready_pin);
    }
  }
};

struct Hdc1010 {
  uint16_t temperature_input;
  uint16_t humidity_input;
  uint8_t pointer = 0;
  uint16_t configuration = hdc::kReset;
  uint16_t temperature = 0;
  uint16_t humidity = 0;
  uint64_t measurement_end = 0;
  bool measuring_temperature = false;
  bool measuring_humidity = false;

  void settle(uint64_t now) {
    if ((measuring_temperature || measuring_humidity) && now >= measurement_end) {
      if (measuring_temperature) {
        temperature = temperature_input;
      }
      if (measuring_humidity) {
        humidity = humidity_input;
      }
      measuring_temperature = measuring_humidity = false;
    }
  }

  bool write(const uint8_t* bytes, size_t count) {
    if (count == 0) {
      return true;
    }
    const uint8_t p = bytes[0];
    if (!(p <= hdc::kConfiguration || p >= hdc::kSerial0)) {
      return false;
    }
    const uint64_t now = clock::now_cycles();
    settle(now);
    pointer = p;
    // Full resolution only: the sketch configures no other.
    if (p == hdc::kTemperature) {
      measuring_temperature = true;
      measuring_humidity = (configuration & hdc::kSequence) != 0;
      measurement_end = now + (measuring_humidity ? hdc::kTemperature14BitUs + hdc::kHumidity14BitUs
                                                  : hdc::kTemperature14BitUs) *
                                  kCyclesPerMs / 1000;
    } else if (p == hdc::kHumidity) {
      measuring_temperature = false;
      measuring_humidity = true;
      measurement_end = now + hdc::kHumidity14BitUs * kCyclesPerMs / 1000;
    } else if (p == hdc::kConfiguration && count >= 2) {
      const uint16_t high = static_cast<uint16_t>(bytes[1] << 8);
      configuration = (high & hdc::kSoftReset) != 0 ? hdc::kReset : (high & hdc::kWritable);
    }
    return true;
  }

  bool read(uint8_t* bytes, size_t count) {
    settle(clock::now_cycles());
    if (pointer <= hdc::kHumidity && (measuring_temperature || measuring_humidity)) {
      return false; // not ready: the part NACKs
    }
    switch (pointer) {
    case hdc::kTemperature:
      put_words(bytes, count, temperature, humidity);
      break;
    case hdc::kHumidity:
      put_words(bytes, count, humidity, humidity);
      break;
    case hdc::kConfiguration:
      put_words(bytes, count, configuration, configuration);
      break;
    case hdc::kManufacturer:
      put_words(bytes, count, hdc::kManufacturerId, hdc::kManufacturerId);
      break;
    case hdc::kDevice:
      put_words(bytes, count, hdc::kDeviceId, hdc::kDeviceId);
      break;
    default:
      put_words(bytes, count, 0x0000, 0x0000); // serial ID words
      break;
    }
    return true;
  }
};

struct Opt3001 {
  uint16_t result_input;
  uint8_t pointer = 0;
  uint16_t configuration = opt::kConfigurationReset;
  uint16_t low_limit = opt::kLowLimitReset;
  uint16_t high_limit = opt::kHighLimitReset;
  uint16_t result = 0;
  uint64_t first_end = 0;
  bool converting = false;

  // `converting` stays set, so every access after the first period copies the input again. Later
  // periods need no timing because the input is fixed at start().
  void settle(uint64_t now) {
    if (converting && now >= first_end) {
      result = result_input;
    }
  }

  bool write(const uint8_t* bytes, size_t count) {
    if (count == 0) {
      return true;
    }
    const uint8_t p = bytes[0];
    if (p > opt::kHighLimit && p != opt::kManufacturer && p != opt::kDevice) {
      return false;
    }
    pointer = p;
    if (count < 3) {
      return true;
    }
    const uint16_t value = word_of(bytes + 1);
    if (p == opt::kConfiguration) {
      const uint64_t now = clock::now_cycles();
      settle(now);
      configuration = value & opt::kWritable;
      converting = (configuration & opt::kContinuous) != 0; // M = 10 or 11
      const uint64_t period_ms = (configuration & opt::kConversionTime800) != 0 ? 800 : 100;
      first_end = now + period_ms * kCyclesPerMs;
    } else if (p == opt::kLowLimit) {
      low_limit = value;
    } else if (p == opt::kHighLimit) {
      high_limit = value;
    }
    return true;
  }

  bool read(uint8_t* bytes, size_t count) {
    settle(clock::now_cycles());
    uint16_t value = result;
    switch (pointer) {
    case opt::kConfiguration:
      value = configuration;
      break;
    case opt::kLowLimit:
      value = low_limit;
      break;
    case opt::kHighLimit:
      value = high_limit;
      break;
    case opt::kManufacturer:
      value = opt::kManufacturerId;
      break;
    case opt::kDevice:
      value = opt::kDeviceId;
      break;
    default:
      break;
    }
    put_words(bytes, count, value, value);
    return true;
  }
};

Change g_changes[kMaxChanges];
Converter g_adc1{kTimer0, kTimer0Irq, 32, 0, 1};
Converter g_adc2{kTimer1, kTimer1Irq, 31, 0, 2};
Hdc1010 g_hdc1010{0, 0};
Opt3001 g_opt3001{0};

} // namespace

void start(const Inputs& inputs) {
  g_adc1.code = inputs.adc1_code;
  g_adc2.code = inputs.adc2_code;
  // A copy: the caller's options do not outlive the start-up.
  const uint32_t count = inputs.change_count < kMaxChanges ? inputs.change_count : kMaxChanges;
  // Changes beyond kMaxChanges are dropped.
  for (uint32_t i = 0; i < count; ++i) {
    g_changes[i] = inputs.changes[i];
  }
  g_adc1.changes = g_adc2.changes = g_changes;
  g_adc1.change_count = g_adc2.change_count = count;
  g_hdc1010.temperature_input = inputs.temperature_raw;
  g_hdc1010.humidity_input = inputs.humidity_raw;
  g_opt3001.result_input = inputs.light_result_raw;
  Converter* const converters[] = {&g_adc1, &g_adc2};
  for (const Converter* converter : converters) {
    reg(kNvicPriority + converter->irq) = 0x80;
    // Writing 0 bits to this register has no effect, so a plain assignment leaves other enabled
    // lines alone. The timers themselves stay off until a configuration write.
    reg(kNvicEnable) = 1u << converter->irq;
  }
}

// Ends the conversions but keeps all register contents; a configuration write with bit 8 clear
// would start a timer again.
void stop() {
  reg(g_adc1.timer + kTimerCtrl) = 0;
  reg(g_adc2.timer + kTimerCtrl) = 0;
}

Grid grid(unsigned index) {
  const Converter& converter = index == 0 ? g_adc1 : g_adc2;
  const uint32_t primask = mask_interrupts();
  const Grid grid{converter.number == 1 ? uint8_t{0x49} : uint8_t{0x48},
                  static_cast<uint8_t>(adc::rate_code(converter.configuration)), converter.ends,
                  converter.ends > 0 ? converter.last_end - converter.first_end : 0};
  restore_interrupts(primask);
  return grid;
}

// False stands for a missing acknowledge, whether no part has the address or the part refused the
// pointer.
bool bus_write(uint8_t address, const uint8_t* bytes, size_t count) {
  switch (address) {
  case 0x49:
    return g_adc1.write(bytes, count);
  case 0x48:
    return g_adc2.write(bytes, count);
  case 0x40:
    return g_hdc1010.write(bytes, count);
  case 0x44:
    return g_opt3001.write(bytes, count);
  default:
    return false;
  }
}

bool bus_read(uint8_t address, uint8_t* bytes, size_t count) {
  switch (address) {
  case 0x49:
    return g_adc1.read(bytes, count);
  case 0x48:
    return g_adc2.read(bytes, count);
  case 0x40:
    return g_hdc1010.read(bytes, count);
  case 0x44:
    return g_opt3001.read(bytes, count);
  default:
    return false;
  }
}

} // namespace target::models

extern "C" void target_timer0_handler() {
  target::models::g_adc1.conversion_end();
}

extern "C" void target_timer1_handler() {
  target::models::g_adc2.conversion_end();
}
