#include "internal/builder/module_paths.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "internal/util/beneath.h"
#include "internal/util/dir_list.h"

namespace builder {
namespace {

// Components that stand for a name: a multiarch triplet ("x86_64-linux-gnu")
// or an interpreter version ("5.36", "3.1.0").
constexpr std::string_view kTriplet = "{triplet}";
constexpr std::string_view kVersion = "{version}";

struct Search {
  const char* var;
  std::vector<std::string_view> patterns;  // below "files", in search order
  bool defaults_after;                     // a trailing ":" keeps the defaults
};

// Debian's search orders (perl -V, ruby -e 'puts $:', Gem.default_path) for
// the places below /usr and /etc, as relocation moved them.
const Search kSearches[] = {
    {"PERL5LIB",
     {"etc/perl", "lib/{triplet}/perl5/{version}", "share/perl5", "lib/{triplet}/perl-base",
      "lib/{triplet}/perl/{version}", "share/perl/{version}"},
     false},
    {"RUBYLIB",
     {"lib/ruby/vendor_ruby/{version}", "lib/{triplet}/ruby/vendor_ruby/{version}", "lib/ruby/vendor_ruby",
      "lib/ruby/{version}", "lib/{triplet}/ruby/{version}"},
     false},
    {"GEM_PATH",
     {"lib/ruby/gems/{version}", "lib/{triplet}/ruby/gems/{version}", "share/rubygems-integration/{version}",
      "share/rubygems-integration/all", "lib/{triplet}/rubygems-integration/{version}"},
     true},
};

bool Matches(std::string_view component, const std::string& name) {
  if (component == kTriplet) return name.find("-linux-") != std::string::npos;
  if (component == kVersion) return !name.empty() && name[0] >= '0' && name[0] <= '9';
  return component == name;
}

bool IsDir(const util::Root& files, const std::string& rel) {
  auto st = files.Lstat(rel);
  return st.ok() && S_ISDIR(st->st_mode);
}

std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The directories below `dir` that match components[i...], in byte order; a
// link is never taken for a directory, so nothing outside the tree counts.
util::Error Expand(const util::Root& files, const std::string& dir, const std::vector<std::string>& components,
                   size_t i, std::vector<std::string>* out) {
  if (i == components.size()) {
    out->push_back(dir);
    return {};
  }
  const std::string& c = components[i];
  if (c != kTriplet && c != kVersion) {
    if (IsDir(files, Join(dir, c))) return Expand(files, Join(dir, c), components, i + 1, out);
    return {};
  }
  auto fd = files.OpenDir(dir);
  if (!fd.ok()) return fd.error();
  ZOL_ASSIGN_OR_RETURN(std::vector<std::string> names, util::ListDir(fd->get(), files.PathOf(dir)));
  for (const std::string& n : names) {
    if (Matches(c, n) && IsDir(files, Join(dir, n))) ZOL_TRY(Expand(files, Join(dir, n), components, i + 1, out));
  }
  return {};
}

std::vector<std::string> Components(std::string_view pattern) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= pattern.size();) {
    size_t slash = pattern.find('/', at);
    if (slash == std::string_view::npos) slash = pattern.size();
    out.emplace_back(pattern.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

}  // namespace

util::Result<std::map<std::string, std::string>> ModuleSearchPaths(const std::string& files) {
  ZOL_ASSIGN_OR_RETURN(util::Root root, util::Root::Open(files));
  std::map<std::string, std::string> out;
  for (const Search& s : kSearches) {
    std::vector<std::string> dirs;
    for (std::string_view p : s.patterns) ZOL_TRY(Expand(root, "", Components(p), 0, &dirs));
    if (dirs.empty()) continue;
    std::string value;
    for (const std::string& d : dirs) value += (value.empty() ? "/app/" : ":/app/") + d;
    if (s.defaults_after) value += ":";
    out[s.var] = value;
  }
  return out;
}

}  // namespace builder
