// The board's schematic as the node is wired: which off-chip part sits at which bus address and
// which board pin carries a converter's ready line. Every other place (the GPIO model's pins, the
// device settings, the bus attachments, the run report's channels and bus figures, the parts a
// scenario's `fault:` names) is derived from this one table and the parts' own tables of inputs
// (devices/part_type.h).
//
// Contract: names are distinct settings prefixes; addresses are 7-bit and distinct; a ready pin is
// a LaunchPad header pin with its processor port and bit; parts without a ready line have
// `ready.board_pin` 0. A site's `defaults` replace its part's defaults for the inputs they name.
#pragma once

#include "devices/converter.h"
#include "devices/hdc1010_model.h"
#include "devices/opt3001_model.h"
#include "devices/part_type.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrel::node {

struct ReadyLine {
  int board_pin; // LaunchPad header pin, 0 when the part has none
  int port;      // processor port (P3.5 is port 3, bit 5)
  int bit;
};

// An input's default at one site, where it differs from the part's.
struct SiteDefault {
  std::string_view field;
  std::string_view value;
};

struct PartSite {
  const char* name; // settings prefix: adc1.code, hdc1010.fault, ...
  const devices::PartType* type;
  std::uint8_t address;
  ReadyLine ready;
  std::span<const SiteDefault> defaults = {};
};

// The second converter's input differs from the first's, so that the two channels tell apart.
inline constexpr std::array<SiteDefault, 1> kAdc2Defaults{
    {{"code", "triangle:from=-4000,to=16000,period=45s"}}};

inline constexpr std::array<PartSite, 4> kSchematic{{
    {"adc1", &devices::kConverterPart, 0x49, {32, 3, 5}},
    {"adc2", &devices::kConverterPart, 0x48, {31, 3, 7}, kAdc2Defaults},
    {"hdc1010", &devices::kHdc1010Part, 0x40, {0, 0, 0}},
    {"opt3001", &devices::kOpt3001Part, 0x44, {0, 0, 0}},
}};

} // namespace tavrel::node
