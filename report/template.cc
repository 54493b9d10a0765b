#include "report/template.h"

#include <ctime>
#include <map>
#include <set>

#include "internal/text/printable.h"
#include "internal/text/strings.h"
#include "internal/text/utf8.h"

namespace korvantile::report {
namespace {

// A value longer than this many characters is cut, and "…" marks the cut.
constexpr size_t kValueRunes = 200;
// Values of one name shown at most.
constexpr size_t kValuesShown = 3;
// Bytes kept free for what follows when more values of a name are added.
constexpr size_t kReserve = 48;

std::string Truncate(std::string_view v) {
  if (text::RuneCount(v) <= kValueRunes) return std::string(v);
  return std::string(text::CutRunes(v, kValueRunes)) + "…";
}

// Whether s ends in a whole character (an invalid or partial sequence at the
// end does not count; a real U+FFFD does).
bool EndsWhole(std::string_view s) {
  for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    char32_t rune;
    size_t n = text::DecodeRune(s.substr(s.size() - k), &rune);
    return n == k && !(rune == text::kRuneError && n == 1);
  }
  return false;
}

}  // namespace

std::string Comment(std::string_view s) { return CommentWithin(s, kCommentBytes); }

std::string RepeatComment(std::string_view comment, Time at) {
  const time_t secs = static_cast<time_t>(at.time_since_epoch().count());
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), " | %Y-%m-%d %H:%M UTC", &tm);
  const std::string_view suffix(buf, n);
  return CommentWithin(comment, kCommentBytes - suffix.size()) + std::string(suffix);
}

std::string CommentWithin(std::string_view s, size_t limit) {
  // What the client wrote (a user agent, a user name) is shown on the
  // service's pages and in its exports: nothing that drives a terminal or
  // reorders the text goes out as it is.
  const std::string shown = text::Printable(text::TrimSpace(s));
  std::string_view t = text::TrimSpace(shown);
  if (t.size() <= limit) return std::string(t);
  size_t cut = limit;
  while (cut > 0 && !EndsWhole(t.substr(0, cut))) --cut;
  return std::string(text::TrimSpace(t.substr(0, cut)));
}

std::string Template::Compose(const std::vector<Fact>& facts) const {
  return ComposeWithin(facts, kCommentBytes);
}

std::string Template::ComposeWithin(const std::vector<Fact>& facts, size_t limit) const {
  std::string_view opening = text::TrimSpace(brief);
  if (opening.empty()) opening = text::TrimSpace(says);
  std::string out(opening);

  // Names in the order they first appear, each with its distinct values in
  // the order they first appear.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::map<std::string, size_t> index;
  std::set<std::pair<std::string, std::string>> taken;
  for (const Fact& f : facts) {
    // Filtered before it is measured, so that the limit holds what is sent.
    std::string value = text::Printable(text::TrimSpace(f.value));
    if (f.name.empty() || value.empty()) continue;
    if (!taken.emplace(f.name, value).second) continue;
    auto [it, fresh] = index.emplace(f.name, groups.size());
    if (fresh) groups.push_back({f.name, {}});
    groups[it->second].second.push_back(std::move(value));
  }

  for (const auto& [name, values] : groups) {
    out += " | ";
    out += name;
    out += ": ";
    out += Truncate(values[0]);
    size_t shown = 1;
    for (; shown < values.size() && shown < kValuesShown; ++shown) {
      std::string piece = ", " + Truncate(values[shown]);
      if (limit > 0 && out.size() + piece.size() + kReserve > limit) break;
      out += piece;
    }
    if (shown < values.size()) out += " (+" + std::to_string(values.size() - shown) + " more)";
  }
  if (limit != 0) return Comment(out);
  return std::string(text::TrimSpace(text::Printable(out)));
}

}  // namespace korvantile::report
