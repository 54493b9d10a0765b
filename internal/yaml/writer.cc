/*
 * Turns a chain of calls into block YAML held in one output string. The call state is a stack of
 * frames, one per open collection. Neither a key nor the start of a collection is written at once:
 * both wait until a value, a comment or an end shows which layout fits. WriteValue, Comment and
 * End then go through StartChildLine and Open, which write pending openers from the outside in.
 * The free functions choose between plain and quoted text and write the escapes. The first misuse
 * stops further output, and Finish returns it in place of the text.
 */
#include "internal/yaml/writer.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "internal/text/utf8.h"
#include "internal/yaml/reader.h"

namespace korvantile::yaml {
namespace {

// Characters that give a scalar another meaning when it starts with them.
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
// Plain texts that some YAML reader takes for null or a boolean.
constexpr std::array<std::string_view, 10> kReservedWords = {"null", "~",  "true", "false", "yes",
                                                             "no",   "on", "off",  "y",     "n"};
// Characters of every number form YAML knows (decimal, 0x/0o/0b, exponents,
// 1:30 sexagesimal, digit separators); a text made of them only, starting
// like a number, is quoted.
constexpr std::string_view kNumberChars = "0123456789abcdefABCDEFxXoO._+-:";
// The longest key, in characters as written, that YAML readers take without
// an explicit "? " indicator; a longer one would make the file unreadable.
constexpr std::size_t kMaxKeyChars = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts, so the result is 1.
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// True for a character a plain or quoted scalar may not hold as it is:
// controls, line breaks beyond \n, and the byte-order mark.
bool NeedsEscape(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

bool MayReadAsNumber(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string lower = text::ToLowerASCII(body);
  if (lower == ".inf" || lower == ".nan") return true;
  // A leading "." too: YAML 1.1 readers take "." and "._5" for floats.
  bool starts = !body.empty() && (IsDigit(body[0]) || body[0] == '.');
  return starts && body.find_first_not_of(kNumberChars) == std::string_view::npos;
}

// Four digits and a dash are enough. "2026-08-14" passes as a number already, but the T in
// "2026-08-14T18:00:00Z" is no number character, so that text is caught here.
bool MayReadAsDate(std::string_view s) {
  return s.size() >= 5 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) &&
         s[4] == '-';
}

bool HasEscapedCharacter(std::string_view s) {
  while (!s.empty()) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, &r);
    // The length tells a byte that does not decode from the same error character properly encoded,
    // which takes more than one byte.
    if (NeedsEscape(r) || (r == text::kRuneError && n == 1)) return true;
    s.remove_prefix(n);
  }
  return false;
}

bool NeedsQuotes(std::string_view s) {
  // Has to come first: front() and back() below are undefined on an empty view.
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return true;
  }
  // "<<" is the merge key and "=" the value key of YAML 1.1 readers.
  if (s.starts_with("...") || s == "<<" || s == "=") return true;
  if (HasEscapedCharacter(s)) return true;
  std::string lower = text::ToLowerASCII(s);
  for (std::string_view w : kReservedWords) {
    if (lower == w) return true;
  }
  return MayReadAsNumber(s) || MayReadAsDate(s);
}

void AppendHex(std::string* out, std::string_view prefix, unsigned value, int digits) {
  // Holds at most four hex digits and the terminator: NeedsEscape is true for nothing above
  // U+FFFF.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  out->append(prefix).append(buf);
}

void AppendEscaped(std::string* out, char32_t r, std::string_view raw) {
  switch (r) {
    case '"':
      *out += "\\\"";
      return;
    case '\\':
      *out += "\\\\";
      return;
    case '\0':
      *out += "\\0";
      return;
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\v':
      *out += "\\v";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\r':
      *out += "\\r";
      return;
    case 0x1B:
      *out += "\\e";
      return;
    default:
      break;
  }
  if (r == text::kRuneError && raw.size() == 1) {
    // Not UTF-8: YAML can hold no such byte, \xHH is the nearest it has.
    AppendHex(out, "\\x", static_cast<unsigned char>(raw[0]), 2);
  } else if (r <= 0xFF && NeedsEscape(r)) {
    AppendHex(out, "\\x", static_cast<unsigned>(r), 2);
  } else if (NeedsEscape(r)) {
    AppendHex(out, "\\u", static_cast<unsigned>(r), 4);
  } else {
    out->append(raw);
  }
}

