/*
 * Fills a package's site-packages with its Python requirements, either by running pip or by
 * copying what a root filesystem already has installed. PipBundlePackage chooses the source. With
 * BundleFromRootfs set, PipBundleFromRootfs first looks for a single requirement in the rootfs's
 * dist-packages and site-packages directories and copies that whole directory offline; otherwise
 * it runs the rootfs's python3 -m pip. Without a rootfs, the host's pip3 is run. PipArgv builds
 * the argument list that PipInstallWithBin checks and runs.
 */
#include "internal/builder/python_deps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "internal/builder/validate.h"
#include "internal/util/copy_tree.h"
#include "internal/util/dir_list.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace builder {
namespace {

using util::Error;
using util::Root;

// The leading space is part of the suffix, so "python3 -m pip" splits into a program and the two
// arguments.
constexpr std::string_view kModulePip = " -m pip";

// Splits on runs of whitespace and never yields an empty word; "  a  b " gives {"a", "b"}, and an
// empty or all-space string gives nothing.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The tree `src` at `rel` beneath `dst`; links are recreated with their text
// and never written through.
Error CopyDir(const std::string& src, const Root& dst, const std::string& rel) {
  struct stat top;
  // stat follows links, but CopyDistPackagesFromDir calls this only for entries IsRealDir
  // accepted.
  if (::stat(src.c_str(), &top) != 0) return Error::Errno("stat", src, errno);
  ZOL_TRY(dst.MkdirAll(rel, top.st_mode & 0777));
  // The tree is copied through a Root on the new directory, so nothing it holds can land outside
  // `rel`.
  ZOL_ASSIGN_OR_RETURN(Root sub, dst.Sub(rel));
  util::CopyTreeOptions options;
  options.dir_bits = 0777;
  return util::CopyTree(src, sub, options);
}

bool IsRealDir(const std::string& path) {
  struct stat st;
  // lstat, so a link to a directory is not a real directory and is copied as a file entry instead.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> PipArgv(const std::string& pip_cmd, const std::string& reqs, const std::string& target,
                                 const BuildOptions& opts) {
  std::vector<std::string> argv;
  // For example, "/r/usr/bin/python3 -m pip" gives {"/r/usr/bin/python3", "-m", "pip"}, while
  // "pip3" stays a single word.
  if (util::HasSuffix(pip_cmd, kModulePip)) {
    argv = {pip_cmd.substr(0, pip_cmd.size() - kModulePip.size()), "-m", "pip"};
  } else {
    argv = {pip_cmd};
  }
  argv.push_back("install");
  // Each requirement word becomes its own argument, so "a b" asks pip for both packages.
  for (auto& w : Words(reqs)) argv.push_back(std::move(w));
  argv.push_back("--target");
  argv.push_back(target);
  argv.push_back("--no-warn-script-location");
  argv.push_back("--quiet");
  // The index URL and trusted host are passed only when set; otherwise pip uses its own
  // configuration.
  if (!opts.PipIndexURL.empty()) {
    argv.push_back("--index-url");
    argv.push_back(opts.PipIndexURL);
  }
  if (!opts.PipTrustedHost.empty()) {
    argv.push_back("--trusted-host");
    argv.push_back(opts.PipTrustedHost);
  }
  return argv;
}

Error PipInstallWithBin(const std::string& pip_cmd, const std::string& reqs, const std::string& target,
                        const BuildOptions& opts) {
  // The words come from the command line, the recipe and the Debian control
  // file; one such as "--extra-index-url=..." would reach pip as an option.
  for (const std::string& w : Words(reqs)) {
    // Words never yields an empty word, so w[0] always exists; the check runs before any argument
    // list is built.
    if (w[0] == '-') return Error::Msg("invalid pip requirement: " + w + " (must not begin with \"-\")");
  }
  std::vector<std::string> argv = PipArgv(pip_cmd, reqs, target, opts);
  // The program and its arguments are checked separately before anything runs.
  ZOL_TRY(ValidateCommandBinary(argv[0]));
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  ZOL_TRY(ValidateCommandArgs(args));
  util::Command cmd;
  cmd.path = argv[0];
  cmd.args = std::move(args);
  cmd.stdin_mode = util::Stdio::kNull;
  return util::RunProcess(cmd);
}

Error PipBundlePackage(const std::string& reqs, const std::string& site_packages, const BuildOptions& opts) {
  // A rootfs takes precedence; the host pip3 is used only when none is given.
  if (!opts.BundleFromRootfs.empty()) return PipBundleFromRootfs(opts.BundleFromRootfs, reqs, site_packages, opts);
  std::printf("  [warn] Using host pip3. For Python version compatibility use --bundle-from-rootfs.\n");
  return PipInstallWithBin("pip3", reqs, site_packages, opts);
}

Error PipBundleFromRootfs(const std::string& rootfs, const std::string& reqs, const std::string& site_packages,
                          const BuildOptions& opts) {
  std::vector<std::string> dirs = FindRootfsPythonDistPackages(rootfs);
  // The offline copy is tried only for a single word; several requirements always go to pip.
  if (Words(reqs).size() == 1) {
    // For example, "ruamel-yaml" is also looked for as "ruamel_yaml".
    std::string underscored = reqs;
    for (char& c : underscored) {
      if (c == '-') c = '_';
    }
    for (const std::string& dir : dirs) {
      // In each directory the name as given is tried before the underscored one; directories come
      // in FindRootfsPythonDistPackages order.
      for (const std::string* name : {&reqs, static_cast<const std::string*>(&underscored)}) {
        if (!util::Exists(util::JoinPath(dir, *name))) continue;
        std::printf("  [rootfs] Found '%s' in %s \xe2\x80\x94 copying installed packages (offline)...\n",
                    name->c_str(), dir.c_str());
        // Every entry of the directory where the name was found is copied, not only the requested
        // package.
        return CopyDistPackagesFromDir(dir, site_packages);
      }
    }
  }
  std::string python = FindRootfsPythonBin(rootfs);
  if (python.empty()) {
    return Error::Msg(util::Sprintf("python3 not found in rootfs %s, and package %s not pre-installed",
                                    rootfs.c_str(), reqs.c_str()));
  }
  std::printf("  [rootfs] Using rootfs Python %s to pip install '%s'...\n", python.c_str(), reqs.c_str());
  // " -m pip" is appended again so that PipArgv splits the command back into the interpreter and
  // its arguments.
  return PipInstallWithBin(python + std::string(kModulePip), reqs, site_packages, opts);
}

std::vector<std::string> FindRootfsPythonDistPackages(const std::string& rootfs) {
  std::vector<std::string> out;
  // usr/local/lib is scanned before usr/lib, so its directories come first in the result.
  for (const char* base : {"usr/local/lib", "usr/lib"}) {
    for (auto& d : ScanPythonDistDir(util::JoinPath(rootfs, base))) out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> ScanPythonDistDir(const std::string& base) {
  std::vector<std::string> out;
  auto names = util::ListDir(base);
  if (!names.ok()) return out;
  for (const std::string& n : *names) {
    // Only real directories whose names begin with "python" (such as "python3.11") are scanned;
    // links are skipped.
    if (!util::HasPrefix(n, "python") || !IsRealDir(util::JoinPath(base, n))) continue;
    // Within each interpreter directory, dist-packages comes before site-packages.
    for (const char* sub : {"dist-packages", "site-packages"}) {
      std::string p = util::JoinPath({base, n, sub});
      if (util::Exists(p)) out.push_back(std::move(p));
    }
  }
  return out;
}

std::string FindRootfsPythonBin(const std::string& rootfs) {
  for (const char* c : {"usr/local/bin/python3", "usr/bin/python3"}) {
    std::string p = util::JoinPath(rootfs, c);
    if (util::Exists(p)) return p;
  }
  return "";
}

Error CopyDistPackagesFromDir(const std::string& dir, const std::string& target) {
  auto names = util::ListDir(dir);
  if (!names.ok()) return names.error().Wrap("read dist-packages dir");
  // The target is created before the Root is opened on it, because opening needs an existing
  // directory.
  ZOL_TRY(util::MkdirAll(target, 0755));
  auto root = Root::Open(target);
  if (!root.ok()) return root.error();
  for (const std::string& n : *names) {
    const std::string src = util::JoinPath(dir, n);
    if (IsRealDir(src)) {
      // The first failed entry ends the copy and its error names that entry; entries already
      // copied stay in place.
      ZOL_TRY(CopyDir(src, *root, n), "copy dir " + n);
    } else if (Error e = util::CopyFileInto(src, *root, n); !e.ok()) {
      return e.Wrap("copy file " + n);
    }
  }
  // The count is of all names listed in the directory, directories and files alike.
  std::printf("  [rootfs] Copied %zu entries from %s\n", names->size(), dir.c_str());
  return {};
}

}  // namespace builder
