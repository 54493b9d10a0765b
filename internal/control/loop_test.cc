#include "internal/control/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/control/controller_testing.h"
#include "internal/control/http_error.h"
#include "internal/http/test_server.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::control {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::StandInController;

// Nanoseconds in a second; the fake clock is set and advanced in nanoseconds, while most
// expectations are in seconds.
constexpr int64_t kNanos = 1'000'000'000;

// Records every call of the agent's side and answers as told.
class FakeHandler : public Handler {
 public:
  // The revision is recorded before the verdict on it, so configs also lists refused attempts. A
  // revision starting with "bad" is refused with a fixed text that the tests expect to find again
  // in last_error.
  errors::Status ApplyConfig(const std::string& revision, const std::string&) override {
    std::lock_guard lock(mu);
    configs.push_back(revision);
    if (revision.starts_with("bad")) return errors::Fail("parser x does not compile");
    return {};
  }
  errors::Status ApplyFleet(std::vector<store::Sanction> f) override {
    std::lock_guard lock(mu);
    fleet.insert(fleet.end(), f.begin(), f.end());
    return {};
  }
  errors::Status ApplyGeo(const std::string& kind, const std::string&, std::string) override {
    std::lock_guard lock(mu);
    geo.push_back(kind);
    return {};
  }
  errors::Status ApplyLifts(std::vector<Lift> l) override {
    std::lock_guard lock(mu);
    lifts.insert(lifts.end(), l.begin(), l.end());
    return {};
  }
  // Returns one "banned" per order, so the number of bans the loop logs equals the number of
  // orders it handed over: six orders give "6".
  errors::Result<std::vector<std::string>> ApplyOrders(std::vector<Order> o) override {
    std::lock_guard lock(mu);
    for (const Order& order : o) orders.push_back(order.id);
    return std::vector<std::string>(o.size(), "banned");
  }
  // The refusal comes before the recording, so settings holds just the accepted ones, unlike
  // configs.
  errors::Status ApplySettings(const Settings& s) override {
    std::lock_guard lock(mu);
    if (s.state == "bogus") return errors::Fail("state \"bogus\" is not one this agent knows");
    settings.push_back(s);
    return {};
  }
  std::string GeoHash(const std::string&) override { return ""; }

  std::mutex mu;
  std::vector<std::string> configs;    // guarded by mu
  std::vector<store::Sanction> fleet;  // guarded by mu
  std::vector<std::string> geo;        // guarded by mu
  std::vector<Lift> lifts;             // guarded by mu
  std::vector<uint64_t> orders;        // ids applied; guarded by mu
  std::vector<Settings> settings;      // guarded by mu
};

// Records every wait and returns at once (after a breath, so that a loop
// of failures does not spin); `hook` runs before each return.
class FakeSleeper : public Sleeper {
 public:
  // Copies the hook under the lock and calls it after releasing it, so a hook may block, take
  // other locks or call Waits() without deadlock. The wait is recorded before the hook runs, so a
  // hook that stops the loop at the nth wait finds that wait already in the list. Returns false
  // once a stop was requested.
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::function<void(std::chrono::nanoseconds)> h;
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
      h = hook;
    }
    if (h) h(d);
    std::this_thread::sleep_for(1ms);
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }

  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;         // guarded by mu
  std::function<void(std::chrono::nanoseconds)> hook;  // guarded by mu
};

