// Mutator makes deterministic variations of valid inputs for robustness
// tests: byte flips, random bytes, cuts, duplicated runs and insertions of
// tokens (a test's own metacharacters, plus invalid UTF-8, NUL bytes and
// numbers far beyond any integer type).
//
// Contract: the same seed and the same calls give the same texts on every
// run and every machine (only the engine's raw output is used, never a
// library distribution). Mutate() applies one to four edits.
//
// Test-only and header-only. One Mutator per thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvantile::testutil {

// Texts every mutated input may receive whatever the grammar under test.
inline const std::vector<std::string>& HostileTokens() {
  static const std::vector<std::string> tokens = {std::string("\0", 1),
                                                  "\x80",
                                                  "\xc3",
                                                  "\xff\xfe",
                                                  "\xed\xa0\x80",
                                                  "\xf4\x90\x80\x80",
                                                  "\xe2\x82",
                                                  "99999999999999999999999999",
                                                  "-9223372036854775808",
                                                  "9223372036854775807",
                                                  "18446744073709551616",
                                                  "1e999",
                                                  "0x",
                                                  ".",
                                                  "-",
                                                  "+",
                                                  " ",
                                                  "\t",
                                                  "\n",
                                                  "\r\n",
                                                  "%",
                                                  "µ",
                                                  "μ"};
  return tokens;
}

class Mutator {
 public:
  Mutator(uint32_t seed, std::vector<std::string> tokens) : rng_(seed), tokens_(std::move(tokens)) {
    for (const std::string& t : HostileTokens()) tokens_.push_back(t);
  }

  // A number in [0, n); 0 when n is 0.
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  // One of the given items.
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

  // The text after one to four random edits.
  std::string Mutate(std::string_view text) {
    std::string s(text);
    const size_t edits = 1 + Below(4);
    for (size_t i = 0; i < edits; ++i) Edit(&s);
    return s;
  }

  // Random tokens and bytes run together, up to `max_len` bytes or so.
  std::string Noise(size_t max_len) {
    std::string s;
    const size_t len = Below(max_len + 1);
    while (s.size() < len) {
      if (Below(2) == 0) {
        s += Pick(tokens_);
      } else {
        s += static_cast<char>(Below(256));
      }
    }
    return s;
  }

 private:
  void Edit(std::string* s) {
    const size_t at = Below(s->size() + 1);
    switch (Below(6)) {
      case 0:  // flip one bit
        if (!s->empty()) (*s)[Below(s->size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // replace a byte by any byte
        if (!s->empty()) (*s)[Below(s->size())] = static_cast<char>(Below(256));
        break;
      case 2:  // cut a short run
        s->erase(at, 1 + Below(8));
        break;
      case 3:  // truncate
        s->resize(at);
        break;
      case 4:  // repeat a short run
        s->insert(at, s->substr(at, 1 + Below(16)));
        break;
      default:  // insert a token
        s->insert(at, Pick(tokens_));
        break;
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> tokens_;
};

}  // namespace korvantile::testutil
