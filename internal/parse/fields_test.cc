/*
 * Runs a one-parser engine over a single log line and checks what the resulting hit's Fields
 * answer: values by name, the map, and the time read from a captured field. FieldsFor builds the
 * hits for these tests, and At supplies the expected instants as UTC nanoseconds. Time needs a
 * reference, whose year, offset or zone rules fill in what a stamp leaves out, so the time tests
 * vary the reference together with the stamp. One further test checks HitArena directly, since
 * hits may keep their bytes in its chunks.
 */
#include "internal/parse/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/parse/engine.h"
#include "internal/parse/hit_arena.h"
#include "internal/timefmt/civil.h"
#include "internal/timefmt/timefmt.h"
#include "internal/timefmt/tz_testing.h"
#include "internal/timefmt/zone_rules.h"

namespace korvantile::parse {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Turns a wall-clock time into UTC nanoseconds. The offset is in seconds east of UTC and is
// subtracted: 13:55:36 at offset 7200 gives 11:55:36 UTC.
int64_t At(int64_t y, int mo, int d, int h, int mi, int s, int offset = 0) {
  return (timefmt::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset) * kSecond;
}

// The engine and the hit list are local, so callers read the returned Fields after both are gone.
// Naming no time field leaves the parser's time settings empty, which the tests of plain values
// rely on.
Fields FieldsFor(const std::string& pattern, const std::string& line,
                 const std::string& time_field = "", const std::string& time_format = "",
                 HitArena* arena = nullptr) {
  config::Parser p;
  p.name = "p";
  p.category = "c";
  p.pattern = pattern;
  p.time_field = time_field;
  p.time_format = time_format;
  auto engine = Engine::New(std::vector<config::Parser>{p});
  EXPECT_TRUE(engine) << engine.error().message();
  std::vector<Hit> hits;
  engine->Match("c", line, &hits, arena);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns Fields. A line that gives no hit therefore fails here and goes on with
  // empty Fields.
  EXPECT_EQ(hits.size(), 1u) << line;
  return hits.empty() ? Fields() : hits[0].fields;
}

TEST(Fields, GetMapAndTargets) {
  const std::string kUserHost = R"(user (?P<user>\S*) at (?P<host>\S*))";
  const std::string kWithTarget = R"(site (?P<target>\S*) from (?P<ip>\S+))";
  struct Case {
    const char* name;
    std::string pattern;
    std::string line;
    // Empty stands for no target: the map then gets no "target" entry.
    std::string with_target;
    bool light;
    std::string get_name;
    std::string want_get;
    // Optional because Map tells a hit without values (an empty map) from Fields without a hit
    // (nullopt).
    std::optional<std::map<std::string, std::string>> want_map;
  };
  using M = std::map<std::string, std::string>;
  // Get answers "" alike for an unknown name, an unset group and an empty capture, while the map
  // leaves such names out. A target from WithTarget fills in only where the line captured none or
  // an empty one: "site blog" keeps "blog" over "shop", "site  from" yields "shop".
  const Case cases[] = {
      {"named group", kUserHost, "user bob at web1", "", false, "user", "bob",
       M{{"host", "web1"}, {"user", "bob"}}},
      {"empty capture left out of the map", kUserHost, "user  at web1", "", false, "user", "",
       M{{"host", "web1"}}},
      {"unknown name", kUserHost, "user bob at web1", "", false, "nope", "",
       M{{"host", "web1"}, {"user", "bob"}}},
      {"empty name is the whole match", kUserHost, "x user bob at web1", "", false, "",
       "user bob at web1", M{{"host", "web1"}, {"user", "bob"}}},
      {"input's target", kUserHost, "user bob at web1", "shop", false, "target", "shop",
       M{{"host", "web1"}, {"target", "shop"}, {"user", "bob"}}},
      {"captured target wins", kWithTarget, "site blog from 1.2.3.4", "shop", false, "target",
       "blog", M{{"ip", "1.2.3.4"}, {"target", "blog"}}},
      {"empty captured target gives way", kWithTarget, "site  from 1.2.3.4", "shop", false,
       "target", "shop", M{{"ip", "1.2.3.4"}, {"target", "shop"}}},
      {"light: derived again", kUserHost, "user bob at web1", "shop", true, "host", "web1",
       M{{"host", "web1"}, {"target", "shop"}, {"user", "bob"}}},
      {"no named groups", "x+", "xxx", "", false, "", "xxx", M{}},
      {"unset optional group", R"(a(?P<opt>b)?)", "a", "", false, "opt", "", M{}},
  };
  // Hits made in an arena read the same, also once the arena is gone.
  for (const bool in_arena : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_arena ? ", in an arena" : ""));
      // With 256-byte chunks, rooms of up to 32 bytes share a chunk and longer ones are allocated
      // on their own.
      auto arena = std::make_unique<HitArena>(256);
      Fields f = FieldsFor(c.pattern, c.line, "", "", in_arena ? arena.get() : nullptr)
                     .WithTarget(c.with_target);
      // Dropped before anything is read, so the values below hold only if the Fields themselves
      // keep their room alive.
      arena.reset();
      if (c.light) {
        // Light gives up the captures but keeps the line and the target, so Get and Map have to
        // find the values anew and still agree with the full Fields.
        f = f.Light();
        EXPECT_FALSE(f.HasCaptures());
      }
      EXPECT_EQ(f.Get(c.get_name), c.want_get);
      EXPECT_EQ(f.Map(), c.want_map);
      // The raw text is the whole line, including what the match skipped, such as the leading "x "
      // of one case.
      EXPECT_EQ(f.raw(), c.line);
    }
  }
}

