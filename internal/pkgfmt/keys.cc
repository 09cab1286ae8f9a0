/*
 * Generates, stores, loads and uses Ed25519 keys through an OpenSSL library loaded at run time.
 * The library's own free functions back the unique_ptr owners, so every handle is released on each
 * return path. GenerateKeyPair stores the private key as one PEM block holding the seed followed
 * by the public key, with mode 0600, and stores the public key with mode 0644; each file is put in
 * place by rename. Ed25519Sign takes that seed-plus-public form, and CheckPrivateKeyHalves checks
 * that the two halves belong together. Verification reports only true or false and clears any
 * errors OpenSSL queued.
 */
#include "internal/pkgfmt/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/pkgfmt/libraries.h"
#include "internal/pkgfmt/pem.h"
#include "internal/util/atomic_file.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"

namespace pkgfmt {
namespace {

// Owners that free through the loaded library: Pkey key(p, crypto.EVP_PKEY_free).
using Pkey = std::unique_ptr<EVP_PKEY, decltype(LibCrypto::EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(LibCrypto::EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(LibCrypto::EVP_MD_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The reason OpenSSL queued for the last failure, cleared afterwards.
util::Error OpensslError(const LibCrypto& c, std::string_view what) {
  // ERR_get_error pops the oldest queued code. Zero means nothing was queued, so the message is
  // then just `what`. Clearing the queue afterwards stops leftover codes from being blamed on a
  // later failure.
  unsigned long code = c.ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    c.ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  c.ERR_clear_error();
  return util::Error::Msg(text);
}

util::Result<std::string> RawKey(const LibCrypto& c, EVP_PKEY* key, bool priv) {
  // Raw Ed25519 seeds and public keys are 32 bytes. n goes in as the buffer size and comes back as
  // the length written, so any other length counts as failure.
  std::string out(32, '\0');
  size_t n = out.size();
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  int rc = priv ? c.EVP_PKEY_get_raw_private_key(key, p, &n) : c.EVP_PKEY_get_raw_public_key(key, p, &n);
  if (rc != 1 || n != 32) return OpensslError(c, "export ed25519 key");
  return out;
}

// Writes `content` to a new file in `dir` and renames it to `name`, so the
// result has exactly the requested mode (less the umask) whatever stood at
// that name before, and a reader never sees half a key.
util::Error WriteReplacing(const std::string& dir, const std::string& name, const std::string& content,
                           mode_t mode) {
  util::AtomicFileOptions options;
  options.name_target = true;
  ZOL_ASSIGN_OR_RETURN(util::AtomicFile file, util::AtomicFile::Create(util::JoinPath(dir, name), mode, options));
  ZOL_TRY(file.Write(content));
  return file.Commit();
}

}  // namespace

std::string TrustedPublicKeyText(const std::string& configured) {
  // An empty configured value falls back to the built-in key, so configuring "" leaves the
  // built-in key trusted rather than none.
  if (!configured.empty()) return configured;
  return kBuiltinPublicKey;
}

util::Error GenerateKeyPair(const std::string& dir, std::FILE* out) {
  ZOL_TRY(util::MkdirAll(dir, 0700), "create key dir");

  ZOL_ASSIGN_OR_RETURN(const LibCrypto* c, LoadLibCrypto(), "generate key");
  EVP_PKEY* raw = nullptr;
  PkeyCtx ctx(c->EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), c->EVP_PKEY_CTX_free);
  // On success keygen stores a new EVP_PKEY in raw. It is owned by `key` only after this check, so
  // nothing needs freeing on the error path.
  if (!ctx || c->EVP_PKEY_keygen_init(ctx.get()) != 1 || c->EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return OpensslError(*c, "ed25519 key generation").Wrap("generate key");
  }
  Pkey key(raw, c->EVP_PKEY_free);
  auto seed = RawKey(*c, key.get(), true);
  if (!seed.ok()) return seed.error().Wrap("generate key");
  auto pub = RawKey(*c, key.get(), false);
  if (!pub.ok()) return pub.error().Wrap("generate key");

  // The stored layout is seed then public key. Ed25519Sign and CheckPrivateKeyHalves read that
  // layout back.
  std::string private_pem = EncodePemBlock(kPrivateKeyPemType, *seed + *pub);
  // The seed is wiped as soon as the PEM text is built. The PEM text is wiped before the write
  // result is checked, so it is cleared even when the write fails.
  c->OPENSSL_cleanse(seed->data(), seed->size());
  util::Error e = WriteReplacing(dir, kPrivateKeyFileName, private_pem, 0600);
  c->OPENSSL_cleanse(private_pem.data(), private_pem.size());
  if (!e.ok()) return e.Wrap("write private key");
  // The public key is written only after the private key succeeded. A failed private write
  // therefore never leaves a fresh public key behind.
  e = WriteReplacing(dir, kPublicKeyFileName, EncodePemBlock(kPublicKeyPemType, *pub), 0644);
  if (!e.ok()) return e.Wrap("write public key");

  std::string priv_path = util::JoinPath(dir, kPrivateKeyFileName);
  std::string pub_path = util::JoinPath(dir, kPublicKeyFileName);
  std::fprintf(out, "Key pair generated:\n  Private: %s\n  Public:  %s\n", priv_path.c_str(), pub_path.c_str());
  std::fprintf(out, "  Public key (base64): %s\n", Base64Encode(*pub).c_str());
  std::fprintf(out, "\nIMPORTANT: Keep the private key offline. The public key should be embedded in the binary.\n");
  std::fflush(out);
  return util::Error();
}

util::Result<std::string> ReadKeyFile(const std::string& path) {
  auto data = util::ReadFile(path);
  // An empty path (a "--key" given as "") still shows where the path goes.
  if (!data.ok() && path.empty()) {
    return util::Error::WithCause("open : " + util::ErrnoText(data.error().sys_errno()), data.error());
  }
  return data;
}

util::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kPrivateKeySize) {
    return util::Error::Msg("ed25519 private key must be " + std::to_string(kPrivateKeySize) + " bytes");
  }
  ZOL_ASSIGN_OR_RETURN(const LibCrypto* c, LoadLibCrypto());
  // Only the first kSeedSize bytes, the seed, reach OpenSSL; the trailing public half is ignored
  // here. A mismatched pair would sign under the seed's key, which is why CheckPrivateKeyHalves
  // exists.
  Pkey key(c->EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(private_key), kSeedSize),
           c->EVP_PKEY_free);
  if (!key) return OpensslError(*c, "load ed25519 key");
  MdCtx ctx(c->EVP_MD_CTX_new(), c->EVP_MD_CTX_free);
  std::string sig(kSignatureSize, '\0');
  size_t n = sig.size();
  // Ed25519 signs in one shot with no separate digest, so the digest type is null. n comes back as
  // the signature length.
  if (!ctx || c->EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      c->EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, Bytes(message),
                        message.size()) != 1 ||
      n != kSignatureSize) {
    return OpensslError(*c, "ed25519 sign");
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes are rejected before the library is loaded. Every failure, including a bad
  // signature or a key OpenSSL refuses, yields false.
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  // Every caller has taken a digest first, which reports a library that
  // cannot be loaded.
  util::Result<const LibCrypto*> lib = LoadLibCrypto();
  if (!lib.ok()) return false;
  const LibCrypto& c = **lib;
  Pkey key(c.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()),
           c.EVP_PKEY_free);
  MdCtx ctx(c.EVP_MD_CTX_new(), c.EVP_MD_CTX_free);
  bool ok = key && ctx && c.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            c.EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
  // A failed verify queues OpenSSL errors that no message is built from. Clearing them keeps them
  // out of a later OpensslError report.
  c.ERR_clear_error();
  return ok;
}

util::Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return util::Error::Msg("ed25519 seed must be 32 bytes");
  ZOL_ASSIGN_OR_RETURN(const LibCrypto* c, LoadLibCrypto());
  Pkey key(c->EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()), c->EVP_PKEY_free);
  if (!key) return OpensslError(*c, "load ed25519 key");
  return RawKey(*c, key.get(), false);
}

util::Error CheckPrivateKeyHalves(std::string_view private_key, const std::string& path) {
  // The public key derived from the seed is compared byte for byte with the stored public half.
  ZOL_ASSIGN_OR_RETURN(const std::string pub, Ed25519PublicFromSeed(private_key.substr(0, kSeedSize)));
  if (private_key.substr(kSeedSize) != pub) {
    return util::Error::Msg("private key " + path + ": its public key does not belong to its seed");
  }
  return util::Error();
}

}  // namespace pkgfmt