// Holds two handles on one state file: main_ takes the changes the loop asks for, view_ is what
// the loop gets as its own store. The loop's options point into this fixture, so TearDown joins
// the thread before the members go away.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This handle opens first: the second one opens the same file without migrating it.
    auto main = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(main) << main.error().message();
    main_.emplace(std::move(*main));
    auto view = store::Store::OpenReadWriteNoMigrate(dir_.File("agent.db"));
    ASSERT_TRUE(view) << view.error().message();
    view_.emplace(std::move(*view));

    // Started before a test calls Opts(), which copies the controller's url and certificate path
    // into the options.
    ASSERT_TRUE(controller_.Start());
  }
  void TearDown() override { Stop(); }

  void Enrol() { ASSERT_TRUE(main_->SaveEnrolment("web-1", "cred-1", "", "1.0", Now())); }
  store::Time Now() const { return store::FromUnixSeconds(clock_.NowUnixSeconds()); }

  Options Opts() {
    Options o;
    o.store = &*view_;
    // Plays the main loop: runs the change on main_ under main_mu_ and hands its status back. A
    // failed change is counted too, so writes_ means outcomes attempted and not successes. The
    // count moves under the same mutex WaitWrites waits with, so a waiter cannot miss it.
    o.write = [this](StoreChange change) {
      std::lock_guard lock(main_mu_);
      errors::Status done = change(*main_);
      ++writes_;
      written_.notify_all();
      return done;
    };
    o.handler = &handler_;
    o.url = controller_.url();
    o.agent_version = "1.2.3";
    o.min_controller = "0.0.1";
    o.received_dir = dir_.File("received");
    o.ca_file = controller_.cert().cert_path;
    // An hour is far longer than a test runs, so further syncs come from the wake queue and not
    // from the timer. The cadence test also expects this value back, as "1h0m0s".
    o.interval = 3600s;
    o.wake = &wake_;
    o.logger = log::Logger(logs_);
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.own_addresses = [] { return std::vector<std::string>{"203.0.113.5"}; };
    return o;
  }

  // The options move into the thread's closure, and the jthread supplies the stop token that
  // Stop() signals. result_ is written by that thread without a lock, so read it only after Stop()
  // has joined.
  void Start(Options o) {
    run_ = std::jthread([this, o = std::move(o)](std::stop_token stop) mutable {
      result_ = control::Run(stop, std::move(o));
    });
  }
  // May be called again: once joined the thread is no longer joinable, so TearDown does nothing
  // after a test that stopped or joined the loop itself.
  void Stop() {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
  }
  // Tells that n requests have arrived, which is earlier than their outcomes being saved. Use
  // WaitWrites before reading Row(), the handler's records or the logs.
  bool WaitSyncs(size_t n) { return controller_.WaitSyncs(n); }
  // Waits until the link has recorded n outcomes in all (every sync ends
  // with one); false after 10 s.
  bool WaitWrites(int n) {
    // The test is "at least n", so a loop that is already further along does not make the wait
    // time out.
    std::unique_lock lock(main_mu_);
    return written_.wait_for(lock, 10s, [&] { return writes_ >= n; });
  }
  int Writes() {
    std::lock_guard lock(main_mu_);
    return writes_;
  }
  // Asks for one more sync and waits until its outcome was recorded.
  void SyncNow() {
    // The count is read before the wake is pushed; read afterwards, it could already include the
    // outcome waited for, and the wait would then be for one more that does not come. The queue
    // holds one wake, so the push succeeds only if the previous one was taken.
    const int before = Writes();
    ASSERT_TRUE(wake_.TryPush('s') == queue::PushResult::kOk);
    ASSERT_TRUE(WaitWrites(before + 1));
  }
  void Script(std::vector<Reply> replies) { controller_.Script(std::move(replies)); }
  std::vector<v1::SyncRequest> Syncs() { return controller_.Syncs(); }
  // Reads under main_mu_, so it cannot run in the middle of a change the loop is making through
  // the write callback.
  store::Enrolment Row() {
    std::lock_guard lock(main_mu_);
    auto e = main_->Enrolment();
    EXPECT_TRUE(e);
    return *e;
  }
  void HoldStream() { controller_.HoldStream(); }

  testutil::TempDir dir_;
  std::optional<store::Store> main_;
  std::mutex main_mu_;  // the fake main loop: one change at a time
  std::condition_variable written_;
  int writes_ = 0;  // guarded by main_mu_
  std::optional<store::Store> view_;
  StandInController controller_{dir_.path()};
  // Set near the real time: the state file stamps changes with it.
  clock::FakeClock clock_{(static_cast<int64_t>(std::time(nullptr)) + 10) * kNanos};
  FakeHandler handler_;
  FakeSleeper sleeper_;
  queue::Queue<char> wake_{1};
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  std::jthread run_;
  errors::Status result_;
};

// One missing field is enough for the message that names all three. The default stop token can
// never be signalled, so Run has to return by itself here.
TEST_F(LoopTest, RequiresStoreWriteAndHandler) {
  Options o = Opts();
  o.handler = nullptr;
  errors::Status got = control::Run({}, std::move(o));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "control: store, write and handler are required");
}

TEST_F(LoopTest, WaitsForAnEnrolmentThenSyncs) {
  HoldStream();
  std::atomic<int> polls{0};
  // Runs on the loop's side while it waits between looks for an enrolment. The third 5 s wait
  // enrols the machine, so the next look finds it and the count stays at 3; waits of other lengths
  // are not counted.
  sleeper_.hook = [&](std::chrono::nanoseconds d) {
    if (d == 5s && ++polls == 3) Enrol();
  };
  Start(Opts());
  ASSERT_TRUE(WaitSyncs(1));
  EXPECT_EQ(polls.load(), 3);
  // Said once: the warning repeats only after 300 s.
  EXPECT_EQ(
      logs_
          ->WithMessage("not enrolled with the controller yet — run `tavrik enrol < token-file` on "
                        "this machine; running on local configuration meanwhile")
          .size(),
      1u);
  const v1::SyncRequest first = Syncs()[0];
  EXPECT_EQ(first.hostname(), "web-1");
  EXPECT_EQ(first.enforcement().addresses_size(), 1);
  Stop();
  // Being stopped is a normal end: Run returns success, not an error.
  EXPECT_TRUE(result_);
}

