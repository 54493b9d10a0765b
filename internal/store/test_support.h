// Test support for the store: TestDir is the shared temporary directory of
// one test; OpenRaw opens a file directly through the access layer, for tests that
// build old layouts or look at what the store wrote. Test-only; one per
// test, not shared across threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/sqlite/connection.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::store {

using TestDir = testutil::TempDir;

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
