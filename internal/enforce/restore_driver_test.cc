#include "internal/enforce/restore_driver.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/nft/fake_kernel.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

// In a namespace of its own: the package's tests are built as unity
// batches, whose other files have helpers of these names.
namespace korvantile::enforce::driver_test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
const int64_t kStart = 1'700'000'000 * kSecond;

// The fake kernel behind a lock, as the restore's applier task and the
// owner's flush both write to it; while `held` no script is answered until
// it is let go (Waiting counts the scripts held so), while `down` every
// script is refused.
class SharedKernel : public nft::Applier {
 public:
  errors::Status Apply(std::string_view script) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
    if (down_) return errors::Fail("Error: Could not process rule: No such file or directory");
    return kernel_.Apply(script);
  }
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    changed_.notify_all();
  }
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::size_t Held(const std::string& set) const {
    std::lock_guard lock(mu_);
    return kernel_.Set(set).size();
  }
  std::string TimeoutOf(const std::string& set, const std::string& text) const {
    std::lock_guard lock(mu_);
    return kernel_.TimeoutOf(set, text);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  nft::FakeKernel kernel_;  // guarded by mu_
  bool held_ = false;       // guarded by mu_
  bool down_ = false;       // guarded by mu_
  int waiting_ = 0;         // guarded by mu_
};

// The decider's part: what was handed over, the ends, the bans the live
// path holds for the values it touched.
class FakeOwner : public RestoreOwner {
 public:
  void Restored(const store::Sanction& s) override { restored.insert(s.value.ToString()); }
  void Completed() override { ++completed; }
  std::optional<store::Sanction> ActiveFor(const std::string& value, int64_t) override {
    asked.push_back(value);
    auto it = live.find(value);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  void CountError() override { ++errors; }

  std::set<std::string> restored;
  int completed = 0;
  std::vector<std::string> asked;
  std::map<std::string, store::Sanction> live;
  int errors = 0;
};

// A watch that reports the table gone once, so that the repair asks for a
// refill, and notes when it was told a restore began and ended.
class GoneOnce : public Watch {
 public:
  std::optional<KernelFinding> Take(std::vector<uint64_t>, int64_t) override {
    if (told_) return std::nullopt;
    told_ = true;
    KernelFinding f;
    f.lost = Lost::kTable;
    return f;
  }
  void Rebuilt() override {}
  void AuditSoon() override {}
  void Restoring(bool r) override { restoring.push_back(r); }

  std::vector<bool> restoring;

 private:
  bool told_ = false;
};

// The repair's owner: its refills run on the driver, as the agent's do.
class DriverHost : public RepairHost {
 public:
  explicit DriverHost(RestoreDriver& driver) : driver_(driver) {}
  bool Restoring() const override { return !driver_.Done(); }
  bool Reasserting() const override { return false; }
  void Refill(int64_t now, std::set<std::string> sets) override {
    driver_.Start(now, std::move(sets));
  }
  void TableRemade() override {}
  void Flush() override {}
  void CountError() override {}

 private:
  RestoreDriver& driver_;
};

// A restore's world: the state file, the kernel, the table, the enforcer and
// the driver, with the owner's and the live path's parts.
struct Rig {
  Rig(const std::string& path, const clock::Clock& clock, log::Logger log) {
    auto s = store::Store::Open(path);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    store.emplace(std::move(*s));
    table.SetCaps({true, false});
    EXPECT_TRUE(table.Ensure().has_value());
    enforcer.emplace(&*store, &table, &clock);
    driver.emplace(*store, table, *enforcer, touched, clock, log, owner);
  }

  // Stores n bans on 10.0.x.y, each ending an hour after the start.
  void AddBans(int n) {
    ASSERT_TRUE(store->Begin().has_value());
    for (int i = 1; i <= n; ++i) {
      store::Sanction s;
      s.value = *store::ParseValue(fmt::format("10.0.{}.{}", i >> 8, i & 0xff));
      s.origin = "ssh-auth";
      s.start = store::FromUnixSeconds(kStart / kSecond - 60);
      s.end = store::FromUnixSeconds(kStart / kSecond + 3600);
      s.enforced = true;
      ASSERT_TRUE(store->AddSanction(s).has_value());
    }
    ASSERT_TRUE(store->Commit().has_value());
  }

