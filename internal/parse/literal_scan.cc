#include "internal/parse/literal_scan.h"

#include <algorithm>
#include <cstring>

namespace korvantile::parse {
namespace {

// The smallest table: 4 KiB of entries, which stay in the first-level cache.
constexpr int kMinTableBits = 10;

uint32_t Key(const char* p) {
  uint32_t k = 0;
  std::memcpy(&k, p, sizeof k);
  return k;
}

size_t Slot(uint32_t key, int bits) { return (key * 0x9E3779B1u) >> (32 - bits); }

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

void LiteralScan::Found::Reset(size_t literals) {
  ids_.clear();
  if (seen_.size() < literals) seen_.resize(literals, 0);
  if (++stamp_ == 0) {
    // Every stamp was used: the marks start again from none.
    std::fill(seen_.begin(), seen_.end(), 0);
    stamp_ = 1;
  }
}

LiteralScan::LiteralScan() { Refile(kMinTableBits); }

size_t LiteralScan::Entry(const Literal& l) const {
  // The first bytes folded: an exact literal is found at a place whose
  // folded bytes are its own folded.
  char key[kKeyBytes];
  for (size_t i = 0; i < kKeyBytes; ++i) key[i] = FoldByte(l.text[i]);
  return Slot(Key(key), bits_);
}

void LiteralScan::Refile(int bits) {
  bits_ = bits;
  starts_.assign(size_t{1} << bits, 0);
  for (size_t i = 0; i < literals_.size(); ++i) {
    uint32_t& head = starts_[Entry(literals_[i])];
    literals_[i].next = head;
    head = static_cast<uint32_t>(i + 1);
  }
}

std::optional<uint32_t> LiteralScan::Add(std::string_view text, Needle::Case how) {
  if (text.size() < kKeyBytes) return std::nullopt;
  Literal l{std::string(text), how == Needle::Case::kFolded};
  if (l.folded) Fold(text, &l.text);
  const auto [it, fresh] =
      ids_.try_emplace((l.folded ? "f" : "e") + l.text, static_cast<uint32_t>(literals_.size()));
  if (!fresh) return it->second;
  literals_.push_back(std::move(l));
  if (literals_.size() * 2 > starts_.size()) {
    Refile(bits_ + 1);
  } else {
    Literal& added = literals_.back();
    uint32_t& head = starts_[Entry(added)];
    added.next = head;
    head = static_cast<uint32_t>(literals_.size());
  }
  return it->second;
}

bool LiteralScan::At(const Literal& l, std::string_view text, std::string_view folded, size_t at) {
  if (text.size() - at < l.text.size()) return false;
  const std::string_view in = l.folded ? folded : text;
  return std::memcmp(in.data() + at, l.text.data(), l.text.size()) == 0;
}

void LiteralScan::Scan(std::string_view text, std::string* folded, Found* found) const {
  found->Reset(literals_.size());
  if (literals_.empty() || text.size() < kKeyBytes) return;
  Fold(text, folded);
  const std::string_view f(folded->data(), text.size());
  // Read once: the stores of a literal found could otherwise be its members'.
  const uint32_t* const starts = starts_.data();
  const Literal* const literals = literals_.data();
  const int bits = bits_;
  const char* const first = f.data();
  const char* const last = first + (f.size() - kKeyBytes);  // the last place a key begins
  for (const char* p = first; p <= last; ++p) {
    uint32_t i = starts[Slot(Key(p), bits)];
    if (i == 0) continue;
    for (; i != 0; i = literals[i - 1].next) {
      if (!found->Has(i - 1) && At(literals[i - 1], text, f, static_cast<size_t>(p - first))) {
        found->Mark(i - 1);
      }
    }
  }
}

}  // namespace korvantile::parse
