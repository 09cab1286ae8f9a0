// "zol-cli list" over a registry of 10,000 applications beside "zol-cli
// version", the start-up that every command pays; then "list" over 1,000,
// 10,000 and 100,000 records, with how its cost grows. BENCH_RUNS runs each
// (default 20), taken in turn. With RECORDS given, only the first part, over
// that many records.
//
//   list_bench [ZOL_BIN] [RECORDS]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "internal/util/files.h"
#include "internal/util/process.h"

namespace {

// Writes the registry of `records` applications as install writes it:
// indented, every key, a zone offset. Returns its size in bytes, 0 on failure.
size_t WriteRegistry(const std::string& path, int records) {
  std::string text = "[";
  for (int i = 0; i < records; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "com.calderim.app%05d", i);
    std::string version = "1.2." + std::to_string(i % 50);
    text += i == 0 ? "\n" : ",\n";
    text += std::string("  {\n    \"id\": \"") + id + "\",\n    \"name\": \"app" + std::to_string(i) +
            "\",\n    \"version\": \"" + version + "\",\n    \"arch\": \"x86_64\",\n    \"base\": \"ubuntu24.04\"," +
            "\n    \"kind\": \"" + (i % 3 ? "cli" : "") + "\",\n    \"install_path\": \"/opt/zol/apps/" + id + "/" +
            version + "\",\n    \"status\": \"installed\",\n    \"installed_at\": " +
            "\"2026-03-04T10:20:30.123456789+01:00\"\n  }";
  }
  text += "\n]";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && ::close(fd) != 0) return 0;
  return ok ? text.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string zol = argc > 1 ? argv[1] : (std::getenv("ZOL_BIN") ? std::getenv("ZOL_BIN") : "./build/zol-cli");
  const bool only_given = argc > 2;
  const int records = only_given ? std::atoi(argv[2]) : 10000;
  const int runs = bench::Runs(20);
  std::optional<util::TempDir> owned;
  std::string work = bench::WorkDir(nullptr, &owned);
  if (work.empty()) return 1;
  (void)util::MkdirAll(work + "/db", 0755);
  (void)util::MkdirAll(work + "/tmp", 0700);
  const std::string registry = work + "/db/installed.json";

  const size_t bytes = WriteRegistry(registry, records);
  if (bytes == 0) {
    std::fprintf(stderr, "writing the registry failed\n");
    return 1;
  }
  util::Command list = bench::Zol(zol, {"list"}, bench::ZolEnv(work));
  util::Command version = bench::Zol(zol, {"version"}, bench::ZolEnv(work));
  bench::Repeat(list, 1);

  std::printf("== list with %d records (%.1f MiB registry): %d runs each\n", records, bytes / 1048576.0, runs);
  bench::PrintLoad();
  auto [v, l] = bench::Alternate(version, list, runs);
  bench::PrintHeader();
  bench::PrintRow("zol-cli version", v);
  bench::PrintRow("zol-cli list", l, &v);
  int failures = v.failures + l.failures;

  if (!only_given) {
    std::printf("== list as the registry grows: %d runs each\n", runs);
    bench::PrintLoad();
    bench::Series prev;
    long prev_size = 0;
    for (int n : {1000, 10000, 100000}) {
      if (WriteRegistry(registry, n) == 0) {
        std::fprintf(stderr, "writing the registry failed\n");
        return 1;
      }
      bench::Repeat(list, 1);
      bench::Series s = bench::Repeat(list, runs);
      bench::PrintScaleRow("zol-cli list", n, "records", "record", s, prev_size > 0 ? &prev : nullptr, prev_size);
      failures += s.failures;
      prev = std::move(s);
      prev_size = n;
    }
  }
  bench::ClearAppendOnly(work + "/audit/audit.log");
  return failures == 0 ? 0 : 1;
}
