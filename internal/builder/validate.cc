/*
 * Implements the checks declared in validate.h: command paths, arguments and filesystem paths are
 * all measured against the one command rule kRule through the shared util checks. Package names
 * are held to install's directory-name tests, and the package architecture and file path are
 * derived here. Each check returns an empty Error on success and only the first failure it meets
 * otherwise, so a caller sees a single message.
 */
#include "internal/builder/validate.h"

#include <sys/utsname.h>

#include <cerrno>
#include <string_view>

#include "internal/pkgfmt/names.h"
#include "internal/util/command_rule.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"

namespace builder {

namespace {

// The NUL byte is not among them: the builder's programs take their
// arguments from the build command and the package metadata, not a shell.
constexpr util::CommandRule kRule{util::NulByte::kAllowed, util::DotDot::kAnywhere};

}  // namespace

util::Error ValidateCommandBinary(const std::string& path) { return util::ValidateCommandBinary(path, kRule); }

util::Error ValidateCommandArg(const std::string& arg) { return util::ValidateCommandArg(arg, kRule); }

util::Error ValidateCommandArgs(const std::vector<std::string>& args) {
  // ZOL_TRY returns at the first refused argument, so later ones go unchecked: {"ok", "a;b",
  // "c$d"} reports only "a;b". An empty list passes.
  for (const auto& a : args) ZOL_TRY(ValidateCommandArg(a));
  return {};
}

util::Error ValidateFilesystemPath(const std::string& path) {
  // The rule is tested before the leading "/", so "rel;x" reports an invalid path rather than a
  // relative one, while "" passes the rule and fails as not absolute.
  if (util::BreaksCommandRule(path, kRule)) return util::Error::Msg("invalid filesystem path: " + path);
  if (!util::HasPrefix(path, "/")) return util::Error::Msg("path must be absolute: " + path);
  return {};
}

util::Error CheckInstallNames(const std::string& id, const std::string& version, const std::string& base,
                              bool is_base) {
  // Pointers keep each value beside the word used in its message without copying it; the order id,
  // version, base decides which failure is reported when several parts are bad.
  const std::pair<const char*, const std::string*> parts[] = {{"id", &id}, {"version", &version}, {"base", &base}};
  for (const auto& [what, value] : parts) {
    // Only the version goes through the version check, which the tests show refusing in-transit
    // names such as "1.0.installing" that install keeps beside a version.
    const bool valid = std::string_view(what) == "version" ? pkgfmt::ValidVersionDirName(*value)
                                                            : pkgfmt::ValidDirName(*value);
    if (!valid) {
      return util::Error::Msg(util::Sprintf("package %s %s is not usable as a directory name", what,
                                            util::Quote(*value).c_str()));
    }
  }
  // The prefix test runs after the directory-name test, so a name failing both reports the
  // directory-name error; base packages may carry the prefix.
  if (!is_base && pkgfmt::HasBaseLayerIDPrefix(id)) {
    return util::Error::Msg(util::Sprintf(
        "package id %s: application ids may not begin with \"base.\" or \"com.calderim.base.\"",
        util::Quote(id).c_str()));
  }
  return {};
}

bool IsPackageArch(const std::string& arch) { return arch == "x86_64" || arch == "aarch64"; }

util::Result<std::string> HostPackageArch(std::string_view machine) {
  // Copied because IsPackageArch takes a std::string.
  std::string arch(machine);
  if (IsPackageArch(arch)) return arch;
  return util::Error::Msg(util::Sprintf(
      "host architecture %s is neither x86_64 nor aarch64: give --arch x86_64 or --arch aarch64", arch.c_str()));
}

util::Result<std::string> IndependentArch(const std::string& requested) {
  // An empty request means the host's machine from uname; a uname failure returns a system error
  // carrying errno.
  if (requested.empty()) {
    struct utsname u;
    if (::uname(&u) != 0) return util::Error::Sys("uname", errno);
    return HostPackageArch(u.machine);
  }
  // Only the exact spellings pass, so "amd64", "X86_64" and "aarch64 " are refused.
  if (!IsPackageArch(requested)) {
    return util::Error::Msg(util::Sprintf("invalid architecture: %s (must be x86_64 or aarch64)", requested.c_str()));
  }
  return requested;
}

util::Result<std::string> PackagePath(const std::string& output, const std::string& id,
                                      const std::string& version, const std::string& arch) {
  const std::pair<const char*, const std::string*> parts[] = {
      {"id", &id}, {"version", &version}, {"architecture", &arch}};
  for (const auto& [what, value] : parts) {
    // find('\0') sees an embedded NUL because std::string keeps its length; only "/" and NUL are
    // refused, so a part like ".." alone passes here.
    if (value->find('/') != std::string::npos || value->find('\0') != std::string::npos) {
      return util::Error::Msg(util::Sprintf("package %s %s cannot be part of a file name", what,
                                            util::Quote(*value).c_str()));
    }
  }
  // The parts are joined with "_": ("/out", "org.example.t", "1:2.0-3", "x86_64") gives
  // "/out/org.example.t_1:2.0-3_x86_64.zol".
  return util::JoinPath(output, id + "_" + version + "_" + arch + ".zol");
}

}  // namespace builder
