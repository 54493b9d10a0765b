#include "internal/replay/sources.h"

#include <sys/stat.h>

#include <string_view>

#include "internal/file/file.h"
#include "internal/file/path.h"

namespace korvantile::replay {

std::vector<std::string> RotatedSiblings(const std::string& path) {
  std::vector<std::string> out;
  const std::string dir = file::DirName(path);
  const size_t slash = path.find_last_of('/');
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  auto names = file::ListNames(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || name.ends_with(".next")) continue;
    std::string sibling = file::JoinPath(dir, name);
    struct stat st {};
    if (::stat(sibling.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(sibling));
  }
  return out;
}

errors::Result<std::vector<Source>> ListSources(const std::vector<config::LogInput>& inputs,
                                                const std::set<std::string>* wanted, bool rotated) {
  std::vector<Source> out;
  std::set<std::string> seen;
  for (const config::LogInput& in : inputs) {
    if (in.path.empty()) continue;
    auto paths = in.Expand();
    if (!paths) return std::unexpected(paths.error());
    for (const std::string& path : *paths) {
      if (!seen.insert(path).second) continue;
      if (wanted != nullptr && !wanted->contains(in.category)) continue;
      std::string target = in.TargetOf(path);
      out.push_back(Source{path, in.category, target, false});
      if (!rotated) continue;
      for (std::string& sibling : RotatedSiblings(path)) {
        if (!seen.insert(sibling).second) continue;
        out.push_back(Source{std::move(sibling), in.category, target, true});
      }
    }
  }
  return out;
}

}  // namespace korvantile::replay
