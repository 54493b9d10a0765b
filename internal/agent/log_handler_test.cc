/*
 * Compares log text byte for byte, from the level word to the newline, for a table of records.
 * Format is called directly there, and Body cuts off the time, which differs between runs. The
 * level threshold is tested through real loggers that share one Capture, so a dropped record shows
 * as a missing line. Human has a table of its own, since the records carry their durations as
 * ready text.
 */
#include "internal/agent/log_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvantile::agent {
namespace {

class Capture : public LineWriter {
 public:
  // Copies the text: a view does not keep the bytes behind it alive, and the test reads the lines
  // after the logging calls have returned.
  errors::Status Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// The line without its leading "YYYY-MM-DD hh:mm:ss " stamp.
std::string Body(const log::Record& r) {
  std::string line = Handler::Format(r);
  EXPECT_GE(line.size(), 20u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');
  // Ten characters of date, a blank, eight of time and a blank make 20, so the result starts at
  // the level word. The characters checked above are the dash after the year and the colon after
  // the hour.
  return line.substr(20);
}

// Keeps attrs in the order given, which the table relies on for repeated keys and for the order of
// the trailing key=value pairs.
log::Record Rec(log::Level level, std::string message, std::vector<log::Attr> attrs) {
  return {std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)};
}

TEST(LogHandlerTest, Layouts) {
  struct Case {
    const char* name;
    log::Record record;
    const char* want;
  };
  const Case cases[] = {
      {"action line",
       Rec(log::kWarn, "banned",
           {{"target", "203.0.113.9"},
            {"hits", 7},
            {"rule", "ssh"},
            {"action", "ban"},
            {"for", "1h"},
            {"id", 12}}),
       "WARN     7 ssh ban 203.0.113.9 1h banned id=12\n"},
      {"a decision at info keeps its columns alone",
       Rec(log::kInfo, "ban",
           {{"hits", 3},
            {"rule", "ssh"},
            {"action", "ban"},
            {"target", "203.0.113.9"},
            {"for", "1h"}}),
       "INFO     3 ssh ban 203.0.113.9 1h\n"},
      {"an error with columns says what went wrong after them",
       Rec(log::kError, "hook not delivered",
           {{"rule", "ssh"},
            {"action", "hook-failed"},
            {"target", "203.0.113.9"},
            {"hook", "h.example"},
            {"err", "timed out"}}),
       "ERROR      ssh hook-failed 203.0.113.9 hook not delivered hook=h.example "
       "err=\"timed out\"\n"},
      {"a target without an action is a message line that keeps it",
       Rec(log::kWarn, "log input links to a file of another owner — that owner can write lines",
           {{"input", "/home/alice/site/logs/other.log"},
            {"target", "/srv/other/o.log"},
            {"owner", 1002},
            {"dir_owner", 1001}}),
       "WARN  log input links to a file of another owner — that owner can write lines "
       "input=/home/alice/site/logs/other.log target=/srv/other/o.log owner=1002 "
       "dir_owner=1001\n"},
      {"long hits written whole",
       Rec(log::kInfo, "m",
           {{"hits", 12345}, {"rule", "r"}, {"action", "detect"}, {"target", "t"}}),
       "INFO  12345 r detect t\n"},
      {"no hits, empty rule",
       Rec(log::kInfo, "m", {{"action", "hook"}, {"rule", ""}, {"target", "10.0.0.1/32"}}),
       "INFO        hook 10.0.0.1/32\n"},
      {"later key replaces earlier",
       Rec(log::kInfo, "m", {{"target", "a"}, {"target", "b"}, {"action", "x"}}),
       "INFO        x b\n"},
      {"action without target is a message line",
       Rec(log::kInfo, "hello", {{"action", "ban"}, {"hits", 3}, {"k", "v"}}), "INFO  hello k=v\n"},
      {"quoting",
       Rec(log::kError, "m",
           {{"blank", "a b"}, {"bs", "a\\b"}, {"nl", "x\ny"}, {"empty", ""}, {"q", "say\"hi\""}}),
       "ERROR m blank=\"a b\" bs=a\\b nl=\"x\\ny\" empty= q=\"say\\\"hi\\\"\"\n"},
      // What a file name or an error can carry from outside: nothing that
      // a terminal acts on is written as it is.
      {"C1 control alone quotes",
       Rec(log::kWarn, "m",
           {{"input",
             "/var/log/a\xC2\x9B"
             "2Jb.log"}}),
       "WARN  m input=\"/var/log/a\\u009b2Jb.log\"\n"},
      {"right-to-left override alone quotes",
       Rec(log::kWarn, "m", {{"input", "/srv/x\xE2\x80\xAEgol.txt"}}),
       "WARN  m input=\"/srv/x\\u202egol.txt\"\n"},
      {"isolates and embeddings",
       Rec(log::kWarn, "m", {{"v", "\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\xAA\xE2\x80\x8F"}}),
       "WARN  m v=\"\\u2066\\u2069\\u202a\\u200f\"\n"},
      {"inside a quoted error",
       Rec(log::kError, "tail failed",
           {{"err", "open /srv/a \xC2\x9B\xE2\x80\xAE\x1b[31m: No such file"}}),
       "ERROR tail failed err=\"open /srv/a \\u009b\\u202e\\x1b[31m: No such file\"\n"},
      {"bytes that are not UTF-8 quote", Rec(log::kInfo, "m", {{"user", "\x9b\xff"}}),
       "INFO  m user=\"\\x9b\\xff\"\n"},
      {"printable non-ASCII stays bare", Rec(log::kInfo, "m", {{"user", "jos\xC3\xA9"}}),
       "INFO  m user=jos\xC3\xA9\n"},
      {"message and columns are filtered", Rec(log::kWarn, "a\x1b]0;x\x07\nb", {}),
       "WARN  a\xC2\xB7]0;x\xC2\xB7\xC2\xB7"
       "b\n"},
      {"columns are filtered",
       Rec(log::kWarn, "m", {{"target", "t\xE2\x80\xAE"}, {"rule", "r\n"}, {"action", "ban"}}),
       "WARN       r\xC2\xB7 ban t\xC2\xB7 m\n"},
      {"level words by range", Rec(2, "two", {}), "INFO  two\n"},
      {"warn range", Rec(6, "six", {}), "WARN  six\n"},
      {"error range", Rec(12, "twelve", {}), "ERROR twelve\n"},
      {"debug", Rec(-4, "dbg", {}), "DEBUG dbg\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(c.record), c.want) << c.name;
}

TEST(LogHandlerTest, DebugOnlyAtDebugLevel) {
  Capture out;
  log::Logger info(std::make_shared<Handler>(out, log::kInfo));
  info.Debug("hidden");
  info.Info("shown");
  log::Logger debug(std::make_shared<Handler>(out, log::kDebug));
  debug.Debug("now shown");
  // Two lines from three calls show that one was dropped. ASSERT stops here on a wrong count,
  // since lines[1] below could otherwise read past the end.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_NE(out.lines[1].find("DEBUG now shown"), std::string::npos);
}

TEST(LogHandlerTest, Human) {
  constexpr int64_t s = 1'000'000'000;
  struct Case {
    int64_t nanos;
    const char* want;
  };
  // The unit is chosen before rounding: 59.97 s is under a minute, so it becomes 60s and not 1m.
  // 61 s is 1.017 minutes, whose rounded .0 is dropped, and 4500 s is exactly 1.25 h, a tie
  // expected to go down to 1.2h.
  const Case cases[] = {
      {0, "0s"},
      {59 * s, "59s"},
      {61 * s, "1m"},
      {90 * s, "1.5m"},
      {3600 * s, "1h"},
      {4500 * s, "1.2h"},
      {48 * 3600 * s, "2d"},
      {36 * 3600 * s, "1.5d"},
      {-5 * s, "-5s"},
      {s / 2, "0.5s"},
      {59970 * 1'000'000LL, "60s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Human(c.nanos), c.want) << c.nanos;
}

}  // namespace
}  // namespace korvantile::agent
