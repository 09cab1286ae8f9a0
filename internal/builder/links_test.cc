/*
 * Checks where places beneath "files" appear in the sandbox and which relative text leads between
 * two sandbox paths, covering relocation under "/app", the overlay and its root, and names that
 * only share a prefix with "rootfs-overlay" or another component.
 */
#include "internal/builder/links.h"

#include <gtest/gtest.h>

namespace builder {
namespace {

TEST(Links, SandboxPathsAndTheTextBetweenThem) {
  const std::pair<const char*, const char*> places[] = {
      {"bin/dot", "/app/bin/dot"},
      {"lib/ssl/cert.pem", "/app/lib/ssl/cert.pem"},
      {"rootfs-overlay/opt/x/lib", "/opt/x/lib"},
      {"rootfs-overlay", "/"},
      {"rootfs-overlayish/x", "/app/rootfs-overlayish/x"},
  };
  // "rootfs-overlayish/x" must stay under "/app" because it only shares the overlay's prefix.
  for (const auto& [place, want] : places) EXPECT_EQ(SandboxPath(place), want) << place;

  struct Case {
    const char *from, *to, *want;
  } cases[] = {
      {"/app/bin", "/app/bin/dot", "dot"},
      {"/app/lib/ssl", "/etc/ssl/certs/ca-certificates.crt", "../../../etc/ssl/certs/ca-certificates.crt"},
      {"/app/lib/ssl", "/app/etc/ssl/openssl.cnf", "../../etc/ssl/openssl.cnf"},
      {"/opt/x", "/app/lib/tool", "../../app/lib/tool"},
      {"/app/lib/foo", "/app/lib/foo", "."},
      {"/app/lib/foo", "/app/lib", ".."},
      {"/app", "/", ".."},
      {"/", "/etc/hosts", "etc/hosts"},
      {"/app/bin", "/app/binary/x", "../binary/x"},
  };
  // The last case shows components compared whole: "bin" is left by one "..".
  for (const auto& c : cases) EXPECT_EQ(RelativeText(c.from, c.to), c.want) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace builder
