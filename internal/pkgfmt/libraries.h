// The libraries of the package format that only some commands need, opened
// on first use (util/shared_library.h): libarchive, which reads packages and
// brings libxml2, ICU, nettle, libacl and liblz4 along; libcrypto for
// digests and signatures; and the decoders of xz, zstd and bzip2 members.
// "version", "list", "info" and "run" load none of them. zlib stays linked:
// it is small and most commands that read anything use it.
//
// Each table holds the functions under their own names, typed from the
// library's header, so a call reads `archive->archive_read_new()` and a
// mismatch with the header fails to compile.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zstd.h>

#include "internal/util/error.h"

namespace pkgfmt {

#define ZOL_LIBARCHIVE_FUNCTIONS(X)                                                                             \
  X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_pathname) X(archive_entry_perm)           \
  X(archive_entry_size) X(archive_entry_sparse_count) X(archive_entry_sparse_next) X(archive_entry_sparse_reset) \
  X(archive_entry_symlink) X(archive_error_string) X(archive_filter_bytes) X(archive_read_data)                 \
  X(archive_read_data_block) X(archive_read_data_skip) X(archive_read_free) X(archive_read_header_position)     \
  X(archive_read_new) X(archive_read_next_header) X(archive_read_open) X(archive_read_support_format_empty)     \
  X(archive_read_support_format_tar) X(archive_set_error)

#define ZOL_LIBCRYPTO_FUNCTIONS(X)                                                                         \
  X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex)     \
  X(EVP_DigestSign) X(EVP_DigestSignInit) X(EVP_DigestUpdate) X(EVP_DigestVerify) X(EVP_DigestVerifyInit)  \
  X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_PKEY_CTX_free) X(EVP_PKEY_CTX_new_id) X(EVP_PKEY_free)         \
  X(EVP_PKEY_get_raw_private_key) X(EVP_PKEY_get_raw_public_key) X(EVP_PKEY_keygen) X(EVP_PKEY_keygen_init) \
  X(EVP_PKEY_new_raw_private_key) X(EVP_PKEY_new_raw_public_key) X(EVP_sha256) X(OPENSSL_cleanse)

#define ZOL_LIBLZMA_FUNCTIONS(X) X(lzma_code) X(lzma_end) X(lzma_stream_decoder) X(lzma_stream_header_decode)

#define ZOL_LIBZSTD_FUNCTIONS(X) \
  X(ZSTD_createDStream) X(ZSTD_decompressStream) X(ZSTD_freeDStream) X(ZSTD_getErrorName) X(ZSTD_isError)

#define ZOL_LIBBZ2_FUNCTIONS(X) X(BZ2_bzDecompress) X(BZ2_bzDecompressEnd) X(BZ2_bzDecompressInit)

#define ZOL_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
struct LibArchive {
  ZOL_LIBARCHIVE_FUNCTIONS(ZOL_LIBRARY_POINTER)
};
struct LibCrypto {
  ZOL_LIBCRYPTO_FUNCTIONS(ZOL_LIBRARY_POINTER)
};
struct LibLzma {
  ZOL_LIBLZMA_FUNCTIONS(ZOL_LIBRARY_POINTER)
  // Since liblzma 5.4; null with an older library, which decodes on one
  // thread.
  decltype(&::lzma_stream_decoder_mt) lzma_stream_decoder_mt = nullptr;
};
struct LibZstd {
  ZOL_LIBZSTD_FUNCTIONS(ZOL_LIBRARY_POINTER)
};
struct LibBz2 {
  ZOL_LIBBZ2_FUNCTIONS(ZOL_LIBRARY_POINTER)
};
#undef ZOL_LIBRARY_POINTER

// Each loads its library once per process (safe from any thread); a failure
// ("load libarchive: ...") is returned again by every later call.
util::Result<const LibArchive*> LoadLibArchive();
util::Result<const LibCrypto*> LoadLibCrypto();
util::Result<const LibLzma*> LoadLibLzma();
util::Result<const LibZstd*> LoadLibZstd();
util::Result<const LibBz2*> LoadLibBz2();

}  // namespace pkgfmt
