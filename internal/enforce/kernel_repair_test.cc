#include "internal/enforce/kernel_repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/nft/fake_applier.h"
#include "internal/nft/fake_kernel.h"
#include "internal/sqlite/connection.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

// In a namespace of its own: the package's tests are built as unity
// batches, whose other files have helpers of these names.
namespace korvantile::enforce::repair_test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
const int64_t kStart = 1'700'000'000 * kSecond;

// The watch's findings as the test hands them, and what the repair told it.
class FakeWatch : public Watch {
 public:
  std::optional<KernelFinding> Take(std::vector<uint64_t>, int64_t) override {
    if (findings.empty()) return std::nullopt;
    KernelFinding f = std::move(findings.front());
    findings.pop_front();
    return f;
  }
  void Rebuilt() override { ++rebuilt; }
  void AuditSoon() override { ++audit_soon; }
  void Restoring(bool r) override { restoring.push_back(r); }

  std::deque<KernelFinding> findings;
  int rebuilt = 0;
  int audit_soon = 0;
  std::vector<bool> restoring;
};

// The owner: the refills it was asked for, the flushes (into the enforcer,
// as the agent's), what it keeps in the table beside the bans (put into a
// rebuild's transaction, and whether that held), the published lists put
// back and the errors counted.
class FakeHost : public RepairHost {
 public:
  explicit FakeHost(Enforcer& enforcer) : enforcer_(enforcer) {}
  bool Restoring() const override { return restoring; }
  bool Reasserting() const override { return reasserting; }
  void Refill(int64_t, std::set<std::string> sets) override { refills.push_back(std::move(sets)); }
  errors::Status Rebuild(const RebuildFn& rebuild) override {
    errors::Status st = rebuild(kept);
    rebuilds.push_back(st.has_value());
    return st;
  }
  void TableRemade() override { ++remade; }
  void Flush() override { (void)enforcer_.Flush(); }
  void CountError() override { ++errors; }

  bool restoring = false;
  bool reasserting = false;
  std::vector<std::set<std::string>> refills;
  std::string kept;
  std::vector<bool> rebuilds;
  int remade = 0;
  int errors = 0;

 private:
  Enforcer& enforcer_;
};

// The fake kernel behind a gate: while `stale`, the mend (which declares
// the table's sets) is refused as nft refuses a set of another type under
// one of the table's names; while `down`, every script is.
class Gate : public nft::Applier {
 public:
  errors::Status Apply(std::string_view script) override {
    scripts.emplace_back(script);
    if (stale && script.starts_with("add table")) {
      return errors::Fail(nft::Refusal("Error: Could not process rule: File exists"));
    }
    return kernel.Apply(script);
  }
  nft::FakeKernel kernel;
  bool stale = false;
  std::vector<std::string> scripts;
};

class KernelRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(std::move(*s));
    table_.SetCaps({true, false});
    ASSERT_TRUE(table_.Ensure().has_value());
    enforcer_.emplace(&*store_, &table_, &clock_);
    host_.emplace(*enforcer_);
    repair_.emplace(&watch_, *enforcer_, table_, *store_, log::Logger(log_), *host_);
  }

  // A ban stored and in the kernel, decided `from` seconds after the start.
  store::Sanction Banned(std::string_view value, std::vector<uint16_t> ports = {},
                         int64_t from = -60) {
    store::Sanction s;
    s.value = *store::ParseValue(value);
    s.ports = std::move(ports);
    s.origin = "ssh-auth";
    s.start = store::FromUnixSeconds(kStart / kSecond + from);
    s.end = store::FromUnixSeconds(kStart / kSecond + 3600);
    EXPECT_TRUE(store_->Begin().has_value());
    auto id = enforcer_->Apply(s, At(0));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    EXPECT_TRUE(store_->Commit().has_value());
    enforcer_->Stored();
    EXPECT_TRUE(enforcer_->Flush().has_value());
    s.id = id.value_or(0);
    s.enforced = true;
    return s;
  }

  static Moment At(int64_t seconds) {
    return Moment(std::chrono::nanoseconds(kStart + seconds * kSecond));
  }
  static int64_t Now(int64_t seconds) { return kStart + seconds * kSecond; }

  static KernelFinding Audit(std::vector<store::Sanction> missing, std::vector<Stray> strays) {
    KernelFinding f;
    f.held = 10;
    f.expected = 10;
    f.missing = static_cast<int64_t>(missing.size());
    f.missing_bans = std::move(missing);
    f.strays = static_cast<int64_t>(strays.size());
    f.stray_elements = std::move(strays);
    return f;
  }
  static KernelFinding LostOf(Lost what, std::string set = {}, int rules = 0) {
    KernelFinding f;
    f.lost = what;
    f.lost_set = std::move(set);
    f.lost_rules = f.had_rules = rules;
    return f;
  }

  size_t Said(std::string_view message) const { return log_->WithMessage(message).size(); }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kStart};
  std::optional<store::Store> store_;
  Gate gate_;
  nft::Table table_{&gate_};
  std::optional<Enforcer> enforcer_;
  FakeWatch watch_;
  std::optional<FakeHost> host_;
  std::shared_ptr<log::MemoryHandler> log_ = std::make_shared<log::MemoryHandler>();
  std::optional<KernelRepair> repair_;
};

