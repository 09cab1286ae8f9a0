#include "internal/pkgfmt/member_rules.h"

#include "internal/pkgfmt/tar_writer.h"
#include "internal/util/paths.h"

namespace pkgfmt {

using util::Error;

namespace {

// Whether a path relative to the package's top, cleaned, lies above it.
bool Leaves(const std::string& clean) { return clean == ".." || util::HasPrefix(clean, "../"); }

}  // namespace

std::string MemberName(std::string_view stored) {
  if (util::HasPrefix(stored, "./")) stored.remove_prefix(2);
  return std::string(stored);
}

std::string HardLinkPlace(std::string_view linkname) {
  std::string place = MemberName(linkname);
  // A leading "/" is the top, not the host's root: "/files/a" is files/a.
  place.erase(0, place.find_first_not_of('/'));
  return util::CleanPath(place);
}

Error CheckMember(std::string_view stored_name, char type, std::string_view linkname) {
  const std::string name = MemberName(stored_name);
  if (util::HasPrefix(name, "/")) return Error::Msg("absolute path rejected: " + name);
  if (name.find("..") != std::string::npos) return Error::Msg("path with .. rejected: " + name);
  if (type == kTypeSymlink) {
    if (util::HasPrefix(linkname, "/")) {
      return Error::Msg("absolute symlink rejected: " + name + " -> " + std::string(linkname));
    }
    // The text is read from the directory that holds the link; a link that
    // is the top itself is held by whatever lies above the package.
    const std::string place = util::CleanPath(name);
    const std::string from = place == "." ? ".." : util::DirName(place);
    if (Leaves(util::CleanPath(from + "/" + std::string(linkname)))) return SymlinkEscape(name, linkname);
  }
  if (type == kTypeHardLink && Leaves(HardLinkPlace(linkname))) return HardLinkEscape(name, linkname);
  return Error();
}

Error SymlinkEscape(std::string_view name, std::string_view linkname) {
  return Error::Msg("symlink escape rejected: " + std::string(name) + " -> " + std::string(linkname) +
                    " (resolves outside package)");
}

Error HardLinkEscape(std::string_view name, std::string_view linkname) {
  return Error::Msg("hard link escape rejected: " + std::string(name) + " -> " + std::string(linkname));
}

}  // namespace pkgfmt
