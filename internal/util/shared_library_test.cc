/*
 * Tests LoadSharedLibrary against the system's zlib. One case loads it, one names a library that
 * does not exist, and one asks for a function zlib lacks. Each call fills two slots with
 * "zlibVersion" listed first. A miss on the second symbol must therefore leave even the
 * already-found first slot null.
 */
#include "internal/util/shared_library.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(LoadSharedLibrary, ResolvesEveryFunctionOrNamesTheLibraryAndLeavesTheSlots) {
  const struct {
    const char* what;
    const char* soname;
    const char* symbol;
    std::string want_error;  // "" for success; else the message's start
  } cases[] = {
      {"libz", "libz.so.1", "zlibVersion", ""},
      {"libnothing", "libzol-nothing.so.7", "zlibVersion",
       "load libnothing: libzol-nothing.so.7: cannot open shared object file"},
      {"libz", "libz.so.1", "zol_no_such_function", "load libz: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname + std::string(" ") + c.symbol);
    const char* (*version)() = nullptr;
    const char* (*second)() = nullptr;
    Error err = LoadSharedLibrary(c.what, c.soname,
                                  {{"zlibVersion", SymbolSlot(second)}, {c.symbol, SymbolSlot(version)}});
    if (c.want_error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_NE(version, nullptr);
      // The pointer resolved at run time must return the same version string as the zlibVersion
      // linked at build time.
      EXPECT_STREQ(version(), zlibVersion());
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().substr(0, c.want_error.size()), c.want_error);
    // The loader's reason names the missing symbol.
    if (std::string(c.symbol) == "zol_no_such_function") {
      EXPECT_NE(err.message().find("zol_no_such_function"), std::string::npos) << err.message();
    }
    // A failed load hands out no half-filled table.
    EXPECT_EQ(version, nullptr);
    EXPECT_EQ(second, nullptr);
  }
}

}  // namespace
}  // namespace util