// What the table lost is mended in place, keeping every element the kernel
// still holds, and only what went is put back: every ban when the table was
// gone or made anew, the bans of a set that went, nothing when the chain
// lost its rules. A restore under way starts again whole.
TEST_F(KernelRepairTest, WhatTheTableLostIsMendedInPlaceAndOnlyWhatWentIsPutBack) {
  struct Case {
    KernelFinding lost;
    bool restoring = false;
    std::vector<std::set<std::string>> refills;
    int remade = 0;
    std::string said;
  };
  const Case cases[] = {
      {LostOf(Lost::kTable), false, {{}}, 1,
       "the kernel lost the agent's bans — putting them back from the state file"},
      {LostOf(Lost::kTableRemade), false, {{}}, 1,
       "the kernel lost the agent's bans — putting them back from the state file"},
      {LostOf(Lost::kSet, "banned6"), false, {{"banned6"}}, 0,
       "the kernel lost the agent's bans — putting them back from the state file"},
      {LostOf(Lost::kSet, "banned6"), true, {{}}, 0,
       "the kernel lost the agent's bans — putting them back from the state file"},
      {LostOf(Lost::kRules, "", 15), false, {}, 0,
       "the kernel lost part of the agent's table — mended in place, every ban kept"},
  };
  Banned("192.0.2.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.lost) + (c.restoring ? ", during a restore" : ""));
    host_->refills.clear();
    host_->remade = 0;
    host_->restoring = c.restoring;
    const size_t scripts = gate_.scripts.size();
    const size_t said = Said(c.said);
    const int rebuilt = watch_.rebuilt;
    watch_.findings.push_back(c.lost);
    repair_->Step(Now(2));
    EXPECT_EQ(host_->refills, c.refills);
    EXPECT_EQ(host_->remade, c.remade);
    EXPECT_EQ(Said(c.said), said + 1);
    EXPECT_EQ(watch_.rebuilt, rebuilt + 2);  // before and after the mend
    ASSERT_GT(gate_.scripts.size(), scripts);
    EXPECT_TRUE(gate_.scripts[scripts].starts_with("add table inet korvantile\n"))
        << gate_.scripts[scripts];
    for (size_t i = scripts; i < gate_.scripts.size(); ++i) {
      EXPECT_EQ(gate_.scripts[i].find("delete table"), std::string::npos) << gate_.scripts[i];
      EXPECT_EQ(gate_.scripts[i].find("flush set"), std::string::npos) << gate_.scripts[i];
    }
    EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.1"));
  }
  EXPECT_EQ(host_->errors, 0);
}

