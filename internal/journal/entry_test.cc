/*
 * Checks rendered syslog lines against exact text, with the identifier, PID or host left out, for
 * times on both sides of the epoch and under a local time zone far from UTC.
 */
#include "internal/journal/entry.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace korvantile::journal {
namespace {

constexpr int64_t kNanos = 1'000'000'000;
// 2026-12-05 07:08:09.123456 UTC.
constexpr int64_t kDec5 = 1796454489 * kNanos + 123456000;

TEST(EntryLine, RendersClassicSyslogLine) {
  struct Case {
    const char* name;
    Entry entry;
    const char* want;
  };
  // 1797638400 seconds are exactly 20806 days, which gives the midnight case; its empty message
  // leaves the blank after the colon at the line's end.
  const Case cases[] = {
      {"all fields",
       {kDec5, "c", "Failed password", "ssh.service", "sshd", "42", "web1"},
       "Dec  5 07:08:09 web1 sshd[42]: Failed password"},
      {"no identifier: the message alone",
       {kDec5, "c", "just text", "u", "", "42", "web1"},
       "just text"},
      {"no pid: no brackets",
       {kDec5, "c", "m", "", "cron", "", "web1"},
       "Dec  5 07:08:09 web1 cron: m"},
      {"empty host", {kDec5, "c", "m", "", "cron", "7", ""}, "Dec  5 07:08:09 - cron[7]: m"},
      {"two-digit day, midnight",
       {1797638400 * kNanos, "c", "", "", "k", "", "h"},
       "Dec 19 00:00:00 h k: "},
      {"before the epoch", {-1 * kNanos, "c", "m", "", "k", "", "h"}, "Dec 31 23:59:59 h k: m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.Line(), c.want);
  }
}

TEST(EntryLine, StampIsUTCWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied now because setenv may invalidate the pointer that getenv gave.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  // The zone set above is 14 hours ahead of UTC, so a local stamp would read 21:08:09.
  Entry e{kDec5, "c", "m", "", "sshd", "", "h"};
  EXPECT_EQ(e.Line(), "Dec  5 07:08:09 h sshd: m");
  // A TZ that was unset is removed again, since an empty value does not mean the same as none.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace korvantile::journal
