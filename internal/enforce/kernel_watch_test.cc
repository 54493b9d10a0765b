#include "internal/enforce/kernel_watch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/enforce/enforcer.h"
#include "internal/nft/netlink.h"
#include "internal/nft/probe.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

// A ban of the value, decided a minute before now and ending `left` after
// it, stored and staged by the enforcer (within the store's open batch);
// its id and enforced set.
store::Sanction Applied(Enforcer& enforcer, std::string_view value, std::vector<uint16_t> ports,
                        std::chrono::seconds left, std::chrono::sys_seconds now) {
  store::Sanction s;
  s.value = *store::ParseValue(value);
  s.ports = std::move(ports);
  s.origin = "ssh-auth";
  s.start = now - 60s;
  s.end = now + left;
  auto id = enforcer.Apply(s, now);
  EXPECT_TRUE(id.has_value()) << value << ": " << id.error().message();
  s.id = id.value_or(0);
  s.enforced = true;
  return s;
}

struct Given {
  std::string value;
  std::vector<uint16_t> ports;
  std::chrono::seconds left = 3600s;
  // applied: Apply and Flush; staged: Apply, not flushed (the kernel has
  // not got it, as for one waiting in the retry queue); lifted: applied,
  // then a lift not flushed (the kernel still holds its element); gone:
  // applied, then its element deleted by hand; stray: applied, then ended
  // in the record alone (a lift the kernel never took); unseen: stored
  // after the enforcer's unsettled changes were listed for the watch, and
  // not flushed (a flush that stopped at its budget); unstored: applied and
  // flushed in a batch the state file has not taken (kept in memory after
  // a failed commit, or the write-ahead's).
  enum { kApplied, kStaged, kLifted, kGone, kStray, kUnseen, kUnstored } how = kApplied;
};

// The namespace's reader with faults of the dumps put in on demand: the
// next dump of `set` hands on only its first element and says it ended
// (kCut, as a listing a resizing set cut short), or hands on half of it
// and says a change interrupted it (kBusy), or fails it whole (kFail); or
// every dump waits until the watch stops (kStall, counted in stalled).
// Dumps counts those of `set`, Reads the reads of the news and Shapes the
// reads of the shape. Once told to make the news up (TellTaken), the
// kernel's news is not read: each read says nothing but the next after
// each TellTaken, which says that something was taken out.
class FaultyReader : public nft::Reader {
 public:
  enum Fault { kNone, kCut, kBusy, kFail, kStall };
  explicit FaultyReader(nft::Reader& real) : real_(real) {}

  void Next(std::string set, Fault fault) {
    std::lock_guard lock(mu_);
    set_ = std::move(set);
    fault_ = fault;
  }
  void TellTaken() {
    made_up_.store(true);
    tell_taken_.store(true);
  }
  int Stalled() const { return stalled_.load(); }
  int Dumps() const { return dumps_.load(); }
  int Reads() const { return reads_.load(); }
  int Shapes() const { return shapes_.load(); }

  errors::Result<nft::TableShape> Shape(std::string_view table) override {
    ++shapes_;
    return real_.Shape(table);
  }
  errors::Status Elements(std::string_view table, std::string_view set,
                          const std::function<void(const nft::Held&)>& each,
                          std::stop_token stop) override {
    Fault fault = kNone;
    {
      std::lock_guard lock(mu_);
      if (set == set_) {
        ++dumps_;
        fault = fault_;
        if (fault != kStall) fault_ = kNone;
      }
    }
    if (fault == kStall) {
      ++stalled_;
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any().wait(lock, stop, [] { return false; });
      return errors::Fail("stopped", errors::Code::kCanceled);
    }
    if (fault == kFail) return errors::Fail("netlink: reading the answer: No buffer space");
    int handed = 0;
    errors::Status st = real_.Elements(table, set, [&](const nft::Held& h) {
      ++handed;
      if (fault == kNone || (fault == kCut && handed == 1) || (fault == kBusy && handed % 2 == 0)) {
        each(h);
      }
    }, stop);
    if (st && fault == kBusy) return errors::Fail("interrupted", errors::Code::kBusy);
    return st;
  }
  errors::Result<bool> Holds(std::string_view table, std::string_view set,
                             const nft::Held& held) override {
    return real_.Holds(table, set, held);
  }
  errors::Result<nft::News> Changed(std::string_view table, std::string_view sets) override {
    ++reads_;
    if (!made_up_.load()) return real_.Changed(table, sets);
    return nft::News{.taken = tell_taken_.exchange(false)};
  }