// A missing ban (the watch looked it up before saying so) is put back at
// the first audit, a stray removed only when the next audit finds it too,
// and each only when the record agrees now: a ban lifted since is not put
// back, a stray whose value a ban in force holds (another port) stays, and
// so does one of a ban whose start lies ahead of the audit's time (the clock
// stepped back since it was decided). An audit while every ban is being
// restored or re-asserted is no measure.
TEST_F(KernelRepairTest, AMissingBanGoesBackAtTheFirstAuditAStrayLeavesAtTheSecond) {
  const store::Sanction lost = Banned("192.0.2.1");
  const store::Sanction lifted = Banned("192.0.2.2");
  Banned("192.0.2.3", {22});
  Banned("192.0.2.4", {}, 60);
  for (const std::string gone : {"192.0.2.1", "192.0.2.2"}) {
    ASSERT_TRUE(gate_.kernel.Apply("delete element inet korvantile banned4 { " + gone + " }\n")
                    .has_value());
  }
  ASSERT_TRUE(gate_.kernel.Apply("add element inet korvantile banned4 { 198.51.100.9 timeout 1h }\n"
                                 "add element inet korvantile banned4_ports { 192.0.2.3 . 80 timeout 1h }\n")
                  .has_value());
  ASSERT_TRUE(store_->EndSanction(lifted.id, store::FromUnixSeconds(kStart / kSecond + 1),
                                  "operator", "test")
                  .has_value());
  const std::vector<Stray> strays = {
      {"banned4", {*netaddr::Prefix::Parse("198.51.100.9/32"), {}, {}}, "198.51.100.9"},
      {"banned4_ports", {*netaddr::Prefix::Parse("192.0.2.3/32"), {80}, {}}, "192.0.2.3 . 80"},
      {"banned4", {*netaddr::Prefix::Parse("192.0.2.4/32"), {}, {}}, "192.0.2.4"},
  };
  const KernelFinding found = Audit({lost, lifted}, strays);

  // During a restore: counted for the health row, nothing done.
  host_->restoring = true;
  watch_.findings.push_back(found);
  repair_->Step(Now(10));
  host_->restoring = false;
  EXPECT_EQ(repair_->Audits(), 1);
  EXPECT_EQ(repair_->Held(), 8);
  EXPECT_EQ(repair_->Expected(), 10);
  // The first audit after it puts the missing ban back and asks for the
  // next at once; the strays stay.
  watch_.findings.push_back(found);
  repair_->Step(Now(12));
  EXPECT_EQ(watch_.audit_soon, 1);
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.1"));
  EXPECT_FALSE(gate_.kernel.Holds("banned4", "192.0.2.2"));
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "198.51.100.9"));
  // The second, finding the strays again, removes them.
  watch_.findings.push_back(Audit({}, strays));
  repair_->Step(Now(14));
  ASSERT_TRUE(enforcer_->Flush().has_value());
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.1"));
  EXPECT_FALSE(gate_.kernel.Holds("banned4", "198.51.100.9"));
  EXPECT_TRUE(gate_.kernel.Holds("banned4_ports", "192.0.2.3 . 80"));
  EXPECT_TRUE(gate_.kernel.Holds("banned4_ports", "192.0.2.3 . 22"));
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.4"));
  auto put = log_->WithMessage("the kernel lost the agent's bans — put back from the state file");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(log::AttrText(put[0], "bans"), "1");
  auto removed = log_->WithMessage(
      "the kernel held ban elements the record does not hold in force — removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(log::AttrText(removed[0], "elements"), "1");
  EXPECT_EQ(log::AttrText(removed[0], "first"), "banned4 198.51.100.9");
  EXPECT_TRUE(host_->refills.empty());
}

