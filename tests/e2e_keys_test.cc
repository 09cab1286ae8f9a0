// keygen, sign and verify driven from the command line, cross-checked with
// the openssl command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/testing/require.h"
#include "tests/harness.h"
#include "tests/packages.h"
#include "tests/sync_trace.h"

namespace {

using e2e::Q;
using e2e::RunResult;
using e2e::Sh;
using e2e::Slurp;
using e2e::Spit;

const char kManifest[] = "{\n  \"id\": \"hello\",\n  \"version\": \"1.0\"\n}";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class KeysCli : public ::testing::Test {
 protected:
  void TearDown() override {
    // No command may leave a temporary directory behind, whatever happened.
    RunResult ls = Sh("ls -A " + Q(sb_.tmp));
    EXPECT_EQ(ls.out.find("zol-"), std::string::npos) << ls.out;
  }

  // keygen into dir; returns the public key base64 it reported.
  std::string Keygen(const std::string& dir) {
    RunResult r = sb_.Zol({"keygen", "--dir", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("Public key (base64): ");
    EXPECT_NE(at, std::string::npos) << r.out;
    return r.out.substr(at + 21, 44);
  }

  // A package holding manifest.json (`manifest` bytes) and files/bin/app.
  std::string MakePackage(const std::string& name, const std::string& manifest = kManifest,
                          const std::string& extra_sig = "") {
    std::string tree = sb_.Path("src-" + name);
    Sh("mkdir -p " + Q(tree + "/files/bin"));
    Spit(tree + "/manifest.json", manifest);
    Spit(tree + "/files/bin/app", "#!/bin/sh\necho hi\n", 0755);
    std::string members = "manifest.json files";
    if (!extra_sig.empty()) {
      Spit(tree + "/signature.json", extra_sig);
      members += " signature.json";
    }
    std::string pkg = sb_.Path(name);
    RunResult r = Sh("tar -czf " + Q(pkg) + " -C " + Q(tree) + " " + members);
    EXPECT_EQ(r.status, 0) << r.err;
    return pkg;
  }

  // The package's members, one name per line, as GNU tar lists them.
  std::string Members(const std::string& pkg) { return Sh("tar -tzf " + Q(pkg)).out; }
  std::string Member(const std::string& pkg, const std::string& name) {
    return Sh("tar -xzOf " + Q(pkg) + " " + Q(name)).out;
  }

  // Whether openssl verifies the embedded signature of pkg under pub (base64).
  bool OpensslVerifiesEmbedded(const std::string& pkg, const std::string& pub_b64) {
    std::string dir = sb_.Path("ossl-" + std::to_string(++ossl_runs_));
    std::string script = "set -e; mkdir -p " + Q(dir) + "; cd " + Q(dir) + "; tar -xzf " + Q(pkg) +
                         " manifest.json signature.json; "
                         // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix and the key.
                         "{ printf '\\060\\052\\060\\005\\006\\003\\053\\145\\160\\003\\041\\000'; "
                         "echo " + pub_b64 + " | base64 -d; } > pub.der; "
                         "python3 -c 'import json,base64,sys; "
                         "sys.stdout.buffer.write(base64.b64decode(json.load(open(\"signature.json\"))[\"signature\"]))'"
                         " > sig.bin; "
                         "sha256sum manifest.json | cut -c1-64 | tr -d '\\n' > digest.txt; "
                         "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey pub.der -in digest.txt "
                         "-sigfile sig.bin";
    RunResult r = Sh(script);
    return r.status == 0;
  }

  e2e::Sandbox sb_;
  int ossl_runs_ = 0;
};

TEST_F(KeysCli, KeygenWritesKeysWithModesAndOpensslAgrees) {
  std::string dir = sb_.Path("k/keys");
  RunResult r = sb_.Zol({"keygen", "--dir", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string pub_b64 = r.out.substr(r.out.find("(base64): ") + 10, 44);
  EXPECT_EQ(r.out, "Key pair generated:\n  Private: " + dir + "/zol-signing.key\n  Public:  " + dir +
                       "/zol-signing.pub\n  Public key (base64): " + pub_b64 +
                       "\n\nIMPORTANT: Keep the private key offline. The public key should be embedded in the binary.\n");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/zol-signing.key"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/zol-signing.pub"), 0644u);
  EXPECT_EQ(Slurp(dir + "/zol-signing.pub"),
            "-----BEGIN ED25519 PUBLIC KEY-----\n" + pub_b64 + "\n-----END ED25519 PUBLIC KEY-----\n");

  // The seed of the private key file, given to openssl, yields the printed
  // public key, and so does the key file's own second half.
  RunResult o = Sh("cd " + Q(dir) + " && sed -n 2,3p zol-signing.key | tr -d '\\n' | base64 -d > raw && "
                   "{ printf '\\060\\056\\002\\001\\000\\060\\005\\006\\003\\053\\145\\160\\004\\042\\004\\040'; "
                   "head -c 32 raw; } > seed.der && "
                   "openssl pkey -inform DER -in seed.der -pubout -outform DER | tail -c 32 | base64 && "
                   "tail -c 32 raw | base64 && rm raw seed.der");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, pub_b64 + "\n" + pub_b64 + "\n");
}

TEST_F(KeysCli, KeygenOverOldKeysRestoresModesAndChangesKey) {
  std::string dir = sb_.Path("keys");
  std::string first = Keygen(dir);
  ASSERT_EQ(::chmod((dir + "/zol-signing.key").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir + "/zol-signing.pub").c_str(), 0600), 0);
  std::string second = Keygen(dir);
  EXPECT_NE(first, second);
  EXPECT_EQ(ModeOf(dir + "/zol-signing.key"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/zol-signing.pub"), 0644u);
  EXPECT_EQ(Sh("ls -A " + Q(dir)).out, "zol-signing.key\nzol-signing.pub\n");
}

TEST_F(KeysCli, KeygenDefaultDirectoryFollowsHome) {
  RunResult r = sb_.Zol({"keygen"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ModeOf(sb_.home + "/.zol"), 0700u);
  EXPECT_EQ(ModeOf(sb_.home + "/.zol/keys/zol-signing.key"), 0600u);

  // Without HOME the default is "/.zol/keys"; the usage shows it (an unknown
  // flag stops keygen before anything is written).
  std::vector<std::string> env;
  for (const std::string& e : sb_.Env()) {
    if (e.rfind("HOME=", 0) != 0) env.push_back(e);
  }
  r = e2e::RunArgv({e2e::ZolBin(), "keygen", "-x"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("flag provided but not defined: -x\nUsage of keygen:\n  -dir string\n"
                       "    \tDirectory to write key pair (default \"/.zol/keys\")\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[FATAL] parse keygen flags: flag provided but not defined: -x\n"), std::string::npos);
}

TEST_F(KeysCli, SignEmbedsSignatureThatOpensslAndVerifyAccept) {
  std::string keys = sb_.Path("keys");
  std::string pub = Keygen(keys);
  std::string pkg = MakePackage("hello.zol");
  ASSERT_EQ(::chmod(pkg.c_str(), 0640), 0);

  // The path is echoed as given, relative here.
  RunResult r = e2e::RunArgv({e2e::ZolBin(), "sign", "--key", keys + "/zol-signing.key", "hello.zol"}, sb_.Env(), "",
                             sb_.root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed: hello.zol\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ModeOf(pkg), 0640u);
  // Nothing but the package is left beside it.
  EXPECT_EQ(Sh("ls -A " + Q(sb_.root) + " | grep -Ec '^[.]?hello[.]zol'").out, "1\n");

  EXPECT_EQ(Members(pkg), "files\nfiles/bin\nfiles/bin/app\nmanifest.json\nsignature.json\n");
  EXPECT_EQ(Member(pkg, "manifest.json"), kManifest);
  std::string sig = Member(pkg, "signature.json");
  EXPECT_EQ(sig.rfind("{\n  \"algorithm\": \"ed25519\",\n  \"public_key\": \"" + pub +
                          "\",\n  \"digest\": \"\",\n  \"signature\": \"",
                      0),
            0u)
      << sig;
  EXPECT_EQ(sig.back(), '}');  // no line feed after the closing brace
  EXPECT_NE(Sh("tar -tvzf " + Q(pkg) + " signature.json").out.find("-rw-r--r--"), std::string::npos);
  EXPECT_TRUE(OpensslVerifiesEmbedded(pkg, pub));

  std::string before = Slurp(pkg);
  r = sb_.Zol({"verify", pkg});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signature verified OK.\n");
  EXPECT_EQ(Slurp(pkg), before);  // verify changes nothing

  // Signing again keeps one signature.json, the new one.
  std::string keys2 = sb_.Path("keys2");
  std::string pub2 = Keygen(keys2);
  r = sb_.Zol({"sign", "--key", keys2 + "/zol-signing.key", pkg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sh("tar -tzf " + Q(pkg) + " | grep -c '^signature.json$'").out, "1\n");
  EXPECT_TRUE(OpensslVerifiesEmbedded(pkg, pub2));
  EXPECT_FALSE(OpensslVerifiesEmbedded(pkg, pub));
}

TEST_F(KeysCli, SignatureMadeByOpensslVerifies) {
  std::string keys = sb_.Path("keys");
  std::string pub = Keygen(keys);
  std::string work = sb_.Path("ossl");
  Sh("mkdir -p " + Q(work));
  Spit(work + "/manifest.json", kManifest);
  RunResult o = Sh("cd " + Q(work) + " && sed -n 2,3p " + Q(keys + "/zol-signing.key") +
                   " | tr -d '\\n' | base64 -d | head -c 32 > seed && "
                   "{ printf '\\060\\056\\002\\001\\000\\060\\005\\006\\003\\053\\145\\160\\004\\042\\004\\040'; "
                   "cat seed; } > seed.der && sha256sum manifest.json | cut -c1-64 | tr -d '\\n' > digest && "
                   "openssl pkeyutl -sign -rawin -keyform DER -inkey seed.der -in digest | base64 -w0");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string sig = "{\"algorithm\":\"ed25519\",\"public_key\":\"" + pub + "\",\"signature\":\"" + o.out + "\"}";
  std::string pkg = MakePackage("o.zol", kManifest, sig);
  RunResult r = sb_.Zol({"verify", "--trusted-keys", keys, pkg});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signature verified OK.\n");
}

TEST_F(KeysCli, VerifyOutcomes) {
  std::string keys = sb_.Path("keys");
  Keygen(keys);
  std::string signed_pkg = MakePackage("s.zol");
  ASSERT_EQ(sb_.Zol({"sign", "--key", keys + "/zol-signing.key", signed_pkg}).status, 0);
  std::string sig = Member(signed_pkg, "signature.json");
  std::string tampered = MakePackage("t.zol", std::string(kManifest) + " ", sig);
  std::string base = MakePackage("b.zol", kManifest,
                                 "{\n  \"algorithm\": \"sha256\",\n  \"public_key\": \"\",\n  \"digest\": \"\",\n"
                                 "  \"signature\": \"placeholder\"\n}");
  std::string unsigned_pkg = MakePackage("u.zol");
  // Passing is not verifying: the output must not claim a check that had
  // nothing to check.
  const std::string kUnsigned = "Package carries no embedded signature (signature.json): nothing was verified.\n";

  std::string only_private = sb_.Path("only-private");
  Sh("mkdir -p " + Q(only_private) + " && cp " + Q(keys + "/zol-signing.key") + " " + Q(only_private));
  std::string mixed = sb_.Path("mixed");
  Sh("mkdir -p " + Q(mixed + "/sub") + " && echo notes > " + Q(mixed + "/a.txt") + " && cp " +
     Q(keys + "/zol-signing.pub") + " " + Q(mixed + "/trusted-by-any-name"));
  std::string missing = sb_.Path("missing");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fatal;  // empty: exit status 0 with `out`
    std::string out = "Signature verified OK.\n";
  } cases[] = {
      {"signed", {"verify", signed_pkg}, ""},
      {"signed, trusted", {"verify", "--trusted-keys", mixed, signed_pkg}, ""},
      {"signed, trusted=", {"verify", "--trusted-keys=" + keys, signed_pkg}, ""},
      {"private key only", {"verify", "-trusted-keys", only_private, signed_pkg},
       "verify failed: untrusted signing key: no matching trusted key found in " + only_private},
      {"trusted dir missing", {"verify", "--trusted-keys", missing, signed_pkg},
       "verify failed: untrusted signing key: read trusted key dir " + missing + ": open " + missing +
           ": no such file or directory"},
      {"tampered manifest", {"verify", tampered}, "verify failed: signature verification failed: package may be tampered"},
      {"unsupported algorithm", {"verify", "--trusted-keys", keys, base},
       "verify failed: unsupported signature algorithm: sha256"},
      {"unsigned", {"verify", unsigned_pkg}, "", kUnsigned},
      {"unsigned, trusted dir missing", {"verify", "--trusted-keys", missing, unsigned_pkg}, "", kUnsigned},
      {"no package", {"verify"}, "package path required"},
      {"flags end at the path", {"verify", unsigned_pkg, "--trusted-keys", missing}, "", kUnsigned},
  };
  for (const Case& c : cases) {
    RunResult r = sb_.Zol(c.args);
    if (c.fatal.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, "[FATAL] " + c.fatal + "\n") << c.name;
    }
  }

  RunResult r = sb_.Zol({"verify", sb_.Path("nope.zol")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("[FATAL] verify failed: extract package: ", 0), 0u) << r.err;
}

TEST_F(KeysCli, SignArgumentAndKeyFailuresLeaveThePackageAlone) {
  std::string keys = sb_.Path("keys");
  Keygen(keys);
  std::string pkg = MakePackage("p.zol");
  std::string before = Slurp(pkg);
  Spit(sb_.Path("junk.key"), "not a key\n");
  // The seed of one key pair with the public key of another.
  const std::string other = sb_.Path("other");
  Keygen(other);
  const std::string mismatched = sb_.Path("mismatched.key");
  Sh("{ echo '-----BEGIN PRIVATE KEY-----'; { sed '1d;$d' " + Q(keys + "/zol-signing.key") +
     " | base64 -d | head -c 32; sed '1d;$d' " + Q(other + "/zol-signing.pub") +
     " | base64 -d; } | base64 -w 64; echo '-----END PRIVATE KEY-----'; } > " + Q(mismatched));
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      {{"sign"}, "--key is required"},
      {{"sign", pkg, "--key", keys + "/zol-signing.key"}, "--key is required"},
      {{"sign", "--key", keys + "/zol-signing.key"}, "package path required"},
      {{"sign", "--key", sb_.Path("junk.key"), pkg}, "sign failed: sign manifest: invalid PEM in " + sb_.Path("junk.key")},
      {{"sign", "--key", keys + "/zol-signing.pub", pkg}, "sign failed: sign manifest: invalid private key size: 32"},
      {{"sign", "--key", mismatched, pkg},
       "sign failed: sign manifest: private key " + mismatched + ": its public key does not belong to its seed"},
      {{"sign", "--key", sb_.Path("none.key"), pkg},
       "sign failed: sign manifest: read private key: open " + sb_.Path("none.key") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    RunResult r = sb_.Zol(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[FATAL] " + c.fatal + "\n");
    EXPECT_EQ(Slurp(pkg), before);
  }
  EXPECT_EQ(Sh("ls -A " + Q(sb_.root) + " | grep -Ec '^[.]?p[.]zol'").out, "1\n");
}

TEST_F(KeysCli, SignNeverWritesThroughLinksThePackageMade) {
  std::string keys = sb_.Path("keys");
  std::string pub = Keygen(keys);

  // signature.json as a link and as a hard link to manifest.json: writing
  // into either would clobber the manifest just signed.
  for (const char* kind : {"sym", "hard"}) {
    std::string pkg = sb_.Path(std::string(kind) + ".zol");
    RunResult c = e2e::CraftPackage(pkg, {{'f', "manifest.json", kManifest},
                                          {'d', "files", ""},
                                          {std::string(kind) == "sym" ? 'l' : 'h', "signature.json", "manifest.json"}});
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult r = sb_.Zol({"sign", "--key", keys + "/zol-signing.key", pkg});
    ASSERT_EQ(r.status, 0) << kind << ": " << r.err;
    EXPECT_EQ(Member(pkg, "manifest.json"), kManifest) << kind;
    EXPECT_EQ(Sh("tar -tvzf " + Q(pkg) + " signature.json").out.substr(0, 1), "-") << kind;
    EXPECT_TRUE(OpensslVerifiesEmbedded(pkg, pub)) << kind;
    EXPECT_EQ(sb_.Zol({"verify", pkg}).status, 0) << kind;
  }

  // A chain whose lexical checks pass but which leads signature.json outside
  // the tree: sign must refuse the package and leave the canary alone.
  std::string pkg = sb_.Path("chain.zol");
  RunResult c = e2e::CraftPackage(pkg, {{'f', "manifest.json", "{}"},
                                        {'d', "files", ""},
                                        {'d', "a", ""},
                                        {'l', "a/l", ".."},
                                        {'l', "signature.json", "a/l/../canary"}});
  ASSERT_EQ(c.status, 0) << c.err;
  std::string before = Slurp(pkg);
  Spit(sb_.tmp + "/canary", "canary");
  RunResult r = sb_.Zol({"sign", "--key", keys + "/zol-signing.key", pkg});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("[FATAL] sign failed: extract package: ", 0), 0u) << r.err;
  EXPECT_EQ(Slurp(sb_.tmp + "/canary"), "canary");
  EXPECT_EQ(Slurp(pkg), before);
  ::unlink((sb_.tmp + "/canary").c_str());
}

// Another user who can write beside the package renames a file of their own
// onto each name sign opens there, just before or just after the open: a
// link to a file of root's, or a package of their own. sign writes its new
// package through the one descriptor it made: nothing is written through
// the link, and the package is the signed one or, when sign fails saying
// why, the one it was.
TEST_F(KeysCli, FilesRenamedOntoTheNewPackageAreNeitherWrittenThroughNorPublished) {
  std::string keys = sb_.Path("keys");
  std::string pub = Keygen(keys);
  const std::string pkg = MakePackage("p.zol");
  const std::string original = Slurp(pkg);
  const std::string evil = Slurp(MakePackage("evil.zol", "{\"id\": \"evil\"}"));
  const std::string victim = sb_.Path("victim");
  const std::string planted = sb_.Path("planted");
  for (bool link : {true, false}) {
    auto prepare = [&] {
      Sh("rm -f " + Q(pkg) + " " + Q(sb_.root) + "/.p.zol.tmp*");
      Spit(pkg, original);
      Spit(victim, "root's own\n");
      ::unlink(planted.c_str());
      if (link) {
        EXPECT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
      } else {
        Spit(planted, evil);
      }
      return planted;
    };
    auto run = [&](const std::map<std::string, std::string>& env) {
      return sb_.Zol({"sign", "--key", keys + "/zol-signing.key", pkg}, env);
    };
    auto check = [&](const std::string& where, const RunResult& r) {
      SCOPED_TRACE(std::string(link ? "a link" : "a package") + " renamed " + where);
      EXPECT_EQ(Slurp(victim), "root's own\n");
      EXPECT_FALSE(S_ISLNK(e2e::ModeOf(pkg)));
      if (r.status == 0) {
        EXPECT_EQ(Member(pkg, "manifest.json"), kManifest);
        EXPECT_TRUE(OpensslVerifiesEmbedded(pkg, pub));
      } else {
        EXPECT_EQ(r.err.rfind("[FATAL] sign failed: ", 0), 0u) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("was replaced by another file"));
        EXPECT_EQ(Slurp(pkg), original);
      }
    };
    EXPECT_GT(e2e::ForEachPlantPoint(sb_, ".p.zol.tmp*", prepare, run, check), 0);
  }
}

// sign under strace: the new package is written through the one descriptor
// that made its fresh name (never opened again by name, where a link put
// there would be followed), and published only once synced, its directory
// synced before sign reports success.
TEST_F(KeysCli, SignWritesThroughOneDescriptorAndPublishesOnlySyncedData) {
  ZOL_REQUIRE_TOOL("strace");
  std::string keys = sb_.Path("keys");
  Keygen(keys);
  const std::string pkg = MakePackage("p.zol");
  e2e::SyncTracedRun traced =
      e2e::RunSyncTraced({e2e::ZolBin(), "sign", "--key", keys + "/zol-signing.key", pkg},
                         sb_.Env({{"ASAN_OPTIONS", "detect_leaks=0"}}), sb_.Path("sign.trace"));
  ASSERT_EQ(traced.run.status, 0) << traced.run.err;
  EXPECT_TRUE(traced.durable);
  const std::string trace = Slurp(sb_.Path("sign.trace"));
  const std::map<std::string, int> pending = e2e::TracedOpens(trace, ".p.zol.tmp*");
  ASSERT_EQ(pending.size(), 1u) << trace;
  EXPECT_EQ(pending.begin()->second, 1) << trace;
}

}  // namespace
