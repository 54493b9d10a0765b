/*
 * Makes a uniquely named directory, resolves relative names below it and removes the tree at
 * destruction. The std::filesystem calls take an error_code, so their failures are dropped rather
 * than thrown.
 */
#include "internal/testutil/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace korvantile::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvantile-test-XXXXXX";
  // mkdtemp fills in the X's in place, so path_ takes the finished name and stays empty on
  // failure.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void TempDir::Write(std::string_view rel, std::string_view content) const {
  std::filesystem::path p = File(rel);
  std::error_code ignored;
  std::filesystem::create_directories(p.parent_path(), ignored);
  std::ofstream(p, std::ios::binary) << content;
}

void TempDir::MakeDir(std::string_view rel) const {
  std::error_code ignored;
  std::filesystem::create_directories(File(rel), ignored);
}

int TempDir::Entries(std::string_view rel) const {
  std::error_code ec;
  int n = 0;
  // A directory that cannot be opened gives 0.
  for (auto it = std::filesystem::directory_iterator(rel.empty() ? path_ : File(rel), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string TempDir::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int TempDir::ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type but keeps setuid, setgid and sticky beside the permission bits.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace korvantile::testutil