// Sizes are rounded up to 4 before they are compared with an eighth of the chunk, here 128: a
// request for 128 shares, while 129 becomes 132 and is allocated apart.
TEST(HitArena, RoomsOfOneChunkApartAndLongOnesOnTheirOwn) {
  HitArena arena(1024);
  std::vector<std::shared_ptr<char[]>> rooms;
  struct Case {
    size_t size;
    bool own;  // allocated apart from the chunk
  };
  // The shared rooms take 4, 8, 128, 4, 100, 100 and 128 bytes, 472 in all, so they fit in the
  // first chunk. The two large ones do not advance it.
  const Case cases[] = {{1, false},   {7, false},   {128, false}, {129, true}, {0, false},
                        {100, false}, {100, false}, {1000, true}, {128, false}};
  const char* chunk = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::shared_ptr<char[]> room = arena.Take(c.size);
    const auto at = reinterpret_cast<uintptr_t>(room.get());
    EXPECT_EQ(at % 4, 0u);
    // Even a request for 0 bytes must give one that can be written.
    std::memset(room.get(), 'x', std::max<size_t>(c.size, 1));
    if (!c.own) {
      // Rooms of one chunk follow each other until it is full.
      if (chunk == nullptr) chunk = room.get();
      EXPECT_LT(room.get() - chunk, 1024);
    }
    // The earlier rooms are still held in the list, so an equal address would mean a room given
    // out twice, not memory freed and used again.
    for (const auto& r : rooms) EXPECT_NE(r.get(), room.get());
    rooms.push_back(std::move(room));
  }
  // Once the chunk is full a new one is started.
  for (int i = 0; i < 16; ++i) rooms.push_back(arena.Take(128));
  EXPECT_TRUE(std::any_of(rooms.end() - 16, rooms.end(), [&](const auto& r) {
    return r.get() < chunk || r.get() >= chunk + 1024;
  }));
}

// Default Fields have no map at all, but a target alone is enough to make one.
TEST(Fields, EmptyFieldsGiveNothing) {
  Fields f;
  EXPECT_EQ(f.Get("ip"), "");
  EXPECT_EQ(f.Map(), std::nullopt);
  EXPECT_EQ(f.Time(timefmt::Time{}), std::nullopt);
  EXPECT_EQ(f.WithTarget("t").Map(), (std::map<std::string, std::string>{{"target", "t"}}));
}

