// TestDir is a temporary directory for one test, made with mkdtemp under
// $TMPDIR (or /tmp) and removed with everything in it when the test ends.
// OpenRaw opens a file directly through the access layer, for tests that
// build old layouts or look at what the store wrote. Test-only; one per
// test, not shared across threads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal/sqlite/connection.h"

namespace korvantile::store {

class TestDir {
 public:
  TestDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/store-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A read-write connection to `path` (created when missing); fails the test
// when the open fails.
inline sqlite::Connection OpenRaw(const std::string& path) {
  sqlite::OpenOptions options;
  options.path = path;
  auto conn = sqlite::Connection::Open(options);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    std::abort();
  }
  return std::move(*conn);
}

}  // namespace korvantile::store
