/*
 * Tests the two forms of RandomName and the retry loop of TakeRandomName. The first test draws 50
 * names of each part behind one prefix and checks their length and alphabet, and that they vary.
 * The second test drives TakeRandomName with a lambda that refuses its first `taken` offers. It
 * then checks what comes back, how many names were offered, and that all of them were distinct and
 * kept the prefix.
 */
#include "internal/util/unique_name.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace util {
namespace {

// The forms that readers of these names count on: AtomicFile's stale-file
// sweep wants digits only, install's leftover scan six characters.
TEST(RandomName, PartsKeepTheirForm) {
  struct Case {
    RandomPart part;
    const char* alphabet;
    size_t min, max;
  } cases[] = {
      {RandomPart::kDecimal, "0123456789", 1, 10},
      {RandomPart::kSixChars, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 6, 6},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      const std::string name = RandomName("/d/.x.tmp", c.part);
      ASSERT_EQ(name.rfind("/d/.x.tmp", 0), 0u) << name;
      // The prefix "/d/.x.tmp" is nine characters, so the random part starts at index 9.
      const std::string random = name.substr(9);
      // A value below 2^32 (4294967296) takes one to ten decimal digits.
      EXPECT_GE(random.size(), c.min) << name;
      EXPECT_LE(random.size(), c.max) << name;
      EXPECT_EQ(random.find_first_not_of(c.alphabet), std::string::npos) << name;
      if (c.part == RandomPart::kDecimal) {
        // std::to_string writes no leading zero, so only the value 0 may start with '0'.
        EXPECT_TRUE(random == "0" || random[0] != '0') << name;
        EXPECT_LE(std::stoull(random), uint64_t{UINT32_MAX}) << name;
      }
      seen.insert(name);
    }
    // Up to ten repeats among 50 draws are allowed.
    EXPECT_GT(seen.size(), 40u) << "the names hardly vary";
  }
}

TEST(TakeRandomName, TriesFreshNamesOnlyWhileTheyAreTaken) {
  struct Case {
    const char* name;
    int taken;       // names refused as taken before the outcome
    bool fails;      // the outcome: an error instead of the name
    int attempts;
    std::optional<std::string> want;  // nullopt: every name was taken
    int offers;
  } cases[] = {
      {"free at once", 0, false, 5, "name", 1},
      {"free after three taken", 3, false, 5, "name", 4},
      {"a failure ends the tries", 1, true, 5, "error", 2},
      {"every name taken", 100, false, 5, std::nullopt, 5},
  };
  for (const Case& c : cases) {
    std::vector<std::string> offered;
    std::optional<std::string> got =
        TakeRandomName("p-", RandomPart::kSixChars, c.attempts, [&](const std::string& name) -> std::optional<std::string> {
          offered.push_back(name);
          // The first `taken` offers answer "taken". With taken = 3, offers one to three get
          // nullopt and the fourth gets the outcome, so there are four offers. With taken = 100
          // and attempts = 5, the loop stops after five offers.
          if (static_cast<int>(offered.size()) <= c.taken) return std::nullopt;
          return c.fails ? "error" : "name";
        });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(static_cast<int>(offered.size()), c.offers) << c.name;
    // Every retry must draw a fresh name rather than offer the refused one again.
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()).size(), offered.size())
        << c.name << ": a name offered twice";
    for (const std::string& n : offered) EXPECT_EQ(n.rfind("p-", 0), 0u) << c.name << ": " << n;
  }
}

}  // namespace
}  // namespace util