  std::optional<store::Store> store;
  SharedKernel kernel;
  nft::Table table{&kernel};
  std::optional<Enforcer> enforcer;
  TouchedSet touched;
  FakeOwner owner;
  std::optional<RestoreDriver> driver;  // last: its tasks end before the rest goes
};

class RestoreDriverTest : public ::testing::Test {
 protected:
  // Steps at the clock's now, as the owner's passes do, until no restore
  // is under way.
  void StepUntilDone(RestoreDriver& driver) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!driver.Done() && std::chrono::steady_clock::now() < deadline) {
      driver.Step(clock_.NowUnixNanos());
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(driver.Done()) << "the restore did not end";
  }

  std::vector<log::Record> Said(std::string_view message) const {
    return log_->WithMessage(message);
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kStart};
  std::shared_ptr<log::MemoryHandler> log_ = std::make_shared<log::MemoryHandler>();
  Rig rig_{dir_.File("agent.db"), clock_, log::Logger(log_)};
};

// Every ban in force goes back and is handed to the owner, but for a value
// the live path touched meanwhile: that one is left out of the pages and
// its ban in force now (the live path's) is re-asserted at the end. The
// start-up restore's end is said here; a refill's is the repair's, and it
// is told what the refill did.
TEST_F(RestoreDriverTest, EveryBanGoesBackAndTheEndIsSaidByWhoStartedIt) {
  struct Case {
    std::string name;
    bool refill;  // started by the repair for a table gone
    std::string said;
    std::string not_said;
  };
  const Case cases[] = {
      {"start-up", false, "enforcement restored",
       "the kernel lost the agent's bans — put back from the state file"},
      {"refill", true, "the kernel lost the agent's bans — put back from the state file",
       "enforcement restored"},
  };
  constexpr int kBans = 12'000;  // three pages
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(dir_.File(c.name + ".db"), clock_, log::Logger(log_));
    r.AddBans(kBans);
    GoneOnce watch;
    DriverHost host(*r.driver);
    KernelRepair repair(&watch, *r.enforcer, r.table, *r.store, log::Logger(log_), host);
    r.driver->SetRepair(&repair);
    r.driver->SetWatch(&watch);
    // The live path extended 10.0.0.5's ban before the restore read it.
    store::Sanction extended;
    extended.value = *store::ParseValue("10.0.0.5");
    extended.end = store::FromUnixSeconds(kStart / kSecond + 7200);
    extended.enforced = true;
    r.owner.live = {{"10.0.0.5/32", extended}};
    r.touched.Mark("10.0.0.5/32");
    const size_t said = Said(c.said).size();
    const size_t not_said = Said(c.not_said).size();
    if (c.refill) {
      repair.Step(clock_.NowUnixNanos());
      ASSERT_FALSE(r.driver->Done()) << "the repair started no refill";
    } else {
      r.driver->Start(clock_.NowUnixNanos());
    }
    StepUntilDone(*r.driver);

    EXPECT_EQ(r.owner.restored.size(), static_cast<size_t>(kBans - 1));
    EXPECT_FALSE(r.owner.restored.contains("10.0.0.5/32"));
    EXPECT_EQ(r.owner.completed, 1);
    EXPECT_EQ(r.owner.asked, std::vector<std::string>{"10.0.0.5/32"});
    EXPECT_EQ(r.driver->Restored(), kBans - 1);
    EXPECT_FALSE(r.touched.IsTouched(*netaddr::Prefix::Parse("10.0.0.5/32")));
    ASSERT_TRUE(r.enforcer->Flush().has_value());
    EXPECT_EQ(r.kernel.Held("banned4"), static_cast<size_t>(kBans));
    EXPECT_EQ(r.kernel.TimeoutOf("banned4", "10.0.0.5"), "7200s");
    EXPECT_EQ(r.kernel.TimeoutOf("banned4", "10.0.0.6"), "3600s");
    ASSERT_EQ(Said(c.said).size(), said + 1);
    EXPECT_EQ(log::AttrText(Said(c.said).back(), "bans"), std::to_string(kBans - 1));
    EXPECT_EQ(log::AttrText(Said(c.said).back(), "refused"), "0");
    EXPECT_EQ(Said(c.not_said).size(), not_said);
    EXPECT_EQ(watch.restoring, (std::vector<bool>{true, false}));
  }
}

