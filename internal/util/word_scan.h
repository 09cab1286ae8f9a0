// Scanning text eight bytes at a time, for the long runs of plain bytes that
// make up most of what is read (JSON documents, table cells): whether any
// byte of a word is one byte or below a bound, without a branch per byte.
#pragma once

#include <cstdint>
#include <cstring>

namespace util {

inline constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at p, in memory order whatever their alignment.
inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any byte of `w` is below `n` (n at most 0x80).
inline bool AnyByteBelow(uint64_t w, unsigned char n) { return ((w - kEveryByte * n) & ~w & kHighBits) != 0; }

// Whether any byte of `w` is `c`.
inline bool AnyByteIs(uint64_t w, char c) {
  return AnyByteBelow(w ^ (kEveryByte * static_cast<unsigned char>(c)), 1);
}

}  // namespace util