// Covers paging: more changes than fit in one request, close together in time, must arrive without
// a gap, a repeat or a change of order.
TEST_F(LoopTest, EveryChangeOfABurstGoesOutOnceInOrder) {
  // 2500 acknowledged sanctions, all changed within one minute.
  ASSERT_TRUE(main_->Begin());
  store::Sanction s;
  s.value = *store::ParseValue("192.0.2.1");
  s.origin = "sshd";
  s.start = Now() - 100s;
  s.end = Now() + 3600s;
  s.enforced = true;
  // The new rows take the ids 1 to 2500, which the update loop and the final order check below
  // rely on.
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(main_->AddSanction(s));
  ASSERT_TRUE(main_->Commit());
  Enrol();
  // Marks the 2500 rows as acknowledged, so they are sent again because they changed and not
  // because they are new. The fake clock runs about 10 s ahead of real time, so 30 s back is some
  // 20 s before the real time that stamps the updates below.
  ASSERT_TRUE(main_->SaveSync(store::SyncState{.acked_cursor = 2500}, Now() - 30s));
  ASSERT_TRUE(main_->Begin());
  for (int64_t id = 1; id <= 2500; ++id) {
    ASSERT_TRUE(main_->UpdateSanction(id, Now() + 7200s, {}, ""));
  }
  ASSERT_TRUE(main_->Commit());

  HoldStream();
  Start(Opts());
  // 2500 changes at 1000 a page make three syncs: 1000, 1000 and 500. Not one wake is pushed for
  // them.
  ASSERT_TRUE(WaitWrites(3));
  std::vector<v1::SyncRequest> syncs = Syncs();
  ASSERT_EQ(syncs.size(), 3u);  // full pages follow at once; the last one does not
  std::vector<uint64_t> ids;
  for (const v1::SyncRequest& r : syncs) {
    for (const v1::Sanction& out : r.sanctions()) ids.push_back(out.id());
  }
  ASSERT_EQ(ids.size(), 2500u);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1);
  EXPECT_EQ(syncs[0].sanctions_size(), 1000);
  EXPECT_EQ(syncs[2].sanctions_size(), 500);

  // Nothing changed since: the next sync carries nothing again.
  clock_.Advance(60 * kNanos);
  SyncNow();
  EXPECT_EQ(Syncs().back().sanctions_size(), 0);
}

// Four syncs are scripted: the same refusal twice, a different one, then an acceptance. That gives
// two refusal records, since the repeat is silent, and one record of being accepted again.
TEST_F(LoopTest, ARefusalIsLoggedOncePerMessageAndMovesNoCursor) {
  Enrol();
  auto refusal = [](const char* why) {
    Reply r{401, {}};
    r.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_UNKNOWN_AGENT);
    r.answer.mutable_verdict()->set_message(why);
    // A cursor in a refused answer must not be saved: the row stays at 0 until the accepted answer
    // brings 7. The controller version in the same refusal is saved.
    r.answer.set_fleet_cursor(99);
    r.answer.set_controller_version("2.0");
    return r;
  };
  Reply ok;
  ok.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  ok.answer.set_fleet_cursor(7);
  Script({refusal("unknown agent"), refusal("unknown agent"), refusal("agent too old"), ok});
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitWrites(1));
  EXPECT_EQ(Row().last_error, "unknown agent");
  EXPECT_EQ(Row().fleet_cursor, 0u);
  EXPECT_EQ(Row().controller_version, "2.0");
  // The second sync repeats the first refusal, the third brings the new words; the row then holds
  // the latest message.
  SyncNow();
  SyncNow();
  EXPECT_EQ(Row().last_error, "agent too old");
  SyncNow();
  std::vector<log::Record> refused = logs_->WithMessage("controller refuses this agent");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(log::AttrText(refused[0], "why"), "unknown agent");
  EXPECT_EQ(log::AttrText(refused[0], "agent_version"), "1.2.3");
  EXPECT_EQ(log::AttrText(refused[1], "why"), "agent too old");
  EXPECT_EQ(logs_->WithMessage("controller accepts this agent again").size(), 1u);
  EXPECT_EQ(Row().last_error, "");
  EXPECT_EQ(Row().fleet_cursor, 7u);
}

TEST_F(LoopTest, ARefusalsWordsAreKeptBounded) {
  Enrol();
  Reply r{401, {}};
  r.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_UNKNOWN_AGENT);
  r.answer.mutable_verdict()->set_message(std::string(5'000'000, 'x'));
  Script({r});
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitWrites(1));
  // The ellipsis is three bytes in UTF-8, so with kMaxErrorBody - 3 letters before it the kept
  // text is exactly kMaxErrorBody bytes long, out of five million sent. The row and the log must
  // hold the same shortened text.
  const std::string kept = std::string(kMaxErrorBody - 3, 'x') + "…";
  EXPECT_EQ(Row().last_error, kept);
  std::vector<log::Record> refused = logs_->WithMessage("controller refuses this agent");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(log::AttrText(refused[0], "why"), kept);
}