 private:
  nft::Reader& real_;
  std::mutex mu_;
  std::string set_;      // guarded by mu_
  Fault fault_ = kNone;  // guarded by mu_
  std::atomic<int> stalled_{0};
  std::atomic<int> dumps_{0};
  std::atomic<int> reads_{0};
  std::atomic<int> shapes_{0};
  std::atomic<bool> made_up_{false};
  std::atomic<bool> tell_taken_{false};
};

// A state file of `bans` bans in force for an hour (10.x.y.z), their
// elements in the namespace's table; known_through, the last id stored.
struct Filled {
  void Fill(nft::TestNamespace& ns, int bans) {
    auto opened = store::Store::Open(dir.File("agent.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store.emplace(std::move(*opened));
    nft::Table table(&ns.Applier());
    ASSERT_TRUE(table.Ensure().has_value());
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<nft::Element> elements;
    ASSERT_TRUE(store->Begin().has_value());
    for (int i = 0; i < bans; ++i) {
      store::Sanction s;
      s.value = *store::ParseValue(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
      s.origin = "ssh-auth";
      s.start = now - 60s;
      s.end = now + 3600s;
      s.enforced = true;
      ASSERT_TRUE(store->AddSanction(s).has_value());
      elements.push_back(ElementOf(s, now));
    }
    ASSERT_TRUE(store->Commit().has_value());
    ASSERT_TRUE(table.Replace({}, elements).has_value());
    auto last = store->LastSanctionID();
    ASSERT_TRUE(last.has_value());
    known_through = *last;
  }

  testutil::TempDir dir;
  std::optional<store::Store> store;
  int64_t known_through = 0;
};

// The bans given to the enforcer into a table in a namespace of the test's
// own, then audited by the watch through netlink. What the kernel must hold
// is what the bans in force give for certain: each element once however
// many bans give it, a change the enforcer has not settled left out; what
// is missing and what no ban gives are found and named.
TEST(KernelWatchTest, AnAuditFindsWhatIsMissingAndWhatNoBanGives) {
  KORVANTILE_TEST_NAMESPACE(ns);
  struct Case {
    std::string name;
    bool range_ports;
    std::vector<Given> bans;
    int64_t expected;
    int64_t missing = 0;
    std::vector<std::string> strays = {};
  };
  const Case cases[] = {
      {"single addresses with and without ports",
       true,
       {{"192.0.2.1", {}},
        {"192.0.2.2", {22, 80}},
        {"2001:db8::1", {22}},
        {"2001:db8::2", {}},
        {"::ffff:192.0.2.7", {}}},
       6},
      {"one address, ports that overlap", true, {{"192.0.2.3", {22, 80}}, {"192.0.2.3", {22}}}, 2},
      {"ranges with ports", true, {{"198.51.100.0/24", {22}}, {"2001:db8:1::/64", {22, 443}}}, 3},
      {"nested ranges, some into the overflow sets",
       true,
       {{"10.0.0.0/8", {}},
        {"10.1.0.0/16", {}},
        {"10.1.2.0/24", {}},
        {"172.16.0.0/16", {22}},
        {"172.16.1.0/24", {22}},
        {"2001:db8:2::/48", {}},
        {"2001:db8:2::/56", {}}},
       7},
      {"ranges with ports where every port is blocked",
       false,
       {{"198.51.100.0/24", {22}},
        {"198.51.100.0/24", {80}},
        {"198.51.100.0/24", {}},
        {"2001:db8:1::/64", {22}},
        {"192.0.2.4", {22}}},
       4},
      {"a ban not in the kernel yet, a lift not taken yet, one about to end",
       true,
       {{"192.0.2.9", {}, 3600s, Given::kLifted},
        {"192.0.2.10", {22}, 3600s, Given::kStaged},
        {"192.0.2.11", {}, 3s},
        {"192.0.2.12", {}}},
       1},
      {"an element deleted by hand, a lift the kernel never took",
       true,
       {{"192.0.2.13", {22}, 3600s, Given::kGone},
        {"10.3.0.0/16", {}, 3600s, Given::kGone},
        {"192.0.2.14", {22}, 3600s, Given::kStray},
        {"192.0.2.15", {}}},
       3, 2, {"banned4_ports 192.0.2.14 . 22"}},
      {"a ban stored after what the enforcer had not settled was listed",
       true,
       {{"192.0.2.16", {}, 3600s, Given::kUnseen}, {"192.0.2.17", {}}},
       1},
      {"bans in the kernel whose rows the state file has not taken yet",
       true,
       {{"192.0.2.18", {}, 3600s, Given::kUnstored},
        {"10.4.0.0/16", {22}, 3600s, Given::kUnstored},
        {"192.0.2.19", {}}},
       1},
  };
  auto caps = nft::Probe(ns.Applier());
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  nft::NamespaceReader reader(ns);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto opened = store::Store::Open(dir.File("agent.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store::Store& store = *opened;
    nft::Table table(&ns.Applier());
    nft::Caps kept = *caps;
    kept.range_ports = kept.range_ports && c.range_ports;
    table.SetCaps(kept);
    ASSERT_TRUE(table.Ensure().has_value());
    Enforcer enforcer(&store, &table);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<store::Sanction> lifted, gone, strays;
    auto store_bans = [&](auto of_round) {
      if (std::none_of(std::begin(c.bans), std::end(c.bans), of_round)) return;
      ASSERT_TRUE(store.Begin().has_value());
      for (const Given& b : c.bans) {
        if (!of_round(b)) continue;
        const store::Sanction s = Applied(enforcer, b.value, b.ports, b.left, now);
        if (b.how == Given::kLifted) lifted.push_back(s);
        if (b.how == Given::kGone) gone.push_back(s);
        if (b.how == Given::kStray) strays.push_back(s);
      }
      ASSERT_TRUE(store.Commit().has_value());
      enforcer.Stored();
    };
    store_bans([](const Given& b) {
      return b.how != Given::kStaged && b.how != Given::kUnseen && b.how != Given::kUnstored;
    });
    ASSERT_TRUE(enforcer.Flush().has_value()) << enforcer.LastRefusal();
    store_bans([](const Given& b) { return b.how == Given::kStaged; });
    for (const store::Sanction& s : lifted) {
      ASSERT_TRUE(enforcer.Lift(s, now, "operator", "test").has_value());
    }
    for (const store::Sanction& s : strays) {
      // Ended well before now: no slack of the audit covers it.
      ASSERT_TRUE(store.EndSanction(s.id, now - 30s, "operator", "test").has_value());
    }
    for (const store::Sanction& s : gone) {
      auto script = nft::RemoveScript(std::vector<nft::Element>{ElementOf(s, now)}, false,
                                      kept.range_ports);
      ASSERT_TRUE(script.has_value());
      ASSERT_TRUE(ns.Applier().Apply(*script).has_value()) << *script;
    }
    // The unstored bans' batch stays open: the audit reads committed rows.
    if (std::any_of(std::begin(c.bans), std::end(c.bans),
                    [](const Given& b) { return b.how == Given::kUnstored; })) {
      ASSERT_TRUE(store.Begin().has_value());
      for (const Given& b : c.bans) {
        if (b.how == Given::kUnstored) Applied(enforcer, b.value, b.ports, b.left, now);
      }
      ASSERT_TRUE(enforcer.Flush().has_value()) << enforcer.LastRefusal();
    }
    // What the watch is handed is listed before the unseen bans are stored.
    const std::vector<uint64_t> unsettled = enforcer.UnsettledValues();
    auto known_through = store.LastSanctionID();
    ASSERT_TRUE(known_through.has_value()) << known_through.error().message();
    store_bans([](const Given& b) { return b.how == Given::kUnseen; });
    KernelWatch watch(reader, store, clock::SystemClock(), kept);
    // The watch learns what is unsettled before it is asked to audit: an
    // audit that ran first would judge every ban uncertain.
    (void)watch.Take(unsettled, *known_through);
    watch.AuditSoon();
    std::optional<KernelFinding> found;
    ASSERT_TRUE(testutil::Eventually([&] {
      if (auto f = watch.Take(unsettled, *known_through); f && f->held >= 0) found = std::move(f);
      return found.has_value();
    }));
    EXPECT_EQ(found->lost, Lost::kNone);
    EXPECT_EQ(found->expected, c.expected);
    EXPECT_EQ(found->missing, c.missing);
    EXPECT_EQ(found->missing_bans.size(), static_cast<size_t>(c.missing));
    std::vector<std::string> stray_texts;
    for (const Stray& s : found->stray_elements) stray_texts.push_back(s.set + " " + s.text);
    EXPECT_EQ(stray_texts, c.strays);
    EXPECT_EQ(found->strays, static_cast<int64_t>(c.strays.size()));
  }
}

// The shape against the one seen since the agent's last rebuild: its own
// overflow sets are no loss, a table made anew, a set gone or a chain's
// rules lost are.
TEST(KernelWatchTest, TheShapeTellsALostTableFromTheAgentsOwnGrowth) {
  KORVANTILE_TEST_NAMESPACE(ns);
  testutil::TempDir dir;
  auto opened = store::Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  nft::NamespaceReader reader(ns);
  nft::Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  KernelWatch watch(reader, *opened, clock::SystemClock(), nft::Caps{});
  watch.Rebuilt();
  auto lost_after = [&](const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
      auto out = ns.Run({"sh", "-c", "nft " + command});
      EXPECT_TRUE(out.has_value() && out->exit.Ok()) << command;
    }
    std::string lost;
    // Two checks at least: the first may have begun before the change.
    int checks = 0;
    testutil::Eventually([&] {
      auto f = watch.Take({}, 0);
      if (f) ++checks;
      if (f && f->lost != Lost::kNone) lost = Describe(*f);
      return !lost.empty() || checks >= 3;
    }, 30s);
    return lost;
  };
  // The agent's own overflow set with its rule.
  ASSERT_TRUE(table.Replace({}, {nft::Element{*netaddr::Prefix::Parse("10.0.0.0/8"), {}, 1h},
                                 nft::Element{*netaddr::Prefix::Parse("10.1.0.0/16"), {}, 1h}})
                  .has_value());
  EXPECT_EQ(lost_after({}), "");
  EXPECT_EQ(lost_after({"flush chain inet korvantile inbound"}), "the inbound chain lost 15 of its 15 rules");
  watch.Rebuilt();
  ASSERT_TRUE(table.Ensure().has_value());
  watch.Rebuilt();
  EXPECT_EQ(lost_after({}), "");
  // In one transaction: no check sees the table gone between the two.
  EXPECT_EQ(lost_after({"delete table inet korvantile \\; add table inet korvantile \\; "
                        "add chain inet korvantile inbound"}),
            "the table was made anew by someone else");
  watch.Rebuilt();
  ASSERT_TRUE(table.Ensure().has_value());
  watch.Rebuilt();
  EXPECT_EQ(lost_after({}), "");
  EXPECT_EQ(lost_after({"flush chain inet korvantile inbound \\; delete set inet korvantile banned6"}),
            "set banned6 is gone");
  // A published list's sets, seen and then withdrawn by its manager: none
  // of the agent's bans.
  watch.Rebuilt();
  ASSERT_TRUE(table.Ensure().has_value());
  watch.Rebuilt();
  EXPECT_EQ(lost_after({"add set inet korvantile feed4_spam { type ipv4_addr\\; }"}), "");
  EXPECT_EQ(lost_after({"delete set inet korvantile feed4_spam"}), "");
  EXPECT_EQ(lost_after({"flush ruleset"}), "the table is gone");
}

// Elements taken out of the kernel are judged as the news names them, each
// by itself, without an audit: a ban whose element someone else deleted is
// named (one port of two, a range too), while the agent's own lift and
// re-assertion, an element deleted and added back in one transaction, a
// stray no ban gives and a ban about to end are not.
TEST(KernelWatchTest, TheNewsOfAnElementTakenOutNamesTheBansTheKernelLacksNow) {
  KORVANTILE_TEST_NAMESPACE(ns);
  testutil::TempDir dir;
  auto opened = store::Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  store::Store& store = *opened;
  auto caps = nft::Probe(ns.Applier());
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  nft::Table table(&ns.Applier());
  table.SetCaps(*caps);
  ASSERT_TRUE(table.Ensure().has_value());
  Enforcer enforcer(&store, &table);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    std::string value;
    std::vector<uint16_t> ports;
    std::string fault;  // what is done to it after the first audit
    bool named;         // the watch names it as missing
    std::chrono::seconds left = 3600s;
  };
  const Case cases[] = {
      {"192.0.2.3", {}, "lifted by the agent", false},
      {"192.0.2.4", {}, "re-asserted by the agent", false},
      {"2001:db8::5", {}, "delete element inet korvantile banned6 { 2001:db8::5 } \\; "
                          "add element inet korvantile banned6 { 2001:db8::5 timeout 1h }", false},
      {"", {}, "add element inet korvantile banned4 { 198.51.100.9 timeout 1h } \\; "
               "delete element inet korvantile banned4 { 198.51.100.9 }", false},
      // Its element may have run out already on a slow machine.
      {"192.0.2.7", {}, "delete element inet korvantile banned4 { 192.0.2.7 } 2>/dev/null || true",
       false, 3s},
      // Last: once these are named, the news of those above was judged.
      {"192.0.2.1", {}, "delete element inet korvantile banned4 { 192.0.2.1 }", true},
      {"192.0.2.2", {22, 80}, "delete element inet korvantile banned4_ports { 192.0.2.2 . 80 }", true},
      {"10.1.0.0/16", {}, "delete element inet korvantile banned4_net { 10.1.0.0/16 }", true},
  };
  std::vector<store::Sanction> bans;
  ASSERT_TRUE(store.Begin().has_value());
  for (const Case& c : cases) {
    bans.push_back(c.value.empty() ? store::Sanction{}
                                   : Applied(enforcer, c.value, c.ports, c.left, now));
  }
  ASSERT_TRUE(store.Commit().has_value());
  enforcer.Stored();
  ASSERT_TRUE(enforcer.Flush().has_value()) << enforcer.LastRefusal();
  nft::NamespaceReader reader(ns);
  KernelWatch watch(reader, store, clock::SystemClock(), *caps);
  auto known_through = store.LastSanctionID();
  ASSERT_TRUE(known_through.has_value());
  // The first audit, at the start, finds every ban held.
  std::optional<KernelFinding> first;
  ASSERT_TRUE(testutil::Eventually([&] {
    if (auto f = watch.Take({}, *known_through); f && f->held >= 0) first = std::move(f);
    return first.has_value();
  }));
  EXPECT_EQ(first->missing, 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.fault == "lifted by the agent") {
      ASSERT_TRUE(enforcer.Lift(bans[i], now, "operator", "test").has_value());
      ASSERT_TRUE(enforcer.Flush().has_value());
    } else if (c.fault == "re-asserted by the agent") {
      enforcer.Reassert(bans[i], now);
      ASSERT_TRUE(enforcer.Flush().has_value());
    } else {
      auto out = ns.Run({"sh", "-c", "nft " + c.fault});
      ASSERT_TRUE(out.has_value() && out->exit.Ok()) << c.fault << (out ? out->err : "");
    }
  }
  std::set<std::string> want, named;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].named) want.insert(cases[i].value);
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    if (auto f = watch.Take(enforcer.UnsettledValues(), *known_through)) {
      for (const store::Sanction& s : f->gone) named.insert(s.value.ToString());
    }
    return named.size() >= want.size();
  }));
  std::set<std::string> want_texts;
  for (const std::string& v : want) want_texts.insert(store::ParseValue(v)->ToString());
  EXPECT_EQ(named, want_texts);
}

