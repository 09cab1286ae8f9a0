#include "internal/cli/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/cli/validators.h"
#include "internal/util/beneath.h"
#include "internal/util/command_policy.h"
#include "internal/util/fd.h"
#include "internal/util/log.h"
#include "internal/util/paths.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace cli {

namespace {

util::Error Escapes(const std::string& p, const std::string& dir) {
  return util::Error::Msg("lifecycle script path " + util::Quote(p) + " escapes install directory " +
                          util::Quote(dir));
}

// Through a descriptor opened beneath the tree, so the mode change lands on
// the file the script really is and never outside.
util::Error MakeExecutable(const util::Root& root, const std::string& rel, const std::string& p) {
  ZOL_ASSIGN_OR_RETURN(const util::UniqueFd fd,
                       root.OpenFile(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, util::Root::Follow::kYes));
  if (::fchmod(fd.get(), 0755) != 0) return util::Error::Errno("chmod", p, errno);
  return util::Error();
}

}  // namespace

util::Error RunLifecycleScript(const std::string& script, const std::string& dir) {
  std::string p = util::HasPrefix(script, "/") ? util::CleanPath(script)
                                               : util::CleanPath(util::JoinPath(dir, script));
  std::string base = util::CleanPath(dir);
  if (p != base && !util::HasPrefix(p, base + "/")) return Escapes(p, dir);
  std::string rel = p == base ? "" : p.substr(base.size() + 1);

  util::Result<util::Root> root = util::Root::Open(base);
  if (!root.ok()) {
    if (root.error().Is(ENOENT)) {
      util::Info("[warn] Lifecycle script not found: %s (skipping)", p);
      return util::Error();
    }
    return root.error().Wrap("lifecycle script " + p);
  }
  // The lexical test above cannot see a link in the tree that leads out of it.
  // A NUL byte makes a path no file can have: its look-ups fail like any
  // other status failure and the command validator refuses it below.
  util::Result<bool> inside = root->StaysInside(rel);
  if (!inside.ok() && p.find('\0') == std::string::npos) return inside.error().Wrap("lifecycle script " + p);
  if (inside.ok() && !*inside) return Escapes(p, dir);

  util::Result<struct stat> st = root->Stat(rel);
  if (!st.ok() && st.error().Is(ENOENT)) {
    util::Info("[warn] Lifecycle script not found: %s (skipping)", p);
    return util::Error();
  }

  util::Error chmod_err = MakeExecutable(*root, rel, p);
  if (!chmod_err.ok()) util::Warn("chmod lifecycle script %s: %v", p, chmod_err);

  // A path without "/" would be looked up on PATH instead of in the tree.
  std::string program = p.find('/') == std::string::npos ? "./" + p : p;
  ZOL_ASSIGN_OR_RETURN(util::Command cmd, NewValidatedCommand(program));
  cmd.env = util::EnvironWith("ZOL_INSTALL_PATH", dir);
  cmd.stdout_mode = util::Stdio::kInherit;
  cmd.stderr_mode = util::Stdio::kInherit;
  ZOL_TRY(util::RunProcess(cmd), "lifecycle script " + p);
  return util::Error();
}

}  // namespace cli
