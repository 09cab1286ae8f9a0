/*
 * Reads one invocation's settings from the environment. A string value is taken verbatim, and an
 * empty one counts as unset. An integer goes through ParseLeadingInt and falls back to its default
 * when it is unreadable or negative. Each DefaultConfig call builds a fresh Settings, and Load
 * copies that into a Config before adding the three operation variables.
 */
#include <cstdlib>
#include <limits>

#include "internal/config/config.h"

namespace config {

std::string EnvOrDefault(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

bool ParseLeadingInt(const std::string& text, int64_t* out) {
  // Written by hand: strtoll also skips line feeds and other white space and
  // clamps on overflow, neither of which the setting's rule allows.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // A digit must follow the optional sign directly, so "+" and "- 5" fail here.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  // Accumulate as a negative number so that the most negative value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Refuses before value * 10 - digit would pass kMin; division truncates toward zero. For
    // "...809" the value is -922337203685477580 and the bound is -922337203685477579, so it
    // refuses; digit 8 passes and lands exactly on kMin.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "9223372036854775808" fails here.
    if (value == kMin) return false;
    value = -value;
  }
  *out = value;
  return true;
}

int64_t EnvIntOrDefault(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  int64_t n;
  // "-0" parses to 0 and is kept; any other negative value falls back.
  if (!ParseLeadingInt(v, &n) || n < 0) return def;
  return n;
}

std::unique_ptr<Settings> DefaultConfig() {
  auto s = std::make_unique<Settings>();
  s->AppDir = EnvOrDefault("DRAV_APP_DIR", "/opt/zol/apps");
  s->RuntimeDir = EnvOrDefault("DRAV_RUNTIME_DIR", "/opt/zol/runtimes");
  s->DBFile = EnvOrDefault("DRAV_DB_FILE", "/var/lib/zol/db/installed.json");
  s->LogDir = EnvOrDefault("DRAV_LOG_DIR", "/var/log/zol");
  s->AuditDir = EnvOrDefault("DRAV_AUDIT_DIR", "/var/log/audit");
  s->MaxRuntimeMemoryMB = EnvIntOrDefault("ZOL_MEMORY_LIMIT_MB", 2048);
  s->MaxRuntimeCPUWeight = EnvIntOrDefault("ZOL_CPU_WEIGHT", 512);
  s->MetricsPath = EnvOrDefault("DRAV_METRICS_PATH", "/var/lib/zol/metrics.prom");
  return s;
}

Config Load() {
  Config c;
  // Assigning through the base reference copies only the Settings members; the three fields below
  // are filled afterwards.
  static_cast<Settings&>(c) = *DefaultConfig();
  c.RequireChecksum = EnvOrDefault("ZOL_REQUIRE_CHECKSUM", "");
  c.SigningKeyPath = EnvOrDefault("ZOL_SIGNING_KEY_PATH", "");
  c.PublicKey = EnvOrDefault("ZOL_PUBLIC_KEY", "");
  return c;
}

}  // namespace config