// A dump that reads short is no measure of what the kernel holds: one cut
// short (the missing bans are looked up and found held) gives no finding,
// is counted and audited again at once; one a change interrupted is read
// again within the same audit, what it handed on before forgotten. Either
// way the finding that comes says every ban is held.
TEST(KernelWatchTest, AnAuditThatReadsShortIsNoFinding) {
  KORVANTILE_TEST_NAMESPACE(ns);
  constexpr int kBans = 40;
  struct Case {
    std::string name;
    FaultyReader::Fault fault;
    int64_t short_audits;
  };
  const Case cases[] = {
      {"a dump cut short", FaultyReader::kCut, 1},
      {"a dump a change interrupted", FaultyReader::kBusy, 0},
  };
  nft::NamespaceReader real(ns);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filled filled;
    ASSERT_NO_FATAL_FAILURE(filled.Fill(ns, kBans));
    FaultyReader reader(real);
    reader.Next("banned4", c.fault);
    KernelWatch watch(reader, *filled.store, clock::SystemClock(), nft::Caps{});
    (void)watch.Take({}, filled.known_through);
    watch.AuditSoon();
    std::optional<KernelFinding> found;
    ASSERT_TRUE(testutil::Eventually([&] {
      if (auto f = watch.Take({}, filled.known_through); f && f->held >= 0) found = std::move(f);
      return found.has_value();
    }));
    EXPECT_EQ(found->missing, 0);
    EXPECT_EQ(found->held, kBans);
    EXPECT_EQ(found->expected, kBans);
    EXPECT_EQ(watch.ShortAudits(), c.short_audits);
    EXPECT_GE(reader.Dumps(), 2);
  }
}