// The length of the line break at the start of `s` (\r\n, \r, \n, U+0085,
// U+2028, U+2029: YAML readers end a line at each), 0 when none.
std::size_t BreakLength(std::string_view s) {
  // The pair is tested before a lone \r, or one \r\n would count as two breaks and add an empty
  // comment line.
  if (s.starts_with("\r\n")) return 2;
  if (s.starts_with('\r') || s.starts_with('\n')) return 1;
  if (s.starts_with("\xC2\x85")) return 2;
  if (s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// The lines of a comment (valid UTF-8): split at every line break, with any
// other character no YAML text may hold written as its escape.
std::vector<std::string> CommentLines(std::string_view s) {
  // Starting with one line makes an empty comment come out as a single "#".
  std::vector<std::string> lines(1);
  while (!s.empty()) {
    if (std::size_t n = BreakLength(s)) {
      lines.emplace_back();
      s.remove_prefix(n);
      continue;
    }
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, &r);
    if (r != '\t' && NeedsEscape(r)) {
      AppendEscaped(&lines.back(), r, s.substr(0, n));
    } else {
      lines.back().append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return lines;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, &r);
    AppendEscaped(&out, r, s.substr(0, n));
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace

std::string QuoteIfNeeded(std::string_view text) {
  return NeedsQuotes(text) ? DoubleQuoted(text) : std::string(text);
}

Writer::Writer(int indent) : indent_(indent < 1 ? 2 : indent) {}

bool Writer::Misuse(std::string_view what) {
  // Later faults are dropped, so Finish reports the one that came first.
  if (misuse_.empty()) misuse_ = "yaml writer: " + std::string(what);
  return false;
}

bool Writer::CheckText(std::string_view text) {
  if (text::ValidUTF8(text)) return true;
  return Misuse(text::Quote(text) + " is not valid UTF-8");
}

// Moves the output to where the next child of `f` begins. `f` must be an element of frames_, since
// its index comes from its address. A pending opener is written through the parent, which may be
// pending too; the recursion ends at the root, which is created opened. For a list of lists under
// "matrix", one call gives "matrix:", a new line, two blanks and "- ", ready for "- a".
void Writer::StartChildLine(Frame& f) {
  if (f.opened) {
    out_.append(static_cast<std::size_t>(f.column), ' ');
    return;
  }
  Open(static_cast<std::size_t>(&f - frames_.data()));
  if (f.compact) {
    out_ += ' ';
  } else {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(f.column), ' ');
  }
}

void Writer::Open(std::size_t level) {
  Frame& f = frames_[level];
  StartChildLine(frames_[level - 1]);
  out_ += f.opener;
  f.opened = true;
}

Writer& Writer::Comment(std::string_view text) {
  if (!misuse_.empty() || !CheckText(text)) return *this;
  // The key is not in the output yet, so the comment would come out ahead of it.
  if (!frames_.empty() && frames_.back().has_key) {
    Misuse("a comment between a key and its value");
    return *this;
  }
  for (const std::string& line : CommentLines(text)) {
    // This may open a pending collection but leaves `children` alone, so End still knows to write
    // {} or [].
    if (!frames_.empty()) StartChildLine(frames_.back());
    out_ += line.empty() ? "#" : "# " + line;
    out_ += '\n';
  }
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (!misuse_.empty() || !CheckText(key)) return *this;
  if (frames_.empty()) {
    if (rooted_) {
      Misuse("a second root");
      return *this;
    }
    // A root has no opener and no parent, hence `opened` from the start; `implicit` keeps
    // EndMapping from closing it.
    frames_.push_back(Frame{.mapping = true, .opened = true, .implicit = true});
    rooted_ = true;
  }
  Frame& f = frames_.back();
  if (!f.mapping) {
    Misuse("key " + text::Quote(key) + " inside a list");
  } else if (f.has_key) {
    Misuse("key " + text::Quote(f.key) + " has no value");
  } else if (std::size_t n = CharCount(QuoteIfNeeded(key)); n > kMaxKeyChars) {
    // The count includes quotes and escapes: 1023 letters and a line break make 1023 + 2 + 2 =
    // 1027.
    Misuse("a key of " + std::to_string(n) + " characters (YAML keys hold at most " +
           std::to_string(kMaxKeyChars) + ")");
  } else if (!f.keys.emplace(key).second) {
    Misuse("key " + text::Quote(key) + " written twice");
  } else {
    // The key is only stored here; WriteValue writes it before a scalar, and Begin turns it into a
    // collection's opener.
    f.has_key = true;
    f.key = std::string(key);
  }
  return *this;
}

// `text` goes out as given, so Scalar quotes it first, while Bool and Int pass plain forms. The
// checks come before StartChildLine, so a misuse writes nothing.
void Writer::WriteValue(std::string_view text) {
  if (!misuse_.empty()) return;
  if (frames_.empty()) {
    Misuse("a scalar outside any mapping or list");
    return;
  }
  Frame& f = frames_.back();
  if (f.mapping && !f.has_key) {
    Misuse("a value without a key");
    return;
  }
  StartChildLine(f);
  if (f.mapping) {
    out_ += QuoteIfNeeded(f.key) + ": ";
    f.has_key = false;
  } else {
    out_ += "- ";
  }
  out_.append(text);
  out_ += '\n';
  ++f.children;
}

Writer& Writer::Scalar(std::string_view text) {
  if (CheckText(text)) WriteValue(QuoteIfNeeded(text));
  return *this;
}

Writer& Writer::Bool(bool value) {
  WriteValue(value ? "true" : "false");
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  WriteValue(std::to_string(value));
  return *this;
}

void Writer::Begin(bool mapping) {
  if (!misuse_.empty()) return;
  if (frames_.empty()) {
    if (rooted_) {
      Misuse("a second root");
      return;
    }
    frames_.push_back(Frame{.mapping = mapping, .opened = true});
    rooted_ = true;
    return;
  }
  Frame& parent = frames_.back();
  if (parent.mapping && !parent.has_key) {
    Misuse("a value without a key");
    return;
  }
  // The root counts as a level. The limit also bounds the recursion between StartChildLine and
  // Open.
  if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) {
    std::string what = "nesting deeper than ";
    what.append(std::to_string(kMaxDepth)).append(" levels");
    Misuse(what);
    return;
  }
  Frame f{.mapping = mapping};
  if (parent.mapping) {
    f.opener = QuoteIfNeeded(parent.key) + ":";
    // With indent 4, a mapping in a top-level list has column 2, and a mapping under one of its
    // keys column 6.
    f.column = parent.column + indent_;
    parent.has_key = false;
  } else {
    f.opener = "-";
    f.column = parent.column + 2;  // the width of "- "
    f.compact = true;
  }
  // Done before push_back, which may move the frames and leave `parent` dangling.
  ++parent.children;
  frames_.push_back(std::move(f));
}

void Writer::End(bool mapping) {
  if (!misuse_.empty()) return;
  if (frames_.empty() || frames_.back().mapping != mapping || frames_.back().implicit) {
    Misuse(mapping ? "EndMapping without its BeginMapping"
                   : "EndSequence without its BeginSequence");
    return;
  }
  Frame& f = frames_.back();
  if (f.has_key) {
    Misuse("key " + text::Quote(f.key) + " has no value");
    return;
  }
  if (f.children == 0) {
    std::string_view empty = mapping ? "{}" : "[]";
    if (!f.opened) {
      // An unopened frame is not the root, so Open has a level above it. The brackets then share
      // the opener's line, as in "empty: {}".
      Open(frames_.size() - 1);
      out_ += ' ';
    } else {
      // Either an empty explicit root or a collection holding just comments: the brackets get a
      // line of their own.
      out_.append(static_cast<std::size_t>(f.column), ' ');
    }
    out_.append(empty);
    out_ += '\n';
  }
  frames_.pop_back();
}

Writer& Writer::BeginMapping() {
  Begin(true);
  return *this;
}

Writer& Writer::EndMapping() {
  End(true);
  return *this;
}

Writer& Writer::BeginSequence() {
  Begin(false);
  return *this;
}

Writer& Writer::EndSequence() {
  End(false);
  return *this;
}

errors::Result<std::string> Writer::Finish() {
  // No End call can close the implicit root, so it is closed here, unless its last key still waits
  // for a value.
  if (misuse_.empty() && frames_.size() == 1 && frames_.back().implicit) {
    if (frames_.back().has_key) {
      Misuse("key " + text::Quote(frames_.back().key) + " has no value");
    } else {
      frames_.pop_back();
    }
  }
  if (misuse_.empty() && !frames_.empty()) Misuse("a mapping or list left open");
  if (!misuse_.empty()) return errors::Fail(misuse_, errors::Code::kInvalid);
  return out_;
}

}  // namespace korvantile::yaml
