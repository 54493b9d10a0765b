/*
 * Installs a bundle by building it in a sibling directory and renaming it into place, with path
 * checks on each file before it is written. WriteBundle leaves the outcome open: KeepBundle or
 * RestoreBundle settles it later, and RecoverBundle after a restart. Nothing is held in memory
 * between these calls; which of the sibling directories and the marker exist is the whole state.
 */
#include "internal/control/bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/file/file.h"
#include "internal/file/path.h"
#include "internal/text/quote.h"

namespace korvantile::control {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

bool Exists(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as existing.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// mkdir -p with the bundle's directory mode.
errors::Status MakeDirs(const std::string& path) {
  if (path.empty() || path == "/" || path == ".") return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::Error::FromErrno("mkdir " + path, ENOTDIR));
  }
  // Climbs to the nearest directory that exists, then makes the missing levels from the top down
  // as the recursion returns.
  if (auto ok = MakeDirs(file::DirName(path)); !ok) return ok;
  if (::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return errors::Fail(errors::Error::FromErrno("mkdir " + path, errno));
  }
  return {};
}

std::unexpected<errors::Error> Refuse(std::string_view path) {
  return errors::Fail("refusing path " + text::Quote(path), errors::Code::kInvalid);
}

// Where a bundle path lands below root, or a refusal.
errors::Result<std::string> Place(const std::string& root, std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return Refuse(path);
  }
  // The slash in front roots the path before cleaning: "./a/./b.yaml" becomes "/a/b.yaml", while
  // "", "." and "./" all become "/" and are refused.
  std::string clean = file::CleanPath(std::string("/").append(path));
  if (clean == "/") return Refuse(path);
  return root + clean;
}

}  // namespace

errors::Status WriteBundle(const std::string& dir,
                           const google::protobuf::RepeatedPtrField<v1::File>& files) {
  return WriteBundle(file::SystemDisk(), dir, files);
}

errors::Status WriteBundle(file::Disk& disk, const std::string& dir,
                           const google::protobuf::RepeatedPtrField<v1::File>& files) {
  const std::string marker = dir + "/" + std::string(kReceivedMarker);
  if (Exists(dir) && !Exists(marker)) {
    return errors::Fail(dir + " exists and is not a received bundle (no " +
                        std::string(kReceivedMarker) + ") — refusing to replace it");
  }
  const std::string next = dir + ".next";
  const std::string prev = dir + ".prev";
  const file::WriteOptions mode{.mode = kFileMode};

  RemoveTree(next);
  if (auto ok = MakeDirs(next); !ok) return ok;
  // The marker goes in before the files, so a bundle file of the same name replaces it.
  if (auto ok = file::WriteFileAtomic(disk, next + "/" + std::string(kReceivedMarker),
                                      kReceivedMarkerText, mode);
      !ok) {
    return ok;
  }
  for (const v1::File& f : files) {
    auto place = Place(next, f.path());
    if (!place) return errors::Fail(std::move(place.error()));
    if (auto ok = MakeDirs(file::DirName(*place)); !ok) return ok;
    if (auto ok = file::WriteFileAtomic(disk, *place, f.content(), mode); !ok) return ok;
  }

  if (Exists(dir)) {
    // The old prev has to go first, since a rename does not replace a directory that has entries.
    RemoveTree(prev);
    if (auto ok = disk.Rename(dir, prev); !ok) return ok;
  }
  if (auto ok = disk.Rename(next, dir); !ok) return ok;
  // Both renames change entries of the same parent, so one sync covers them. A failure here is
  // reported with the new bundle already in place.
  if (auto ok = disk.SyncDir(file::DirName(dir)); !ok) return ok;
  return {};
}

bool HasBundle(const std::string& dir) { return Exists(dir + "/" + std::string(kReceivedMarker)); }

void KeepBundle(const std::string& dir) { RemoveTree(dir + ".prev"); }

errors::Status RestoreBundle(const std::string& dir) {
  const std::string prev = dir + ".prev";
  RemoveTree(dir);
  if (Exists(prev) && std::rename(prev.c_str(), dir.c_str()) != 0) {
    return errors::Fail(errors::Error::FromErrno("rename " + prev + " " + dir, errno));
  }
  return file::SystemDisk().SyncDir(file::DirName(dir));
}

errors::Result<bool> RecoverBundle(const std::string& dir) {
  // This check protects a settled bundle: RestoreBundle removes dir even when there is no prev to
  // put back.
  if (!Exists(dir + ".prev")) return false;
  if (auto ok = RestoreBundle(dir); !ok) return errors::Fail(std::move(ok.error()));
  return true;
}

}  // namespace korvantile::control