// What the kernel told of is kept when the audit it asked for fails: news
// that something was taken out asks for an audit within a few of its cost,
// and when that one's dump fails, the next comes as soon (forgotten, it
// would wait for the quiet audit, minutes on). The news is the reader's
// alone, one word of it, so that nothing else asks for the audit.
TEST(KernelWatchTest, AFailedAuditKeepsWhatTheKernelToldOf) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Filled filled;
  ASSERT_NO_FATAL_FAILURE(filled.Fill(ns, 40));
  nft::NamespaceReader real(ns);
  FaultyReader reader(real);
  reader.TellTaken();  // the first audit's word
  KernelWatch watch(reader, *filled.store, clock::SystemClock(), nft::Caps{});
  (void)watch.Take({}, filled.known_through);
  ASSERT_TRUE(testutil::Eventually([&] {
    auto f = watch.Take({}, filled.known_through);
    return f && f->held >= 0;
  }));
  const int dumps = reader.Dumps();
  reader.Next("banned4", FaultyReader::kFail);
  reader.TellTaken();
  std::optional<KernelFinding> found;
  ASSERT_TRUE(testutil::Eventually([&] {
    if (auto f = watch.Take({}, filled.known_through); f && f->held >= 0) found = std::move(f);
    return found.has_value();
  }, 60s)) << "no audit after the failed one; dumps " << reader.Dumps() - dumps;
  EXPECT_GE(reader.Dumps() - dumps, 2) << "the failed dump and the audit after it";
  EXPECT_EQ(found->held, 40);
}

