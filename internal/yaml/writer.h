// Writer builds block-style YAML text: mappings, sequences and scalars, with
// every scalar quoted where it must be to read back as the same text, so that
// a value taken from outside can never add or change a key.
//
//   yaml::Writer w;
//   w.Comment("written by the agent");
//   w.Key("state").Scalar("on");
//   w.Key("ports").BeginSequence().Int(22).Int(2222).EndSequence();
//   w.Key("hook").BeginMapping().Key("url").Scalar(u).EndMapping();
//   auto text = w.Finish();
//
// Contract:
// - At the top, Key() opens an implicit root mapping; BeginMapping() or
//   BeginSequence() opens an explicit root that must be ended. One root.
// - In a mapping every value follows a Key(); in a sequence values follow one
//   another. Nested mappings and sequences are indented by `indent` blanks
//   (a sequence item's content by the width of "- "). An empty collection is
//   written {} or [].
// - Misuse (a value without a key, a key twice in one mapping, a key longer
//   than 1024 characters as written, an End that does not match, a second
//   root, nesting deeper than the reader accepts (kMaxDepth), a text that is
//   not valid UTF-8) is
//   remembered; Finish() then fails with that fault instead of giving text.
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::yaml {

// `text` as a YAML scalar: plain when that reads back as the same text and
// as no other type, else double-quoted with \" \\ \n \t \xHH and \uHHHH
// escapes. Quoted, among others: the empty text, leading or trailing blanks,
// ": " or " #" inside, line breaks and control characters, a leading
// indicator (- ? : , [ ] { } # & * ! | > ' " % @ `), and every text that
// reads as null, a boolean (yes/no/on/off/y/n too, in any case), a number
// (1, -1.5, 0x1f, 1e3, .inf, .nan) or a date.
std::string QuoteIfNeeded(std::string_view text);

class Writer {
 public:
  explicit Writer(int indent = 2);

  // One "# " line per line of `text`, at the current indentation. Every
  // YAML line break (\r, \n, U+0085, U+2028, U+2029) starts a new line, and
  // other control characters are written as escapes, so a comment can never
  // end early and let its rest be read as keys.
  Writer& Comment(std::string_view text);
  Writer& Key(std::string_view key);
  Writer& Scalar(std::string_view text);
  Writer& Bool(bool value);
  Writer& Int(std::int64_t value);
  Writer& BeginMapping();
  Writer& EndMapping();
  Writer& BeginSequence();
  Writer& EndSequence();

  // The text written so far.
  const std::string& str() const { return out_; }
  // The whole text, an implicit root mapping closed; or the first misuse.
  errors::Result<std::string> Finish();

 private:
  struct Frame {
    bool mapping = true;
    int column = 0;         // where the children's lines start
    std::string opener;     // "key:" or "-": written before the first child
    bool compact = false;   // first child continues the opener's line
    bool opened = false;    // the opener has been written
    bool implicit = false;  // a root mapping opened by Key()
    int children = 0;
    bool has_key = false;                     // mappings: a Key() waits for its value
    std::string key;                          // its text
    std::set<std::string, std::less<>> keys;  // keys written so far
  };

  bool Misuse(std::string_view what);
  bool CheckText(std::string_view text);
  void StartChildLine(Frame& f);
  void Open(std::size_t level);
  void WriteValue(std::string_view text);
  void Begin(bool mapping);
  void End(bool mapping);

  int indent_;
  std::string out_;
  std::vector<Frame> frames_;
  bool rooted_ = false;  // a root collection has been begun
  std::string misuse_;   // the first misuse, empty when none
};

}  // namespace korvantile::yaml
