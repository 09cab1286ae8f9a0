// Putting an extracted package's tree into place: copied, or moved by one
// rename where it can, with the same result either way.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace cli {

// Copies the tree under src into dst: directories get their source's
// permission bits exactly, files are created with them (less the umask),
// symbolic links are recreated with the same target text (a link already at
// the destination is replaced). dst is created only for the first entry, so an
// empty src leaves no dst. Nothing is written through a link in dst. The first
// failure stops the copy and is returned.
//
// This is not util::CopyTree, with which it shares only the byte copy. That
// copier reads its tree by path and can follow a link out of it, as the
// builder must to gather the files a user's directory names; one walk for
// both would put that read one option away from a package's tree, which this
// one reaches only through descriptors beneath src. The package's rules
// differ besides: directories get their source's bits exactly, files never
// get setuid, setgid or sticky bits, what cannot be removed from a link's
// place is warned about (the link's creation then fails on it), and dst
// appears only with the first entry.
util::Error CopyDirN(const std::string& src, const std::string& dst);

// Puts the tree under src at dst with the same result as CopyDirN, but by one
// rename where it can: src is then gone. Copies instead when src is a link or
// on another file system.
util::Error MoveDirN(const std::string& src, const std::string& dst);

}  // namespace cli
