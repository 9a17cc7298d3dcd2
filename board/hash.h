// The project's one non-cryptographic hash and one bit mixer, so that every id, key, salt and
// seeded choice is made by the same arithmetic.
//
// Contract:
// - `fnv1a`: 64-bit FNV-1a over bytes, chainable (pass the previous hash to continue). Used for
//   campaign ids and resume keys and for noise salts: stored results and every noise stream
//   depend on its exact values, which must never change. Not a defence against anyone choosing
//   collisions.
// - `mix64`: splitmix64's output function, a bijection in which every input bit affects every
//   output bit; `splitmix64` advances a state by the golden-ratio increment and mixes it. Seeded
//   draws (noise, a campaign's sample, a page's sample of rows) come from these.
// - Pure, header-only, constexpr.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel {

inline constexpr std::uint64_t kFnv1aOffset = 14695981039346656037ULL;
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

constexpr std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = kFnv1aOffset) {
  for (const char c : bytes) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return hash;
}

constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr std::uint64_t splitmix64(std::uint64_t& state) {
  state += kGoldenGamma;
  return mix64(state);
}

// Uniform in [0, bound), bound > 0, from the splitmix64 stream at `state`, without modulo bias
// (draws at or above the largest multiple of `bound` are drawn again): the same on every
// machine and standard library.
constexpr std::uint64_t uniform_below(std::uint64_t& state, std::uint64_t bound) {
  const std::uint64_t top = ~std::uint64_t{0};
  const std::uint64_t limit = top - top % bound;
  std::uint64_t draw = 0;
  do {
    draw = splitmix64(state);
  } while (draw >= limit);
  return draw % bound;
}

} // namespace tavrel
