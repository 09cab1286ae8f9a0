// The rules every member of a package meets by its name and link text. The
// extractor refuses a member that breaks them, and the builder's packer holds
// every member it writes to the same function, so a build never makes a
// package that install refuses. A verdict depends on the member alone, never
// on where it is unpacked.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pkgfmt {

// The name a member is unpacked under and shown by in messages: as stored,
// less one leading "./" (only one).
std::string MemberName(std::string_view stored);

// Where below the package's top a hard link's stored text points: one
// leading "./" dropped, a leading "/" taken as the top, cleaned ("." is the
// top itself, a leading ".." lies outside).
std::string HardLinkPlace(std::string_view linkname);

// Why the member stored as `stored_name`, of tar type `type`, with the link
// text `linkname` as stored, may not be in a package; ok when it may. NAME
// below is MemberName's, LINK the text as stored:
//   "absolute path rejected: NAME"
//   "path with .. rejected: NAME" (two dots anywhere, even inside a name)
//   a symbolic link: "absolute symlink rejected: NAME -> LINK", and
//     SymlinkEscape when the text, read from the link's directory, leads out
//     of the package (a link that is the top itself reads from above it);
//   a hard link: HardLinkEscape when HardLinkPlace lies outside.
util::Error CheckMember(std::string_view stored_name, char type, std::string_view linkname);

// "symlink escape rejected: NAME -> LINK (resolves outside package)", also
// for a link that the rules above pass but links of the package lead out.
util::Error SymlinkEscape(std::string_view name, std::string_view linkname);
// "hard link escape rejected: NAME -> LINK".
util::Error HardLinkEscape(std::string_view name, std::string_view linkname);

}  // namespace pkgfmt
