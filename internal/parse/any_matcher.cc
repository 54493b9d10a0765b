/*
 * Builds the automaton in stages and then runs texts through it. The constructor lays the folded
 * tokens into a trie, completes the missing transitions breadth first, copies the lower-case
 * columns to the upper-case ones and last derives the start bytes. Test depends on that finished
 * table: it indexes by raw byte and never meets a negative entry.
 */
#include "internal/parse/any_matcher.h"

#include <array>
#include <deque>

namespace korvantile::parse {
namespace {

constexpr int kAlphabet = 256;

constexpr std::array<uint8_t, kAlphabet> MakeFold() {
  std::array<uint8_t, kAlphabet> t{};
  for (int b = 0; b < kAlphabet; ++b) {
    t[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
  return t;
}
constexpr std::array<uint8_t, kAlphabet> kFold = MakeFold();

}  // namespace

uint8_t FoldByte(uint8_t b) { return kFold[b]; }

AnyMatcher::AnyMatcher(const std::vector<std::string>& tokens) {
  auto add_state = [this] {
    next_.resize(next_.size() + kAlphabet, -1);
    term_.push_back(0);
    return static_cast<int32_t>(term_.size() - 1);
  };
  add_state();
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    int32_t s = 0;
    for (unsigned char c : token) {
      const size_t at = static_cast<size_t>(s) * kAlphabet + kFold[c];
      if (next_[at] < 0) {
        // add_state resizes next_ and may move it, so the new state is made before the entry is
        // indexed, and no reference is held across the call.
        const int32_t fresh = add_state();
        next_[at] = fresh;
      }
      s = next_[at];
    }
    term_[s] = 1;
  }
  // Breadth first: missing transitions borrow those of the failure state.
  std::vector<int32_t> fail(term_.size(), 0);
  std::deque<int32_t> queue;
  for (int b = 0; b < kAlphabet; ++b) {
    int32_t& t = next_[b];
    // At the start state a missing byte stays at the start, and states one byte deep keep 0 as
    // their failure state.
    if (t < 0) {
      t = 0;
    } else {
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    const int32_t a = queue.front();
    queue.pop_front();
    for (int b = 0; b < kAlphabet; ++b) {
      const size_t at = static_cast<size_t>(a) * kAlphabet + b;
      // The failure state is shallower than a, so its row was completed earlier and can be read as
      // final.
      const int32_t via_fail = next_[static_cast<size_t>(fail[a]) * kAlphabet + b];
      if (next_[at] < 0) {
        next_[at] = via_fail;
        continue;
      }
      const int32_t t = next_[at];
      fail[t] = via_fail;
      // With tokens "b" and "abc", the state for "ab" fails to the one for "b" and so completes a
      // token too.
      if (term_[via_fail]) term_[t] = 1;
      queue.push_back(t);
    }
  }
  // Index by the raw byte: a folded letter's row entry serves both cases.
  for (size_t st = 0; st < term_.size(); ++st) {
    // Has to follow the construction, which fills and reads the upper-case columns as if no token
    // used them; 'A' + 32 is 'a'.
    for (int b = 'A'; b <= 'Z'; ++b) next_[st * kAlphabet + b] = next_[st * kAlphabet + b + 32];
  }
  for (int b = 0; b < kAlphabet; ++b) starts_[b] = next_[b] != 0;
}

bool AnyMatcher::Test(std::string_view text) const {
  const int32_t* next = next_.data();
  const uint8_t* term = term_.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  int32_t s = 0;
  while (p != end) {
    if (s == 0) {
      while (p != end && !starts_[*p]) ++p;
      if (p == end) return false;
    }
    s = next[static_cast<size_t>(s) * kAlphabet + *p++];
    if (term[s]) return true;
  }
  return false;
}

}  // namespace korvantile::parse
