/*
 * Computes SHA-256 digest text for an open file, a named file, or bytes in memory, all through
 * Sha256, which wraps a libcrypto EVP digest context. Make loads the library and starts the
 * context, Update feeds bytes, and HexDigest finishes, frees and nulls the context, so each Sha256
 * yields one digest. ComputeFileChecksum streams the descriptor through a 256 KiB buffer.
 * VerifyFileChecksum opens the path itself, hashes it and compares the text. ComputeBytesChecksum
 * hashes the whole view with one Update.
 */
#include "internal/pkgfmt/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/pkgfmt/libraries.h"
#include "internal/util/fd.h"

namespace pkgfmt {
namespace {

constexpr size_t kHashBufferSize = 256 * 1024;

// Each byte becomes two lower-case digits, high nibble first, so 0xa5 gives "a5" and a 32-byte
// SHA-256 digest gives 64 characters.
std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

}  // namespace

util::Result<Sha256> Sha256::Make() {
  ZOL_ASSIGN_OR_RETURN(const LibCrypto* c, LoadLibCrypto());
  EVP_MD_CTX* ctx = c->EVP_MD_CTX_new();
  // The context is freed here because no Sha256 is built to own it when starting fails.
  if (ctx == nullptr || c->EVP_DigestInit_ex(ctx, c->EVP_sha256(), nullptr) != 1) {
    c->EVP_MD_CTX_free(ctx);
    return util::Error::Msg("sha256: cannot start digest");
  }
  return Sha256(c, ctx);
}

// HexDigest and the move constructor both leave ctx_ null, so only a context that is still live is
// freed, and it is freed once.
Sha256::~Sha256() {
  if (ctx_ != nullptr) crypto_->EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

bool Sha256::Update(const void* data, size_t n) {
  return ctx_ != nullptr && crypto_->EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) == 1;
}

std::string Sha256::HexDigest() {
  if (ctx_ == nullptr) return std::string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  const int ok = crypto_->EVP_DigestFinal_ex(ctx, md, &n);
  // Freeing and nulling here ends the digest: a later Update returns false and a later HexDigest
  // returns empty text.
  crypto_->EVP_MD_CTX_free(ctx);
  ctx_ = nullptr;
  return ok == 1 ? Hex(md, n) : std::string();
}

util::Result<std::string> ComputeFileChecksum(int fd, const std::string& path) {
  auto hash = Sha256::Make();
  if (!hash.ok()) return hash.error().Wrap("sha256 unavailable");
  std::vector<unsigned char> buf(kHashBufferSize);
  // Reads until read returns 0. EINTR retries the same read. For example, 3*256 KiB+17 bytes take
  // four reads that return data, then a zero read.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error::Errno("read", path, errno);
    }
    if (n == 0) break;
    hash->Update(buf.data(), static_cast<size_t>(n));
  }
  std::string hex = hash->HexDigest();
  if (hex.empty()) std::abort();  // cannot fail for SHA-256
  return hex;
}

util::Error VerifyFileChecksum(const std::string& path, std::string_view expected) {
  // An empty expected digest returns success before open, so a missing file is not an error in
  // that case.
  if (expected.empty()) return util::Error();
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return util::Error::Errno("open", path, errno).Wrap("open file");
  auto got = ComputeFileChecksum(fd.get(), path);
  if (!got.ok()) return got.error().Wrap("hash file");
  // Compared byte for byte, so upper-case hex or a truncated digest is a mismatch.
  if (*got != expected) {
    return util::Error::Msg("checksum mismatch for " + path + ": expected " + std::string(expected) + ", got " +
                            *got);
  }
  return util::Error();
}

util::Result<std::string> ComputeBytesChecksum(std::string_view data) {
  ZOL_ASSIGN_OR_RETURN(Sha256 hash, Sha256::Make());
  hash.Update(data.data(), data.size());
  std::string hex = hash.HexDigest();
  if (hex.empty()) std::abort();  // cannot fail for SHA-256
  return hex;
}

}  // namespace pkgfmt
