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
#include "internal/regex/piece.h"

namespace korvantile::config {

namespace {

// Replaces every line that `line` matches in *text by the handed-over
// comment of `key` with the first match's value; gives that value, or
// nullopt when no line matches (and *text is unchanged).
std::optional<std::string> CommentOut(std::string* text, const re2::RE2& line,
                                      std::string_view key) {
  const regex::Piece input(*text);
  regex::Piece m[2];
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

errors::Status RewriteAgentYaml(const std::string& agent_yaml, std::string_view text) {
  errors::Result<std::string> target = RealFile(agent_yaml);
  if (!target) return errors::Fail(target.error());
  errors::Result<file::WriteOptions> keep = file::OptionsOf(*target);
  if (!keep) return errors::Fail(keep.error());
  return file::WriteFileAtomic(*target, text, *keep);
}

errors::Status HandOverKeys(const std::string& agent_yaml, HandOver* result) {
  *result = HandOver{};
  errors::Result<std::string> text = file::ReadFile(agent_yaml);
  if (!text) return errors::Fail(text.error());
  std::optional<std::string> state = CommentOut(&*text, LiveStateLine(), "state");
  std::optional<std::string> level = CommentOut(&*text, LiveLevelLine(), "level");
  if (!state && !level) return {};
  *result = HandOver{.state = state.value_or(""), .level = level.value_or(""), .changed = true};
  return RewriteAgentYaml(agent_yaml, *text);
}

std::string ReplaceFirst(std::string_view text, const re2::RE2& pattern,
                         std::string_view replacement, bool* matched) {
  regex::Piece m;
  const bool found =
      pattern.Match(regex::ToPiece(text), 0, text.size(), re2::RE2::UNANCHORED, &m, 1);
  if (matched != nullptr) *matched = found;
  if (!found) return std::string(text);
  const size_t start = static_cast<size_t>(m.data() - text.data());
  std::string out(text.substr(0, start));
  out.append(replacement).append(text.substr(start + m.size()));
  return out;
}

namespace {

// Appends line on a line of its own.
void AppendLine(std::string* text, std::string_view line) {
  if (!text->empty() && text->back() != '\n') text->push_back('\n');
  text->append(line).push_back('\n');
}

// The line written in place of the first live line of the key, else of its
// first commented one, else at the end.
void SetLine(std::string* text, const re2::RE2& live, const re2::RE2* commented,
             std::string_view line) {
  bool matched = false;
  *text = ReplaceFirst(*text, live, line, &matched);
  if (!matched && commented != nullptr) *text = ReplaceFirst(*text, *commented, line, &matched);
  if (!matched) AppendLine(text, line);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

errors::Status TakeBackKeys(const std::string& agent_yaml, std::string_view state,
                            std::string_view level) {
  errors::Result<std::string> text = file::ReadFile(agent_yaml);
  if (!text) return errors::Fail(text.error());
  if (!state.empty()) {
    SetLine(&*text, LiveStateLine(), &CommentedStateLine(), "state: " + std::string(state));
  }
  if (!level.empty()) {
    SetLine(&*text, LiveLevelLine(), &CommentedLevelLine(), "level: " + std::string(level));
  }
  SetLine(&*text, ModeLine(), nullptr, "mode: local");
  regex::Piece controller;
  if (ControllerLine().Match(*text, 0, text->size(), re2::RE2::UNANCHORED, &controller, 1)) {
    const std::string comment =
        "# " + std::string(TrimBlanks(regex::ToView(controller))) + std::string(kLeftRemark);
    *text = ReplaceFirst(*text, ControllerLine(), comment);
  }
  return RewriteAgentYaml(agent_yaml, *text);
}

}  // namespace korvantile::config
