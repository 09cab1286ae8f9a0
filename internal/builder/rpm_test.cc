/*
 * Tests the RPM reader: ParseRPMMeta, which takes name, version, release, architecture,
 * description and the file list from the main header, and ExtractRPM, which unpacks the cpio
 * payload into a directory. Package files are assembled byte by byte: Lead, Header from
 * HeaderFields (with raw overrides that make counts, offsets and sizes disagree with the bytes),
 * Rpm to join them, and GzipMembers for payloads too large to hold uncompressed. RpmReaderTest
 * writes each as its own file next to a canary that every extraction must leave untouched. Cases
 * that could make the reader allocate by a header's claim run in a child under an address-space
 * limit, and a last test compares the reader with rpmbuild, rpm, rpm2cpio and cpio.
 */
#include "internal/builder/rpm.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/builder/deb_testing.h"
#include "internal/builder/tree_testing.h"
#include "internal/util/files.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/tempdir.h"

namespace builder {
namespace {

using namespace std::string_literals;

using testing::ExtractedListing;
using testing::Gzip;
using testing::NewcEntry;
using testing::Slurp;
using testing::U32;

// A 96-byte lead: four magic bytes, the major version, a zero, then NULs. The readers take major
// 3; Lead(5) is refused by both.
std::string Lead(uint8_t major = 3) {
  std::string lead = "\xed\xab\xee\xdb"s + static_cast<char>(major) + '\0';
  lead.resize(96, '\0');
  return lead;
}

// One index entry. Each value goes into the store followed by a NUL; by default the offset is
// where its first value starts and the count is the number of values, and either can be forced to
// point outside the store.
struct Tag {
  int32_t tag;
  int32_t type;
  std::vector<std::string> values;  // one for type 6
  // Raw index fields instead of the computed ones, when set.
  std::optional<int32_t> offset = std::nullopt;
  std::optional<int32_t> count = std::nullopt;
};

// count and store_size, when set, replace the entry count and store size written in the preamble,
// whatever the index and store really hold; store_tail adds bytes no entry need point at.
struct HeaderFields {
  std::vector<Tag> tags;
  std::string store_tail = {};  // bytes appended to the store
  std::optional<uint32_t> count = std::nullopt;
  std::optional<uint32_t> store_size = std::nullopt;
};

// For kSig: one entry with "sig" plus NUL (4 bytes) and tail "xyz" give a 7-byte store, so the
// header is 16 + 16 + 7 = 39 bytes.
std::string Header(const HeaderFields& h) {
  std::string index, store;
  for (const auto& t : h.tags) {
    const int32_t off = static_cast<int32_t>(store.size());
    for (const auto& v : t.values) store += v + '\0';
    index += U32(static_cast<uint32_t>(t.tag)) + U32(static_cast<uint32_t>(t.type)) +
             U32(static_cast<uint32_t>(t.offset.value_or(off))) +
             U32(static_cast<uint32_t>(t.count.value_or(static_cast<int32_t>(t.values.size()))));
  }
  store += h.store_tail;
  return "\x8e\xad\xe8\x01"s + U32(0) + U32(h.count.value_or(static_cast<uint32_t>(h.tags.size()))) +
         U32(h.store_size.value_or(static_cast<uint32_t>(store.size()))) + index + store;
}

// lead, signature header, padding to 8, main header, payload.
std::string Rpm(const std::string& sig, const std::string& main, const std::string& payload) {
  std::string out = Lead() + sig;
  // Rounds up to a multiple of 8: 96 + 39 = 135 becomes 136, one NUL before the main header. Only
  // the signature is padded.
  out.resize((out.size() + 7) / 8 * 8, '\0');
  return out + main + payload;
}

std::string Trailer() { return NewcEntry("TRAILER!!!", "", 0); }

// A member of a hard-link set: `links` names share device 0:0 and `inode`.
std::string LinkedEntry(const std::string& name, const std::string& data, uint32_t inode, uint32_t links) {
  // In a newc header the inode is the eight hex digits at offset 6 and the link count those at 38;
  // writing both makes members that share an inode one hard-link set.
  std::string e = NewcEntry(name, data);
  e.replace(6, 8, util::Sprintf("%08x", inode));
  return e.replace(38, 8, util::Sprintf("%08x", links));
}

// gzip of the members made by `member` for 0..count-1, then the trailer,
// compressed piece by piece so that the stream itself is never held.
std::string GzipMembers(const std::function<std::string(uint32_t)>& member, uint32_t count) {
  // windowBits 16 + MAX_WBITS asks zlib for a gzip wrapper, and level 1 keeps the 12000-member
  // cases quick.
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[65536];
  // Runs count + 1 times: members 0..count-1 with Z_NO_FLUSH, then the trailer with Z_FINISH. Only
  // one member's bytes and the compressed output exist at once.
  for (uint32_t i = 0; i <= count; ++i) {
    std::string in = i < count ? member(i) : Trailer();
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    const int flush = i < count ? Z_NO_FLUSH : Z_FINISH;
    // A full buffer (avail_out 0) means more output may be pending; the loop ends once a call
    // leaves room, when this input is consumed or, after Z_FINISH, the stream is complete.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Hard links show as "(same as ...)" entries; directory modes can be left out for comparison with
// cpio, which creates directories 0755.
std::vector<std::string> Listing(const std::string& root, bool with_dir_modes = true) {
  return testing::Listing(root, {.dir_modes = with_dir_modes, .hard_links = true});
}

// Every test gets a fresh directory holding a "canary" file beside the extraction targets; tests
// compare its contents after each extraction to catch writes outside the target.
class RpmReaderTest : public testing::TempDirTest {
 protected:
  RpmReaderTest() : TempDirTest("zol-rpm-test-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(Path("canary")) << "canary";
  }
  // Files are p0.rpm, p1.rpm and so on, one per call, so a case never reads bytes written for
  // another.
  std::string Write(const std::string& bytes) {
    // Not "p" + std::to_string(...): a false -Wrestrict from GCC 12 at -O3.
    const std::string path = Path("p").append(std::to_string(n_++)).append(".rpm");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  int n_ = 0;
};

const HeaderFields kSig = {{{1000, 7, {"sig"}}}, "xyz"};  // store of 7 bytes: main header needs padding

// The last entry for a tag wins (the second 1000), type 9 leaves Summary empty, and the file list
// comes from 5001 even though 1027 comes first. With only 1027 present its list is used, and a
// type 8 entry under 1000 leaves Name empty.
TEST_F(RpmReaderTest, MetadataFromTagsAndTypes) {
  const HeaderFields main = {{
      {1000, 6, {"first"}},
      {1001, 6, {"1.0"}},
      {1002, 6, {"2.el9"}},
      {1022, 6, {"x86_64"}},
      {1004, 9, {"i18n summary"}},  // type 9 is not decoded
      {1005, 6, {"long text"}},
      {1000, 6, {"second"}},  // a later entry with the tag wins
      {1027, 8, {"/old/a", "/old/b"}},
      {5001, 8, {"a", "b", "c"}},
      {1125, 6, {"gzip"}},
  }};
  // The payload is empty: metadata needs only the lead and the two headers.
  auto got = ParseRPMMeta(Write(Rpm(Header(kSig), Header(main), "")));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Name, "second");
  EXPECT_EQ(got->Version, "1.0");
  EXPECT_EQ(got->Release, "2.el9");
  EXPECT_EQ(got->Architecture, "x86_64");
  EXPECT_EQ(got->Summary, "");
  EXPECT_EQ(got->Description, "long text");
  EXPECT_EQ(got->Files, (std::vector<std::string>{"a", "b", "c"}));

  auto old = ParseRPMMeta(Write(Rpm(Header(kSig), Header({{{1027, 8, {"/old/a", "/old/b"}}, {1000, 8, {"x"}}}}), "")));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->Files, (std::vector<std::string>{"/old/a", "/old/b"}));
  EXPECT_EQ(old->Name, "");  // a list under a string tag fills nothing
}

// Metadata fails only when the lead's magic or version or the signature cannot be found; past
// that, bad counts, offsets and sizes give empty or partial fields. Traces: a count of 0x7fffffff
// over two stored strings returns just "a" and "b"; a store size past the file still reads "name"
// from the bytes present; a string with no NUL runs to the end of the store, giving "tail"; an
// offset past the store or a negative one gives nothing.
TEST_F(RpmReaderTest, HostileHeadersStayWithinTheFile) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string meta_err;  // "" when the metadata reads
    std::string want_name;
    std::vector<std::string> want_files;
  } cases[] = {
      {"short file", "\xed\xab", "not an RPM file: invalid magic", "", {}},
      {"other magic", "\xed\xab\xee\xdc" + std::string(200, '\0'), "not an RPM file: invalid magic", "", {}},
      {"lead cut", Lead().substr(0, 90), "cannot find signature header in rpm", "", {}},
      {"lead major 5", Lead(5) + Header(kSig), "cannot find signature header in rpm", "", {}},
      {"no signature magic", Lead() + "\x8e\xad\xe8\x02" + std::string(20, '\0'), "cannot find header section in rpm", "", {}},
      {"signature cut", Lead() + Header(kSig).substr(0, 15), "cannot find header section in rpm", "", {}},
      {"signature count and store 0xFFFFFFFF",
       Rpm(Header({{}, "", 0xffffffff, 0xffffffff}), Header({{{1000, 6, {"n"}}}}), ""), "", "", {}},
      {"huge main count",
       Rpm(Header(kSig), Header({{{1000, 6, {"name"}}}, "", 0x7fffffff, std::nullopt}), ""), "", "", {}},
      {"string array with huge count and negative offset",
       Rpm(Header(kSig), Header({{{5001, 8, {"a"}, -16, 0x7fffffff}, {1000, 6, {"n"}, -1}}}), ""), "", "", {}},
      {"string array count beyond the store",
       Rpm(Header(kSig), Header({{{5001, 8, {"a", "b"}, std::nullopt, 0x7fffffff}}}), ""), "",
       "", {"a", "b"}},
      {"offset past the store", Rpm(Header(kSig), Header({{{1000, 6, {"n"}, 1 << 30}}}), ""), "", "", {}},
      {"store size beyond the file",
       Rpm(Header(kSig), Header({{{1000, 6, {"name"}}}, "", std::nullopt, 0xffffffff}), ""), "", "name", {}},
      {"string without NUL at the store end",
       Rpm(Header(kSig), Header({{{1000, 6, {}, 0}}, "tail", std::nullopt, std::nullopt}), ""), "",
       "tail", {}},
      {"main header missing", Rpm(Header(kSig), "", ""), "", "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseRPMMeta(Write(c.bytes));
    if (!c.meta_err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.meta_err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Name, c.want_name) << c.name;
    EXPECT_EQ(got->Files, c.want_files) << c.name;
  }
}

// Each case fails extraction with a message containing the expected text, and the canary must be
// unchanged.
TEST_F(RpmReaderTest, ExtractionFailures) {
  std::string noise;
  // Pseudo-random bytes, so gzip barely shrinks them and half of the compressed stream ends inside
  // the member's data.
  for (uint32_t x = 1; noise.size() < 20000; x = x * 1103515245 + 12345) noise += static_cast<char>(x >> 16);
  const std::string cpio = NewcEntry("./usr/bin/tool", noise, 0100755) + Trailer();
  const std::string gz = Gzip(cpio);
  auto with = [&](const std::string& compressor, const std::string& payload) {
    return Rpm(Header(kSig), Header({{{1000, 6, {"n"}}, {1125, 6, {compressor}}}}), payload);
  };
  // Main header with an odd store size: the payload follows it unpadded.
  const std::string main = Header({{{1000, 6, {"n"}}}, "\x01"});
  // Unlike the metadata reader, extraction fails on a lead of major 5, on signature sizes running
  // past the file, and on a main count that puts the payload beyond it. Compressor tags xz and
  // lzma are refused by name; an unrecognised name such as zstd is read as gzip and its failure
  // says "(default gzip)"; a gzip tag, or no tag at all, fails as "gzip payload reader".
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"other magic", "\x01\x02\x03\x04" + std::string(200, '\0'), "not an RPM file"},
      {"lead major 5", Lead(5) + Header(kSig), "cannot find lead in rpm"},
      {"no signature", Lead(), "parse signature header: cannot find header section in rpm"},
      {"signature count and store 0xFFFFFFFF", Rpm(Header({{}, "", 0xffffffff, 0xffffffff}), main, gz),
       "rpm header truncated"},
      {"main header cut", Rpm(Header(kSig), main.substr(0, 12), ""), "rpm header truncated"},
      {"huge main count", Rpm(Header(kSig), Header({{{1000, 6, {"n"}}}, "", 0xffffffff, std::nullopt}), gz),
       "rpm payload offset out of range"},
      {"xz", with("xz", gz), "xz/lzma compressed rpms not yet supported: use rpm2cpio | cpio -id"},
      {"lzma", with("lzma", gz), "xz/lzma compressed rpms not yet supported: use rpm2cpio | cpio -id"},
      {"zstd tried as gzip", with("zstd", "\x28\xb5\x2f\xfd and more bytes"), "payload reader (default gzip): gzip: invalid header"},
      {"gzip named, not gzip", with("gzip", cpio), "gzip payload reader: gzip: invalid header"},
      {"no compressor, empty payload", Rpm(Header(kSig), main, ""), "gzip payload reader: EOF"},
      {"payload cut mid-stream", with("gzip", gz.substr(0, gz.size() / 2)), "unexpected EOF"},
      {"cpio name with dot-dot", with("gzip", Gzip(NewcEntry("./../../canary", "pwned") + Trailer())),
       "path traversal detected: ./../../canary"},
  };
  for (const auto& c : cases) {
    const std::string dest = Path("files");
    ASSERT_TRUE(util::RemoveAll(dest).ok());
    util::Error e = ExtractRPM(Write(c.bytes), dest);
    ASSERT_FALSE(e.ok()) << c.name;
    // Messages may carry prefixes, so only containment is checked.
    EXPECT_NE(e.message().find(c.want), std::string::npos) << c.name << ": " << e.message();
    EXPECT_EQ(Slurp(Path("canary")), "canary") << c.name;
  }

