// The quick look at a package's manifest (read without unpacking, to choose
// a base layer or show a package) and the extractor must agree: whatever the
// extractor leaves as "manifest.json" is what the look returned.
#include "fuzz/fuzz_support.h"
#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/member_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch s(fuzz::Bytes(data, size), "pkg.zol");
  auto look = pkgfmt::ReadLastMember(s.input_path(), "manifest.json", 64 << 20);
  const bool extracted = pkgfmt::ExtractTarGz(s.input_path(), s.out()).ok();
  s.CheckNothingOutside();
  if (extracted) fuzz::CheckLookAgrees(look, s.out());
  return 0;
}