// A set flushed of more elements than the news names is named emptied in
// the next finding at once, with no audit (the owner refills it), and none
// of its bans is named one by one.
TEST(KernelWatchTest, ASetFlushedOfMoreThanTheNewsNamesIsToldEmptiedAtOnce) {
  KORVANTILE_TEST_NAMESPACE(ns);
  constexpr int kBans = 4 * static_cast<int>(nft::kGoneMost) + 1000;
  Filled filled;
  ASSERT_NO_FATAL_FAILURE(filled.Fill(ns, kBans));
  nft::NamespaceReader reader(ns);
  KernelWatch watch(reader, *filled.store, clock::SystemClock(), nft::Caps{});
  (void)watch.Take({}, filled.known_through);
  watch.AuditSoon();
  ASSERT_TRUE(testutil::Eventually([&] {
    auto f = watch.Take({}, filled.known_through);
    return f && f->held == kBans;
  }));
  auto out = ns.Run({"nft", "flush", "set", "inet", "korvantile", "banned4"});
  ASSERT_TRUE(out.has_value() && out->exit.Ok());
  std::optional<KernelFinding> found;
  ASSERT_TRUE(testutil::Eventually([&] {
    if (auto f = watch.Take({}, filled.known_through); f && !f->emptied.empty())
      found = std::move(f);
    return found.has_value();
  }));
  EXPECT_EQ(found->emptied, std::set<std::string>{"banned4"});
  EXPECT_TRUE(found->gone.empty());
  EXPECT_EQ(found->held, -1) << "no audit";
}