TEST(Fields, TimeByLayoutAndYearRules) {
  // The day may be padded with a blank, as in "Jun  2". The blank after the group ends the stamp.
  const std::string kSyslog = R"(^(?P<ts>\w{3} [ \d]\d \d\d:\d\d:\d\d) )";
  // Captures everything up to the first semicolon, so a case can offer any value, blanks included.
  const std::string kValue = R"(^(?P<ts>.*?);)";
  struct Case {
    const char* name;
    std::string pattern;
    std::string format;
    std::string line;
    int64_t ref;
    int ref_offset;
    // nullopt when the value gives no time: it does not fit the layout, or its seconds overflow
    // int64 nanoseconds. 9223372036 seconds still fit, 9300000000000 do not.
    std::optional<int64_t> want;
  };
  const int64_t kNewYear = At(2026, 1, 1, 0, 0, 10);
  const int64_t kEve = At(2025, 12, 31, 23, 59, 59);
  // A stamp without a year takes the reference's year, and goes back one when that puts it more
  // than 24 hours ahead. Against 1 March 2026 12:00:00, "Mar 2 12:00:00" stays in 2026 and "Mar 2
  // 12:00:01" becomes 2025. 29 February in a year that lacks it is read as 1 March, also when the
  // step back leads there.
  const Case cases[] = {
      {"unix seconds", kValue, "unix", "1700000000;", 0, 0, 1700000000 * kSecond},
      {"unix negative", kValue, "unix", "-86400;", 0, 0, -86400 * kSecond},
      {"unix with a fraction", kValue, "unix", "1700000000.5;", 0, 0, std::nullopt},
      {"unix with blanks", kValue, "unix", " 17;", 0, 0, std::nullopt},
      {"unix far in the future", kValue, "unix", "9300000000000;", 0, 0, std::nullopt},
      {"unix beyond int64", kValue, "unix", "99999999999999999999;", 0, 0, std::nullopt},
      {"unix at the edge of the range", kValue, "unix", "9223372036;", 0, 0, 9223372036 * kSecond},
      {"stamp with zone", kValue, "nginx", "10/Oct/2025:13:55:36 +0200;", 0, 0,
       At(2025, 10, 10, 13, 55, 36, 7200)},
      {"no zone: read in the reference's offset", kSyslog, "syslog",
       "Jun  2 10:00:00 h x:", At(2026, 6, 2, 0, 0, 0), 3600, At(2026, 6, 2, 10, 0, 0, 3600)},
      {"just after New Year, last year's stamp", kSyslog, "syslog",
       "Dec 31 23:59:59 h x:", kNewYear, 0, At(2025, 12, 31, 23, 59, 59)},
      {"never moved forward a year", kSyslog, "syslog", "Jan  1 00:00:05 h x:", kEve, 0,
       At(2025, 1, 1, 0, 0, 5)},
      {"exactly 24 hours ahead keeps the year", kSyslog, "syslog",
       "Mar  2 12:00:00 h x:", At(2026, 3, 1, 12, 0, 0), 0, At(2026, 3, 2, 12, 0, 0)},
      {"a second more moves a year back", kSyslog, "syslog",
       "Mar  2 12:00:01 h x:", At(2026, 3, 1, 12, 0, 0), 0, At(2025, 3, 2, 12, 0, 1)},
      {"29 February in a common year", kSyslog, "syslog",
       "Feb 29 08:00:00 h x:", At(2026, 3, 5, 0, 0, 0), 0, At(2026, 3, 1, 8, 0, 0)},
      {"29 February in a leap year", kSyslog, "syslog",
       "Feb 29 08:00:00 h x:", At(2028, 3, 5, 0, 0, 0), 0, At(2028, 2, 29, 8, 0, 0)},
      {"29 February ahead in a leap year goes back to 1 March", kSyslog, "syslog",
       "Feb 29 08:00:00 h x:", At(2028, 1, 10, 0, 0, 0), 0, At(2027, 3, 1, 8, 0, 0)},
      {"value that does not fit the layout", kValue, "rfc3339", "yesterday;", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f = FieldsFor(c.pattern, c.line, "ts", c.format);
    EXPECT_EQ(f.Time(timefmt::Time{c.ref, c.ref_offset, ""}), c.want);
    // Without captures the stamp must be found in the line again and give the same time.
    EXPECT_EQ(f.Light().Time(timefmt::Time{c.ref, c.ref_offset, ""}), c.want);
  }
}

// Syslog daemons write the classic stamp or RFC 3339 into the same files, and
// a service logs to its own file or through syslog: a value its layout does
// not read is read as one of those two stamps.
TEST(Fields, TimeReadsBothSyslogStampsWhateverTheLayout) {
  const std::string kValue = R"(^(?P<ts>.*?);)";
  struct Case {
    const char* name;
    std::string format;
    std::string value;
    std::optional<int64_t> want;
  };
  // At noon, so that "Dec 18 12:00:01" lies one second past the 24 hours allowed ahead and falls
  // into 2025.
  const int64_t kRef = At(2026, 12, 17, 12, 0, 0);
  const int64_t kMicros = 643078 * 1000;
  // The unix layout is the exception: it does not fall back to either stamp. An RFC 3339 value
  // must carry an offset, with or without its colon, and is shifted by it: 03:46:28+01:00 is
  // 02:46:28 UTC.
  const Case cases[] = {
      {"rsyslog's RFC 3339, read by the syslog layout", "syslog",
       "2026-12-17T02:46:28.643078+00:00", At(2026, 12, 17, 2, 46, 28) + kMicros},
      {"RFC 3339 with another offset", "syslog", "2026-12-17T03:46:28+01:00",
       At(2026, 12, 17, 2, 46, 28)},
      {"RFC 3339 in UTC", "syslog", "2026-12-17T02:46:28Z", At(2026, 12, 17, 2, 46, 28)},
      {"RFC 3339 with the offset's colon left out", "syslog", "2026-12-17T03:46:28.5+0100",
       At(2026, 12, 17, 2, 46, 28) + kSecond / 2},
      {"RFC 3339 in shape but no date", "syslog", "2026-13-17T02:46:28+00:00", std::nullopt},
      {"RFC 3339 without an offset", "syslog", "2026-12-17T02:46:28", std::nullopt},
      {"a date and time with a blank is neither", "syslog", "2026-12-17 02:46:28", std::nullopt},
      {"the classic stamp still", "syslog", "Dec 17 02:46:28", At(2026, 12, 17, 2, 46, 28)},
      {"BIND's own stamp", "02-Jan-2006 15:04:05.000", "17-Dec-2026 02:46:28.643",
       At(2026, 12, 17, 2, 46, 28) + 643 * 1000 * 1000},
      {"BIND through syslog, classic", "02-Jan-2006 15:04:05.000", "Dec 17 02:46:28",
       At(2026, 12, 17, 2, 46, 28)},
      {"BIND through syslog, classic, day padded", "02-Jan-2006 15:04:05.000", "Dec  7 02:46:28",
       At(2026, 12, 7, 2, 46, 28)},
      {"BIND through syslog, RFC 3339", "02-Jan-2006 15:04:05.000",
       "2026-12-17T02:46:28.643078+00:00", At(2026, 12, 17, 2, 46, 28) + kMicros},
      {"MariaDB's stamp, hour of one digit", "2006-01-02 15:04:05", "2026-12-17  4:58:41",
       At(2026, 12, 17, 4, 58, 41)},
      {"MySQL 8's RFC 3339 in a MariaDB layout", "2006-01-02 15:04:05",
       "2026-12-17T04:58:41.643078Z", At(2026, 12, 17, 4, 58, 41) + kMicros},
      {"RFC 3339 in an access-log layout", "nginx", "2026-12-17T02:46:28+00:00",
       At(2026, 12, 17, 2, 46, 28)},
      {"a classic stamp a day ahead is last year's", "rfc3339", "Dec 18 12:00:01",
       At(2025, 12, 18, 12, 0, 1)},
      {"unix reads only seconds", "unix", "2026-12-17T02:46:28Z", std::nullopt},
      {"anything else", "syslog", "17/12/2026 02:46:28", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f = FieldsFor(kValue, c.value + ";", "ts", c.format);
    EXPECT_EQ(f.Time(timefmt::Time{kRef, 0, ""}), c.want);
  }
}

TEST(Fields, ZoneLessStampsTakeTheOffsetOfTheirOwnDate) {
  // A reference read in the zone: the stamp's own date and hour decide the
  // offset, not the reference's.
  const std::string kSyslog = R"(^(?P<ts>\w{3} [ \d]\d \d\d:\d\d:\d\d) )";
  struct Case {
    const char* name;
    const char* tz;
    int64_t ref;  // UTC
    std::string line;
    int64_t want;
  };
  // Both references lie some hours after the change, which comes at 01:00 UTC, so applying the
  // reference's own offset to the earlier stamps would be an hour wrong.
  const int64_t kAfterSpring = At(2026, 3, 29, 4, 0, 0);
  const int64_t kAfterAutumn = At(2026, 10, 25, 6, 0, 0);
  // In Berlin 02:30 on 29 March does not exist; read at +1 it is 01:30 UTC, the same instant as
  // 03:30 at +2. On 25 October 02:30 comes twice, and the first, at +2, is 00:30 UTC.
  const Case cases[] = {
      {"before the spring change", timefmt::kBerlinRules, kAfterSpring, "Mar 29 01:30:00 h x:",
       At(2026, 3, 29, 0, 30, 0)},
      {"the evening before", timefmt::kBerlinRules, kAfterSpring, "Mar 28 23:00:00 h x:",
       At(2026, 3, 28, 22, 0, 0)},
      {"in the spring gap: the offset before the change", timefmt::kBerlinRules, kAfterSpring,
       "Mar 29 02:30:00 h x:", At(2026, 3, 29, 1, 30, 0)},
      {"after the spring change", timefmt::kBerlinRules, kAfterSpring, "Mar 29 03:30:00 h x:",
       At(2026, 3, 29, 1, 30, 0)},
      {"the repeated autumn hour: the earlier", timefmt::kBerlinRules, kAfterAutumn,
       "Oct 25 02:30:00 h x:", At(2026, 10, 25, 0, 30, 0)},
      {"after the autumn change", timefmt::kBerlinRules, kAfterAutumn, "Oct 25 03:30:00 h x:",
       At(2026, 10, 25, 2, 30, 0)},
      {"before the autumn change", timefmt::kBerlinRules, kAfterAutumn, "Oct 24 23:00:00 h x:",
       At(2026, 10, 24, 21, 0, 0)},
      {"a zone with no changes", timefmt::kTokyoRules, kAfterSpring, "Mar 29 02:30:00 h x:",
       At(2026, 3, 28, 17, 30, 0)},
      {"last year's stamp in winter time", timefmt::kBerlinRules, At(2026, 1, 1, 0, 0, 10),
       "Dec 31 23:59:59 h x:", At(2025, 12, 31, 22, 59, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the rules and the reference, which are given no zone of their own and so
    // depend on the one set here.
    timefmt::TzForTest zone(c.tz);
    const timefmt::ZoneRules rules;
    timefmt::Time ref = timefmt::InLocalZone(c.ref);
    // Only a pointer is kept, so the rules must live until Time has been called.
    ref.rules = &rules;
    Fields f = FieldsFor(kSyslog, c.line, "ts", "syslog");
    EXPECT_EQ(f.Time(ref), c.want);
  }
}

// The time field may name the target, which the pattern here does not capture: there is no time
// until WithTarget supplies the value.
TEST(Fields, TimeFromTheTarget) {
  Fields f = FieldsFor(R"(login (?P<user>\S+))", "login bob", "target", "unix");
  EXPECT_EQ(f.Time(timefmt::Time{}), std::nullopt);
  EXPECT_EQ(f.WithTarget("1700000000").Time(timefmt::Time{}), 1700000000 * kSecond);
}

}  // namespace
}  // namespace korvantile::parse
