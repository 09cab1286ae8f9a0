#include "internal/util/shared_library.h"

#include <dlfcn.h>

#include <string>
#include <vector>

namespace util {

Error LoadSharedLibrary(std::string_view what, const char* soname, std::initializer_list<LibrarySymbol> symbols) {
  auto fail = [&](const char* reason) {
    return Error::Msg("load " + std::string(what) + ": " + (reason != nullptr ? reason : "unknown reason"));
  };
  // Bound at once: a function missing from an older library is reported
  // here, by name, rather than ending the process at its first call. Local:
  // the library's symbols are reached only through the slots.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(::dlerror());
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const LibrarySymbol& s : symbols) {
    ::dlerror();
    void* p = ::dlsym(handle, s.name);
    if (p == nullptr) {
      const char* reason = ::dlerror();
      Error err = reason != nullptr ? fail(reason) : fail((std::string(soname) + ": " + s.name + " is null").c_str());
      ::dlclose(handle);
      return err;
    }
    found.push_back(p);
  }
  size_t i = 0;
  for (const LibrarySymbol& s : symbols) *s.slot = found[i++];
  // Never closed: the slots point into it for the rest of the process.
  return Error();
}

}  // namespace util