// Bans the watch found missing from the kernel's news and its lookups are
// put back at once, without a second audit, each only while the record
// still holds it in force with no lift waiting and no change of the
// enforcer's own staged that writes it; no refill, no audit asked.
TEST_F(KernelRepairTest, BansTheNewsToldTakenOutArePutBackAtOnce) {
  const store::Sanction lost = Banned("192.0.2.1");
  const store::Sanction ended = Banned("192.0.2.2");
  const store::Sanction lifting = Banned("192.0.2.3", {22});
  const store::Sanction staged = Banned("192.0.2.4");
  for (const std::string gone : {"banned4 { 192.0.2.1 }", "banned4 { 192.0.2.2 }",
                                 "banned4_ports { 192.0.2.3 . 22 }"}) {
    ASSERT_TRUE(gate_.kernel.Apply("delete element inet korvantile " + gone + "\n").has_value());
  }
  ASSERT_TRUE(store_->EndSanction(ended.id, store::FromUnixSeconds(kStart / kSecond + 1),
                                  "operator", "test")
                  .has_value());
  // A lift staged, not flushed yet, and a re-assertion.
  ASSERT_TRUE(enforcer_->Lift(lifting, At(1), "operator", "test").has_value());
  enforcer_->Reassert(staged, At(1));
  KernelFinding told;
  told.gone = {lost, ended, lifting, staged};
  watch_.findings.push_back(told);
  repair_->Step(Now(2));
  ASSERT_TRUE(enforcer_->Flush().has_value());
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.1"));
  EXPECT_FALSE(gate_.kernel.Holds("banned4", "192.0.2.2"));
  EXPECT_FALSE(gate_.kernel.Holds("banned4_ports", "192.0.2.3 . 22"));
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.4"));  // written by the staged change
  auto put = log_->WithMessage("the kernel lost the agent's bans — put back from the state file");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(log::AttrText(put[0], "bans"), "1");
  EXPECT_EQ(watch_.audit_soon, 0);
  EXPECT_TRUE(host_->refills.empty());
  EXPECT_EQ(repair_->Audits(), 0);  // no audit's figures
}