// An addition the agent said it was about to make (its enforcer's, or
// Expect's) is its own: the news of it asks for no audit, however long
// since the last one. One nobody said, or said longer ago than the watch
// waits, asks for an audit, which finds the stray.
TEST(KernelWatchTest, OnlyAdditionsTheAgentDidNotSayAskForAnAudit) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Filled filled;
  ASSERT_NO_FATAL_FAILURE(filled.Fill(ns, 20));
  nft::NamespaceReader real(ns);
  FaultyReader reader(real);
  reader.Next("banned4", FaultyReader::kNone);
  clock::FakeClock clock(clock::SystemClock().NowUnixNanos());
  auto caps = nft::Probe(ns.Applier());
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  KernelWatch watch(reader, *filled.store, clock, *caps);
  nft::Table table(&ns.Applier());
  table.SetCaps(*caps);
  Enforcer enforcer(&*filled.store, &table, &clock);
  enforcer.OnAdding([&](std::span<const nft::Element> added) { watch.Expect(added); });
  // The first read of the news says anything may have changed: the audit
  // it asks for runs first.
  ASSERT_TRUE(testutil::Eventually([&] { return reader.Reads() >= 2; }));
  (void)watch.Take({}, filled.known_through);
  watch.AuditSoon();
  ASSERT_TRUE(testutil::Eventually([&] {
    auto f = watch.Take({}, filled.known_through);
    return f && f->held >= 0;
  }));
  enum How { kEnforcer, kSaid, kUnsaid };
  struct Case {
    std::string name;
    std::string value;
    How how;
    std::chrono::seconds said_before;
    bool audit;
  };
  const Case cases[] = {
      {"the enforcer's addition", "192.0.2.1", kEnforcer, 0s, false},
      {"said, then added by another hand", "192.0.2.2", kSaid, 0s, false},
      {"added by another hand, never said", "192.0.2.3", kUnsaid, 0s, true},
      {"said too long before", "192.0.2.4", kSaid,
       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(2 * kExpectFor)) +
           1s,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dumps = reader.Dumps();
    const auto now = std::chrono::floor<std::chrono::seconds>(
        Moment(std::chrono::nanoseconds(clock.NowUnixNanos())));
    const nft::Element element{*netaddr::Prefix::Parse(std::string(c.value) + "/32"), {}, 3600s};
    if (c.how == kEnforcer) {
      ASSERT_TRUE(filled.store->Begin().has_value());
      Applied(enforcer, c.value, {}, 3600s, now);
      ASSERT_TRUE(filled.store->Commit().has_value());
      enforcer.Stored();
      ASSERT_TRUE(enforcer.Flush().has_value());
    } else {
      if (c.how == kSaid) watch.Expect(std::span(&element, 1));
      clock.Advance(std::chrono::nanoseconds(c.said_before).count());
      auto out = ns.Run({"nft", "add element inet korvantile banned4 { " + c.value + " timeout 1h }"});
      ASSERT_TRUE(out.has_value() && out->exit.Ok());
    }
    // Past the wait after an audit that an addition asks for, short of the
    // quiet one.
    clock.Advance(std::chrono::nanoseconds(10s).count());
    if (c.audit) {
      std::optional<KernelFinding> found;
      ASSERT_TRUE(testutil::Eventually([&] {
        if (auto f = watch.Take({}, filled.known_through + 1); f && f->held >= 0) found = f;
        return found.has_value();
      }));
      EXPECT_GT(reader.Dumps(), dumps);
      EXPECT_GE(found->strays, 1);
      continue;
    }
    // A read of the news after the addition, then a check of the watch's
    // after that read: an audit the addition asked for would run in it.
    const int reads = reader.Reads();
    ASSERT_TRUE(testutil::Eventually([&] { return reader.Reads() >= reads + 2; }));
    const int shapes = reader.Shapes();
    ASSERT_TRUE(testutil::Eventually([&] { return reader.Shapes() >= shapes + 2; }));
    EXPECT_EQ(reader.Dumps(), dumps);
  }
}

// Destroying the watch while an audit waits on the kernel's dump ends the
// audit through its stop token: the destructor returns, the dump having
// seen the stop.
TEST(KernelWatchTest, DestroyingTheWatchEndsAnAuditUnderWay) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Filled filled;
  ASSERT_NO_FATAL_FAILURE(filled.Fill(ns, 10));
  nft::NamespaceReader real(ns);
  FaultyReader reader(real);
  reader.Next("banned4", FaultyReader::kStall);
  {
    KernelWatch watch(reader, *filled.store, clock::SystemClock(), nft::Caps{});
    (void)watch.Take({}, 0);
    watch.AuditSoon();
    ASSERT_TRUE(testutil::Eventually([&] { return reader.Stalled() > 0; }));
  }
  EXPECT_EQ(reader.Stalled(), 1);
}

}  // namespace
}  // namespace korvantile::enforce
