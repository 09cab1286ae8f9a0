#include "internal/util/unique_name.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdlib>

namespace util {

namespace {

// Random bytes; where the kernel cannot give them (no getrandom, or a
// signal before the pool is ready), random()'s: the names stay exclusive
// either way.
void RandomBytes(unsigned char* out, size_t n) {
  if (::getrandom(out, n, 0) == static_cast<ssize_t>(n)) return;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(::random());
}

}  // namespace

std::string RandomName(std::string_view prefix, RandomPart part) {
  std::string name(prefix);
  if (part == RandomPart::kDecimal) {
    uint32_t r = 0;
    RandomBytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    return name + std::to_string(r);
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char r[6];
  RandomBytes(r, sizeof r);
  for (unsigned char c : r) name += kChars[c % (sizeof kChars - 1)];
  return name;
}

}  // namespace util
