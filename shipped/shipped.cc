/*
 * Serves the preset tree compiled into the program and lays it out on disk. Files is a view over
 * the embedded records; Count and Write both walk it, so the tallies and the written tree come
 * from one table. Write makes a file's parent directories before the file itself, stops at the
 * first error and leaves what it has written so far in place.
 */
#include "shipped/shipped.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/file/file.h"

namespace korvantile::shipped {
namespace {

// Presets hold no secret, and the agent may run as a user other than the
// one that wrote them: everyone may read them.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::span<const EmbeddedFile> Files() { return {kEmbeddedFiles, kEmbeddedFileCount}; }

std::map<std::string, int> Count() {
  std::map<std::string, int> out;
  for (const EmbeddedFile& f : Files()) {
    const std::string path = f.path;
    const size_t slash = path.find('/');
    // "rules/ssh.yaml" adds one to "rules"; deeper levels still count under their first directory.
    if (slash != std::string::npos) ++out[path.substr(0, slash)];
  }
  return out;
}

errors::Result<WriteResult> Write(const std::string& dir, WriteResult* partial) {
  WriteResult counts;
  auto fail = [&](errors::Error err) -> errors::Result<WriteResult> {
    if (partial) *partial = counts;
    return errors::Fail(std::move(err));
  };
  if (auto st = file::MakeDirs(dir, kDirMode); !st) return fail(st.error());
  for (const EmbeddedFile& f : Files()) {
    const std::string target = dir + "/" + f.path;
    if (auto st = file::MakeDirs(Parent(target), kDirMode); !st) return fail(st.error());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the target counts as already there even
    // when it dangles.
    if (::lstat(target.c_str(), &st) == 0) {
      ++counts.already_there;
      continue;
    }
    if (auto w = file::WriteFileAtomic(target, std::string_view(f.data, f.size),
                                       file::WriteOptions{kFileMode});
        !w) {
      return fail(w.error());
    }
    ++counts.written;
  }
  if (partial) *partial = counts;
  return counts;
}

}  // namespace korvantile::shipped