// Ban sets that lost elements nobody named (a flush, more than the news
// names, a set a probe found short) are refilled at once, from the one
// finding and with no audit asked; a restore under way starts again whole.
TEST_F(KernelRepairTest, ASetThatLostElementsNobodyNamedIsRefilledAtOnce) {
  struct Case {
    bool restoring;
    std::vector<std::set<std::string>> refills;
  };
  const Case cases[] = {{false, {{"banned4", "banned6"}}}, {true, {{}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restoring ? "during a restore" : "after it");
    host_->refills.clear();
    host_->restoring = c.restoring;
    KernelFinding emptied;
    emptied.emptied = {"banned4", "banned6"};
    watch_.findings.push_back(emptied);
    repair_->Step(Now(2));
    EXPECT_EQ(host_->refills, c.refills);
  }
  EXPECT_EQ(watch_.audit_soon, 0);
  auto said =
      log_->WithMessage("the kernel lost the agent's bans — putting them back from the state file");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(log::AttrText(said[0], "found"),
            "ban sets lost elements nobody named: banned4,banned6");
}

// A change staged to another element of the same address writes nothing of
// the one the news told taken out: that one is put back at once.
TEST_F(KernelRepairTest, AChangeToAnotherElementOfTheAddressLeavesTheLostOnePutBack) {
  const store::Sanction lost = Banned("192.0.2.5");
  const store::Sanction other = Banned("192.0.2.5", {22});
  ASSERT_TRUE(
      gate_.kernel.Apply("delete element inet korvantile banned4 { 192.0.2.5 }\n").has_value());
  enforcer_->Reassert(other, At(1));
  KernelFinding told;
  told.gone = {lost};
  watch_.findings.push_back(told);
  repair_->Step(Now(2));
  ASSERT_TRUE(enforcer_->Flush().has_value());
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.5"));
  EXPECT_TRUE(gate_.kernel.Holds("banned4_ports", "192.0.2.5 . 22"));
  auto put = log_->WithMessage("the kernel lost the agent's bans — put back from the state file");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(log::AttrText(put[0], "bans"), "1");
}

// More missing than a finding names: the sets the audit found short are
// refilled at once, not the whole table, and an audit while that refill
// runs asks for nothing more.
TEST_F(KernelRepairTest, TooManyMissingToNameRefillTheSetsShort) {
  KernelFinding found = Audit({}, {});
  found.missing = 5000;
  found.short_sets = {"banned4", "banned6"};
  watch_.findings.push_back(found);
  repair_->Step(Now(2));
  EXPECT_EQ(host_->refills, (std::vector<std::set<std::string>>{{"banned4", "banned6"}}));
  host_->restoring = true;
  watch_.findings.push_back(found);
  repair_->Step(Now(4));
  EXPECT_EQ(host_->refills.size(), 1u);
  EXPECT_TRUE(repair_->RestoreEnded(5000, 0, "1s"));
  EXPECT_FALSE(repair_->RestoreEnded(5000, 0, "1s"));  // the refill's end is said once
}

// A mend nft refuses is said once when it begins failing, tried again with
// a back-off while the watch's findings wait, and said once when it holds;
// then every ban goes back. The refill's end is said with what nft refused.
TEST_F(KernelRepairTest, AMendNftRefusesIsTriedAgainAndSaidOnceWhenItFailsAndWhenItHolds) {
  gate_.kernel.down = true;
  watch_.findings.push_back(LostOf(Lost::kSet, "banned6"));
  repair_->Step(Now(0));
  const size_t tries = gate_.scripts.size();
  // Not due yet (2 s), then due, then 4 s later.
  for (int64_t at : {1, 2, 5, 6}) repair_->Step(Now(at));
  EXPECT_EQ(gate_.scripts.size() - tries, 2 * 2u);  // each try: the mend, then the rebuild
  EXPECT_EQ(Said("mending the table failed — the kernel lacks the agent's bans; trying again"), 1u);
  EXPECT_GE(host_->errors, 3);
  EXPECT_TRUE(host_->refills.empty());
  gate_.kernel.down = false;
  repair_->Step(Now(14));
  EXPECT_EQ(Said("the table is mended — nft takes it again"), 1u);
  EXPECT_EQ(host_->refills, (std::vector<std::set<std::string>>{{}}));
  EXPECT_EQ(host_->remade, 1);
  EXPECT_EQ(repair_->Held(), 0);
  EXPECT_TRUE(repair_->RestoreEnded(10, 2, "3s"));
  auto ended = log_->WithMessage(
      "the kernel lost the agent's bans — put back from the state file but those nft refused, "
      "which wait for their retries");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(log::AttrText(ended[0], "found"), "set banned6 is gone");
  EXPECT_EQ(log::AttrText(ended[0], "bans"), "10");
  EXPECT_FALSE(repair_->RestoreEnded(10, 0, "3s"));
}

// A layout under the table's name that the mend cannot take is deleted and
// the table made anew with the bans in force and what the owner keeps in it
// (the published lists) in one script, so the kernel never holds the
// agent's table without them; when the kernel refuses one of them, the
// table is made alone, the owner told so, and the refill puts every ban
// back.
TEST_F(KernelRepairTest, AStaleLayoutUnderTheTablesNameIsRebuiltWithTheBansInOneScript) {
  struct Case {
    std::string name;
    bool poisoned;
    bool in_one;  // the script that deleted the table added the bans
  };
  const Case cases[] = {
      {"the bans in force go in with the table", false, true},
      {"a ban the kernel refuses: the table alone, then the refill", true, false},
  };
  Banned("192.0.2.1");
  Banned("192.0.2.2", {22});
  Banned("10.0.0.0/8");
  Banned("10.1.0.0/16");  // nested: its overflow set is made in the same script
  host_->kept =
      "add set inet korvantile feed4_spam { type ipv4_addr; }\n"
      "add element inet korvantile feed4_spam { 198.51.100.7 }\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->refills.clear();
    host_->rebuilds.clear();
    host_->remade = 0;
    gate_.kernel.poisoned = c.poisoned ? std::set<std::string>{"192.0.2.2 . 22"}
                                       : std::set<std::string>{};
    gate_.stale = true;
    const size_t scripts = gate_.scripts.size();
    watch_.findings.push_back(LostOf(Lost::kTableRemade));
    repair_->Step(Now(2));
    gate_.stale = false;
    gate_.kernel.poisoned.clear();
    EXPECT_EQ(host_->refills, (std::vector<std::set<std::string>>{{}}));
    EXPECT_EQ(host_->remade, 1);
    EXPECT_EQ(host_->errors, 0);
    std::string rebuilt;
    for (size_t i = scripts; i < gate_.scripts.size(); ++i) {
      if (gate_.scripts[i].find("delete table inet korvantile") != std::string::npos) {
        rebuilt = gate_.scripts[i];
      }
    }
    ASSERT_NE(rebuilt, "");
    for (const std::string element :
         {"banned4 { 192.0.2.1 timeout", "banned4_ports { 192.0.2.2 . 22 timeout",
          "banned4_net { 10.0.0.0/8 timeout", "banned4_net_16 { 10.1.0.0 timeout"}) {
      EXPECT_EQ(rebuilt.find("add element inet korvantile " + element) != std::string::npos,
                c.in_one)
          << element << "\n"
          << rebuilt;
    }
    EXPECT_EQ(rebuilt.find(host_->kept) != std::string::npos, c.in_one) << rebuilt;
    EXPECT_EQ(host_->rebuilds, std::vector<bool>{c.in_one});
    EXPECT_EQ(gate_.kernel.Holds("banned4", "192.0.2.1"), c.in_one);
    EXPECT_EQ(gate_.kernel.Holds("banned4_net_16", "10.1.0.0"), c.in_one);
    EXPECT_EQ(gate_.kernel.Holds("feed4_spam", "198.51.100.7"), c.in_one);
  }
  EXPECT_EQ(Said("mending the table failed — the kernel lacks the agent's bans; trying again"), 0u);
}

