/*
 * Runs a started agent in the test process and checks what the controller's messages do to it:
 * settings, fleet sanctions, ban orders, lifts, configuration bundles and geo databases. The test
 * thread plays the agent's loop. Handler calls that need the loop go through AsLink, so that the
 * loop can run while the caller waits, and calls expected to fail before reaching it are made
 * directly. Results are then read from the store, the kernel sets, the log records and the
 * handler's own state. Seeds and configuration files are written before the agent starts, since it
 * reads them while starting.
 */
#include "internal/agent/control_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/machine.h"
#include "geoip/db_writer_testing.h"
#include "internal/agent/agent_fixture.h"
#include "internal/testutil/eventually.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;
using testing::Ban;
using testing::kBase;
using testing::kSec;

// The files are written in the constructor, so they are in place before a test body can start an
// agent, and a test may still add to them or change them first.
class ControlHandlerTest : public testing::AgentFixture {
 protected:
  // A rule, and an exempt address with a note.
  ControlHandlerTest() {
    WriteSshRule();
    dir_.Write("conf/exemptions.yaml", "- ip: 203.0.113.9\n  note: partner\n");
  }

  // Gives null when the agent did not start, so a caller asserts the pointer before using it. The
  // passes let the restore finish first, so that seeded bans are in force when the test begins.
  std::unique_ptr<Agent> Running() {
    auto a = StartOk();
    if (a) PassUntilRestored(*a);
    return a;
  }

  int64_t NowS() const { return clock_.NowUnixSeconds(); }
  std::string At(int64_t unix_s) const { return timefmt::FormatRFC3339(unix_s); }
  size_t Said(std::string_view message) const { return logs_->WithMessage(message).size(); }

  store::Sanction Stored(Agent& a, std::string_view value) {
    auto rows = a.store().SanctionsForValue(value);
    EXPECT_TRUE(rows.has_value() && rows->size() == 1) << value;
    return rows && rows->size() == 1 ? (*rows)[0] : store::Sanction{};
  }
};

