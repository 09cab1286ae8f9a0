#include "internal/util/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace util {

namespace {

std::atomic<int64_t> installed_packages{0};
std::atomic<int64_t> active_runtimes{0};

}  // namespace

void MetricsSetInstalled(int64_t n) { installed_packages.store(n); }
void MetricsIncRuntime() { active_runtimes.fetch_add(1); }
void MetricsDecRuntime() { active_runtimes.fetch_sub(1); }

Error WriteMetrics(const std::string& path) {
  long long installed = installed_packages.load();
  long long active = active_runtimes.load();
  std::string text = Sprintf(
      "# HELP zol_installed_packages Current number of installed DRAV packages\n"
      "# TYPE zol_installed_packages gauge\n"
      "zol_installed_packages %lld\n"
      "# HELP zol_runtime_active Current number of active isolated runtimes\n"
      "# TYPE zol_runtime_active gauge\n"
      "zol_runtime_active %lld\n"
      "# scrape_time %s\n",
      installed, active, FormatRFC3339(NowUTC()).c_str());
  // Overwritten from its start, then cut to the new text's length, rather
  // than truncated to nothing first: a truncate to nothing frees the file's
  // blocks for the write to allocate again, which on ext4 is journal work
  // (and, mounted with discard, a discard) of about a millisecond on every
  // run's end, while the text nearly always keeps its length and so its
  // blocks. A reader racing the rewrite sees a mixed file either way.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error::Errno("open", path, errno);
  ZOL_TRY(WriteAll(fd.get(), text, path));
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return Error::Errno("truncate", path, errno);
  if (::close(fd.Release()) != 0) return Error::Errno("close", path, errno);
  return Error();
}

}  // namespace util
