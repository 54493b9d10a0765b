/*
 * Checks the short text forms, the suggested root command, the state size and the key and value
 * output against exact strings. The table tests run one function over rows of input and wanted
 * text, with rows placed on both sides of a rounding or unit boundary. Shell quoting is checked
 * twice, against written-out command lines and by having a real shell read one back. The Output
 * test writes to temporary streams, which Drain rewinds and reads.
 */
#include "cmd/tavrik/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cmd/tavrik/as_root.h"
#include "internal/testutil/temp_dir.h"
#include "internal/text/quote.h"

namespace korvantile::tavrik {
namespace {

constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

TEST(TextForms, Compact) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  // Rounding to whole seconds comes before the choice of unit: 59,600 ms becomes 60 s and so reads
  // "1m0s", while 59,499 ms stays "59s". The smaller unit is cut, not rounded: 90,061 s is one day
  // and 3,661 s, which leaves "1h". Negative values fail every unit threshold and stay in seconds.
  const Case cases[] = {
      {90'061 * kS, "1d1h"},
      {3'725 * kS, "1h2m"},
      {61 * kS, "1m1s"},
      {59'600 * kMs, "1m0s"},
      {59'499 * kMs, "59s"},
      {500 * kMs, "1s"},
      {499 * kMs, "0s"},
      {0, "0s"},
      {86'400 * kS, "1d0h"},
      {7'200 * kS, "2h0m"},
      {-5 * kS, "-5s"},
      {-500 * kMs, "-1s"},
      {-7'200 * kS, "-7200s"},
      {INT64_MAX, "106751d23h"},
      {INT64_MIN, "-9223372037s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.ns), c.want) << c.ns;
}

TEST(TextForms, Human) {
  const int64_t now = 1'700'000'000 * kS;
  struct Case {
    int64_t d;
    std::string_view want;
  };
  // One nanosecond in the past is already "expired", while zero is not. From a day on the nearest
  // whole day counts: 36 h is one day plus exactly half a day and gives 2, a minute less gives 1.
  const Case cases[] = {
      {-1, "expired"},
      {0, "in 0s"},
      {59'400 * kMs, "in 59s"},
      {60 * kS, "in 1m"},
      {125 * kS, "in 2m5s"},
      {3'599 * kS, "in 59m59s"},
      {3'600 * kS, "in 1h"},
      {(5 * 3600 + 59 * 60) * kS, "in 5h59m"},
      {(23 * 3600 + 59 * 60) * kS, "in 23h59m"},
      {24 * 3600 * kS, "in 1d"},
      {(35 * 3600 + 59 * 60) * kS, "in 1d"},
      {36 * 3600 * kS, "in 2d"},
      {71 * 3600 * kS, "in 3d"},
      {(364 * 24 + 23) * 3600 * kS, "in 365d"},
      {365 * 24 * 3600 * kS, "in 365d"},
  };
  for (const Case& c : cases) EXPECT_EQ(Human(now + c.d, now), c.want) << c.d;
  EXPECT_EQ(Human(INT64_MIN, INT64_MAX), "expired");
  // Both differences overflow 64 bits and are clamped to the nearest end. Here that is INT64_MAX,
  // 106751 days and over 23 hours, which rounds up to 106752, where Compact shows "106751d23h".
  EXPECT_EQ(Human(INT64_MAX, INT64_MIN), "in 106752d");
}

TEST(TextForms, BytesAndRates) {
  struct Bytes {
    int64_t n;
    std::string_view want;
  };
  // The unit is picked from the unrounded count, so 1,048,575 is still below a megabyte and prints
  // as "1024.0KB". GB is the largest unit, hence "2048.0GB".
  const Bytes bytes[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1'048'575, "1024.0KB"},
      {1'048'576, "1.0MB"},
      {4 * 1'048'576 + 524'288, "4.5MB"},
      {1LL << 30, "1.0GB"},
      {(1LL << 30) * 2048, "2048.0GB"},
      {-5, "-5B"},
      {-4096, "-4096B"},
  };
  for (const Bytes& c : bytes) EXPECT_EQ(BytesH(c.n), c.want) << c.n;

  struct Rates {
    double x;
    std::string_view want;
  };
  // As with sizes, the threshold is tested before rounding: 999,999 is under a million, so it is
  // divided by 1000 and shows as "1000k". 12,500 is the tie 12.5 and goes to the even 12.
  const Rates rates[] = {
      {0, "0.00"},
      {2.5, "2.50"},
      {0.125, "0.12"},  // halfway values to the even
                        // neighbour
      {0.375, "0.38"},
      {99.994, "99.99"},
      {250, "250"},
      {100.5, "100"},
      {101.5, "102"},
      {9'999.4, "9999"},
      {12'600, "13k"},
      {12'500, "12k"},
      {999'999, "1000k"},
      {2'500'000, "2.5M"},
      {-1, "-1.00"},
  };
  for (const Rates& c : rates) EXPECT_EQ(RateN(c.x), c.want) << c.x;
  EXPECT_EQ(Rate(0, 12'600, 2'500'000), "0.00 13k 2.5M");
}

TEST(TextForms, Ports) {
  EXPECT_EQ(Ports({}), "all");
  EXPECT_EQ(Ports({22}), "22");
  // The order given is kept, not sorted.
  EXPECT_EQ(Ports({443, 80, 8080}), "443,80,8080");
}

TEST(TextForms, AsRootNamesWhatTheMachineHas) {
  struct Case {
    std::vector<std::string_view> present;
    std::string_view want;
  };
  // sudo wins when both are present, and su is the fallback that needs neither. The lookup is
  // passed in, so the result does not depend on what the test host has installed.
  const Case cases[] = {
      {{"sudo", "doas"}, "sudo tavrik status"},
      {{"doas"}, "doas tavrik status"},
      {{}, "su -c \"tavrik status\""},
  };
  const std::vector<std::string> status{"tavrik", "status"};
  for (const Case& c : cases) {
    auto found = [&](std::string_view name) {
      return std::find(c.present.begin(), c.present.end(), name) != c.present.end();
    };
    EXPECT_EQ(AsRoot(status, found), c.want);
  }
}

// The suggested command holds every word, and a shell hands the program
// each one as it was given: sudo's line is read by the shell once, su's
// twice (the operator's shell, then su's own).
TEST(TextForms, AsRootQuotesEveryWordForTheShell) {
  struct Case {
    std::vector<std::string> words;
    std::string_view sudo;
    std::string_view su;
  };
  // The su form puts the quoted line inside double quotes, so each backslash, dollar sign,
  // backtick and double quote gains a backslash for the outer shell to remove. The last row keeps
  // an empty word as '', without which the argument would vanish.
  const Case cases[] = {
      {{"tavrik", "why", "198.51.100.7"},
       "sudo tavrik why 198.51.100.7",
       "su -c \"tavrik why 198.51.100.7\""},
      {{"tavrik", "-state", "/srv/a b/agent.db", "bans", "-n", "5"},
       "sudo tavrik -state '/srv/a b/agent.db' bans -n 5",
       "su -c \"tavrik -state '/srv/a b/agent.db' bans -n 5\""},
      {{"tavrik", "exempt", "2001:db8::/32", "-note", "it's $HOME `id` \"x\\y\""},
       R"(sudo tavrik exempt 2001:db8::/32 -note 'it'\''s $HOME `id` "x\y"')",
       R"(su -c "tavrik exempt 2001:db8::/32 -note 'it'\\''s \$HOME \`id\` \"x\\y\"'")"},
      {{"tavrik", "replay", "-rule", ""}, "sudo tavrik replay -rule ''", "su -c \"tavrik replay -rule ''\""},
  };
  auto sudo = [](std::string_view name) { return name == "sudo"; };
  auto none = [](std::string_view) { return false; };
  for (const Case& c : cases) {
    EXPECT_EQ(AsRoot(c.words, sudo), c.sudo);
    EXPECT_EQ(AsRoot(c.words, none), c.su);
  }
}

// The shell's own reading of both forms gives back the words.
TEST(TextForms, AsRootReadsBackThroughTheShell) {
  // The note holds characters a shell acts on when left bare; an unquoted star, for one, could
  // turn into file names.
  const std::vector<std::string> words{"tavrik", "exempt", "198.51.100.7", "-note",
                                       "it's $HOME `id` \"x\\y\" *"};
  auto none = [](std::string_view) { return false; };
  // sh -c 'set -- <su line>; printf "%s\n" "$@"' reads the su form once;
  // its third word is what su hands its shell, read a second time.
  const std::string su = AsRoot(words, none);
  const std::string script = "set -- " + su + "; eval \"set -- $3\"; printf '%s\\n' \"$@\"";
  // popen starts a shell of its own, so the script is quoted once more to reach sh -c as a single
  // word.
  FILE* p = ::popen(("sh -c " + text::ShellQuote(script)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  std::string want;
  for (const std::string& w : words) want += w + "\n";
  EXPECT_EQ(got, want);
}

TEST(TextForms, StateSizeAddsTheCompanions) {
  testutil::TempDir dir;
  const std::string db = dir.File("agent.db");
  EXPECT_EQ(StateSize(db), 0);
  dir.Write("agent.db", std::string(4096, 'x'));
  EXPECT_EQ(StateSize(db), 4096);
  dir.Write("agent.db-wal", std::string(4 << 20, 'w'));
  dir.Write("agent.db-shm", std::string(32768, 's'));
  // The journal is not among the files added up, so its 100 bytes must not show in the total.
  dir.Write("agent.db-journal", std::string(100, 'j'));
  EXPECT_EQ(StateSize(db), 4096 + (4 << 20) + 32768);
}

// Reads what an Output wrote to a temporary stream.
std::string Drain(std::FILE* f) {
  std::fflush(f);
  // The writes left the position at the end, so reading without this would find nothing.
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Kv, AllKeysOrOneBareValue) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  {
    Output o(out, err);
    o.Kv("active_bans", "3");
    o.Kv("state", "on (agent.yaml)");
    EXPECT_EQ(Drain(out), "active_bans\t3\nstate\ton (agent.yaml)\n");
  }
  std::FILE* out2 = std::tmpfile();
  {
    Output o(out2, err);
    o.OnlyKey("new_today");
    o.Kv("new_1h", "1");
    EXPECT_FALSE(o.OnlyKeyPrinted());
    o.Kv("new_today", "12");
    // The key is compared whole: this one merely begins with the chosen key, and its 14 must not
    // appear.
    o.Kv("new_today_utc", "14");
    EXPECT_TRUE(o.OnlyKeyPrinted());
    EXPECT_EQ(Drain(out2), "12\n");
  }
  // Both Outputs share this stream, so one check covers them.
  EXPECT_EQ(Drain(err), "");
  std::fclose(out);
  std::fclose(out2);
  std::fclose(err);
}

}  // namespace
}  // namespace korvantile::tavrik
