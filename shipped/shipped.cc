#include "shipped/shipped.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/file/file.h"

namespace korvantile::shipped {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// Makes dir and its missing parents with kDirMode.
errors::Status MakeDirs(const std::string& dir) {
  std::string partial;
  size_t at = 0;
  while (at <= dir.size()) {
    size_t next = dir.find('/', at);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    at = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return errors::Fail(errors::Error::FromErrno("mkdir " + partial, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Fail("mkdir " + dir + ": not a directory");
  }
  return {};
}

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
  if (auto st = MakeDirs(dir); !st) return fail(st.error());
  for (const EmbeddedFile& f : Files()) {
    const std::string target = dir + "/" + f.path;
    if (auto st = MakeDirs(Parent(target)); !st) return fail(st.error());
    struct stat st {};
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