TEST_F(ControlHandlerTest, DoRunsOnTheLoopAndGivesUpAsSaid) {
  auto a = Running();
  ASSERT_TRUE(a);
  // Short waits keep the two timeouts below to a fraction of a second.
  ControlHandler h(*a, "", RequestWaits{.take = 50ms, .finish = 50ms});

  // Run by the loop: the function's own error comes back.
  std::thread::id ran_on;
  // The status carries the function's own failure, not one of the handler's, so a caller can tell
  // "ran and failed" from "did not run".
  errors::Status got = AsLink(*a, [&] {
    return h.Do([&]() -> errors::Status {
      ran_on = std::this_thread::get_id();
      return errors::Fail("no room in the batch");
    });
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no room in the batch");
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Taken but not run in time: never run afterwards.
  std::atomic<bool> late{false};
  // Called without AsLink: this thread is blocked in Do, so nothing runs the loop and the finish
  // wait runs out.
  got = h.Do([&]() -> errors::Status {
    late = true;
    return {};
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNotFinished);
  // The pass meets the abandoned request in the queue and must skip it: its caller has returned,
  // and what the function captured by reference may be gone. The pass also frees the slot, without
  // which the pushes below could not all succeed.
  a->RunPass();
  EXPECT_FALSE(late.load());

  // A full queue: not taken in time.
  for (size_t i = 0; i < kRequestQueueSize; ++i) {
    ASSERT_EQ(a->requests().TryPush([] {}), queue::PushResult::kOk);
  }
  // Every slot is held and no pass is running, so the request cannot enter the queue and the error
  // is the one for the take wait, not the finish wait.
  got = h.Do([]() -> errors::Status { return {}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNotTaken);
  a->RunPass();

  // A stopped handler fails at once, however long its waits.
  ControlHandler patient(*a, "");
  patient.Stop();
  got = patient.Do([]() -> errors::Status { return {}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kStopping);
  EXPECT_TRUE(got.error().Is(errors::Code::kCanceled));
}

TEST_F(ControlHandlerTest, AWaitingRequestEndsWhenTheLoopStops) {
  auto a = Running();
  ASSERT_TRUE(a);
  ControlHandler h(*a, "");  // the full 30 s and 120 s
  // The loop is busy elsewhere: the request waits in the queue.
  std::atomic<bool> ran{false};
  // Declared after h and ran on purpose: a future from std::async blocks in its destructor until
  // the task ends, so both outlive the task even when an ASSERT leaves the test early.
  auto waiting = std::async(std::launch::async, [&] {
    return h.Do([&]() -> errors::Status {
      ran = true;
      return {};
    });
  });
  // The request must be queued before the loop stops. If Serve came first, Do would be refused
  // with kStopping and the test would check the wrong path.
  ASSERT_TRUE(testutil::Eventually([&] { return a->requests().size() > 0; }, testutil::kPatience, 1ms));
  // Serve stops: what is queued still runs, and later requests fail at once.
  std::stop_source stop;
  // Stop is requested before Serve is entered, so Serve returns on this thread by itself, and the
  // queued request can have been run only on its way out.
  stop.request_stop();
  a->Serve(stop.get_token());
  ASSERT_EQ(waiting.wait_for(testutil::kPatience), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(ran.load());
  // One second is far below the 30 s take wait, so passing shows that the refusal came from the
  // stopped state and not from a wait that ran out.
  const auto before = std::chrono::steady_clock::now();
  errors::Status late = h.Do([]() -> errors::Status { return {}; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kStopping);
  EXPECT_TRUE(late.error().Is(errors::Code::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(ControlHandlerTest, SettingsMoveTheFleetFlagTheReportPauseAndTheState) {
  auto a = Running();
  ASSERT_TRUE(a);
  std::vector<bool> paused;
  // Takes the place of the real sender's switch and keeps each value it is given, the last being
  // the one in force.
  a->senders().set_report_paused = [&](bool p) { paused.push_back(p); };
  ControlHandler& h = a->control();

  const std::string arm = "the controller arms this machine's rules";
  const std::string watch =
      "the controller puts this machine in detect-only — rules record from now on; the data "
      "plane's mode changes at the next restart";
  // The rows run in order against one agent, so each builds on the settings left by the row
  // before, and the counts of log lines are running totals.
  struct Case {
    control::Settings s;
    bool paused;
    size_t arms, watches;  // lines said so far
    std::string refused;   // the error, "" when taken
  };
  // The state of the last accepted row. The refused rows must stay behind that row, because they
  // expect this state to be still in force.
  const std::string test_state = "test";
  // Reporting is paused unless it is "agent": both "controller" and an empty value pause it.
  // Moving from detect-only to test says the detect-only line a second time, since rules record in
  // either state.
  const Case cases[] = {
      {{.state = "on", .enforce_fleet = true, .reporting = "agent"}, false, 1, 0, ""},
      // The same state: no reload and no line; the rest still moves.
      {{.state = "on", .enforce_fleet = false, .reporting = ""}, true, 1, 0, ""},
      {{.state = "detect-only", .reporting = "controller"}, true, 1, 1, ""},
      {{.state = "test", .reporting = "agent"}, false, 1, 2, ""},
      // A state this agent cannot use, or none, is refused whole: nothing of
      // it is taken or written, the last settings stay.
      {{.state = "bogus", .enforce_fleet = true, .reporting = "controller"}, false, 1, 2,
       "state \"bogus\" is not one this agent knows (on, test, detect-only)"},
      {{.state = "", .enforce_fleet = true, .reporting = "controller"}, false, 1, 2,
       "state \"\" is not one this agent knows (on, test, detect-only)"},
  };
  for (const Case& c : cases) {
    errors::Status took = AsLink(*a, [&] { return h.ApplySettings(c.s); });
    EXPECT_EQ(took ? "" : took.error().message(), c.refused);
    const bool taken = c.refused.empty();
    EXPECT_EQ(h.state(), taken ? c.s.state : test_state);
    // The refused rows ask for enforce_fleet = true while the last accepted row left it false, so
    // a settings message taken in part would show here.
    EXPECT_EQ(h.fleet_on(), taken && c.s.enforce_fleet) << c.s.state;
    // An ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(paused.back(), c.paused) << c.s.state << " " << c.s.reporting;
    EXPECT_EQ(Said(arm), c.arms) << c.s.state;
    EXPECT_EQ(Said(watch), c.watches) << c.s.state;
    // Read back from disk on each turn: the state has to outlive the process, and a refused one
    // must not reach the file, where the next start would pick it up.
    config::Machine stored;
    ASSERT_TRUE(config::ReadMachine(config::MachineFile(StatePath()), &stored));
    EXPECT_EQ(stored.state, taken ? c.s.state : test_state);
  }
}

// The data plane is not started on a machine that starts in detect-only, so a new state cannot arm
// it while it runs; the log has to say that a restart is needed.
TEST_F(ControlHandlerTest, ADetectOnlyMachineIsArmedOnlyAtTheNextRestart) {
  Configure("state: detect-only\n");
  auto a = Running();
  ASSERT_TRUE(a);
  ControlHandler& h = a->control();
  const std::string later =
      "the controller arms this machine — the data plane starts at the next restart (systemctl "
      "restart korvantile-agent); until then the rules record";
  // The first "on" gives the one line expected below. The second changes nothing, and going back
  // to detect-only or on to test says nothing either, as the rules were recording all along.
  for (const char* state : {"on", "on", "detect-only", "test"}) {
    AsLink(*a, [&] { h.ApplySettings({.state = state}); });
  }
  EXPECT_EQ(Said(later), 1u);
  EXPECT_EQ(Said("the controller arms this machine's rules"), 0u);
  EXPECT_EQ(Said("the controller puts this machine in detect-only — rules record from now on; the "
                 "data plane's mode changes at the next restart"),
            0u);
}

TEST_F(ControlHandlerTest, FleetSanctionsAreAppliedOnlyWhenTheControllerSaysSo) {
  // The two local bans end at kBase + 7200 s and kBase + 600 s, one after and one before the
  // fleet's end of now + 3600 s, so that one is kept and the other extended.
  Seed({Ban("198.51.100.7", kBase, 7200), Ban("198.51.100.8", kBase, 600)});
  auto a = Running();
  ASSERT_TRUE(a);
  ControlHandler& h = a->control();
  const int64_t now = NowS();
  // A text that does not parse leaves the value unset, which is how the list gets its entry
  // without one. The start lies 10 s back so that an entry with left = -5 runs from now - 10 to
  // now - 5: well formed, but over.
  auto fleet = [&](std::string_view value, int64_t left) {
    store::Sanction s;
    if (auto v = store::ParseValue(value)) s.value = *v;
    s.origin = "fleet:web2/ssh";
    s.start = store::FromUnixSeconds(now - 10);
    s.end = store::FromUnixSeconds(now + left);
    s.enforced = true;
    return s;
  };
  const std::vector<store::Sanction> list = {
      fleet("192.0.2.20", 3600),      // new: applied
      fleet("203.0.113.9", 3600),     // exempt here: skipped
      fleet("not-an-address", 3600),  // no value: skipped
      fleet("192.0.2.21", -5),        // over: skipped
      fleet("198.51.100.7", 3600),    // banned here until later: skipped
      fleet("198.51.100.8", 3600),    // banned here until sooner: extended
  };

  // Before any settings the flag is off: nothing is recorded, and it succeeds.
  ASSERT_TRUE(AsLink(*a, [&] { return h.ApplyFleet(list); }));
  auto none = a->store().SanctionsForValue("192.0.2.20/32");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  AsLink(*a, [&] { h.ApplySettings({.state = "on", .enforce_fleet = true}); });
  ASSERT_TRUE(AsLink(*a, [&] { return h.ApplyFleet(list); }));
  const log::Record* applied = Find("fleet sanctions applied");
  // The two applied are the new address and the extended ban; the four skipped are the exempt, the
  // valueless, the expired and the one already banned for longer. An extension counts as applied.
  EXPECT_EQ(Attr(applied, "applied"), "2");
  EXPECT_EQ(Attr(applied, "skipped"), "4");
  const log::Record* exempt = Find("fleet sanction not applied — exempt here");
  EXPECT_EQ(Attr(exempt, "value"), "203.0.113.9/32");
  EXPECT_EQ(Attr(exempt, "origin"), "fleet:web2/ssh");
  EXPECT_EQ(Attr(exempt, "reason"), "exemption 203.0.113.9/32 (partner)");

  const store::Sanction added = Stored(*a, "192.0.2.20/32");
  EXPECT_EQ(added.origin, "fleet:web2/ssh");
  EXPECT_EQ(store::UnixSeconds(added.end), now + 3600);
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.20"));
  // Extended in place: Stored accepts a single row, so a second row beside the old ban would fail
  // here.
  EXPECT_EQ(store::UnixSeconds(Stored(*a, "198.51.100.8/32").end), now + 3600);
  EXPECT_EQ(store::UnixSeconds(Stored(*a, "198.51.100.7/32").end), kBase / kSec + 7200);

  // The same list again: the copy recorded earlier is staged again, not
  // recorded twice.
  a->decider().Forget("192.0.2.20/32");
  ASSERT_TRUE(AsLink(*a, [&] { return h.ApplyFleet(list); }));
  // Forget takes the ban out of the decider but leaves its row in the store. The equal id shows
  // that the row was used again, and the next check that the decider holds the ban once more.
  EXPECT_EQ(Stored(*a, "192.0.2.20/32").id, added.id);
  EXPECT_TRUE(a->decider().ActiveFor("192.0.2.20/32", clock_.NowUnixNanos()).has_value());
}

TEST_F(ControlHandlerTest, OrdersAreAnsweredInWords) {
  store::Sanction ported = Ban("198.51.100.8", kBase, 600);
  ported.ports = {22};
  Seed({Ban("198.51.100.7", kBase, 7200), ported});
  auto a = Running();
  ASSERT_TRUE(a);
  // The expected answers are reckoned from this reading, so they hold only while clock_ stands
  // still until the orders are applied.
  const int64_t now = NowS();
  auto order = [](std::string value, int64_t seconds) {
    control::Order o;
    o.value = std::move(value);
    o.seconds = seconds;
    o.by = "alice";
    o.reason = "brute force";
    o.lines = {
        store::EvidenceLine{store::FromUnixSeconds(kBase / kSec - 5), "seen at the gate", {}}};
    return o;
  };
  struct Case {
    control::Order order;
    std::string answer;
  };
  const Case cases[] = {
      {order("192.0.2.7", 3600), "banned until " + At(now + 3600)},
      {order("192.0.2.8", 0), "banned until " + At(now + kOrderForever)},
      {order("203.0.113.9", 60), "not banned — exempt here (exemption 203.0.113.9/32 (partner))"},
      {order("198.51.100.7", 3600), "already banned for longer, until " + At(kBase / kSec + 7200)},
      {order("198.51.100.8", 3600), "ban extended until " + At(now + 3600)},
      {order("foo", 60), "\"foo\" is not an address or a range"},
      {order("128.0.0.0/1", 60),
       "not banned — exempt here (a range over private, loopback or multicast space is never one "
       "offender)"},
  };
  std::vector<control::Order> orders;
  for (const Case& c : cases) orders.push_back(c.order);
  const int64_t bans = a->metrics().bans;
  auto answers = AsLink(*a, [&] { return a->control().ApplyOrders(orders); });
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  // An ASSERT, since the loop below indexes cases by the position of the answer.
  ASSERT_EQ(answers->size(), std::size(cases));
  for (size_t i = 0; i < answers->size(); ++i) {
    EXPECT_EQ((*answers)[i], cases[i].answer) << cases[i].order.value;
  }
  EXPECT_EQ(a->metrics().bans, bans + 2);

  const store::Sanction banned = Stored(*a, "192.0.2.7/32");
  EXPECT_EQ(banned.origin, "manual");
  EXPECT_TRUE(banned.enforced);
  EXPECT_EQ(banned.hits, 1);
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.7"));
  auto lines = a->store().EvidenceFor(banned.id);
  ASSERT_TRUE(lines.has_value());
  // The line sent with the order, dated 5 s before kBase, and the one the agent adds to name who
  // ordered the ban and why.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].raw, "seen at the gate");  // oldest first
  EXPECT_EQ((*lines)[1].raw, "manual ban ordered by alice — brute force");
  // The extended ban keeps its ports.
  EXPECT_EQ(Stored(*a, "198.51.100.8/32").ports, std::vector<uint16_t>{22});
  // The exempt address must leave no row at all, not even a recorded one.
  auto exempt = a->store().SanctionsForValue("203.0.113.9/32");
  ASSERT_TRUE(exempt.has_value());
  EXPECT_TRUE(exempt->empty());
}

TEST_F(ControlHandlerTest, OrdersOnADetectOnlyMachineAreRecordedOnly) {
  Configure("state: detect-only\n");
  Seed({Ban("198.51.100.7", kBase, 7200)});
  auto a = Running();
  ASSERT_TRUE(a);
  control::Order o;
  o.value = "198.51.100.7";  // recorded even though a ban is in force
  o.seconds = 60;
  o.by = "bob";
  std::vector<control::Order> orders = {o};
  o.value = "192.0.2.7";
  orders.push_back(o);
  auto answers = AsLink(*a, [&] { return a->control().ApplyOrders(orders); });
  ASSERT_TRUE(answers.has_value());
  // Both get the same words: with nothing enforced, the ban already stored for the first address
  // does not lead to "already banned" or "extended".
  EXPECT_EQ(*answers,
            std::vector<std::string>(2, "recorded only — this machine is in detect-only"));
  const store::Sanction s = Stored(*a, "192.0.2.7/32");
  EXPECT_FALSE(s.enforced);
  auto lines = a->store().EvidenceFor(s.id);
  ASSERT_TRUE(lines.has_value() && lines->size() == 1);
  // The order gave no reason, so the text ends at the name, without a dash.
  EXPECT_EQ((*lines)[0].raw, "manual ban ordered by bob");
  // The seeded ban is kept out of the kernel set as well, not just the two ordered now.
  EXPECT_TRUE(kernel_.Set("banned4").empty());
}

TEST_F(ControlHandlerTest, LiftsAreLoggedOneByOneUpToFive) {
  Seed({Ban("198.51.100.1", kBase, 3600), Ban("198.51.100.2", kBase, 3600),
        Ban("198.51.100.3", kBase, 3600), Ban("198.51.100.4", kBase, 3600),
        Ban("198.51.100.5", kBase, 3600), Ban("198.51.100.6", kBase, 3600)});
  auto a = Running();
  ASSERT_TRUE(a);
  auto lifts = [](int from, int n) {
    std::vector<control::Lift> out;
    for (int i = from; i < from + n; ++i) {
      out.push_back({.value = "198.51.100." + std::to_string(i), .by = "carol", .reason = "ok"});
    }
    return out;
  };
  // Six in one call is one above the limit, so no lift gets its own line, yet each is still to be
  // applied; the last address is checked for that.
  ASSERT_TRUE(AsLink(*a, [&] { return a->control().ApplyLifts(lifts(1, 6)); }));
  EXPECT_EQ(Said("lift from the controller"), 0u);
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.6"));
  EXPECT_EQ(Stored(*a, "198.51.100.6/32").lifted_by, "carol");

  // Five are still told one by one. These addresses were lifted above, so the result is "was not
  // banned", and lifting them again is no error.
  ASSERT_TRUE(AsLink(*a, [&] { return a->control().ApplyLifts(lifts(1, 5)); }));
  const std::vector<log::Record> said = logs_->WithMessage("lift from the controller");
  ASSERT_EQ(said.size(), 5u);
  EXPECT_EQ(log::AttrText(said[0], "value"), "198.51.100.1");
  EXPECT_EQ(log::AttrText(said[0], "by"), "carol");
  EXPECT_EQ(log::AttrText(said[0], "result"), "was not banned");
}

TEST_F(ControlHandlerTest, AWithdrawalAsksTheProviderOnlyForWhatWasReported) {
  // The agent has not started yet, so the directory for the store must be made here. The block
  // that follows closes the store before the agent opens it.
  dir_.MakeDir("state");
  {
    auto s = store::Store::Open(StatePath());
    ASSERT_TRUE(s.has_value());
    for (const char* v : {"192.0.2.30", "192.0.2.31"}) {
      store::Sanction b = Ban(v, kBase, 3600);
      b.report_comment = "ssh brute force";
      auto id = s->AddSanction(b);
      ASSERT_TRUE(id.has_value());
      // Marks the report as sent, which makes these two bans candidates for a withdrawal. The
      // third ban, added below, has no report.
      ASSERT_TRUE(s->SettleReport(*id, "sent", "", 10, store::FromUnixSeconds(kBase / kSec)));
    }
    ASSERT_TRUE(s->AddSanction(Ban("192.0.2.32", kBase, 3600)).has_value());
  }
  auto a = Running();
  ASSERT_TRUE(a);
  std::vector<std::string> asked;
  a->senders().withdraw = [&](const netaddr::Addr& ip, std::stop_token) {
    asked.push_back(ip.ToString());
    if (ip.ToString() == "192.0.2.31") {
      return errors::Result<report::Withdrawal>(report::Withdrawal{"unauthorized", 0, "bad key"});
    }
    return errors::Result<report::Withdrawal>(report::Withdrawal{"accepted", 2, ""});
  };
  auto lift = [](std::string value) {
    return control::Lift{.value = std::move(value), .by = "dave", .withdraw_report = true};
  };
  // The call succeeds although the provider refuses one withdrawal: the outcome is told in the log
  // and does not fail the lifts.
  ASSERT_TRUE(AsLink(*a, [&] {
    return a->control().ApplyLifts(
        {lift("192.0.2.30"), lift("192.0.2.31"), lift("192.0.2.32"), lift("192.0.2.0/24")});
  }));
  // The address without a report and the range are settled without asking the provider.
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.30", "192.0.2.31"}));

  const log::Record* done = Find("report withdrawn at the provider");
  EXPECT_EQ(Attr(done, "value"), "192.0.2.30");
  EXPECT_EQ(Attr(done, "deleted"), "2");
  // Counts the sanctions marked as withdrawn here, one, as against the two reports deleted at the
  // provider.
  EXPECT_EQ(Attr(done, "sanctions"), "1");
  const store::Sanction withdrawn = Stored(*a, "192.0.2.30/32");
  EXPECT_EQ(withdrawn.report_state, "withdrawn");
  EXPECT_EQ(withdrawn.report_detail, "withdrawn by dave: 2 report(s) deleted at the provider");

  const log::Record* refused =
      Find("withdrawing a report failed — the report stands at the provider");
  EXPECT_EQ(Attr(refused, "value"), "192.0.2.31");
  EXPECT_EQ(Attr(refused, "outcome"), "unauthorized");
  EXPECT_EQ(Attr(refused, "detail"), "bad key");
  // After a refusal the state stays "sent", which is still true at the provider.
  EXPECT_EQ(Stored(*a, "192.0.2.31/32").report_state, "sent");

  EXPECT_EQ(
      Attr(Find("withdrawing a report: nothing was reported about it from this machine"), "value"),
      "192.0.2.32");
  EXPECT_EQ(
      Attr(Find("withdrawing a report: only an address was ever reported, not a range"), "value"),
      "192.0.2.0/24");

  // A machine that does not report says so, and the lift still applies.
  a->senders().withdraw = nullptr;
  ASSERT_TRUE(AsLink(*a, [&] { return a->control().ApplyLifts({lift("192.0.2.32")}); }));
  EXPECT_EQ(Said("the lift asked to withdraw the report, but this machine does not report — "
                 "nothing to withdraw"),
            1u);
  EXPECT_EQ(Stored(*a, "192.0.2.32/32").lifted_by, "dave");
}

TEST_F(ControlHandlerTest, AReceivedBundleIsSwappedInOnTheLoopOrRefusedBeforeIt) {
  auto a = Running();
  ASSERT_TRUE(a);
  dir_.Write("bundle/parsers/web.yaml",
             "parser: web\nlog: ssh\nprefilter: 'bad from'\n"
             "regex: '^(?P<time>\\S+) bad from (?P<ip>\\S+)$'\ntime_field: time\n"
             "time_format: rfc3339\n");
  // The controller's set takes the place of the local one.
  dir_.Write("bundle/policies/long.yaml", "policy: long\ndurations: [1d]\nports: all\n");
  // Names a parser and a policy from the same bundle, so it loads only if the bundle is read as a
  // whole.
  dir_.Write("bundle/rules/web.yaml",
             "rule: web\nparsers: [web]\nthreshold: 5/10m\nban: long\nreport: none\n");
  errors::Status taken =
      AsLink(*a, [&] { return a->control().ApplyConfig("r1", dir_.File("bundle")); });
  ASSERT_TRUE(taken) << taken.error().message();
  // One rule in total: the local SSH rule is gone, not merged with the received one.
  ASSERT_EQ(a->config().rules.size(), 1u);
  EXPECT_EQ(a->config().rules[0]->name, "web");
  EXPECT_EQ(Attr(Find("configuration reloaded"), "rules"), "1");

  // The group in the regex is not closed, so the pattern cannot compile and the loader must refuse
  // the bundle.
  dir_.Write("broken/parsers/broken.yaml",
             "parser: broken\nlog: ssh\nprefilter: x\nregex: 'from (?P<ip>\\S+'\n");
  // Kept as an address: a swap would put another object in its place, so the same pointer
  // afterwards shows that none took place.
  const config::Config* before = &a->config();
  errors::Status refused =
      a->control().ApplyConfig("r2", dir_.File("broken"));  // refused on the link's task
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "received configuration r2 refused by this agent's loader:"))
      << refused.error().message();
  EXPECT_EQ(&a->config(), before);
  EXPECT_EQ(a->requests().size(), 0u);
}

TEST_F(ControlHandlerTest, AGeoDatabaseIsInstalledThenTheRulesAreBuiltOverIt) {
  // A rule that needs a country lookup runs only once a database is loaded.
  dir_.Write("conf/rules/fr.yaml",
             "rule: fr\nparsers: [fail]\nthreshold: 3/10m\nban: short\nreport: none\n"
             "countries: [FR]\n");
  auto a = Running();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->control().GeoHash("country"), "");
  // Without a database the rule is left out of the evaluator, while the agent itself starts.
  EXPECT_FALSE(a->evaluator().Stats().contains("fr"));

  // One that fails its checks changes nothing and asks nothing of the loop.
  errors::Status got = a->control().ApplyGeo("country", std::string(64, 'a'), "not a database");
  ASSERT_FALSE(got);
  EXPECT_EQ(a->control().GeoHash("country"), "");
  EXPECT_EQ(a->requests().size(), 0u);

  namespace w = geoip::testing;
  const std::string image = w::Build({{"198.51.100.0/24", w::CountryRecord("fr", "France")}},
                                     w::Meta{.type = "Test-Country", .built = 1767225600});
  const std::string hash = Sha256Hex(image);
  // Through AsLink this time: a good database makes the loop rebuild the rules before the call
  // returns.
  got = AsLink(*a, [&] { return a->control().ApplyGeo("country", hash, image); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(a->control().GeoHash("country"), hash);
  // The rule became active without a restart.
  EXPECT_TRUE(a->evaluator().Stats().contains("fr"));
}

}  // namespace
}  // namespace korvantile::agent
