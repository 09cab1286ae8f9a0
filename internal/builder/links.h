// Symbolic links that a package's new place would break, rewritten so that
// in the sandbox they name what they named on the package's own system.
//
// In the sandbox "files" is "/app", and what lies under "rootfs-overlay" is
// seen at its own path over the base layer. A link made for "/" (an absolute
// one, or a relative one that relocation has moved away from its target)
// would dangle there or be refused by the packer. Its new text is relative:
// to the target's place in the package when the package holds the target,
// else up to the sandbox's "/" and down to the target in the base layer. The
// way up from a link below "/app" ends at the package's own top ("/app" is
// one level deep, as "files" is), and from a link in the overlay it ends
// inside "rootfs-overlay", so the text never leads out of the package and the
// packer and the extractor accept it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/beneath.h"
#include "internal/util/error.h"

namespace builder {

struct PackageLink {
  std::string place;   // the link, beneath "files"
  std::string target;  // what it named on the package's system, absolute and clean
};

// Where a path of the package's system ("/usr/bin/x") lies beneath "files";
// "" where nothing of the package can be.
using PlaceOf = std::function<std::string(std::string_view system_path)>;

// Where `place` (beneath "files") is seen in the sandbox.
std::string SandboxPath(std::string_view place);

// The relative text that leads from the directory `from` to `to`, both
// absolute and clean; "." when they are the same.
std::string RelativeText(std::string_view from, std::string_view to);

// Gives each link its text for the sandbox, as above; the package holds a
// target when something, of any kind, stands at its place beneath `files`.
// Every text is decided before the first is written, so no rewrite depends
// on another. Nothing is followed out of `files`. Failures: "rewrite link %s:
// %w" (the link's path).
util::Error RewriteLinks(const util::Root& files, const std::vector<PackageLink>& links, const PlaceOf& place_of);

// The same for every link with an absolute text beneath `files`, where a
// payload lies at its own paths (an RPM's).
util::Error RewriteAbsoluteLinks(const std::string& files);

}  // namespace builder
