// Names that nothing may hold yet, made unique by a random part: temporary
// directories, files in the making beside their target, trees moved aside.
// Whoever takes such a name takes it exclusively (mkdir, O_EXCL, a rename
// that never replaces), so the random part only keeps collisions rare and
// need not be secret.
#pragma once

#include <string>
#include <string_view>

namespace util {

enum class RandomPart {
  // A number below 2^32 in decimal: temporary directories and AtomicFile's
  // ".NAME.tmpN", whose stale-file sweep matches digits only.
  kDecimal,
  // Six letters or digits: the holders of trees in transit, which install's
  // leftover scan cuts off by that length.
  kSixChars,
};

// `prefix` followed by a fresh random part.
std::string RandomName(std::string_view prefix, RandomPart part);

// Offers `take` fresh names RandomName(prefix, part) until it takes one or
// fails: `take` returns an empty optional when the name was taken already
// (EEXIST) and otherwise its result, success or failure, which is returned.
// After `attempts` names that were all taken, an empty optional.
template <typename Take>
auto TakeRandomName(std::string_view prefix, RandomPart part, int attempts, Take&& take)
    -> decltype(take(std::string())) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto result = take(RandomName(prefix, part));
    if (result.has_value()) return result;
  }
  return {};
}

}  // namespace util