// While a restore runs, its progress is said every 15 s of the wall clock,
// which a step of the clock does not count; a stop waits for it only so
// long, says so, and a later wait takes it to its end.
TEST_F(RestoreDriverTest, ProgressIsSaidAndAStopWaitsOnlySoLong) {
  RestoreDriver& driver = *rig_.driver;
  rig_.AddBans(100);
  rig_.kernel.Hold(true);
  driver.Start(clock_.NowUnixNanos());
  clock_.Advance(10 * kSecond);
  driver.Step(clock_.NowUnixNanos());
  EXPECT_TRUE(Said("restoring enforcement").empty());
  // The clock stepped forward an hour, then 6 s went by.
  clock_.Advance(3600 * kSecond);
  driver.Shift(3600 * kSecond);
  clock_.Advance(6 * kSecond);
  driver.Step(clock_.NowUnixNanos());
  ASSERT_EQ(Said("restoring enforcement").size(), 1u);
  EXPECT_EQ(log::AttrText(Said("restoring enforcement")[0], "elapsed"), "16s");
  EXPECT_EQ(log::AttrText(Said("restoring enforcement")[0], "bans"), "0");

  const std::string late =
      "the restore of stored bans did not end in time — the rest reach the kernel at the next "
      "start";
  EXPECT_FALSE(driver.Finish(100ms));
  ASSERT_EQ(Said(late).size(), 1u);
  EXPECT_EQ(log::AttrText(Said(late)[0], "waited"), "100ms");
  EXPECT_FALSE(driver.Done());

  rig_.kernel.Hold(false);
  EXPECT_TRUE(driver.Finish(60s));
  EXPECT_TRUE(driver.Done());
  ASSERT_EQ(Said("enforcement restored").size(), 1u);
  EXPECT_EQ(log::AttrText(Said("enforcement restored")[0], "bans"), "100");
  EXPECT_EQ(log::AttrText(Said("enforcement restored")[0], "took"), "16s");
  EXPECT_EQ(rig_.kernel.Held("banned4"), 100u);
  EXPECT_TRUE(driver.Finish(0ms));  // none under way
}

// A restore started again (a refill) while the one under way waits on nft
// returns at once: the old one is told to stop and left to end on its own
// tasks, never joined on the owner's loop. The new one puts every ban back;
// only its end is said.
TEST_F(RestoreDriverTest, ARestoreStartedAgainNeverWaitsForTheOneItReplaces) {
  RestoreDriver& driver = *rig_.driver;
  rig_.AddBans(100);
  rig_.kernel.Hold(true);
  driver.Start(clock_.NowUnixNanos());
  ASSERT_TRUE(testutil::Eventually([&] { return rig_.kernel.Waiting() > 0; }));
  std::atomic<bool> started{false};
  std::jthread again([&] {
    driver.Start(clock_.NowUnixNanos());
    started = true;
  });
  EXPECT_TRUE(testutil::Eventually([&] { return started.load(); }, 10s));
  rig_.kernel.Hold(false);
  again.join();
  StepUntilDone(driver);
  EXPECT_EQ(rig_.kernel.Held("banned4"), 100u);
  EXPECT_EQ(Said("enforcement restored").size(), 1u);
}

// A page nft keeps refusing (the restorer's own tries with their back-off)
// is handed to the enforcer's retries, not to the owner, and counted as
// refused; once nft takes scripts again the retries put it in.
TEST_F(RestoreDriverTest, ARefusedPageGoesToTheEnforcersRetries) {
  RestoreDriver& driver = *rig_.driver;
  rig_.AddBans(50);
  rig_.kernel.SetDown(true);
  driver.Start(clock_.NowUnixNanos());
  StepUntilDone(driver);
  EXPECT_TRUE(rig_.owner.restored.empty());
  EXPECT_EQ(rig_.owner.completed, 1);
  EXPECT_EQ(rig_.enforcer->Unenforced(), 50u);
  ASSERT_EQ(Said("enforcement restored").size(), 1u);
  EXPECT_EQ(log::AttrText(Said("enforcement restored")[0], "bans"), "0");
  EXPECT_EQ(log::AttrText(Said("enforcement restored")[0], "refused"), "50");

  rig_.kernel.SetDown(false);
  rig_.enforcer->RetryNow();
  ASSERT_TRUE(rig_.enforcer->Flush().has_value());
  EXPECT_EQ(rig_.enforcer->Unenforced(), 0u);
  EXPECT_EQ(rig_.kernel.Held("banned4"), 50u);
}

}  // namespace
}  // namespace korvantile::enforce::driver_test
