// TempDir is a fresh directory for one test, made with mkdtemp under $TMPDIR
// (or /tmp) and removed with everything in it when the TempDir ends. It also
// offers the few file operations tests keep needing: writing a file with its
// directories, reading one whole, and reading permission bits.
//
// Test-only. Not safe for concurrent use of one TempDir; separate TempDirs are
// independent.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when mkdtemp failed; path() is then empty.
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string File(std::string_view rel) const;

  // Writes content to path()/rel, making the directories on the way.
  void Write(std::string_view rel, std::string_view content) const;
  void MakeDir(std::string_view rel) const;
  // The number of entries directly in path()/rel (rel empty: the top).
  int Entries(std::string_view rel = {}) const;

  // The whole content of a file, or "" when it cannot be read.
  static std::string Read(const std::string& path);
  // The permission bits of a file, or -1 when it cannot be read.
  static int ModeOf(const std::string& path);

 private:
  std::string path_;
};

}  // namespace korvantile::testutil
