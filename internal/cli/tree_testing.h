// The fixture of the tests of a package's tree on disk: a fresh directory
// under a known umask, and short ways to lay files out and read them back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/tempdir.h"

namespace cli {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    auto d = util::TempDir::Make("zol-lifecycle-test-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    root_ = dir_->path();
  }
  void TearDown() override { ::umask(old_umask_); }

  void Put(const std::string& path, const std::string& text, mode_t mode) {
    ASSERT_TRUE(util::EnsureDir(util::DirName(path)).ok());
    ASSERT_TRUE(util::WriteFile(path, text, mode).ok());
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::string Link(const std::string& p) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  static std::string Read(const std::string& p) {
    auto r = util::ReadFile(p);
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }

  mode_t old_umask_ = 0;
  std::optional<util::TempDir> dir_;
  std::string root_;
};

}  // namespace cli
