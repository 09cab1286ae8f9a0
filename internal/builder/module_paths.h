// Where the Perl and Ruby modules of a Debian package land once relocated.
//
// Debian installs them where the base layer's interpreters look (under
// /usr/share/perl5, /usr/lib/<triplet>/ruby/vendor_ruby/<version>, ...);
// relocation moves them below /app, where no interpreter looks. The
// manifest names the directories the package holds in the variables each
// interpreter reads, so the runtime can pass them on.
#pragma once

#include <map>
#include <string>

#include "internal/util/error.h"

namespace builder {

// PERL5LIB, RUBYLIB and GEM_PATH, each present only when the application
// tree at `files` holds a directory (not a link) of its kind, naming those
// directories below /app in the order Debian's interpreters search them.
// Perl and Ruby search their own defaults after PERL5LIB and RUBYLIB; a
// GEM_PATH replaces RubyGems' defaults unless it ends in ":", so it does, and
// the base layer's gems stay in reach.
util::Result<std::map<std::string, std::string>> ModuleSearchPaths(const std::string& files);

}  // namespace builder