// Five answers lead to three attempts: bad-1 is tried and refused, its repeat skipped, r2 applied,
// its repeat skipped, and bad-1 tried again because another revision was applied in between.
TEST_F(LoopTest, ABundleIsAppliedOncePerRevisionAndARefusedOneNotAgain) {
  Enrol();
  auto bundle = [](const char* revision) {
    Reply r;
    r.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
    r.answer.mutable_config()->set_revision(revision);
    v1::File* f = r.answer.mutable_config()->add_files();
    f->set_path("agent.yaml");
    f->set_content("mode: enrolled\n");
    return r;
  };
  Script({bundle("bad-1"), bundle("bad-1"), bundle("r2"), bundle("r2"), bundle("bad-1")});
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitWrites(1));
  EXPECT_EQ(Row().last_error, "configuration bad-1 refused: parser x does not compile");
  for (int i = 0; i < 4; ++i) SyncNow();
  {
    std::lock_guard lock(handler_.mu);
    // The refused revision offered again is ignored until another was applied.
    EXPECT_EQ(handler_.configs, (std::vector<std::string>{"bad-1", "r2", "bad-1"}));
  }
  // A request reports the state before its own answer. r2 arrives with the third answer, so the
  // fourth request, index 3, is the first to name it.
  EXPECT_EQ(Syncs()[3].config_revision(), "r2");
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("received/agent.yaml")), "mode: enrolled\n");
  // Of the three attempts only r2 was accepted, and only an accepted bundle is logged as received.
  EXPECT_EQ(logs_->WithMessage("configuration received from the controller").size(), 1u);
}

// Both bundles write the same path, so the file's content shows which of the two is on disk after
// the refusal.
TEST_F(LoopTest, ARefusedBundleNeverStandsOnDiskInPlaceOfTheOneInForce) {
  Enrol();
  auto bundle = [](const char* revision, const char* rule) {
    Reply r;
    r.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
    r.answer.mutable_config()->set_revision(revision);
    v1::File* f = r.answer.mutable_config()->add_files();
    f->set_path("rules/ssh.yaml");
    f->set_content(rule);
    return r;
  };
  Script({bundle("g1", "strict"), bundle("bad-2", "names a missing policy")});
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitWrites(1));
  SyncNow();
  EXPECT_EQ(Row().last_error, "configuration bad-2 refused: parser x does not compile");
  // g1 is on disk as it was, with nothing left beside it, and reported.
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("received/rules/ssh.yaml")), "strict");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("received.prev")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("received.next")));
  // The request that brought bad-2 was sent before the refusal; one more sync is needed to see
  // what the agent reports after it.
  SyncNow();
  EXPECT_EQ(Syncs().back().config_revision(), "g1");

  // After a restart too; and once the bundle is gone from disk (set aside
  // at start), no revision is in force and the controller is told so.
  for (const bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk);
    Stop();
    if (!on_disk) std::filesystem::rename(dir_.File("received"), dir_.File("received.refused"));
    // Taken after Stop(), so no late sync of the old run can be counted and Syncs()[before] is the
    // first request of the new run.
    const size_t before = Syncs().size();
    Start(Opts());
    ASSERT_TRUE(WaitSyncs(before + 1));
    EXPECT_EQ(Syncs()[before].config_revision(), on_disk ? "g1" : "");
  }
}

TEST_F(LoopTest, ANewPinStartsANewSessionLikeANewCredential) {
  // Enrolled with a pin the controller's certificate does not have: every
  // sync fails in the handshake.
  const std::string wrong(64, 'a');
  // The third argument is the pin; these 64 letters differ from the one the controller's
  // certificate has.
  ASSERT_TRUE(main_->SaveEnrolment("web-1", "cred-1", wrong, "1.0", Now()));
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitWrites(1));
  EXPECT_NE(Row().last_error.find(wrong.substr(0, 6)), std::string::npos) << Row().last_error;
  // The handshake fails before a request is sent, so the controller has recorded none although the
  // loop has recorded an outcome.
  EXPECT_TRUE(Syncs().empty());
  // Enrolled again: the same credential, the controller's pin.
  ASSERT_TRUE(main_->SaveEnrolment("web-1", "cred-1", controller_.pin(), "1.0", Now()));
  // Wakes are pushed repeatedly, since one may be spent on a sync that still fails. A full queue
  // refuses the push, which does no harm because a wake is then already waiting.
  ASSERT_TRUE(testutil::Eventually([&] {
    (void)wake_.TryPush('s');
    return !Syncs().empty();
  }));
  // The request is seen before its outcome is saved, so one more outcome is awaited before the row
  // is read.
  ASSERT_TRUE(WaitWrites(Writes() + 1));
  EXPECT_EQ(Row().last_error, "");
}

