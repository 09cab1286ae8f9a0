// Shared libraries that only some commands need, opened on first use instead
// of by the dynamic loader at every start: each library loaded at start-up
// costs every command, "version" included, its symbol lookups and relocations.
// A library opened here is the system's shared copy, as if linked, so the
// distribution's updates of it reach the program; it stays open for the life
// of the process.
#pragma once

#include <initializer_list>
#include <string_view>

#include "internal/util/error.h"

namespace util {

// One function to resolve: its name and the pointer that receives it.
struct LibrarySymbol {
  const char* name;
  void** slot;
};

// Opens the library `soname` and resolves every symbol into its slot. `what`
// names the library in the error: "load libarchive: <loader's reason>". On
// failure no slot is changed.
Error LoadSharedLibrary(std::string_view what, const char* soname, std::initializer_list<LibrarySymbol> symbols);

// The slot of a function pointer, for LibrarySymbol.
template <class Fn>
void** SymbolSlot(Fn*& fn) {
  return reinterpret_cast<void**>(&fn);
}

}  // namespace util
