// Template is the report text of one report preset, and Compose builds the
// free-text comment of one report from it and the facts of one ban: the
// preset's brief (or its explanation), then " | name: value, value" per
// fact name, at most three values a name, within the service's 1024 bytes.
//
// Comment is the last step of every comment, also applied to each comment
// the reporting client sends: trimmed, passed through the printable filter
// (text::Printable: control characters, C1 and bidirectional controls
// become "·", bytes that are not UTF-8 U+FFFD), cut to 1024 bytes on a
// character. Composition filters each fact's value before it measures it.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/category.h"
#include "report/reset.h"

namespace korvantile::report {

// The service's limit on a comment, in bytes.
inline constexpr size_t kCommentBytes = 1024;

struct Fact {
  std::string name;
  std::string value;
};

struct Template {
  std::string name;
  std::vector<Category> categories;
  std::string says;                  // what the offender did and why it matters
  std::string brief;                 // a short label; opens the comment when not blank
  std::vector<std::string> include;  // field names offered as facts

  // The comment for one report, within kCommentBytes.
  std::string Compose(const std::vector<Fact>& facts) const;
  // The same within limit bytes; 0 means no limit (only trimmed).
  std::string ComposeWithin(const std::vector<Fact>& facts, size_t limit) const;
};

// s trimmed and made printable, cut to at most kCommentBytes without
// splitting a character, trimmed again at its end.
std::string Comment(std::string_view s);
// The same within limit bytes.
std::string CommentWithin(std::string_view s, size_t limit);

// The comment of a repeat report or a renewal: the comment, then
// " | YYYY-MM-DD HH:MM UTC" of the offence. The comment is cut first so
// that the whole stays within kCommentBytes and the time is never lost to
// the service's cut.
std::string RepeatComment(std::string_view comment, Time at);

}  // namespace korvantile::report
