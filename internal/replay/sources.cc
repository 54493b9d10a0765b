/*
 * Turns the log inputs into one flat list of files, with a single set of seen paths spanning
 * inputs and siblings. When rotated files are wanted, each path kept is followed by the siblings
 * RotatedSiblings picks from its directory's cached listing. Only a failed expansion is an error;
 * an unlistable directory or a sibling that cannot be examined adds nothing.
 */
#include "internal/replay/sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/file/file.h"
#include "internal/file/path.h"

namespace korvantile::replay {
namespace {

// The names of the directories a listing of sources looks in, each listed
// once however many of its files are read (a pattern's directory may hold
// thousands). Sorted, so that the names with one prefix lie together.
class Listings {
 public:
  // The empty list goes in before the listing is tried, so a directory that fails is not tried
  // again.
  const std::vector<std::string>& Of(const std::string& dir) {
    auto [at, made] = names_.try_emplace(dir);
    if (made) {
      if (auto names = file::ListNames(dir)) at->second = std::move(*names);
    }
    return at->second;
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> names_;
};

}  // namespace

std::vector<std::string> RotatedSiblings(const std::string& path,
                                         const std::vector<std::string>& names) {
  std::vector<std::string> out;
  const std::string dir = file::DirName(path);
  const size_t slash = path.find_last_of('/');
  // For /var/log/auth.log this is "auth.log.", which leaves out auth.log itself and auth.log2.
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  for (auto it = std::lower_bound(names.begin(), names.end(), prefix);
       it != names.end() && it->starts_with(prefix); ++it) {
    if (it->ends_with(".next")) continue;
    std::string sibling = file::JoinPath(dir, *it);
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
  Listings listings;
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
      for (std::string& sibling : RotatedSiblings(path, listings.Of(file::DirName(path)))) {
        // If a pattern yields auth.log and then auth.log.1, the second is taken here as rotated
        // and skipped at its own turn; in the other order it stays an ordinary source.
        if (!seen.insert(sibling).second) continue;
        out.push_back(Source{std::move(sibling), in.category, target, true});
      }
    }
  }
  return out;
}

}  // namespace korvantile::replay
