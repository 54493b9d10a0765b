#include "internal/parse/needle.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvantile::parse {
namespace {

constexpr uint8_t Lower(uint8_t b) {
  return static_cast<uint8_t>(static_cast<uint8_t>(b - 'A') < 26 ? b + 32 : b);
}
constexpr uint8_t Upper(uint8_t b) {
  return static_cast<uint8_t>(static_cast<uint8_t>(b - 'a') < 26 ? b - 32 : b);
}

// How often a byte stands in log text, roughly: blanks, lower-case letters
// by their frequency in English, digits and the separators of stamps and
// addresses are common; capitals, brackets and other signs are rare.
int Commonness(uint8_t b) {
  constexpr const char* kLettersByFrequency = "etaoinsrhldcumfpgwybvkxjqz";
  if (b == ' ') return 100;
  if (const char* at = std::strchr(kLettersByFrequency, Lower(b)); at != nullptr && b != 0) {
    const int rank = static_cast<int>(at - kLettersByFrequency);
    return (b >= 'a' ? 90 : 50) - rank;
  }
  if (b >= '0' && b <= '9') return 75;
  if (b == '.' || b == ':' || b == '-' || b == '/') return 70;
  return 20;
}

}  // namespace

Needle::Needle(std::string_view text, Case c) : text_(text), folded_(c == Case::kFolded) {
  if (folded_) {
    for (char& ch : text_) ch = static_cast<char>(Lower(static_cast<uint8_t>(ch)));
  }
  if (text_.empty()) return;
  // The rarest byte, then the rarest other byte; a folded letter counts as
  // common as its lower case, since both cases match.
  auto commonness = [&](size_t i) { return Commonness(static_cast<uint8_t>(text_[i])); };
  for (size_t i = 1; i < text_.size(); ++i) {
    if (commonness(i) < commonness(at_[0])) at_[0] = i;
  }
  at_[1] = at_[0] == 0 ? text_.size() - 1 : 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (i != at_[0] && text_[i] != text_[at_[0]] && commonness(i) < commonness(at_[1])) at_[1] = i;
  }
  for (int k = 0; k < 2; ++k) {
    const auto b = static_cast<uint8_t>(text_[at_[k]]);
    probe_[k][0] = b;
    probe_[k][1] = folded_ ? Upper(b) : b;
  }
}

bool Needle::At(const char* p) const {
  if (!folded_) return std::memcmp(p, text_.data(), text_.size()) == 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (Lower(static_cast<uint8_t>(p[i])) != static_cast<uint8_t>(text_[i])) return false;
  }
  return true;
}

bool Needle::In(std::string_view text) const {
  const size_t n = text_.size();
  if (n == 0) return true;
  if (text.size() < n) return false;
  const char* p = text.data();
  // One past the last place where the needle can start.
  const char* const end = text.data() + (text.size() - n + 1);
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i a0 = _mm_set1_epi8(static_cast<char>(probe_[0][0]));
    const __m128i a1 = _mm_set1_epi8(static_cast<char>(probe_[0][1]));
    // Where the rarest byte may start the needle among the sixteen starts
    // from q; the load ends at the text's last byte at most.
    const auto starts = [&](const char* q) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at_[0]));
      return static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, a0), _mm_cmpeq_epi8(a, a1))));
    };
    // The second rarest byte, then the whole needle, where the first agrees.
    const auto found = [&](const char* q, uint32_t mask) {
      for (; mask != 0; mask &= mask - 1) {
        const char* start = q + __builtin_ctz(mask);
        const auto b = static_cast<uint8_t>(start[at_[1]]);
        if ((b == probe_[1][0] || b == probe_[1][1]) && At(start)) return true;
      }
      return false;
    };
    for (; end - p >= 32; p += 32) {
      if (found(p, starts(p) | starts(p + 16) << 16)) return true;
    }
    if (end - p >= 16) {
      if (found(p, starts(p))) return true;
      p += 16;
    }
    // The last starts: one step moved back to end at end, looking again at
    // a few starts rather than one at a time at the rest.
    return p != end && found(end - 16, starts(end - 16));
  }
#endif
  for (; p != end; ++p) {
    const auto a = static_cast<uint8_t>(p[at_[0]]);
    const auto b = static_cast<uint8_t>(p[at_[1]]);
    if ((a == probe_[0][0] || a == probe_[0][1]) && (b == probe_[1][0] || b == probe_[1][1]) &&
        At(p)) {
      return true;
    }
  }
  return false;
}

}  // namespace korvantile::parse
