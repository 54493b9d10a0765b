#include "config/hand_over.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "config/tables.h"
#include "internal/file/file.h"

namespace korvantile::config {

namespace {

// Replaces every line that `line` matches in *text by the handed-over
// comment of `key` with the first match's value; gives that value, or
// nullopt when no line matches (and *text is unchanged).
std::optional<std::string> CommentOut(std::string* text, const re2::RE2& line,
                                      std::string_view key) {
  const re2::StringPiece input(*text);
  re2::StringPiece m[2];
  std::optional<std::string> value;
  std::string out;
  size_t pos = 0;
  while (pos < input.size() && line.Match(input, pos, input.size(), re2::RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - input.data());
    if (!value) value = std::string(m[1].data(), m[1].size());
    out.append(*text, pos, start - pos);
    out.append("# ").append(key).append(": ").append(*value).append(kHandOverRemark);
    // A match holds at least the key, so the search always moves on.
    pos = start + m[0].size();
  }
  if (!value) return std::nullopt;
  out.append(*text, pos);
  *text = std::move(out);
  return value;
}

// The file to rewrite: agent.yaml itself, or the target of its link, so that
// the rename replaces the file and not the link.
errors::Result<std::string> RealFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  if (!S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return errors::Fail(errors::Error::FromErrno("resolve " + path, errno));
  }
  return std::string(resolved);
}

}  // namespace

errors::Status HandOverKeys(const std::string& agent_yaml, HandOver* result) {
  *result = HandOver{};
  errors::Result<std::string> text = file::ReadFile(agent_yaml);
  if (!text) return errors::Fail(text.error());
  std::optional<std::string> state = CommentOut(&*text, LiveStateLine(), "state");
  std::optional<std::string> level = CommentOut(&*text, LiveLevelLine(), "level");
  if (!state && !level) return {};
  *result = HandOver{.state = state.value_or(""), .level = level.value_or(""), .changed = true};
  errors::Result<std::string> target = RealFile(agent_yaml);
  if (!target) return errors::Fail(target.error());
  errors::Result<file::WriteOptions> keep = file::OptionsOf(*target);
  if (!keep) return errors::Fail(keep.error());
  return file::WriteFileAtomic(*target, *text, *keep);
}

}  // namespace korvantile::config
