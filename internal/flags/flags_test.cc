/*
 * Table-driven checks of the option parser, run against a set whose output is captured in a string
 * instead of reaching stderr. The Parse cases pin the values read, the words left over, the exact
 * failure text, the help request, and the record of which options were given and where their
 * values stood. The ParseMixed cases run the same grammar over lines that mix options with
 * positional words. Options keep their values from one Parse to the next, so table rows each build
 * a new Fixture.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvantile::flags {
namespace {

// A set with one option of each kind, its output kept in `printed`.
struct Fixture {
  // Declared before the set because members are built in order and destroyed in reverse, so the
  // string outlives the callback that appends to it.
  std::string printed;
  Set set{"test", [this](std::string_view s) { printed += s; }};
  // These pointers refer to values the set owns, so they must be initialized after it and are good
  // only while the Fixture lives.
  std::string* note = set.String("note", "", "why");
  int64_t* n = set.Int("n", 50, "how many");
  bool* all = set.Bool("all", false, "everything");
};

TEST(Parse, WordsAndValues) {
  struct Case {
    std::vector<std::string> words;
    std::string note;
    int64_t n;
    bool all;
    std::vector<std::string> args;
  };
  // In the row "-n 2 - -all", n takes "2", the lone "-" ends parsing and stays in Args, and all
  // remains false because "-all" is never read as an option. With "-- --" only the first pair of
  // dashes is consumed.
  const Case cases[] = {
      {{}, "", 50, false, {}},
      {{"-note", "x", "-n", "7"}, "x", 7, false, {}},
      {{"--note=x y", "--n=-3"}, "x y", -3, false, {}},
      // The next word is the value whatever it looks like.
      {{"-note", "-all"}, "-all", 50, false, {}},
      {{"-note="}, "", 50, false, {}},
      {{"-note=a=b"}, "a=b", 50, false, {}},
      // A switch takes no value from the next word.
      {{"-all", "false"}, "", 50, true, {"false"}},
      {{"-all=false"}, "", 50, false, {}},
      {{"-all=0", "-all=T"}, "", 50, true, {}},
      // Parsing stops at the first word that is not an option.
      {{"status", "-n", "2"}, "", 50, false, {"status", "-n", "2"}},
      {{"-n", "2", "-", "-all"}, "", 2, false, {"-", "-all"}},
      {{"-all", "--", "-n", "3"}, "", 50, true, {"-n", "3"}},
      {{"--", "--"}, "", 50, false, {"--"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto s = f.set.Parse(c.words);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(*f.note, c.note);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.all, c.all);
    EXPECT_EQ(f.set.Args(), c.args);
    // A successful parse must write nothing, neither message nor usage.
    EXPECT_EQ(f.printed, "");
  }
}

TEST(Parse, FailuresPrintTheMessageThenTheUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "option provided but not defined: -x"},
      {{"--x=1"}, "option provided but not defined: -x"},
      {{"-n"}, "option needs a value: -n"},
      {{"-n", "many"}, "invalid value \"many\" for option -n: not a whole number"},
      {{"-n="}, "invalid value \"\" for option -n: not a whole number"},
      {{"-all=maybe"}, "invalid value \"maybe\" for switch -all: not true or false"},
      {{"---n"}, "bad option syntax: ---n"},
      {{"-=1"}, "bad option syntax: -=1"},
  };
  for (const Case& c : cases) {
    Fixture f;
    int usages = 0;
    // A counter replaces the default usage routine, so the captured output holds just the message
    // and its newline and can be compared exactly.
    f.set.SetUsage([&usages] { ++usages; });
    auto s = f.set.Parse(c.words);
    ASSERT_FALSE(s.has_value()) << c.words[0];
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_FALSE(f.set.HelpRequested());
    EXPECT_EQ(f.printed, c.message + "\n");
    EXPECT_EQ(usages, 1);
  }
}

TEST(Parse, HelpRunsTheUsageAloneUnlessDefined) {
  for (const std::string word : {"-h", "-help", "--h", "--help"}) {
    Fixture f;
    int usages = 0;
    f.set.SetUsage([&usages] { ++usages; });
    std::vector<std::string> words = {word, "-n", "3"};
    EXPECT_FALSE(f.set.Parse(words).has_value());
    EXPECT_TRUE(f.set.HelpRequested());
    EXPECT_EQ(usages, 1);
    // A help request has no message of its own, and the replaced routine prints nothing.
    EXPECT_EQ(f.printed, "");
  }
  Fixture f;
  // Registering "h" must come before Parse, since it turns "-h" from a help request into an
  // ordinary switch.
  bool* h = f.set.Bool("h", false, "human figures");
  std::vector<std::string> words = {"-h"};
  ASSERT_TRUE(f.set.Parse(words).has_value());
  EXPECT_TRUE(*h);
}

TEST(Parse, DefaultUsageListsOptionsWithDefaults) {
  Fixture f;
  std::vector<std::string> words = {"-nope"};
  EXPECT_FALSE(f.set.Parse(words).has_value());
  // Options appear in the order they were registered. Only n shows a default, because an empty
  // string and false are left out.
  EXPECT_EQ(f.printed,
            "option provided but not defined: -nope\n"
            "usage of test:\n"
            "  -note text\n"
            "        why\n"
            "  -n n\n"
            "        how many (default 50)\n"
            "  -all\n"
            "        everything\n");
}

TEST(Parse, GivenTracksWhatWasTyped) {
  Fixture f;
  // The typed value equals the default, so comparing values could not tell that the option was
  // given.
  std::vector<std::string> words = {"-n", "50"};
  ASSERT_TRUE(f.set.Parse(words).has_value());
  EXPECT_TRUE(f.set.Given("n"));
  EXPECT_FALSE(f.set.Given("note"));
}

// Where each value stood, so that a secret can be blanked in place: the
// next word from its start, or the rest of the word after "=".
TEST(Parse, PlacesSayWhereEachValueWas) {
  struct Case {
    std::vector<std::string> words;
    std::vector<Set::Place> note;
  };
  // Each place is a word index and a byte offset. In "--note=secret" two dashes, four letters and
  // "=" put the value at byte 7 of word 0. For "-note=" the offset 6 equals the word's length,
  // marking an empty value, and the repeated option adds a second place.
  const Case cases[] = {
      {{}, {}},
      {{"-n", "2", "-note", "secret"}, {{3, 0}}},
      {{"--note=secret", "-all"}, {{0, 7}}},
      {{"-note=", "-note", "two"}, {{0, 6}, {2, 0}}},
      {{"-all", "status", "-note", "x"}, {}},  // a verb's words are not the set's
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.set.Parse(c.words).has_value());
    EXPECT_EQ(f.set.PlacesOf("note"), c.note) << c.words.size();
    // A switch set by its name alone has no value text, so it records no place.
    EXPECT_TRUE(f.set.PlacesOf("all").empty());
  }
}

TEST(ParseMixed, OptionsBeforeBetweenAndAfterWords) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> positional;
    std::string note;
    int64_t n;
  };
  // After "--" only "-5" is forced to be positional; option reading then resumes, so "-n 2" still
  // sets n to 2.
  const Case cases[] = {
      {{"1.2.3.4", "-note", "x", "-n", "30"}, {"1.2.3.4"}, "x", 30},
      {{"-n", "1", "a", "-note", "y", "b"}, {"a", "b"}, "y", 1},
      {{"--", "-5"}, {"-5"}, "", 50},
      {{"--", "-5", "-n", "2"}, {"-5"}, "", 2},
      {{"-", "-n", "4", "-"}, {"-", "-"}, "", 4},
      {{}, {}, "", 50},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto got = ParseMixed(f.set, c.words);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(*f.note, c.note);
    EXPECT_EQ(*f.n, c.n);
  }
}

TEST(ParseMixed, AFailureAfterAWordIsReturned) {
  Fixture f;
  f.set.SetUsage([] {});
  // Parsing first stops at the address, then resumes at "-n", which has no word left for its
  // value. The caller gets the error, not the positional word already collected.
  std::vector<std::string> words = {"1.2.3.4", "-n"};
  auto got = ParseMixed(f.set, words);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "option needs a value: -n");
}

}  // namespace
}  // namespace korvantile::flags
