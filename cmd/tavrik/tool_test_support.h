// Test support for running the built tool as a program (see
// internal/testutil/program.h), for reading back what a verb run in this
// process printed, and for hostile texts and the check that none of their
// controls reached the output.
#pragma once

#include <cstdio>
#include <string>

#include "cmd/tavrik/output.h"
#include "internal/testutil/program.h"
#include "internal/text/utf8.h"

namespace korvantile::tavrik {

using testutil::Ran;
using testutil::RunOptions;
using testutil::RunProgram;
using testutil::ThrowawayUser;

// A text written to drive a terminal: a window title, a screen wipe, an
// 8-bit CSI, a right-to-left override, an isolate, a line break and a
// byte that is no UTF-8; and what the printable filter makes of it.
inline constexpr std::string_view kHostile =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "1m\u202eevil\u2066\nlie\xff";
inline constexpr std::string_view kHostileShown = "·]0;owned··[2J·1m·evil··lie\uFFFD";

// The first character of out a terminal would act on (a control other
// than tab and line break, DEL, C1, a bidirectional control, a byte that
// is no UTF-8), described; "" when there is none.
inline std::string FirstControl(std::string_view out) {
  for (size_t i = 0; i < out.size();) {
    char32_t r = 0;
    const size_t n = text::DecodeRune(out.substr(i), &r);
    const bool bad = (r == text::kRuneError && n == 1) || (r < 0x20 && r != '\t' && r != '\n') ||
                     (r >= 0x7f && r <= 0x9f) || r == 0x061c || r == 0x200e || r == 0x200f ||
                     (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
    if (bad)
      return "U+" + std::to_string(static_cast<uint32_t>(r)) + " at byte " + std::to_string(i);
    i += n;
  }
  return "";
}

// An Output over two temporary files, read back whole.
class Captured {
 public:
  Captured()
      : out_file_(std::tmpfile()), err_file_(std::tmpfile()), output_(out_file_, err_file_) {}
  ~Captured() {
    std::fclose(out_file_);
    std::fclose(err_file_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  Output& output() { return output_; }
  std::string Out() const { return Read(out_file_); }
  std::string Err() const { return Read(err_file_); }

 private:
  static std::string Read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }

  std::FILE* out_file_;
  std::FILE* err_file_;
  Output output_;
};

}  // namespace korvantile::tavrik
