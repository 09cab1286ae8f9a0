// Manifest generation, packing and sidecars, shared by the application
// builds of every source.
#include "internal/builder/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/builder/validate.h"
#include "internal/builder/zol_archive.h"
#include "internal/pkgfmt/checksum.h"
#include "internal/pkgfmt/signature.h"
#include "internal/util/atomic_file.h"
#include "internal/util/dir_list.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"

namespace builder {

util::Result<BuildStart> StartBuild(const std::string& output, const std::string& id, const std::string& version,
                                    const std::string& arch, const std::string& base, std::string_view prefix) {
  ZOL_ASSIGN_OR_RETURN(std::string pkg_path, PackagePath(output, id, version, arch));
  ZOL_TRY(CheckInstallNames(id, version, base, false));
  ZOL_ASSIGN_OR_RETURN(util::TempDir tmp, util::TempDir::Make(prefix), "create temp build dir");
  std::string files = util::JoinPath(tmp.path(), "files");
  if (::mkdir(files.c_str(), 0755) != 0) return util::Error::Errno("mkdir", files, errno).Wrap("create files dir");
  return BuildStart{std::move(pkg_path), std::move(tmp), std::move(files)};
}

pkgfmt::Manifest GenerateManifest(std::string id, std::string name, std::string version, std::string arch,
                                  std::string base, bool pip_bundled) {
  pkgfmt::Manifest m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Version = std::move(version);
  m.Arch = std::move(arch);
  m.Base = base;
  m.Kind = "cli";
  m.Entry.Args = pkgfmt::StringList::Empty();
  m.Runtime.Distro = "calderim";
  m.Runtime.Version = std::move(base);
  m.Runtime.Env = std::map<std::string, std::string>{
      {"LD_LIBRARY_PATH", "/app/lib:/usr/lib:/usr/lib64"},
      {"PATH", "/app/bin:/app/site-packages/bin:/usr/local/bin:/usr/bin:/bin"},
      {"PYTHONPATH", pip_bundled ? "/app/site-packages:/app/lib/python3/site-packages"
                                 : "/app/lib/python3/site-packages"},
  };
  m.Depends.Runtimes = pkgfmt::StringList::Empty();
  m.Depends.Libraries = pkgfmt::StringList::Empty();
  m.Permissions.Network = true;
  m.Permissions.IPC = true;
  m.Permissions.Shm = true;
  m.Permissions.Filesystem.Readonly = std::vector<std::string>{"/etc/resolv.conf"};
  m.Permissions.Filesystem.Writable = std::vector<std::string>{"/tmp", "/var/tmp"};
  m.Build.PipBundled = pip_bundled;
  return m;
}

util::Error WriteZOLManifest(const std::string& dir, const pkgfmt::Manifest& m) {
  // Encoding cannot fail here; "marshal manifest" has no cause to carry.
  return util::WriteFile(util::JoinPath(dir, "manifest.json"), pkgfmt::MarshalManifest(m), 0644, O_NOFOLLOW)
      .Wrap("write manifest");
}

util::Error WriteBuildArtifacts(const std::string& build_dir, const std::string& output, const pkgfmt::Manifest& m) {
  // Before anything is written: not even the output directory is made for
  // a package that install would refuse.
  ZOL_TRY(CheckInstallNames(m.ID, m.Version, m.Base, m.Kind == "base"));
  ZOL_TRY(WriteZOLManifest(build_dir, m));
  ZOL_TRY(util::MkdirAllDurable(output, 0755), "create output dir");
  return {};
}

namespace {

// What builds of `pkg_path` by earlier versions left when they were killed
// outright (no watcher left to clean up): the pending package ".P.tmpN",
// the file that was to become it ("..P.tmpN.tmpM") and its detached
// signature (".P.tmpN.sig"). Files in the making are held locked by their
// writers, and such a signature existed only while its pending package did,
// so only what a dead build left goes. The files of this version's builds
// are AtomicFiles, whose next writer takes what a killed one left.
void RemoveKilledBuildsLeftovers(const std::string& pkg_path) {
  const std::string dir = util::DirName(pkg_path);
  const std::string base = util::BaseName(pkg_path);
  auto names = util::ListDir(dir);
  if (!names.ok()) return;
  // The pending packages first, so that their signatures are judged after.
  std::vector<std::string> signatures;
  for (const std::string& name : *names) {
    const size_t inner = name.rfind(".tmp");
    if (util::IsTempName(name, base)) {
      util::RemoveIfUnheld(util::JoinPath(dir, name));
    } else if (inner != std::string::npos && name.size() > 1 && util::IsTempName(name.substr(1, inner - 1), base) &&
               util::IsTempName(name, name.substr(1, inner - 1))) {
      util::RemoveIfUnheld(util::JoinPath(dir, name));
    } else if (util::HasSuffix(name, ".sig") && util::IsTempName(name.substr(0, name.size() - 4), base)) {
      signatures.push_back(name);
    }
  }
  for (const std::string& name : signatures) {
    struct stat st;
    const std::string pending = util::JoinPath(dir, name.substr(0, name.size() - 4));
    if (::lstat(pending.c_str(), &st) == 0 || errno != ENOENT) continue;
    util::RemoveIfUnheld(util::JoinPath(dir, name));
  }
}

}  // namespace

util::Error PackZOL(const std::string& build_dir, const std::string& pkg_path, const std::string& signing_key_path,
                    pkgfmt::CopiedTree* files) {
  // A build never reports success for a package that install would refuse,
  // so an unreadable or invalid manifest ends the build here.
  std::string manifest_path = util::JoinPath(build_dir, "manifest.json");
  auto data = util::ReadFile(manifest_path, O_NOFOLLOW, pkgfmt::kMaxManifestBytes);
  if (!data.ok()) return data.error().Wrap("read manifest");
  auto m = pkgfmt::ParseManifest(*data);
  if (!m.ok()) return m.error();
  ZOL_TRY(CheckInstallNames(m->ID, m->Version, m->Base, m->Kind == "base"));
  // Written again from the record: the builder's own manifest comes out
  // byte for byte as it was, anything else in the canonical form.
  ZOL_TRY(WriteZOLManifest(build_dir, *m));

  // The package and its sidecars are one group of files in the making
  // beside the package, each written only through its own descriptor and
  // held locked until the group is published (util::AtomicFileGroup says in
  // which order, and why). Whoever else can write to the output directory
  // can put files at those names, but what is signed is the digest of the
  // bytes this build wrote, and what is published is only ever those bytes.
  // They are the build's own until it has returned, so an interrupted build
  // leaves no part of the new package.
  RemoveKilledBuildsLeftovers(pkg_path);
  const util::AtomicFileOptions options{.name_target = true, .transient = true};
  util::AtomicFileGroup out;
  ZOL_ASSIGN_OR_RETURN(util::AtomicFile * package, out.Create(pkg_path, 0644, options, "create output file"),
                       "create output file");
  ZOL_ASSIGN_OR_RETURN(const std::string digest, CreateZOLArchive(build_dir, package->fd(), pkg_path, 0, files));
  const std::string sum_path = pkgfmt::ChecksumSidecarPath(pkg_path);
  ZOL_ASSIGN_OR_RETURN(util::AtomicFile * sum, out.Create(sum_path, 0644, options, "write checksum sidecar"),
                       "write checksum sidecar");
  ZOL_TRY(sum->Write(digest + "\n"), "write checksum sidecar");

  const std::string sig_path = pkgfmt::DetachedSignaturePath(pkg_path);
  util::Error signing;
  if (!signing_key_path.empty()) {
    auto record = pkgfmt::SignDigest(digest, signing_key_path);
    if (record.ok()) {
      ZOL_ASSIGN_OR_RETURN(util::AtomicFile * sig, out.Create(sig_path, 0644, options, "sign package"),
                           "sign package");
      ZOL_TRY(sig->Write(pkgfmt::DetachedSignatureText(*record)), "sign package");
    } else {
      signing = record.error().Wrap("sign package");
    }
  }
  // Install checks a ".sig" before the checksum; one left by an earlier
  // signed build would make it refuse this package, also when signing
  // fails. A package whose signing failed is still published with its
  // checksum, and the failure reported.
  if (signing_key_path.empty() || !signing.ok()) out.Remove(sig_path, "remove stale signature");
  ZOL_TRY(out.Commit());
  return signing;
}

}  // namespace builder
