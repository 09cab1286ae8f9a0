// The guarded extractor and the look at a package's manifest, fuzzed on the
// tar stream itself. The input is a plain tar archive, wrapped in gzip here:
// mutated gzip bytes die at the CRC before the tar reader sees a header
// (zol_extract and manifest_peek fuzz that envelope). For the same reason
// one level down, the mutator puts the header checksums right again after
// most mutations.
//
// Each input is extracted as sign, verify and validation do, and as install
// does (hard links as copies of their own): nothing may land outside the
// destination, and what the first leaves as "manifest.json" is what the look
// returned.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/gzip_sink.h"
#include "internal/pkgfmt/member_read.h"

namespace {

// Far below a real install's limits: a sparse member and hard-link copies of
// it would otherwise have the fuzzer write gigabytes of zeros. The checks
// are the same code at any size.
constexpr int64_t kPerFile = 4 << 20;
constexpr int64_t kTotal = 16 << 20;

std::string Gzip(std::string_view tar) {
  pkgfmt::MemorySink out;
  auto gz = pkgfmt::GzipSink::Make(&out, 1, 1);
  if (!gz.ok() || !(*gz)->Write(tar.data(), tar.size()).ok() || !(*gz)->Close().ok()) fuzz::Fail("gzip");
  return out.data();
}

// A header's size field as tar readers take it: octal, or base-256 when the
// top bit is set; -1 for a negative one or one beyond any archive.
int64_t SizeField(const uint8_t* h) {
  if (h[124] & 0x80) {
    if (h[124] & 0x40) return -1;
    uint64_t v = h[124] & 0x3f;
    for (int i = 125; i < 136; ++i) {
      if (v >> 54 != 0) return -1;
      v = (v << 8) | h[i];
    }
    return static_cast<int64_t>(v);
  }
  int i = 124;
  while (i < 136 && (h[i] == ' ' || h[i] == 0)) ++i;
  int64_t v = 0;
  for (; i < 136 && h[i] >= '0' && h[i] <= '7'; ++i) v = v * 8 + (h[i] - '0');
  return v;
}

// Walks the archive header by header, as the sizes recorded in them lead,
// and gives each header the checksum of what it now holds.
void FixChecksums(uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 512 <= size) {
    uint8_t* h = data + at;
    at += 512;
    if (std::all_of(h, h + 512, [](uint8_t c) { return c == 0; })) continue;  // end blocks
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h) + 148, 8, "%06o", sum);
    // An old GNU sparse header is followed by map blocks while each says
    // another one follows.
    if (h[156] == 'S' && h[482] != 0) {
      bool more = true;
      while (more && at + 512 <= size) {
        more = data[at + 504] != 0;
        at += 512;
      }
    }
    // Links, devices, directories and FIFOs carry no data whatever their
    // size says (a pax hard link with data is the rare exception).
    if (h[156] >= '1' && h[156] <= '6') continue;
    const int64_t n = SizeField(h);
    if (n < 0 || static_cast<uint64_t>(n) > size - at) return;
    at += (static_cast<size_t>(n) + 511) / 512 * 512;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) __attribute__((weak));

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  // One mutation in eight keeps whatever checksums it made, so a damaged
  // header stays among the inputs.
  if (seed % 8 != 0) FixChecksums(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch s(Gzip(fuzz::Bytes(data, size)), "pkg.zol");
  pkgfmt::ExtractOptions options;
  options.limits = {kPerFile, kTotal};
  auto look = pkgfmt::ReadLastMember(s.input_path(), "manifest.json", kPerFile);
  const bool extracted = pkgfmt::ExtractTarGz(s.input_path(), s.out(), options).ok();
  s.CheckNothingOutside();
  if (extracted) fuzz::CheckLookAgrees(look, s.out());

  s.ResetOut();
  options.copy_hard_links = true;
  pkgfmt::ExtractTarGz(s.input_path(), s.out(), options).IgnoreError();
  s.CheckNothingOutside();
  return 0;
}
