/*
 * Turns the position in nft's error text into the characters it points at in the script, then
 * matches those against entries. OffendingToken builds the Token that ElementIs compares with an
 * entry's rendered texts; MissingElementIn needs no script and takes the element from the error
 * itself.
 */
#include "internal/nft/diagnosis.h"
#include "internal/text/strings.h"

#include <charconv>
#include <vector>

namespace korvantile::nft {
namespace {

// Reads decimal digits at `at`; false when there are none.
bool Number(std::string_view s, std::size_t& at, long& out) {
  // from_chars also takes a minus sign, so callers check the range; on overflow or no digits `at`
  // stays where it was.
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data() + at) return false;
  at = static_cast<std::size_t>(end - s.data());
  return true;
}

// Blank lines are kept so that indexes match nft's line numbers, but a final newline adds no line:
// "a\n\nb\n" gives "a", "", "b". The views point into script.
std::vector<std::string_view> Lines(std::string_view script) {
  std::vector<std::string_view> lines;
  while (!script.empty()) {
    auto nl = script.find('\n');
    lines.push_back(script.substr(0, nl));
    if (nl == std::string_view::npos) break;
    script.remove_prefix(nl + 1);
  }
  return lines;
}

// The set of "<verb> element inet <table> <set> { ... }": the fifth word.
std::string SetOfLine(std::string_view line) {
  for (int word = 0; word < 4; ++word) {
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
  }
  return std::string(line.substr(0, line.find(' ')));
}

}  // namespace

std::optional<Token> OffendingToken(std::string_view error, std::string_view script) {
  auto at = error.find("stdin:");
  if (at == std::string_view::npos) return std::nullopt;
  at += 6;
  long line = 0, first = 0, last = 0;
  if (!Number(error, at, line) || at >= error.size() || error[at] != ':') return std::nullopt;
  ++at;
  if (!Number(error, at, first)) return std::nullopt;
  last = first;
  if (at < error.size() && error[at] == '-') {
    std::size_t after = at + 1;
    // Without digits after the "-", the position stays a single column.
    if (long l = 0; Number(error, after, l)) last = l;
  }
  auto lines = Lines(script);
  if (line < 1 || line > static_cast<long>(lines.size())) return std::nullopt;
  std::string_view text = lines[static_cast<std::size_t>(line - 1)];
  // Columns count from 1 and include the last: 42-53 becomes offset 41, length 12.
  if (first < 1 || last < first || last > static_cast<long>(text.size())) return std::nullopt;
  Token token;
  token.text = std::string(text::TrimSpace(text.substr(
      static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1))));
  token.additions = text.starts_with("add ");
  token.set = SetOfLine(text);
  const std::size_t open = text.find('{');
  token.container = open == std::string_view::npos || static_cast<std::size_t>(first - 1) < open;
  return token;
}

std::string MissingElementIn(std::string_view error) {
  auto open = error.rfind('{');
  if (open == std::string_view::npos) return {};
  auto close = error.rfind('}');
  if (close == std::string_view::npos || close < open) return {};
  return std::string(text::TrimSpace(error.substr(open + 1, close - open - 1)));
}

bool ElementIs(const Entry& entry, const Token& token) {
  auto r = Render(entry, false);
  if (!r) return false;
  // An unknown set ("") rules nothing out.
  if (!token.set.empty() && r->set != token.set) return false;
  for (const auto& raw : r->texts) {
    std::string_view text = text::TrimSpace(raw);
    // An empty text would equal an empty token, which a position on blanks gives.
    if (text.empty()) continue;
    if (token.text == text) return true;
    if (token.text.size() > text.size() && std::string_view(token.text).starts_with(text) &&
        token.text[text.size()] == ' ') {
      return true;
    }
  }
  return false;
}

}  // namespace korvantile::nft