// What a repair could not do is said as such, after the flush that tried:
// a put-back nft refuses is not said put back, and a record that cannot be
// read (its table renamed away by another connection) is counted every
// time and said once each kind, its reads at the newest ban, at a ban to
// put back and at a rebuild's bans alike; read again, the ban goes back.
TEST_F(KernelRepairTest, WhatARepairCouldNotDoIsSaidAsSuch) {
  const store::Sanction lost = Banned("192.0.2.1");
  ASSERT_TRUE(gate_.kernel.Apply("delete element inet korvantile banned4 { 192.0.2.1 }\n")
                  .has_value());
  const std::string put = "the kernel lost the agent's bans — put back from the state file";
  const std::string refused = put + " but those nft refused, which wait for their retries";
  KernelFinding told;
  told.gone = {lost};

  gate_.kernel.down = true;
  watch_.findings.push_back(told);
  repair_->Step(Now(1));
  EXPECT_EQ(Said(put), 0u);
  auto said = log_->WithMessage(refused);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(log::AttrText(said[0], "bans"), "0");
  EXPECT_EQ(log::AttrText(said[0], "refused"), "1");
  gate_.kernel.down = false;
  enforcer_->RetryNow();
  ASSERT_TRUE(enforcer_->Flush().has_value());
  ASSERT_TRUE(gate_.kernel.Apply("delete element inet korvantile banned4 { 192.0.2.1 }\n")
                  .has_value());

  sqlite::OpenOptions options;
  options.path = dir_.File("agent.db");
  options.mode = sqlite::Mode::kReadWrite;
  auto other = sqlite::Connection::Open(options);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  ASSERT_TRUE(other->Exec("ALTER TABLE sanctions RENAME TO sanctions_away").has_value());
  const int errors = host_->errors;
  for (int64_t at : {2, 3}) {
    watch_.findings.push_back(told);
    repair_->Step(Now(at));
  }
  gate_.stale = true;
  watch_.findings.push_back(LostOf(Lost::kTableRemade));
  repair_->Step(Now(4));
  gate_.stale = false;
  EXPECT_EQ(host_->errors - errors, 2 + 2 + 1 + 1);
  for (const std::string message :
       {"reading the newest sanction failed — the kernel's watch judges by the last one read",
        "reading a ban to put back failed — the next finding names it again",
        "reading the bans to rebuild the table with failed — it is made without them and the "
        "refill puts them back"}) {
    EXPECT_EQ(Said(message), 1u) << message;
  }
  EXPECT_EQ(Said(put), 0u);

  ASSERT_TRUE(other->Exec("ALTER TABLE sanctions_away RENAME TO sanctions").has_value());
  watch_.findings.push_back(told);
  repair_->Step(Now(5));
  EXPECT_EQ(Said(put), 1u);
  EXPECT_TRUE(gate_.kernel.Holds("banned4", "192.0.2.1"));
}

}  // namespace
}  // namespace korvantile::enforce::repair_test
