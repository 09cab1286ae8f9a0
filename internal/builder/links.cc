/*
 * Collects the links beneath "files" whose text is absolute, without following any, and gives each
 * a relative text for the sandbox. SandboxPath maps a place beneath "files" to where the sandbox
 * shows it, and RelativeText builds the text between two such paths. RewriteLinks works in two
 * passes: it decides and checks every text first, then removes and recreates each link.
 * RewriteAbsoluteLinks joins the parts by mapping each system path to the same path without its
 * leading slash.
 */
#include "internal/builder/links.h"

#include <sys/stat.h>

#include "internal/pkgfmt/member_rules.h"
#include "internal/pkgfmt/tar_writer.h"
#include "internal/util/dir_list.h"
#include "internal/util/paths.h"

namespace builder {
namespace {

constexpr std::string_view kOverlay = "rootfs-overlay";

// Empty components are dropped, so "/app//bin/" gives "app" and "bin", and "/" gives none.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The links below `dir` beneath `files`, links never followed.
util::Error CollectAbsolute(const util::Root& files, const std::string& dir, std::vector<PackageLink>* out) {
  // Recursion descends only through entries that lstat reports as directories, so a link to a
  // directory is collected as a link and never entered.
  auto fd = files.OpenDir(dir);
  if (!fd.ok()) return fd.error();
  ZOL_ASSIGN_OR_RETURN(std::vector<std::string> names, util::ListDir(fd->get(), files.PathOf(dir)));
  for (const std::string& n : names) {
    const std::string rel = dir.empty() ? n : dir + "/" + n;
    ZOL_ASSIGN_OR_RETURN(struct stat st, files.Lstat(rel));
    if (S_ISDIR(st.st_mode)) {
      ZOL_TRY(CollectAbsolute(files, rel, out));
    } else if (S_ISLNK(st.st_mode)) {
      ZOL_ASSIGN_OR_RETURN(std::string text, files.Readlink(rel));
      if (util::IsAbs(text)) out->push_back({rel, util::CleanPath(text)});
    }
  }
  return {};
}

}  // namespace

std::string SandboxPath(std::string_view place) {
  if (place == kOverlay) return "/";
  std::string out = "/";
  // The '/' check keeps a mere prefix apart: "rootfs-overlay/opt/x" gives "/opt/x", while
  // "rootfs-overlayish/x" gives "/app/rootfs-overlayish/x".
  if (place.size() > kOverlay.size() && place.substr(0, kOverlay.size()) == kOverlay && place[kOverlay.size()] == '/') {
    out.append(place.substr(kOverlay.size() + 1));
    return util::CleanPath(out);
  }
  out.append("app/").append(place);
  return util::CleanPath(out);
}

std::string RelativeText(std::string_view from, std::string_view to) {
  const std::vector<std::string_view> f = Components(from), t = Components(to);
  size_t common = 0;
  while (common < f.size() && common < t.size() && f[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < f.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? "." : out;
}

util::Error RewriteLinks(const util::Root& files, const std::vector<PackageLink>& links, const PlaceOf& place_of) {
  struct Rewrite {
    const std::string* place;
    std::string text;
  };
  std::vector<Rewrite> plan;
  for (const PackageLink& l : links) {
    const std::string target_place = place_of(l.target);
    // Lstat does not follow the target, so a link or a dangling entry standing at the place still
    // counts as held.
    const bool held = !target_place.empty() && files.Lstat(target_place).ok();
    std::string text = RelativeText(util::DirName(SandboxPath(l.place)), held ? SandboxPath(target_place) : l.target);
    // What the packer would refuse can only be a fault here; it is caught
    // before anything is written.
    ZOL_TRY(pkgfmt::CheckMember("files/" + l.place, pkgfmt::kTypeSymlink, text), "rewrite link " + files.PathOf(l.place));
    // The place is kept by pointer into `links`, which outlives `plan`; nothing is removed until
    // every text has passed CheckMember.
    plan.push_back({&l.place, std::move(text)});
  }
  for (const Rewrite& r : plan) {
    const std::string& place = *r.place;
    ZOL_TRY(files.Remove(place), "rewrite link " + files.PathOf(place));
    ZOL_TRY(files.Symlink(r.text, place), "rewrite link " + files.PathOf(place));
  }
  return {};
}

util::Error RewriteAbsoluteLinks(const std::string& files) {
  ZOL_ASSIGN_OR_RETURN(util::Root root, util::Root::Open(files));
  std::vector<PackageLink> links;
  ZOL_TRY(CollectAbsolute(root, "", &links));
  // The payload lies at its own paths; "/" itself is the base layer's.
  return RewriteLinks(root, links, [](std::string_view path) { return std::string(path == "/" ? "" : path.substr(1)); });
}

}  // namespace builder