// Three answers go through the loop in turn: one with something in every part, one with more lifts
// and the rest mostly repeated, and one that resets the acknowledged cursor and the cadence.
TEST_F(LoopTest, AnswersAreAppliedPartByPart) {
  Enrol();
  auto lifts = [](v1::SyncResponse& a, std::vector<uint64_t> ids) {
    for (uint64_t id : ids) {
      v1::Lift* l = a.add_lifts();
      l->set_id(id);
      l->set_value("198.51.100." + std::to_string(id));
      l->set_by("ops");
      l->set_reason("false positive");
    }
  };
  Reply first;
  first.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  first.answer.set_acked_cursor(5);
  v1::Sanction* f = first.answer.add_fleet();
  f->set_value("203.0.113.7");
  f->set_rule("ssh-auth");
  f->set_origin_agent("web2");
  first.answer.set_fleet_cursor(4);
  lifts(first.answer, {7, 9});
  // Deliberately above the highest lift sent, 9: the saved cursor must follow the lifts that
  // arrived, or 10 to 12 would count as seen.
  first.answer.set_lift_cursor(12);
  for (uint64_t id = 1; id <= 6; ++id) {
    v1::Order* o = first.answer.add_orders();
    o->set_id(id * 10);
    o->set_value("192.0.2." + std::to_string(id));
    o->set_by("ops");
  }
  first.answer.mutable_settings()->set_sync_seconds(20);
  first.answer.mutable_settings()->set_reporting("agent");
  first.answer.set_geoip_country_hash("c1");
  first.answer.set_geoip_asn_hash("a1");

  // The copy keeps the settings, the hashes and the cursors of the first answer, including the
  // lift cursor of 12, so the 25 expected later can come only from the lifts themselves.
  Reply second = first;
  second.answer.clear_fleet();
  second.answer.clear_orders();
  second.answer.clear_lifts();
  lifts(second.answer, {20, 21, 22, 23, 24, 25});
  Reply third;
  third.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  // Here the acknowledged cursor moves backwards, from 5 to 0, and the loop must save the lower
  // value for the history to be sent again.
  third.answer.set_resend_from_acked(true);
  third.answer.set_acked_cursor(0);
  // Zero seconds means no cadence from the controller, so the loop returns to the 3600 s of its
  // options.
  third.answer.mutable_settings()->set_sync_seconds(0);
  third.answer.set_geoip_country_hash("c1");
  third.answer.set_geoip_asn_hash("a1");
  Script({first, second, third});
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitWrites(1));
  store::Enrolment row = Row();
  EXPECT_EQ(row.fleet_cursor, 4u);
  EXPECT_EQ(row.lift_cursor, 9u);  // the highest lift, not the answer's cursor
  EXPECT_EQ(row.order_cursor, 60u);
  EXPECT_EQ(row.acked_cursor, 5);
  // Two lifts are logged one by one as "lift"; the six of the next answer are summed up in a
  // single "lifts" record.
  EXPECT_EQ(logs_->WithMessage("lift").size(), 2u);
  ASSERT_EQ(logs_->WithMessage("bans ordered by the operator").size(), 1u);
  EXPECT_EQ(log::AttrText(logs_->WithMessage("bans ordered by the operator")[0], "banned"), "6");
  SyncNow();
  EXPECT_EQ(logs_->WithMessage("lifts").size(), 1u);
  EXPECT_EQ(log::AttrText(logs_->WithMessage("lifts")[0], "n"), "6");
  EXPECT_EQ(Row().lift_cursor, 25u);
  SyncNow();
  EXPECT_EQ(Row().acked_cursor, 0);
  EXPECT_EQ(logs_->WithMessage("the controller asks for this machine's history again").size(), 1u);

  std::vector<log::Record> cadence = logs_->WithMessage("sync cadence set by the controller");
  ASSERT_EQ(cadence.size(), 2u);  // 20 s once, then back to the configured hour
  EXPECT_EQ(log::AttrText(cadence[0], "every"), "20s");
  EXPECT_EQ(log::AttrText(cadence[1], "every"), "1h0m0s");
  {
    std::lock_guard lock(handler_.mu);
    ASSERT_EQ(handler_.fleet.size(), 1u);
    EXPECT_EQ(handler_.fleet[0].origin, "fleet:web2/ssh-auth");
    EXPECT_EQ(handler_.lifts.size(), 8u);
    // Settings reach the handler with each of the three answers, although the cadence is logged
    // only when it changes: 20 s, 20 s again, then 3600 s make three calls and two records.
    ASSERT_EQ(handler_.settings.size(), 3u);
    EXPECT_EQ(handler_.settings[0].sync_every, 20s);
    EXPECT_EQ(handler_.settings[0].reporting, "agent");
    EXPECT_EQ(handler_.settings[2].sync_every, 3600s);
    // One database an answer; a hash tried is not fetched again.
    EXPECT_EQ(handler_.geo, (std::vector<std::string>{"country", "asn"}));
  }
  EXPECT_EQ(controller_.Fetched(), (std::vector<std::string>{"country", "asn"}));
}

