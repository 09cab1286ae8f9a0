// The Debian control file: parsing never fails, and each named field is the
// one filed under its lower-case key.
#include "fuzz/fuzz_support.h"
#include "internal/builder/deb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const builder::DebControl c = builder::ParseControlContent(fuzz::Bytes(data, size));
  // Each entry binds a lower-case key to a reference into the parsed struct, so the loop below
  // compares against the values the parser actually set, not copies.
  const struct {
    const char* key;
    const std::string& value;
  } named[] = {{"package", c.Package},   {"version", c.Version},   {"architecture", c.Architecture},
               {"maintainer", c.Maintainer}, {"description", c.Description}, {"depends", c.Depends},
               {"pre-depends", c.PreDepends}, {"section", c.Section}, {"priority", c.Priority},
               {"installed-size", c.InstalledSize}};
  for (const auto& f : named) {
    auto it = c.Fields.find(f.key);
    // A key missing from Fields counts as empty, so a named member left empty matches an absent
    // entry.
    const std::string filed = it == c.Fields.end() ? "" : it->second;
    if (filed != f.value) fuzz::Fail(std::string("field ") + f.key + " differs from its entry in Fields");
  }
  for (const auto& [key, value] : c.Fields) {
    // Only ASCII A to Z count as upper case; any other byte in a key passes.
    for (char ch : key) {
      if (ch >= 'A' && ch <= 'Z') fuzz::Fail("field key not lower case: " + key);
    }
  }
  return 0;
}
