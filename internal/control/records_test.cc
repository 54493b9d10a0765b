/*
 * Checks the record conversions from both ends, mostly with tables of named cases whose name
 * SCOPED_TRACE adds to a failure. Own builds the stored sanction that the outgoing tests start
 * from and adjust; the incoming tests fill wire messages by hand. The delta and departure tests
 * build a previous map themselves and check both the messages and the map that results. The last
 * test covers the address filter behind OwnAddresses and also runs on the real interfaces of the
 * host.
 */
#include "internal/control/records.h"

#include <gtest/gtest.h>

#include "internal/control/own_addresses.h"
#include "internal/netaddr/routable.h"
#include "internal/store/sanction_value.h"

namespace korvantile::control {
namespace {

using store::FromUnixSeconds;

// Repeated here because the one in records.cc sits in an unnamed namespace and cannot be linked
// to.
std::string FieldOf(const store::Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

// last_hit, report_at and the lift fields are left at their defaults, so tests can check how unset
// values go out. The value must parse, as the result is dereferenced unchecked.
store::Sanction Own(std::string value = "203.0.113.7") {
  store::Sanction s;
  s.id = 42;
  s.value = *store::ParseValue(value);
  s.ports = {22, 2222};
  s.origin = "ssh-auth";
  s.threshold = "5/10m";
  s.start = FromUnixSeconds(1000);
  s.end = FromUnixSeconds(2000);
  s.enforced = true;
  s.hits = 3;
  s.need = 5;
  s.prior = 1;
  return s;
}

TEST(Records, OwnSanctionStateAndFields) {
  struct Case {
    const char* name;
    std::string lifted_by;
    int64_t now;
    const char* state;
  };
  // The cases surround the end time 2000 of Own: one second before it, exactly on it, and long
  // past it with a lift that must still win.
  const Case cases[] = {
      {"lifted, end in the past", "ops", 5000, "lifted"},
      {"ends exactly now", "", 2000, "expired"},
      {"runs", "", 1999, "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Sanction s = Own();
    s.lifted_by = c.lifted_by;
    // Set in every case, so the cases without lifted_by show that a reason alone is not sent.
    s.lift_reason = "false alarm";
    v1::Sanction m = ToProto(s, FromUnixSeconds(c.now));
    EXPECT_EQ(m.state(), c.state);
    EXPECT_EQ(m.lifted_by(), c.lifted_by);
    EXPECT_EQ(m.lift_reason(), c.lifted_by.empty() ? "" : "false alarm");
    EXPECT_EQ(m.id(), 42u);
    // A bare address comes out with its full prefix length.
    EXPECT_EQ(m.value(), "203.0.113.7/32");
    EXPECT_EQ(m.ports_size(), 2);
    EXPECT_EQ(m.rule(), "ssh-auth");
    EXPECT_EQ(m.last_hit_unix(), 0);
    EXPECT_EQ(m.report_at_unix(), 0);
    EXPECT_EQ(m.origin_agent(), "");
    EXPECT_EQ(m.need(), 5);
  }
}

TEST(Records, TextsGoOutAsValidUTF8CutOnCharacters) {
  store::Sanction s = Own();
  // The byte 0xff can occur nowhere in valid UTF-8.
  s.origin = "rule\xff";
  store::EvidenceLine line;
  line.at = FromUnixSeconds(1500);
  // 1023 ASCII bytes, then a two-byte character across the 1024 limit.
  line.raw = std::string(1023, 'a') + "é" + "tail";
  // 0xc3 opens a two-byte character that never follows, so it is replaced by U+FFFD, the bytes ef
  // bf bd.
  line.fields = {{"user", "r\xc3"}};
  v1::Sanction m = ToProto(s, FromUnixSeconds(0));
  // A null function turns the port lookup off.
  v1::EvidenceLine e = EvidenceToProto(line, s, nullptr);
  // The two-byte character would end at byte 1025, so it is dropped whole and 1023 bytes remain.
  EXPECT_EQ(e.raw(), std::string(1023, 'a'));
  EXPECT_EQ(e.fields().at("user"), "r\xef\xbf\xbd");
  m.add_evidence()->CopyFrom(e);
  // The round trip shows that the repaired texts survive serializing and parsing as protobuf
  // strings.
  std::string bytes = m.SerializeAsString();
  v1::Sanction back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.rule(), "rule\xef\xbf\xbd");

  Watched w{.rule = "r", .value = "v"};
  // The same cut at the shorter limit: 511 bytes plus a three-byte character make 514, over 512,
  // so only the 511 stay.
  w.lines.push_back(WatchedLine{FromUnixSeconds(1), std::string(511, 'b') + "€", {}});
  BuiltWatched built = BuildWatched({w}, {}, false, std::nullopt, nullptr);
  ASSERT_EQ(built.list.size(), 1u);
  EXPECT_EQ(built.list[0].lines(0).raw(), std::string(511, 'b'));
}

TEST(Records, SourcePortEnrichment) {
  struct Case {
    const char* name;
    store::Fields fields;
    std::optional<PortFound> found;
    store::Fields want;
    // Whether the lookup must be called at all, which the resulting fields alone would not show.
    bool asked;
  };
  const Case cases[] = {
      {"port and host added",
       {{"path", "/login"}},
       PortFound{51234, "shop.example"},
       {{"path", "/login"}, {"src_port", "51234"}, {"host", "shop.example"}},
       true},
      {"host equal to the target is left out",
       {{"target", "shop.example"}},
       PortFound{80, "shop.example"},
       {{"target", "shop.example"}, {"src_port", "80"}},
       true},
      {"a host already there stays",
       {{"host", "a"}},
       PortFound{80, "b"},
       {{"host", "a"}, {"src_port", "80"}},
       true},
      {"src_port 0 is not empty",
       {{"src_port", "0"}},
       PortFound{80, "b"},
       {{"src_port", "0"}},
       false},
      {"not found", {{"path", "/"}}, std::nullopt, {{"path", "/"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A network rather than a single address, so the test also fixes which address the lookup is
    // asked for.
    store::Sanction s = Own("198.51.100.0/24");
    store::EvidenceLine line{FromUnixSeconds(1234), "GET /", c.fields};
    bool asked = false;
    // The lookup checks its own arguments, so wrong ones fail even where the answer is ignored.
    auto lookup = [&](const std::string& addr, int64_t second, const std::string&,
                      const std::string& path, const std::string&) -> std::optional<PortFound> {
      asked = true;
      EXPECT_EQ(addr, "198.51.100.0");
      EXPECT_EQ(second, 1234);
      EXPECT_EQ(path, FieldOf(c.fields, "path"));
      return c.found;
    };
    v1::EvidenceLine e = EvidenceToProto(line, s, lookup);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(store::Fields(e.fields().begin(), e.fields().end()), c.want);
    EXPECT_EQ(line.fields, c.fields);  // the stored line is not changed
  }
}

TEST(Records, FromTheWire) {
  struct Case {
    const char* name;
    std::string agent;
    std::string value;
    std::string origin;
    bool parsed;
  };
  const Case cases[] = {
      {"named agent", "web1", "192.0.2.1/32", "fleet:web1/ssh-auth", true},
      {"no agent", "", "2001:db8::/32", "fleet:/ssh-auth", true},
      {"unreadable value", "web1", "nope", "fleet:web1/ssh-auth", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Sanction m;
    // The id and the false enforced flag below are set on purpose: the result must have id 0 and
    // be enforced regardless.
    m.set_id(99);
    m.set_value(c.value);
    m.set_rule("ssh-auth");
    m.set_origin_agent(c.agent);
    m.add_ports(22);
    // The port that does not fit stands between two good ones, showing that it is skipped without
    // ending the list or changing its order.
    m.add_ports(70000);
    m.add_ports(443);
    m.set_start_unix(10);
    m.set_end_unix(20);
    m.set_hits(7);
    m.set_enforced(false);
    store::Sanction s = FromProto(m);
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(s.origin, c.origin);
    EXPECT_EQ(s.value.IsValid(), c.parsed);
    EXPECT_TRUE(s.enforced);
    EXPECT_EQ(s.ports, (std::vector<uint16_t>{22, 443}));
    EXPECT_EQ(store::UnixSeconds(s.end), 20);
    EXPECT_EQ(s.hits, 7);
  }

  google::protobuf::RepeatedPtrField<v1::Order> orders;
  v1::Order* o = orders.Add();
  o->set_id(5);
  o->add_ports(70000);
  o->add_ports(25);
  // 25 lines stamped 0 to 24 exceed the limit of 20. The first ones are kept, so the last line
  // left carries stamp 19.
  for (int i = 0; i < 25; ++i) o->add_lines()->set_at_unix(i);
  std::vector<Order> got = OrdersFromProto(orders);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lines.size(), 20u);
  EXPECT_EQ(store::UnixSeconds(got[0].lines[19].at), 19);
  EXPECT_EQ(got[0].ports, (std::vector<uint16_t>{25}));
}

TEST(Records, ProgressDigestIsFNV1aAndOrderMatters) {
  EXPECT_EQ(ProgressDigest({}), 14695981039346656037ULL);
  // FNV-1a 64 of "a" followed by 1 and 2 as 8 bytes little-endian each.
  EXPECT_EQ(ProgressDigest({{"a", 1, 2}}), 0x66ff2bef2919dc0fULL);
  // The same two entries in both orders; a digest that merely summed them up would not tell the
  // lists apart.
  std::vector<Progress> ab = {{"5/1m", 1, 5}, {"20/1h", 3, 20}};
  std::vector<Progress> ba = {ab[1], ab[0]};
  EXPECT_NE(ProgressDigest(ab), ProgressDigest(ba));
}

// The offender has lines at 150 and 250, and the previous map holds its exact state with the lines
// flag set. Whatever is sent therefore comes from the case's change or from where lines_since
// falls: 300 is past both lines, 200 lies between them, 0 is before both.
TEST(Records, WatchedInDeltaMode) {
  Watched base{.rule = "r",
               .threshold = "5/1m",
               .value = "v",
               .count = 2,
               .need = 5,
               .first = FromUnixSeconds(100),
               .last = FromUnixSeconds(200)};
  base.lines = {{FromUnixSeconds(150), "old", {}}, {FromUnixSeconds(250), "new", {}}};
  SentMap prev;
  SentState held = StateOf(base);
  // StateOf leaves this flag clear, so it is set by hand to stand for an earlier sync that
  // delivered the lines.
  held.lines = true;
  prev[{"r", "v"}] = held;
  struct Case {
    const char* name;
    std::function<void(Watched&)> change;
    int64_t lines_since;
    int sent;       // messages
    int lines;      // lines in the one message
    bool same_key;  // the new map holds the key
  };
  const Case cases[] = {
      {"unchanged, no new line: not sent", [](Watched&) {}, 300, 0, 0, true},
      {"unchanged with a new line: sent with it", [](Watched&) {}, 200, 1, 1, true},
      {"exemption alone changed: sent without lines", [](Watched& w) { w.exempt = "trusted"; }, 300,
       1, 0, true},
      {"same flag: kept as it was",
       [](Watched& w) {
         // The altered count and a lines_since of 0 would both cause a message if they were looked
         // at; the same flag must win before either is.
         w.same = true;
         w.count = 99;
       },
       0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w = base;
    c.change(w);
    BuiltWatched built = BuildWatched({w}, prev, true, FromUnixSeconds(c.lines_since), nullptr);
    ASSERT_EQ(static_cast<int>(built.list.size()), c.sent);
    // The message is read only where one is expected, as the list is empty otherwise.
    if (c.sent == 1) {
      EXPECT_EQ(built.list[0].lines_size(), c.lines);
    }
    ASSERT_TRUE(built.sent.contains({"r", "v"}));
    // The flag must stay set even in the cases where no line went out.
    EXPECT_TRUE(built.sent.at({"r", "v"}).lines);
  }
  // An entry sent without lines keeps its flag clear, so its lines come again.
  Watched bare = base;
  bare.lines.clear();
  BuiltWatched first = BuildWatched({bare}, {}, false, std::nullopt, nullptr);
  EXPECT_FALSE(first.sent.at({"r", "v"}).lines);
  // 300 is later than both lines, yet both are expected: the cutoff applies only once the
  // controller holds lines of this offender.
  BuiltWatched second = BuildWatched({base}, first.sent, true, FromUnixSeconds(300), nullptr);
  ASSERT_EQ(second.list.size(), 1u);
  EXPECT_EQ(second.list[0].lines_size(), 2);
}

// "a" is still watched, "b" was drained twice and takes the later entry, "c" has no drained entry
// and falls back to "expired" at the start time, and "z" was never sent, so it must not appear.
TEST(Records, DeparturesOfPairsNoLongerWatched) {
  SentMap prev{{{"r", "a"}, {}}, {{"r", "b"}, {}}, {{"r", "c"}, {}}};
  SentMap next{{{"r", "a"}, {}}};
  std::vector<Departure> drained = {{"r", "b", "first", FromUnixSeconds(5)},
                                    {"r", "b", "banned", FromUnixSeconds(7)},
                                    {"r", "z", "never sent", FromUnixSeconds(8)}};
  auto deps = BuildDepartures(prev, next, drained, FromUnixSeconds(100));
  std::map<std::string, std::pair<std::string, int64_t>> got;
  // Collected into an ordered map, since the departures come in no fixed order.
  for (const auto& d : deps) got[d.value()] = {d.reason(), d.at_unix()};
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, int64_t>>{{"b", {"banned", 7}},
                                                                         {"c", {"expired", 100}}}));
}

TEST(Records, OnlyPublicAddressesAreOwn) {
  struct Case {
    const char* addr;
    bool own;
  };
  const Case cases[] = {
      {"203.0.113.9", true}, {"2001:db8::1", true},  {"::ffff:198.51.100.1", true},
      {"10.1.2.3", false},   {"172.16.0.1", false},  {"172.31.255.255", false},
      {"172.32.0.1", true},  {"192.168.1.1", false}, {"127.0.0.1", false},
      {"::1", false},        {"169.254.1.1", false}, {"fe80::1", false},
      {"fd00::1", false},    {"fc00::1", false},     {"224.0.0.1", false},
      {"ff02::1", false},    {"0.0.0.0", false},     {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(netaddr::IsPubliclyRoutable(*netaddr::Addr::Parse(c.addr)), c.own);
  }
  // The outcome depends on the host, so only the property is checked; a machine without public
  // addresses passes with no iterations.
  for (const std::string& a : OwnAddresses()) {
    EXPECT_TRUE(netaddr::IsPubliclyRoutable(*netaddr::Addr::Parse(a))) << a;
  }
}

}  // namespace
}  // namespace korvantile::control