// The first answer says since when the controller holds hits. The loop then asks for older ones,
// and they go out with the second request, once.
TEST_F(LoopTest, BackfillIsAskedOnceAndTravelsWithTheNextSync) {
  Enrol();
  const store::Time started = Now();
  std::atomic<int> asked{0};
  std::atomic<int64_t> from{0};
  Options o = Opts();
  // Runs on the loop's side, so what it notes is kept in atomics that the test thread can read.
  // The hit it returns carries the time asked for, which ties the sent at_unix to the request.
  o.backfill = [&](store::Time t) {
    ++asked;
    from = store::UnixSeconds(t);
    return std::vector<HitCount>{{.value = "198.51.100.1", .count = 3, .at = t}};
  };
  Reply held;
  held.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  held.answer.set_hits_held_since_unix(store::UnixSeconds(started) - 600);
  Script({held});
  HoldStream();
  Start(std::move(o));
  ASSERT_TRUE(WaitWrites(1));
  // The need for a backfill is learnt from the first answer, so the first request cannot carry
  // hits yet.
  EXPECT_EQ(Syncs()[0].hits_size(), 0);
  SyncNow();
  SyncNow();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(from.load(), store::UnixSeconds(started) - 600);  // earlier than the link's start
  ASSERT_EQ(Syncs()[1].hits_size(), 1);
  EXPECT_EQ(Syncs()[1].hits(0).at_unix(), store::UnixSeconds(started) - 600);
  EXPECT_EQ(Syncs()[2].hits_size(), 0);
  EXPECT_EQ(logs_->WithMessage("hits backfilled to the controller from the windows").size(), 1u);
}

TEST_F(LoopTest, SkewBeyondThirtySecondsWarnsOnceUntilItIsBackInStep) {
  Enrol();
  // The reply's time is fixed when the script is built. This test does not advance clock_, so the
  // skew the loop measures is exactly the one given.
  auto at_skew = [this](int64_t skew) {
    Reply r;
    r.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
    r.answer.set_now_unix(clock_.NowUnixSeconds() + skew);
    return r;
  };
  // The limit itself is still in step: 30 is silent, 31 warns, -45 is out of step too but already
  // reported, 2 clears the state, and -31 warns anew. That makes two warnings and one return.
  Script({at_skew(30), at_skew(31), at_skew(-45), at_skew(2), at_skew(-31)});
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitWrites(1));
  EXPECT_TRUE(
      logs_->WithMessage("this machine's clock disagrees with the controller's — check NTP on both")
          .empty());
  EXPECT_EQ(Row().clock_skew, 30);
  for (int i = 0; i < 4; ++i) SyncNow();
  std::vector<log::Record> warned = logs_->WithMessage(
      "this machine's clock disagrees with the controller's — check NTP on both");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(log::AttrText(warned[0], "skew"), "31s");
  EXPECT_EQ(log::AttrText(warned[1], "skew"), "-31s");
  std::vector<log::Record> back = logs_->WithMessage("clock in step with the controller again");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(log::AttrText(back[0], "skew"), "2s");
  EXPECT_EQ(Row().clock_skew, -31);
}