  // The odd-sized main store, an unknown compressor and a missing trailer
  // are all fine.
  const std::string dest = Path("ok");
  // No compressor tag, an odd-sized store and no trailer: extraction still succeeds, creating the
  // parent directories 0755.
  const std::string ok = Write(Rpm(Header(kSig), main, Gzip(NewcEntry("./usr/bin/tool", "x", 0100755))));
  EXPECT_EQ(ExtractedListing(ExtractRPM(ok, dest), dest),
            (std::vector<std::string>{"d 0755 /usr", "d 0755 /usr/bin", "f 0755 /usr/bin/tool = x"}));
  // An unrecognised compressor over a real gzip payload extracts without error.
  util::Error e = ExtractRPM(Write(with("bogus", gz)), Path("ok2"));
  EXPECT_TRUE(e.ok()) << e.message();
}

// Hostile files whose counts and sizes, taken at their word, would ask for
// gigabytes, and payloads that repeat one name until its bookkeeping would.
// They run in a child under an address-space limit, so any allocation sized
// by a header field or by the member count instead of by the file fails the
// case (the sanitizer's allocator reserves far more than any limit; there
// only the messages are checked).
TEST_F(RpmReaderTest, HostileFilesUnderAMemoryLimit) {
  // patch overwrites bytes of a newc member at an offset: 0 is the magic, 54 the file size, 94 the
  // name size.
  auto patch = [](std::string s, size_t off, const std::string& with) { return s.replace(off, with.size(), with); };
  auto rpm = [&](const std::string& cpio) { return Rpm(Header(kSig), Header({{{1000, 6, {"n"}}}}), Gzip(cpio)); };
  const std::string one = NewcEntry("./usr/bin/tool", "data", 0100755);
  const std::string gz = Gzip(one + Trailer());
  std::string noise;
  for (uint32_t x = 1; noise.size() < 20000; x = x * 1103515245 + 12345) noise += static_cast<char>(x >> 16);
  const std::string noisy = rpm(NewcEntry("./usr/bin/noise", noise) + Trailer());
  // "d" plus 19 parts of "/" and 200 x's makes 3820 bytes, so 12000 copies need about 46 MB, more
  // than the 32 MiB limit.
  std::string long_name = "d";
  while (long_name.size() < 3800) long_name += "/" + std::string(200, 'x');
  // A directory outside the target; the link case aims a member at it, and it must stay empty.
  const std::string out = Path("outside");
  ASSERT_TRUE(util::MkdirAll(out, 0755).ok());
  struct Case {
    std::string name;
    std::string bytes;
    std::string meta;     // metadata error, or "=" followed by the name read
    std::string extract;  // extraction error, "" for success
  } cases[] = {
      {"lead major 5", Lead(5) + Header(kSig), "cannot find signature header in rpm", "cannot find lead in rpm"},
      {"signature count and store 0xFFFFFFFF", Rpm(Header({{}, "", 0xffffffff, 0xffffffff}), "", gz), "=",
       "rpm header truncated"},
      {"huge main count", Rpm(Header(kSig), Header({{{1000, 6, {"n"}}}, "", 0xffffffff, std::nullopt}), gz), "=",
       "rpm payload offset out of range"},
      {"string array with huge count and negative offset",
       Rpm(Header(kSig), Header({{{5001, 8, {"a"}, -16, 0x7fffffff}, {1000, 6, {"n"}}}}), gz), "=n", ""},
      {"string array with huge count over a store of NULs",
       Rpm(Header(kSig), Header({{{5001, 8, {}, 0, 0x7fffffff}, {1000, 6, {"n"}}}, std::string(4096, '\0')}), gz),
       "=n", ""},
      {"cpio name with dot-dot", rpm(NewcEntry("./usr/../../canary", "pwned") + Trailer()), "=n",
       "path traversal detected: ./usr/../../canary"},
      {"cpio member through a link", rpm(NewcEntry("l", out, 0120777) + NewcEntry("l/x", "pwned") + Trailer()), "=n",
       "path traversal detected: l/x"},
      {"name size 0xFFFFFFFF", rpm(patch(one, 94, "FFFFFFFF")), "=n",
       "cpio name size 4294967295 exceeds limit of 8192 bytes"},
      {"huge file size on a short stream", rpm(patch(one, 54, "FFFFFFFF")), "=n",
       "file ./usr/bin/tool exceeds max size limit (512 MB)"},
      {"huge link size on a short stream", rpm(patch(NewcEntry("l", "t", 0120777), 54, "FFFFFFFF")), "=n",
       "symlink target of l too long"},
      {"magic 070702", rpm(patch(one, 0, "070702")), "=n", "unknown cpio magic: 303730373032"},
      {"magic 71 C7", rpm(patch(one, 0, "\x71\xc7")), "=n", "old-style cpio (SVR4) not supported yet"},
      {"bad hex", rpm(patch(one, 54, "0000000g")), "=n", "parse hex \"0000000g\": invalid hex char: g"},
      {"payload cut mid-stream", noisy.substr(0, noisy.size() / 2), "=n",
       "read cpio file ./usr/bin/noise: unexpected EOF"},
      {"no trailer", rpm(one), "=n", ""},
      // Names of about 4 KB: kept once per member, 12000 of them exceed the limit.
      {"one hard-link name repeated without its data",
       Rpm(Header(kSig), Header({{{1000, 6, {"n"}}}}),
           GzipMembers([&](uint32_t) { return LinkedEntry(long_name, "", 7, 2); }, 12000)),
       "=n", ""},
      {"hard-link sets following each other under one name",
       Rpm(Header(kSig), Header({{{1000, 6, {"n"}}}}),
           GzipMembers([&](uint32_t i) { return LinkedEntry(long_name, "x", i, 2); }, 12000)),
       "=n", ""},
  };
  // Runs every case through both readers and counts mismatches, printing each to stderr; 100 means
  // the target could not be cleared between cases.
  auto run_all = [&] {
    int failures = 0;
    for (const auto& c : cases) {
      const std::string path = Write(c.bytes);
      auto meta = ParseRPMMeta(path);
      const std::string got_meta = meta.ok() ? "=" + meta->Name : meta.error().message();
      const std::string dest = Path("files");
      if (!util::RemoveAll(dest).ok()) return 100;
      const std::string got_extract = ExtractRPM(path, dest).message();
      if (got_meta != c.meta || got_extract != c.extract) {
        std::fprintf(stderr, "%s: metadata %s, extraction %s\n", c.name.c_str(), util::Quote(got_meta).c_str(),
                     util::Quote(got_extract).c_str());
        ++failures;
      }
      // Any case, matching or not, also fails if the canary changed or anything appeared in the
      // outside directory.
      if (Slurp(Path("canary")) != "canary" || !Listing(out).empty()) {
        std::fprintf(stderr, "%s: wrote outside the destination\n", c.name.c_str());
        ++failures;
      }
    }
    return failures;
  };
#ifndef __SANITIZE_ADDRESS__
  // A file larger than the memory at hand (under the limit, 1 GiB is).
  const std::string sparse = Path("sparse.rpm");
  std::ofstream(sparse).close();
  // truncate makes a sparse 1 GiB file that takes no disk space, yet reading it whole would need 1
  // GiB, past the limit.
  ASSERT_EQ(truncate(sparse.c_str(), off_t{1} << 30), 0);
  auto too_large = [&] {
    const std::string want = "read " + sparse + ": cannot allocate memory";
    const std::string meta = ParseRPMMeta(sparse).error().message();
    const std::string extract = ExtractRPM(sparse, Path("files")).message();
    // Both readers fail on the allocation, each under its own prefix.
    if (meta == "read rpm file: " + want && extract == "read rpm: " + want) return 0;
    std::fprintf(stderr, "file too large: metadata %s, extraction %s\n", meta.c_str(), extract.c_str());
    return 1;
  };
#endif
  auto child = [&] {
#ifndef __SANITIZE_ADDRESS__
    // 32 MiB of address space: the 1 GiB file, a count of 0xffffffff or 46 MB of repeated names
    // cannot fit if sized by what the file claims.
    if (!testing::LimitAddressSpace(32u << 20)) std::_Exit(101);
    int failures = too_large();
#else
    int failures = 0;
#endif
    failures += run_all();
    // _Exit does not flush stdio, so the messages are flushed first.
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Packages made by rpmbuild, compared with what rpm's own tools report.
TEST_F(RpmReaderTest, RealPackagesFromRpmbuild) {
  const std::string spec = Path("t.spec");
  std::ofstream(spec) << R"(Name: zoltool
Version: 1.2.3
Release: 4
Summary: A tool for tests
License: MIT
BuildArch: noarch
%description
Long description here.
%install
mkdir -p %{buildroot}/usr/bin %{buildroot}/usr/lib %{buildroot}/etc %{buildroot}/var/lib/zoltool
printf '#!/bin/sh\necho tool\n' > %{buildroot}/usr/bin/tool
chmod 0755 %{buildroot}/usr/bin/tool
ln %{buildroot}/usr/bin/tool %{buildroot}/usr/bin/tool2
printf 'lib' > %{buildroot}/usr/lib/libzol.so.1
ln -s libzol.so.1 %{buildroot}/usr/lib/libzol.so
: > %{buildroot}/etc/zoltool.conf
%files
/usr/bin/tool
/usr/bin/tool2
/usr/lib/libzol.so.1
/usr/lib/libzol.so
%config /etc/zoltool.conf
%dir /var/lib/zoltool
)";
  // Runs prog with args in dir with stderr discarded, returning its standard output or the
  // failure.
  auto run = [&](const std::string& prog, std::vector<std::string> args, const std::string& dir = "") {
    util::Command cmd;
    cmd.path = prog;
    cmd.args = std::move(args);
    cmd.dir = dir;
    cmd.stderr_mode = util::Stdio::kNull;
    return util::RunProcessOutput(cmd);
  };
  // _binary_payload selects the payload compression, and __os_install_post is set to nothing so
  // the buildroot is not post-processed. The path returned is the expected one; a failed build is
  // reported here, and reads of that path then fail.
  auto build = [&](const std::string& payload) -> std::string {
    const std::string top = Path("top-" + payload);
    auto out = run("rpmbuild", {"-bb", "--quiet", "--define", "_topdir " + top, "--define", "_tmppath " + tmp_->path(),
                                "--define", "_binary_payload " + payload, "--define", "__os_install_post %{nil}", spec});
    EXPECT_TRUE(out.ok()) << payload << ": " << out.error().message();
    return top + "/RPMS/noarch/zoltool-1.2.3-4.noarch.rpm";
  };

  // w9.gzdio is gzip, the one compression here the reader extracts.
  const std::string rpm = build("w9.gzdio");
  auto meta = ParseRPMMeta(rpm);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  auto q = run("rpm", {"-qp", "--qf", "%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}", rpm});
  ASSERT_TRUE(q.ok());
  // The reader's fields must match what rpm -qp prints for the same package.
  EXPECT_EQ(meta->Name + "|" + meta->Version + "|" + meta->Release + "|" + meta->Architecture, *q);
  // rpmbuild stores summary and description as internationalised strings,
  // a type that is not decoded.
  EXPECT_EQ(meta->Summary, "");

  ASSERT_TRUE(ExtractRPM(rpm, Path("ours")).ok());
  // The reference tree: rpm2cpio's payload unpacked by cpio into theirs.
  auto cpio = run("rpm2cpio", {rpm});
  ASSERT_TRUE(cpio.ok());
  std::ofstream(Path("payload.cpio"), std::ios::binary) << *cpio;
  ASSERT_TRUE(util::MkdirAll(Path("theirs"), 0755).ok());
  ASSERT_TRUE(run("cpio", {"-idm", "--quiet", "-F", Path("payload.cpio")}, Path("theirs")).ok());
  // Directories are created 0755 here whatever their recorded mode; the rest
  // matches: file modes, the hard-link pair, the library link, the empty file
  // and the empty directory.
  const std::vector<std::string> theirs = Listing(Path("theirs"), false);
  EXPECT_EQ(Listing(Path("ours"), false), theirs);
  EXPECT_NE(std::find(theirs.begin(), theirs.end(), "l /usr/lib/libzol.so -> libzol.so.1"), theirs.end());
  EXPECT_NE(std::find(theirs.begin(), theirs.end(), "f 0755 /usr/bin/tool2 = #!/bin/sh\necho tool\n (same as /usr/bin/tool)"),
            theirs.end());

  // Every other compression still yields metadata, but extraction refuses xz and lzma by name,
  // reads zstd and bzip2 as the default gzip and fails, and fails in the gzip reader for the
  // uncompressed ufdio payload.
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {"w6.xzdio", "xz/lzma compressed rpms not yet supported: use rpm2cpio | cpio -id"},
      {"w6.lzdio", "xz/lzma compressed rpms not yet supported: use rpm2cpio | cpio -id"},
      {"w19.zstdio", "payload reader (default gzip): gzip: invalid header"},
      {"w9.bzdio", "payload reader (default gzip): gzip: invalid header"},
      {"w.ufdio", "gzip payload reader: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    const std::string other = build(c.payload);
    auto m = ParseRPMMeta(other);
    ASSERT_TRUE(m.ok()) << c.payload;
    EXPECT_EQ(m->Name, "zoltool") << c.payload;
    EXPECT_EQ(ExtractRPM(other, Path("out-" + c.payload)).message(), c.want) << c.payload;
  }
}

}  // namespace
}  // namespace builder
