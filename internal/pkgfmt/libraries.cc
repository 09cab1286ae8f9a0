/*
 * Opens each optional library at most once per process and hands out its function table. A
 * function-local static, filled by a lambda, keeps a Loaded pair of table and error. Get turns
 * that pair into the result, so a failed load is returned again on every later call. With
 * libarchive linked in, its table takes the addresses of the linked functions and nothing is
 * opened. liblzma looks up one extra function that may be absent.
 */
#include "internal/pkgfmt/libraries.h"

#include "internal/util/shared_library.h"

namespace pkgfmt {

namespace {

// A table paired with the error of filling it; Get hands out the table only while err is ok.
template <class Api>
struct Loaded {
  Api api;
  util::Error err;
};

template <class Api>
util::Result<const Api*> Get(const Loaded<Api>& loaded) {
  if (!loaded.err.ok()) return loaded.err;
  return &loaded.api;
}

}  // namespace

// Expands each name of a function list into a pair: the symbol's text and a slot bound to the
// table field of that name.
#define ZOL_LIBRARY_SLOT(name) {#name, util::SymbolSlot(l.api.name)},
// Stores the address of the function linked into the program in the table field of the same name.
#define ZOL_LIBRARY_DIRECT(name) l.api.name = &::name;

// The sonames come from the libraries found at configure time.
#define ZOL_LOAD_ONCE(Api, what, soname, FUNCTIONS)                                      \
  util::Result<const Api*> Load##Api() {                                                 \
    static const Loaded<Api> loaded = [] {                                               \
      Loaded<Api> l;                                                                     \
      l.err = util::LoadSharedLibrary(what, soname, {FUNCTIONS(ZOL_LIBRARY_SLOT)});       \
      return l;                                                                          \
    }();                                                                                 \
    return Get(loaded);                                                                  \
  }

#ifdef ZOL_LIBARCHIVE_LINKED
// Linked into the program (ZOL_STATIC_LIBARCHIVE): nothing to open.
util::Result<const LibArchive*> LoadLibArchive() {
  // A function-local static is initialized by exactly one thread in C++, so concurrent first calls
  // all see the same finished table.
  static const Loaded<LibArchive> loaded = [] {
    Loaded<LibArchive> l;
    ZOL_LIBARCHIVE_FUNCTIONS(ZOL_LIBRARY_DIRECT)
    return l;
  }();
  return Get(loaded);
}
#else
ZOL_LOAD_ONCE(LibArchive, "libarchive", ZOL_LIBARCHIVE_SONAME, ZOL_LIBARCHIVE_FUNCTIONS)
#endif
ZOL_LOAD_ONCE(LibCrypto, "libcrypto", ZOL_LIBCRYPTO_SONAME, ZOL_LIBCRYPTO_FUNCTIONS)
util::Result<const LibLzma*> LoadLibLzma() {
  static const Loaded<LibLzma> loaded = [] {
    Loaded<LibLzma> l;
    // The required functions come first; the optional lookup below runs only after they succeed,
    // and its error is discarded so that an older library still loads.
    l.err = util::LoadSharedLibrary("liblzma", ZOL_LIBLZMA_SONAME, {ZOL_LIBLZMA_FUNCTIONS(ZOL_LIBRARY_SLOT)});
    // Optional: a library without it leaves the slot null.
    if (l.err.ok()) {
      (void)util::LoadSharedLibrary("liblzma", ZOL_LIBLZMA_SONAME,
                                    {{"lzma_stream_decoder_mt", util::SymbolSlot(l.api.lzma_stream_decoder_mt)}});
    }
    return l;
  }();
  return Get(loaded);
}
ZOL_LOAD_ONCE(LibZstd, "libzstd", ZOL_LIBZSTD_SONAME, ZOL_LIBZSTD_FUNCTIONS)
ZOL_LOAD_ONCE(LibBz2, "libbz2", ZOL_LIBBZ2_SONAME, ZOL_LIBBZ2_FUNCTIONS)

}  // namespace pkgfmt