// After an outage the wait starts at 2 s and doubles up to 300 s, so 256 s is followed by 300 s
// and not 512 s. A refusal waits 300 s from the first time on.
TEST_F(LoopTest, StreamBacksOffDoublingAndLongAfterARefusal) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::chrono::seconds> base;  // each wait is base to base + 25 %
  };
  const Case cases[] = {
      {"unavailable", 503, {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
      {"refused", 401, {300s, 300s, 300s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enrol();
    const int status = c.status;
    controller_.SetStream([status](httplib::Response& res) { res.status = status; });
    std::atomic<size_t> backoffs{0};
    std::stop_source done;
    {
      std::lock_guard lock(sleeper_.mu);
      sleeper_.waits.clear();
      // The hook ends the run once as many back-offs were seen as the case lists. The test on d
      // comes first, so shorter waits do not move the count.
      sleeper_.hook = [&](std::chrono::nanoseconds d) {
        if (d >= 2s && ++backoffs == c.base.size()) done.request_stop();
      };
    }
    Options o = Opts();
    std::jthread run(
        [o = std::move(o)](std::stop_token stop) mutable { (void)control::Run(stop, o); });
    {
      // The hook is made before the thread exists, so it signals `done`, which is forwarded to the
      // thread here. If `done` was already signalled, the callback runs at once in its
      // constructor, so a stop that comes early is not lost.
      std::stop_callback forward(done.get_token(), [&run] { run.request_stop(); });
      run.join();
    }
    std::vector<std::chrono::nanoseconds> waits;
    for (auto d : sleeper_.Waits()) {
      if (d >= 2s) waits.push_back(d);  // not the wakes' rest of a second
    }
    ASSERT_GE(waits.size(), c.base.size());
    for (size_t i = 0; i < c.base.size(); ++i) {
      const std::chrono::nanoseconds base = c.base[i];
      EXPECT_GE(waits[i], base) << i;
      // The jitter only lengthens a wait, by a quarter at most: a base of 2 s allows 2 s to 2.5 s,
      // one of 300 s up to 375 s.
      EXPECT_LE(waits[i], base + base / 4) << i;
    }
  }
}

// Three back-offs are expected: 2 s and 4 s after the two failures, then 2 s again, because a
// frame arrived before the third stream ended.
TEST_F(LoopTest, AFrameOpensTheStreamAndResetsTheBackOff) {
  Enrol();
  v1::SyncResponse frame;
  frame.set_controller_version("3.1");
  frame.set_fleet_cursor(5);
  const std::string payload = frame.SerializeAsString();
  std::atomic<int> opened{0};
  controller_.SetStream([&](httplib::Response& res) {
    // The first two attempts fail; the third sends one frame and ends.
    if (++opened < 3) {
      res.status = 503;
      return;
    }
    // A frame is a four-byte length, highest byte first, and then the message. This message is a
    // few bytes long, so the first three length bytes are zero.
    std::string body = {0, 0, 0, static_cast<char>(payload.size())};
    body += payload;
    res.set_content(body, "application/octet-stream");
  });
  std::atomic<int> backoffs{0};
  std::stop_source done;
  sleeper_.hook = [&](std::chrono::nanoseconds d) {
    if (d >= 2s && ++backoffs == 3) done.request_stop();
  };
  Start(Opts());
  {
    // Joins run_ directly instead of calling Stop(), which would end the loop before the third
    // back-off; the hook decides when it is over.
    std::stop_callback forward(done.get_token(), [this] { run_.request_stop(); });
    run_.join();
  }
  std::vector<std::chrono::nanoseconds> waits;
  for (auto d : sleeper_.Waits()) {
    if (d >= 2s) waits.push_back(d);
  }
  ASSERT_GE(waits.size(), 3u);
  // Jitter may bring 4 s to exactly 5 s and 2 s to exactly 2.5 s; the extra nanosecond lets the
  // strict comparison accept those ends.
  EXPECT_LT(waits[1], 5s + 1ns);      // 4 s and its jitter
  EXPECT_LT(waits[2], 2500ms + 1ns);  // back to 2 s after the frame
  EXPECT_EQ(logs_->WithMessage("controller stream open").size(), 1u);
  EXPECT_EQ(logs_->WithMessage("controller stream lost — polling until it is back").size(), 1u);
  // The frame carries no verdict, and yet its cursor and controller version are saved.
  EXPECT_EQ(Row().fleet_cursor, 5u);
  EXPECT_EQ(Row().controller_version, "3.1");
}

TEST_F(LoopTest, StopsPromptlyDuringALongStream) {
  Enrol();
  HoldStream();
  Start(Opts());
  ASSERT_TRUE(WaitSyncs(1));
  // Measured with the real steady clock, since the fake one would not show a Stop() that hangs on
  // the open stream.
  const auto asked = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_TRUE(result_);
}

// Departures and flow counts are taken out of their source when a request is built, so a failed
// sync must not lose them. Departures stay with the loop for the next request; counts are returned
// through unflow.
TEST_F(LoopTest, WhatAFailedSyncDrainedGoesWithTheNext) {
  Enrol();
  std::mutex mu;
  std::vector<Watched> watching = {{.rule = "sshd", .value = "198.51.100.1", .count = 3},
                                   {.rule = "sshd", .value = "198.51.100.2", .count = 2}};
  std::vector<Departure> leaving;
  std::vector<HitCount> given_back;
  Options o = Opts();
  o.watch = [&](int, const SinceTest*, const SameTest*, std::vector<Watched>& out) {
    std::lock_guard lock(mu);
    out = watching;
  };
  // Empties the list as it hands it over. From then on the loop has the only copy, so the
  // departure in the third request can come only from what it kept after the failure.
  o.departures = [&] {
    std::lock_guard lock(mu);
    return std::exchange(leaving, {});
  };
  o.flow = [] { return std::vector<HitCount>{{.value = "198.51.100.9", .count = 4}}; };
  o.unflow = [&](std::vector<HitCount> back) {
    std::lock_guard lock(mu);
    given_back.insert(given_back.end(), back.begin(), back.end());
  };
  HoldStream();
  Start(std::move(o));
  ASSERT_TRUE(WaitWrites(1));
  EXPECT_EQ(Syncs()[0].watched_size(), 2);

  {
    std::lock_guard lock(mu);
    watching.pop_back();
    leaving = {{.rule = "sshd", .value = "198.51.100.2", .reason = "banned", .at = Now()}};
  }
  // Scripted after the first sync was recorded, so the 503 meets the second request, the one that
  // carries the departure.
  Script({Reply{503, {}}});
  SyncNow();
  EXPECT_EQ(Syncs()[1].departures_size(), 1);
  {
    // The counts go back after the failure was recorded.
    (void)testutil::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return !given_back.empty();
        },
        testutil::kPatience, 1ms);
    std::lock_guard lock(mu);
    // One entry after two syncs: the counts of the successful first sync were not returned, those
    // of the failed second were.
    ASSERT_EQ(given_back.size(), 1u);
    EXPECT_EQ(given_back[0].count, 4);
  }
  EXPECT_EQ(Row().last_error, "controller answered 503: down for maintenance");
  ASSERT_EQ(
      logs_->WithMessage("controller unreachable — enforcing on the last configuration received")
          .size(),
      1u);

  SyncNow();
  const v1::SyncRequest next = Syncs()[2];
  ASSERT_EQ(next.departures_size(), 1);
  EXPECT_EQ(next.departures(0).value(), "198.51.100.2");
  EXPECT_EQ(next.departures(0).reason(), "banned");
  EXPECT_EQ(logs_->WithMessage("controller reachable again").size(), 1u);
  EXPECT_EQ(Row().last_error, "");

  // Once delivered, the departure is dropped and does not go out a second time.
  SyncNow();
  EXPECT_EQ(Syncs()[3].departures_size(), 0);
}

// The stream delivers a frame twice, then a sync answer brings the same
// orders and lifts again with newer ones: each is applied once, and what the
// saved cursors already cover (an earlier run's) not at all.
TEST_F(LoopTest, OrdersAndLiftsAtOrBelowTheirCursorAreNotAppliedAgain) {
  Enrol();
  store::SyncState saved;
  // As left by an earlier run: orders up to 20 and lifts up to 5 count as applied, so of the frame
  // below only order 30 and lift 6 are new.
  saved.order_cursor = 20;
  saved.lift_cursor = 5;
  ASSERT_TRUE(main_->SaveSync(saved, Now()));
  auto answer = [](std::vector<uint64_t> orders, std::vector<uint64_t> lifts) {
    v1::SyncResponse a;
    a.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
    for (uint64_t id : orders) {
      v1::Order* o = a.add_orders();
      o->set_id(id);
      o->set_value("192.0.2." + std::to_string(id));
      o->set_seconds(3600);
      o->set_by("ops");
    }
    for (uint64_t id : lifts) {
      v1::Lift* l = a.add_lifts();
      l->set_id(id);
      l->set_value("198.51.100." + std::to_string(id));
      l->set_by("ops");
    }
    return a;
  };
  const std::string payload = answer({10, 20, 30}, {5, 6}).SerializeAsString();
  std::string frame;
  // Writes the length highest byte first, so a payload of 300 bytes gives 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  frame += payload;
  std::atomic<int> opened{0};
  controller_.SetStream([&](httplib::Response& res) {
    // The same frame is served twice, then the stream is refused, so the second delivery tests
    // repeats within one run.
    if (++opened > 2) {
      res.status = 503;
      return;
    }
    res.set_content(frame, "application/octet-stream");
  });
  Reply plain;
  plain.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  Reply again;
  again.answer = answer({20, 30, 40}, {6, 7});
  // The first sync gets an empty answer, which leaves the frame's orders and lifts to the stream.
  // The second overlaps with them and adds order 40 and lift 7.
  Script({plain, again});
  Start(Opts());
  // The third open comes once both frames were applied.
  (void)testutil::Eventually([&] { return opened.load() > 2; }, testutil::kPatience, 1ms);
  ASSERT_GT(opened.load(), 2);
  SyncNow();
  {
    std::lock_guard lock(handler_.mu);
    // Order 10 and 20 were covered by the saved cursor; 30 came three times, twice by stream and
    // once by sync, and was applied once.
    EXPECT_EQ(handler_.orders, (std::vector<uint64_t>{30, 40}));
    std::vector<uint64_t> lifted;
    for (const Lift& l : handler_.lifts) lifted.push_back(l.id);
    EXPECT_EQ(lifted, (std::vector<uint64_t>{6, 7}));
  }
  EXPECT_EQ(Row().order_cursor, 40u);
  EXPECT_EQ(Row().lift_cursor, 7u);
}

}  // namespace
}  // namespace korvantile::control
