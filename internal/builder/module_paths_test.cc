/*
 * Checks ModuleSearchPaths against trees shaped the way relocation leaves them. Each case builds a
 * fresh tree from testing::MakeTree's entry lines, whose first letter picks the kind of entry and
 * whose "l" entries also carry a link target. The test then compares the whole returned map with
 * the wanted one, so a variable that is absent from `want` must be absent from the result too.
 */
#include "internal/builder/module_paths.h"

#include <gtest/gtest.h>

#include "internal/builder/tree_testing.h"

namespace builder {
namespace {

using Env = std::map<std::string, std::string>;

// The fixture comes from testing::TreeTest, which supplies Path for the scratch directories each
// case is built in.
class ModulePathsTest : public testing::TreeTest {};

// Trees as relocation leaves them (usr/ gone, usr/lib now lib).
TEST_F(ModulePathsTest, NamesTheModuleDirectoriesThePackageHolds) {
  // `want` is the complete expected map: the kinds of module directory a case's tree holds decide
  // which of PERL5LIB, RUBYLIB and GEM_PATH appear, and in what order each names its directories.
  struct Case {
    std::string name;
    std::vector<std::string> tree;
    Env want;
  } cases[] = {
      {"nothing of either", {"x bin/hello h", "f share/doc/hello/copyright c"}, {}},
      {"pure Perl", {"x bin/exiftool e", "f share/perl5/Image/ExifTool.pm m"}, {{"PERL5LIB", "/app/share/perl5"}}},
      {"Perl with compiled modules, in Debian's order",
       {"f share/perl5/A.pm a", "f lib/x86_64-linux-gnu/perl5/5.36/B.pm b", "f etc/perl/C.pm c",
        "f lib/x86_64-linux-gnu/perl-base/D.pm d", "f lib/x86_64-linux-gnu/perl/5.36/E.pm e",
        "f share/perl/5.36/F.pm f"},
       {{"PERL5LIB",
         "/app/etc/perl:/app/lib/x86_64-linux-gnu/perl5/5.36:/app/share/perl5:/app/lib/x86_64-linux-gnu/perl-base:"
         "/app/lib/x86_64-linux-gnu/perl/5.36:/app/share/perl/5.36"}}},
      {"a Ruby gem with its extension",
       {"x bin/redcarpet r",
        "f lib/x86_64-linux-gnu/rubygems-integration/3.1.0/specifications/redcarpet-3.5.1.gemspec s"},
       {{"GEM_PATH", "/app/lib/x86_64-linux-gnu/rubygems-integration/3.1.0:"}}},
      {"Ruby libraries and gems of every kind",
       {"f lib/ruby/vendor_ruby/a.rb a", "f lib/ruby/vendor_ruby/3.1.0/b.rb b",
        "f lib/x86_64-linux-gnu/ruby/vendor_ruby/3.1.0/c.so c", "f lib/ruby/3.1.0/d.rb d",
        "f lib/x86_64-linux-gnu/ruby/3.1.0/e.so e", "d share/rubygems-integration/all/specifications",
        "d share/rubygems-integration/3.1.0/specifications", "d lib/ruby/gems/3.1.0/gems",
        "d lib/x86_64-linux-gnu/ruby/gems/3.1.0/gems"},
       {{"RUBYLIB",
         "/app/lib/ruby/vendor_ruby/3.1.0:/app/lib/x86_64-linux-gnu/ruby/vendor_ruby/3.1.0:/app/lib/ruby/vendor_ruby:"
         "/app/lib/ruby/3.1.0:/app/lib/x86_64-linux-gnu/ruby/3.1.0"},
        {"GEM_PATH",
         "/app/lib/ruby/gems/3.1.0:/app/lib/x86_64-linux-gnu/ruby/gems/3.1.0:/app/share/rubygems-integration/3.1.0:"
         "/app/share/rubygems-integration/all:"}}},
      {"every version and architecture",
       {"d lib/aarch64-linux-gnu/perl5/5.36", "d lib/x86_64-linux-gnu/perl5/5.34", "d lib/x86_64-linux-gnu/perl5/5.36"},
       {{"PERL5LIB",
         "/app/lib/aarch64-linux-gnu/perl5/5.36:/app/lib/x86_64-linux-gnu/perl5/5.34:/app/lib/x86_64-linux-gnu/perl5/5.36"}}},
      // Names that are no version or no architecture, and files and links
      // where directories belong, name nothing; a link is never followed.
      {"look-alikes",
       {"d lib/ruby/vendor", "d lib/ruby/gems/current", "d lib/python3/perl5/5.36", "f share/perl5",
        "l lib/x86_64-linux-gnu/perl5 /usr/lib/x86_64-linux-gnu/perl5", "d lib/elsewhere/5.36",
        "l share/rubygems-integration/all ../../etc"},
       {}},
  };
  for (const auto& c : cases) {
    // `&c - cases` is the case's index, so the cases get "files-0", "files-1" and so on; no tree
    // from an earlier case can add directories to a later one.
    const std::string files = Path("files-" + std::to_string(&c - cases));
    ASSERT_TRUE(util::MkdirAll(files, 0755).ok());
    testing::MakeTree(files, c.tree);
    auto got = ModuleSearchPaths(files);
    // An error ends the test at once, naming the case and the message, since there is no map to
    // compare.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // Comparing whole maps catches extra keys: "pure Perl" must yield PERL5LIB alone, and
    // "look-alikes" must yield nothing at all, not even an empty value.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace builder
