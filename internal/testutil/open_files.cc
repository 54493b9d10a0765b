/*
 * Compares files by device and inode using stat, which follows the /proc links to the files behind
 * them.
 */
#include "internal/testutil/open_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace korvantile::testutil {
namespace {

bool SameFile(const std::string& a, const struct stat& b) {
  struct stat got {};
  return ::stat(a.c_str(), &got) == 0 && got.st_dev == b.st_dev && got.st_ino == b.st_ino;
}

}  // namespace

int OpenedTimes(pid_t pid, const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return 0;
  int n = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Two descriptors on one file count twice; one whose stat fails, such as one closed meanwhile,
    // is passed over.
    if (SameFile(fd.path(), want)) ++n;
  }
  return n;
}

bool Runs(pid_t pid, const std::string& path) {
  struct stat want {};
  return ::stat(path.c_str(), &want) == 0 &&
         SameFile("/proc/" + std::to_string(pid) + "/exe", want);
}

}  // namespace korvantile::testutil
