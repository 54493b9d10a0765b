// Fuzz target for the option parser: the input is a command line, its words
// separated by NUL bytes, read by a set with one option of each kind. A
// parse that succeeds leaves a tail of the words as Args, stopping only at a
// word that is no option (or after "--"), and the values it set, written
// back as "-name=value" words, parse into a fresh set as the same values; a
// parse that fails writes its message and the usage. ParseMixed keeps the
// positional words in their order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/flags/flags.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

namespace {

// Words past this add nothing the first ones do not already reach.
constexpr size_t kMaxWords = 64;

struct Fixture {
  std::string printed;
  flags::Set set{"tool", [this](std::string_view s) { printed += s; }};
  std::string* note = set.String("note", "", "why");
  int64_t* n = set.Int("n", 50, "how many");
  bool* all = set.Bool("all", false, "everything");
};

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += "[" + w + "]";
  return out;
}

bool IsOptionWord(std::string_view w) { return w.size() >= 2 && w[0] == '-'; }

// Whether `sub` appears in `all` in order (not necessarily adjacent).
bool Subsequence(const std::vector<std::string>& sub, const std::vector<std::string>& all) {
  size_t i = 0;
  for (const std::string& w : all) {
    if (i < sub.size() && sub[i] == w) ++i;
  }
  return i == sub.size();
}

void CheckParse(const std::vector<std::string>& words) {
  Fixture f;
  auto st = f.set.Parse(words);
  if (!st) {
    FUZZ_CHECK(f.set.HelpRequested() || f.printed.starts_with(st.error().message() + "\n"),
               Joined(words) + " -> " + f.printed);
    FUZZ_CHECK(f.printed.find("usage of tool:\n") != std::string::npos, Joined(words));
    return;
  }
  const auto& args = f.set.Args();
  FUZZ_CHECK(args.size() <= words.size() &&
                 std::equal(args.begin(), args.end(), words.end() - args.size()),
             Joined(words));
  const size_t used = words.size() - args.size();
  if (!args.empty() && IsOptionWord(args.front())) {
    FUZZ_CHECK(used > 0 && words[used - 1] == "--", Joined(words));
  }
  FUZZ_CHECK(f.printed.empty(), Joined(words) + " -> " + f.printed);

  // The values set, written back, read the same.
  Fixture g;
  const std::vector<std::string> again = {"-note=" + *f.note, "--n=" + std::to_string(*f.n),
                                          *f.all ? "-all" : "-all=false"};
  auto st2 = g.set.Parse(again);
  FUZZ_CHECK(st2.has_value(), Joined(again));
  FUZZ_CHECK(*g.note == *f.note && *g.n == *f.n && *g.all == *f.all, Joined(again));
  for (const char* name : {"note", "n", "all"}) {
    if (!f.set.Given(name)) continue;
    const bool named = std::any_of(words.begin(), words.begin() + used, [&](const std::string& w) {
      std::string_view v = w;
      v.remove_prefix(std::min(v.find_first_not_of('-'), v.size()));
      return v.substr(0, v.find('=')) == name;
    });
    FUZZ_CHECK(named, std::string(name) + " given without its word in " + Joined(words));
  }
}

void CheckMixed(const std::vector<std::string>& words) {
  Fixture f;
  auto positional = flags::ParseMixed(f.set, words);
  if (!positional) return;
  FUZZ_CHECK(positional->size() <= words.size(), Joined(words));
  FUZZ_CHECK(Subsequence(*positional, words), Joined(*positional) + " of " + Joined(words));
  for (const std::string& p : *positional) {
    if (IsOptionWord(p)) {
      FUZZ_CHECK(std::find(words.begin(), words.end(), "--") != words.end(), Joined(words));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= input.size() && words.size() < kMaxWords) {
    const size_t end = std::min(input.find('\0', start), input.size());
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (input.empty()) words.clear();
  CheckParse(words);
  CheckMixed(words);
  return 0;
}
