// The board's schematic as the node is wired: which off-chip part sits at which bus address and
// which board pin carries a converter's ready line. Every other place (the GPIO model's pins, the
// device settings, the bus attachments) is derived from this one table.
//
// Contract: addresses are 7-bit and distinct; a ready pin is a LaunchPad header pin with its
// processor port and bit; parts without a ready line have `ready.board_pin` 0.
#pragma once

#include <array>
#include <cstdint>

namespace tavrel::node {

enum class PartKind { converter, hdc1010, opt3001 };

struct ReadyLine {
  int board_pin; // LaunchPad header pin, 0 when the part has none
  int port;      // processor port (P3.5 is port 3, bit 5)
  int bit;
};

struct PartSite {
  const char* name; // settings prefix: adc1.code, hdc1010.fault, ...
  PartKind kind;
  std::uint8_t address;
  ReadyLine ready;
};

inline constexpr std::array<PartSite, 4> kSchematic{{
    {"adc1", PartKind::converter, 0x49, {32, 3, 5}},
    {"adc2", PartKind::converter, 0x48, {31, 3, 7}},
    {"hdc1010", PartKind::hdc1010, 0x40, {0, 0, 0}},
    {"opt3001", PartKind::opt3001, 0x44, {0, 0, 0}},
}};

} // namespace tavrel::node
