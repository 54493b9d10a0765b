#include "internal/parse/literal_scan.h"

#include <cstring>

namespace korvantile::parse {
namespace {

// Table entries: a power of two, few enough to stay in the first-level
// cache (8 KiB), enough that a line's places seldom meet a literal's entry.
constexpr int kTableBits = 10;

uint32_t Key(const char* p) {
  uint32_t k = 0;
  std::memcpy(&k, p, sizeof k);
  return k;
}

size_t Slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kTableBits); }

// The ASCII letters of eight bytes folded to lower case, every other byte kept.
uint64_t FoldWord(uint64_t w) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t low7 = w & ~kHigh;
  const uint64_t from_a = low7 + 0x3f3f3f3f3f3f3f3fULL;    // high bit: byte >= 'A'
  const uint64_t beyond_z = low7 + 0x2525252525252525ULL;  // high bit: byte > 'Z'
  const uint64_t upper = from_a & ~beyond_z & ~w & kHigh;
  return w | (upper >> 2);
}

char FoldByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

void Fold(std::string_view text, std::string* out) {
  if (out->size() < text.size()) out->resize(text.size());
  const char* in = text.data();
  char* to = out->data();
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, in + i, 8);
    w = FoldWord(w);
    std::memcpy(to + i, &w, 8);
  }
  for (; i < text.size(); ++i) to[i] = FoldByte(in[i]);
}

}  // namespace

LiteralScan::LiteralScan() : starts_(size_t{1} << kTableBits) {}

std::optional<int> LiteralScan::Add(std::string_view text, Needle::Case how) {
  if (text.size() < kKeyBytes) return std::nullopt;
  Literal l{std::string(text), how == Needle::Case::kFolded};
  if (l.folded) Fold(text, &l.text);
  for (size_t i = 0; i < literals_.size(); ++i) {
    if (literals_[i].text == l.text && literals_[i].folded == l.folded) return static_cast<int>(i);
  }
  if (literals_.size() == kMaxScanned) return std::nullopt;
  std::string key;
  Fold(l.text, &key);
  starts_[Slot(Key(key.data()))] |= uint64_t{1} << literals_.size();
  literals_.push_back(std::move(l));
  return static_cast<int>(literals_.size() - 1);
}

bool LiteralScan::At(const Literal& l, std::string_view text, std::string_view folded,
                     size_t at) const {
  if (text.size() - at < l.text.size()) return false;
  const std::string_view in = l.folded ? folded : text;
  return std::memcmp(in.data() + at, l.text.data(), l.text.size()) == 0;
}

uint64_t LiteralScan::Scan(std::string_view text, std::string* folded) const {
  if (literals_.empty() || text.size() < kKeyBytes) return 0;
  Fold(text, folded);
  const std::string_view f(folded->data(), text.size());
  const uint64_t* const starts = starts_.data();
  const char* const first = f.data();
  const char* const last = first + (f.size() - kKeyBytes);  // the last place a key begins
  uint64_t found = 0;
  for (const char* p = first; p <= last; ++p) {
    uint64_t maybe = starts[Slot(Key(p))];
    if (maybe == 0) continue;
    for (maybe &= ~found; maybe != 0; maybe &= maybe - 1) {
      const int i = __builtin_ctzll(maybe);
      if (At(literals_[static_cast<size_t>(i)], text, f, static_cast<size_t>(p - first))) {
        found |= uint64_t{1} << i;
      }
    }
  }
  return found;
}

}  // namespace korvantile::parse
