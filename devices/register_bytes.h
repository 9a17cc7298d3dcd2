// Byte order of 16-bit register transfers, shared by the pointer-register parts on the node's bus.
//
// Contract:
// - Every model here moves 16-bit registers most significant byte first.
// - `put_words` fills a read buffer of any length from a non-empty list of words, cycling through
//   the list: a one-byte read gets the first word's high byte, a longer read than the list covers
//   starts the list again. The models document which list a given pointer selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::devices {

inline void put_words(std::span<std::uint8_t> out, std::span<const std::uint16_t> words) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint16_t word = words[(i / 2) % words.size()];
    out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? word >> 8 : word & 0xFF);
  }
}

// The word carried by bytes[1] (high) and bytes[2] (low) of a pointer-then-data write.
inline std::uint16_t word_after_pointer(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
}

} // namespace tavrel::devices
