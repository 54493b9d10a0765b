/*
 * Runs a report sender against a real state store, a local server that answers from a script and a
 * clock that moves only when told. Bans go into the store, a pass reads them through StoreSource,
 * the provider posts them to the server, and outcomes return through Settle to the store, where
 * the tests look them up. Start comes before the bans that are meant to be sent, because it fixes
 * the id above which the sender follows them. The server's handler and the tests share the script
 * and the list of requests under one mutex.
 */
#include "report/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/http/test_server.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"
#include "report/template.h"

namespace korvantile::report {
namespace {

using namespace std::chrono_literals;

// The fake clock counts nanoseconds while Time counts seconds, so "now" is kNow * kNanos for the
// clock and At(kNow) for the store.
constexpr int64_t kNanos = 1'000'000'000;
// 2026-03-10 12:00:00 UTC, the tests' "now".
constexpr int64_t kNow = 1773144000;
// 2026-03-07 14:05:00 UTC, when the offenders were last seen.
constexpr int64_t kSeen = 1772892300;

Time At(int64_t unix) { return Time(std::chrono::seconds(unix)); }

// The agent's side in small: reports read from and settled into a real state
// file. Every call is counted; failures can be switched on per operation.
class StoreSource : public Source {
 public:
  // The store is borrowed and must outlive the source; the fixture declares store_ before source_
  // for that reason.
  explicit StoreSource(store::Store* st) : store_(st) {}

  // The sender takes this id as the end of the past: bans up to it are not the sender's to report.
  errors::Result<int64_t> LastID() override {
    std::lock_guard lock(mu_);
    if (fail_last_id) return errors::Fail("disk on fire");
    return store_->LastSanctionID();
  }
  errors::Result<std::vector<report::Owed>> Owed(int64_t after, int n) override {
    std::lock_guard lock(mu_);
    ++owed_calls;
    if (fail_owed) return errors::Fail("owed list unreadable");
    auto rows = store_->UnreportedAfter(after, n);
    if (!rows) return std::unexpected(rows.error());
    return OwedOf(*rows);
  }
  // Passes both halves of the mark to the store, so that renewals of the same second are told
  // apart by ban id.
  errors::Result<std::vector<report::Owed>> Renewed(RenewalMark after, int n) override {
    std::lock_guard lock(mu_);
    ++renewed_calls;
    auto rows = store_->RenewedAfter(after.at, after.id, n);
    if (!rows) return std::unexpected(rows.error());
    // OwedOf returns one entry per row, in row order, so the index i below fits both lists.
    std::vector<report::Owed> out = OwedOf(*rows);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].renewed_at = (*rows)[i].report_renewed_at;
      // A zero last_hit means no hit is known; the time then stays the ban's start, which OwedOf
      // has filled in.
      if ((*rows)[i].last_hit != Time{}) out[i].at = (*rows)[i].last_hit;
    }
    return out;
  }
  // Three outcome words are stored as they come and any other becomes "sent", so an accepted
  // report reads "sent" in its row. The switched-on failure returns before the store is touched,
  // which leaves the report owed.
  errors::Status Settle(int64_t id, std::string_view outcome, std::string_view detail,
                        int64_t score, Time at) override {
    std::lock_guard lock(mu_);
    ++settled;
    if (fail_settle) return errors::Fail("read-only file");
    const bool kept = outcome == "duplicate" || outcome == "malformed" || outcome == "unauthorized";
    return store_->SettleReport(id, kept ? outcome : "sent", detail, score, at);
  }

  int owed_calls = 0;     // guarded by mu_
  int renewed_calls = 0;  // guarded by mu_
  int settled = 0;        // guarded by mu_
  // The tests flip these switches between calls to the sender, without mu_. A test that has Run
  // going on another thread would have to take the lock.
  bool fail_last_id = false;
  bool fail_owed = false;
  bool fail_settle = false;

  // Takes the lock because tests poll this count while Run raises it on another thread.
  int RenewedCalls() {
    std::lock_guard lock(mu_);
    return renewed_calls;
  }

 private:
  // Leaves again and skip at false, so what marks an entry as a renewal is the renewed_at that
  // Renewed adds afterwards.
  std::vector<report::Owed> OwedOf(const std::vector<store::Reportable>& rows) {
    std::vector<report::Owed> out;
    for (const store::Reportable& r : rows) {
      report::Owed o{.id = r.id,
                     .ip = r.value.addr(),
                     .rule = r.origin,
                     .comment = r.report_comment,
                     .at = r.start};
      std::string_view cats = r.report_categories;
      // Splits the list on commas. For "18,22" the first round takes "18" and drops three
      // characters; the second finds no comma, takes "22" whole and drops two.
      while (!cats.empty()) {
        const size_t comma = std::min(cats.find(','), cats.size());
        // An entry that ParseCategory does not accept is left out, and the rest of the list still
        // counts.
        if (auto c = ParseCategory(cats.substr(0, comma))) o.categories.push_back(*c);
        // After the last entry comma + 1 is one past the end; the bound keeps remove_prefix within
        // the view and lets the loop finish.
        cats.remove_prefix(std::min(comma + 1, cats.size()));
      }
      out.push_back(std::move(o));
    }
    return out;
  }

  // Held through each whole call, the store's work included, since Settle may come from several
  // send tasks at once.
  std::mutex mu_;
  store::Store* store_;
};

// One scripted answer of the stand-in service.
struct Answer {
  // The defaults make an accepted report with a score of 50, so Answer{} and an empty script both
  // mean success.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = R"({"data":{"abuseConfidenceScore":50}})";
  bool slow = false;  // held until the test ends
};

// What the stand-in service was sent.
struct Sent {
  std::string ip;
  std::string comment;
};

// Member order matters here: the source points into store_, the server is given cert_ and the
// provider points at clock_, so each of these is declared before its user and destroyed after it.
// The server's handler also uses members declared after server_, which is why TearDown stops the
// server before any of them goes away.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(st) << st.error().message();
    store_.emplace(std::move(*st));
    source_ = std::make_unique<StoreSource>(&*store_);

    auto cert = http::testing::MakeTestCert(dir_.path());
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    server_ = std::make_unique<http::testing::TestServer>(&cert_);
    server_->server().Post(
        "/api/v2/report", [this](const httplib::Request& req, httplib::Response& res) {
          Answer a;
          {
            // The lock covers only the list and the script. Holding it through the slow wait below
            // would block TakeSent and the other requests until the test ends.
            std::lock_guard lock(mu_);
            sent_.push_back({req.get_param_value("ip"), req.get_param_value("comment")});
            // Each request uses up one scripted answer, in order of arrival; once the script is
            // empty, requests are accepted.
            if (!script_.empty()) {
              a = script_.front();
              script_.pop_front();
            }
          }
          // Raised after the request is in sent_, so a test that sees the count can rely on
          // finding the request there.
          arrived_.fetch_add(1);
          if (a.slow) {
            // Until the test lets it go (its end does, at the latest).
            (void)testutil::Eventually([this] { return release_.load(); }, testutil::kPatience, 5ms);
          }
          res.status = a.status;
          for (const auto& [k, v] : a.headers) res.set_header(k, v);
          res.set_content(a.body, "application/json");
        });
    ASSERT_TRUE(server_->Start());
    provider_.key = "secret-key";
    provider_.endpoint = server_->url() + "/api/v2/report";
    provider_.transport = http::ClientOptions{.ca_file = cert_.cert_path};
    provider_.timeout = 10s;
    provider_.clock = &clock_;
  }
  // A handler held by a slow answer waits for release_, so the flag is set before Stop; the other
  // way round it could go on waiting until kPatience runs out.
  void TearDown() override {
    release_ = true;
    server_->Stop();
  }

  // Each call builds a new allowance, so a sender made in a table loop starts with the full daily
  // limit whatever the case before it used up. With an hour between ticks, passes come from Pass
  // or Wake alone unless a test shortens it.
  SenderOptions Options(int64_t daily_limit = 1000) {
    return SenderOptions{.provider = &provider_,
                         .source = source_.get(),
                         .allowance = Allowance(daily_limit, false),
                         .log = log::Logger(logs_),
                         .every = 1h,
                         .clock = &clock_};
  }

  // A ban of a single address owing a report, last seen at kSeen.
  int64_t Ban(const std::string& ip, const std::string& comment = "ssh brute force") {
    store::Sanction s;
    // The parse result is used unchecked, so ip has to be a valid address.
    s.value = *store::ParseValue(ip);
    s.origin = "sshd";
    s.start = At(kSeen);
    s.end = At(kNow + 3600);
    s.enforced = true;
    s.report_comment = comment;
    // Two categories, so that OwedOf has a list to split.
    s.report_categories = "18,22";
    auto id = store_->AddSanction(s);
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }

  // Asks for one row after id - 1, which is the row of id itself.
  store::Sanction Row(int64_t id) {
    auto rows = store_->SanctionsAfter(id - 1, 1);
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows->front();
  }

  // Replaces whatever is left of an earlier script, so unused answers do not leak into the next
  // case.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Hands over the requests and empties the list, so each check sees only what arrived since the
  // one before.
  std::vector<Sent> TakeSent() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  // Empties the list as well; a test that also needs the comments calls TakeSent instead.
  std::vector<std::string> SentIPs() {
    std::vector<std::string> ips;
    for (const Sent& s : TakeSent()) ips.push_back(s.ip);
    return ips;
  }
  // Counts the whole store, including bans from before a sender's start that it will not send.
  int64_t Owed() {
    auto counts = store_->ReportCounts();
    EXPECT_TRUE(counts);
    return counts->owed;
  }

  // Declared first and so destroyed last, once the store that keeps its file in here is gone.
  testutil::TempDir dir_;
  std::optional<store::Store> store_;
  std::unique_ptr<StoreSource> source_;
  http::testing::TestCert cert_;
  std::unique_ptr<http::testing::TestServer> server_;
  clock::FakeClock clock_{kNow * kNanos};
  AbuseIPDB provider_;
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  std::mutex mu_;
  std::deque<Answer> script_;  // guarded by mu_
  std::vector<Sent> sent_;     // guarded by mu_
  std::atomic<int> arrived_{0};
  std::atomic<bool> release_{false};
};

// The ten early bans take the lower ids, and Start places the sender after them. The mapped form
// of the second new address must go out as plain IPv4.
TEST_F(SenderTest, SendsOnlyBansAfterItsStartEachOnceInIdOrder) {
  for (int i = 1; i <= 10; ++i) Ban("198.51.100." + std::to_string(i));
  Sender sender(Options());
  ASSERT_TRUE(sender.Start());
  const int64_t a = Ban("203.0.113.1");
  const int64_t b = Ban("::ffff:203.0.113.2");
  sender.Pass({});
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  for (int64_t id : {a, b}) {
    EXPECT_EQ(Row(id).report_state, "sent");
    EXPECT_EQ(Row(id).report_score, 50);
    EXPECT_EQ(Row(id).report_at, At(kNow));
  }
  EXPECT_EQ(Owed(), 10);  // the bans from before the start are the tool's
  ASSERT_EQ(logs_->WithMessage("reported").size(), 2u);
  EXPECT_EQ(log::AttrText(logs_->WithMessage("reported")[0], "target"), "203.0.113.1");
  EXPECT_EQ(log::AttrText(logs_->WithMessage("reported")[0], "action"), "reported");

  // A second pass has nothing to do, and a later ban is picked up without another Start.
  sender.Pass({});
  EXPECT_TRUE(TakeSent().empty());
  const int64_t c = Ban("203.0.113.3");
  sender.Pass({});
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.3"}));
  EXPECT_EQ(Row(c).report_state, "sent");
}

// The cases share one store and one log but each has its own sender, whose Start passes over the
// bans of earlier cases. That is why one request per case is enough to expect.
TEST_F(SenderTest, EveryOutcomeIsRecordedOrLeftOwedAsItShould) {
  struct Case {
    const char* name;
    Answer answer;
    std::string state;  // "" = still owed
    std::string logged;
    std::string action;
  };
  const std::string reset = std::to_string(kNow + 7200);
  // Two cases answer 429 and differ in what remains: with 12 left the refusal is about this
  // address and is recorded as a duplicate, with 0 left the allowance is spent and the report
  // stays owed.
  const Case cases[] = {
      {"accepted", {}, "sent", "reported", "reported"},
      {"duplicate",
       {429, {{"X-RateLimit-Remaining", "12"}}, R"({"errors":[{"detail":"reported recently"}]})"},
       "duplicate",
       "already reported",
       "already-reported"},
      {"malformed",
       {422, {}, R"({"errors":[{"detail":"bad category"}]})"},
       "malformed",
       "report refused as invalid",
       "report-refused"},
      {"exhausted",
       {429, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", reset}}, "{}"},
       "",
       "report not sent",
       "not-reported"},
      {"unavailable", {503, {}, ""}, "", "report not sent", "not-reported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender(Options());
    ASSERT_TRUE(sender.Start());
    const int64_t id = Ban("203.0.113.9");
    Script({c.answer});
    sender.Pass({});
    EXPECT_EQ(TakeSent().size(), 1u);
    const store::Sanction row = Row(id);
    EXPECT_EQ(row.report_state, c.state);
    // The log keeps the lines of earlier cases too, and "report not sent" occurs in two of them,
    // so the last match is the one of this case.
    std::vector<log::Record> lines = logs_->WithMessage(c.logged);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(log::AttrText(lines.back(), "action"), c.action);
    EXPECT_EQ(log::AttrText(lines.back(), "target"), "203.0.113.9");
    if (c.state.empty()) {
      // Left owed, and passed over: the sender never tries it again.
      ASSERT_TRUE(store_->SettleReport(id, "sent", "", 0, At(kNow)));
    }
  }
  EXPECT_EQ(log::AttrText(logs_->WithMessage("already reported").back(), "detail"),
            "reported recently");
  // The malformed case is the third in the table and each case adds one ban, so its row is number
  // 3.
  EXPECT_EQ(Row(3).report_detail, "bad category");
  // Index 0 is the exhausted case and index 1 the unavailable one, in table order.
  EXPECT_EQ(log::AttrText(logs_->WithMessage("report not sent")[0], "reason"), "allowance spent");
  EXPECT_EQ(log::AttrText(logs_->WithMessage("report not sent")[1], "reason"),
            "provider unreachable");
  EXPECT_EQ(log::AttrText(logs_->WithMessage("report not sent")[1], "detail"), "HTTP 503");
}

// The third unavailable answer in a row ends the pass. In the second case the count runs 1, 2, 0,
// 1, 2 and never reaches three, so all five are tried.
TEST_F(SenderTest, MoreThanTwoUnavailableInARowEndTheBatch) {
  const Answer down{503, {}, ""};
  const Answer up{};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    size_t tried;  // in the first pass, of five owed
  };
  const Case cases[] = {
      {"three in a row", {down, down, down}, 3},
      {"an answer in between resets the count", {down, down, up, down, down}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender(Options());
    ASSERT_TRUE(sender.Start());
    std::vector<std::string> ips;
    for (int i = 1; i <= 5; ++i) {
      ips.push_back("203.0.113." + std::to_string(i));
      Ban(ips.back());
    }
    Script(c.answers);
    sender.Pass({});
    EXPECT_EQ(SentIPs(), std::vector<std::string>(ips.begin(), ips.begin() + c.tried));
    // The next pass starts again with the first one not tried.
    sender.Pass({});
    // The reports that met a 503 are not tried again although they are still owed. After three
    // tries the last two addresses go out; after five the expected list is empty.
    EXPECT_EQ(SentIPs(), std::vector<std::string>(ips.begin() + c.tried, ips.end()));
  }
}

TEST_F(SenderTest, RefusedCredentialsStopReportingForTheRun) {
  Sender sender(Options());
  ASSERT_TRUE(sender.Start());
  for (int i = 1; i <= 3; ++i) Ban("203.0.113." + std::to_string(i));
  // Only the first request gets the 401. Any further one would be accepted and show up in the
  // list, so a sender that went on would be noticed.
  Script({{401, {}, R"({"errors":[{"detail":"Authentication failed."}]})"}});
  sender.Pass({});
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_EQ(Owed(), 3);  // nothing recorded
  Ban("203.0.113.4");
  sender.Wake();
  sender.Pass({});
  EXPECT_TRUE(TakeSent().empty());
  std::vector<log::Record> lines = logs_->WithMessage(
      "the provider refused our credentials — reporting is off for the rest of this run; fix the "
      "key and restart. Offenders keep being detected, banned and recorded; `tavrik report` sends "
      "the ones that still matter");
  // One line although two passes ran: the refusal is told once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::kError);
  EXPECT_EQ(log::AttrText(lines[0], "provider_said"), "Authentication failed.");
  // Goes through the attributes of the whole log, not just the error line, to see that the key
  // appears in none of them.
  for (const log::Record& r : logs_->Records()) {
    for (const log::Attr& a : r.attrs)
      EXPECT_EQ(a.value.text().find("secret-key"), std::string::npos);
  }
}

// Of five reports the limit of 2 lets two out; the other three share a single log line that
// carries their count.
TEST_F(SenderTest, SpentAllowanceLeavesTheRestOwedAndSaysSoOncePerBatch) {
  Sender sender(Options(/*daily_limit=*/2));
  ASSERT_TRUE(sender.Start());
  for (int i = 1; i <= 5; ++i) Ban("203.0.113." + std::to_string(i));
  sender.Pass({});
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  EXPECT_EQ(Owed(), 3);
  std::vector<log::Record> lines = logs_->WithMessage("reports not sent — allowance spent");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log::AttrText(lines[0], "count"), "3");
  EXPECT_EQ(log::AttrText(lines[0], "action"), "not-reported");
  EXPECT_NE(log::AttrText(lines[0], "resumes"), "<none>");

  // The next day the allowance is back, but the three were passed over.
  clock_.Advance(24 * 3600 * kNanos);
  const int64_t fresh = Ban("203.0.113.6");
  sender.Pass({});
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.6"}));
  EXPECT_EQ(Row(fresh).report_state, "sent");
}

TEST_F(SenderTest, RenewalsGoFirstWithTheTimeInTheirComment) {
  Sender sender(Options());
  ASSERT_TRUE(sender.Start());
  // At 1500 bytes this comment has to be cut: next to the 23 bytes of the time, 1001 of its own
  // fit into 1024.
  const int64_t a = Ban("203.0.113.1", std::string(1500, 'x'));
  const int64_t b = Ban("203.0.113.2");
  sender.Pass({});  // both sent; the renewals are followed from now on
  EXPECT_EQ(TakeSent().size(), 2u);

  // Moves on a minute, so that the renewal is later than the pass that sent the first reports.
  clock_.Advance(60 * kNanos);
  const Time renewed = At(kNow + 60);
  // The last hit is set to kSeen while the renewal is dated kNow + 60; the comment must show the
  // hit, 14:05 on the 7th, and not the renewal.
  ASSERT_TRUE(store_->NoteHits(a, 1, At(kSeen)));
  // The dereferenced value is the store's answer whether the report was reopened, so the test
  // stops here if it was not.
  ASSERT_TRUE(*store_->RenewReport(a, renewed, renewed));
  const int64_t c = Ban("203.0.113.3");
  sender.Pass({});
  std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ip, "203.0.113.1");  // the renewal before the new ban
  EXPECT_EQ(sent[1].ip, "203.0.113.3");
  EXPECT_EQ(sent[1].comment, "ssh brute force");  // a first report: the comment alone
  // The cut leaves room for the time, which the service would otherwise cut.
  EXPECT_LE(sent[0].comment.size(), kCommentBytes);
  EXPECT_TRUE(sent[0].comment.ends_with("x | 2026-03-07 14:05 UTC")) << sent[0].comment;
  EXPECT_EQ(Row(a).report_state, "sent");
  EXPECT_EQ(Row(c).report_state, "sent");

  // Another renewal in the same second as the one just sent still goes.
  ASSERT_TRUE(*store_->RenewReport(b, renewed, renewed));
  sender.Pass({});
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip, "203.0.113.2");
  EXPECT_TRUE(sent[0].comment.ends_with(" | 2026-03-07 14:05 UTC"));
  EXPECT_EQ(Row(b).report_state, "sent");
}

// The first report uses up the limit of 1, so the renewal is held back before any request is made.
// Renewals have a log message of their own, apart from the one that counts unsent first reports.
TEST_F(SenderTest, RenewalNotAllowedIsLoggedAndLeftOwed) {
  Sender sender(Options(/*daily_limit=*/1));
  ASSERT_TRUE(sender.Start());
  const int64_t a = Ban("203.0.113.1");
  sender.Pass({});
  EXPECT_EQ(TakeSent().size(), 1u);
  clock_.Advance(kNanos);
  ASSERT_TRUE(*store_->RenewReport(a, At(kNow + 1), At(kNow + 1)));
  sender.Pass({});
  EXPECT_TRUE(TakeSent().empty());
  std::vector<log::Record> lines = logs_->WithMessage("report not renewed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log::AttrText(lines[0], "reason"), "allowance spent");
  EXPECT_EQ(Row(a).report_state, "");
}

// The two lists behave differently in a pause: the place among new bans moves on, so a ban made
// meanwhile is not sent later, while the renewal is sent by the first pass after it.
TEST_F(SenderTest, WhilePausedNewBansAreSkippedAndRenewalsWait) {
  Sender sender(Options());
  ASSERT_TRUE(sender.Start());
  const int64_t a = Ban("203.0.113.1");
  sender.Pass({});
  EXPECT_EQ(TakeSent().size(), 1u);

  sender.SetPaused(true);
  const int64_t during = Ban("203.0.113.2");
  clock_.Advance(kNanos);
  ASSERT_TRUE(*store_->RenewReport(a, At(kNow + 1), At(kNow + 1)));
  sender.Pass({});
  EXPECT_TRUE(TakeSent().empty());

  sender.SetPaused(false);
  sender.Pass({});
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_EQ(Row(during).report_state, "");  // left to the operator's tool
}

// Takes the three failures in turn: reading the last id, reading what is owed, and recording an
// outcome.
TEST_F(SenderTest, ReadFailuresAreLoggedAndSendNothing) {
  {
    source_->fail_last_id = true;
    Sender sender(Options());
    Ban("203.0.113.1");
    sender.Wake();
    // Start was not called, so Run reads the last id itself. It runs on the test's own thread, and
    // a Run that failed to return would hang the test.
    sender.Run({});  // returns at once: reporting stays off
    ASSERT_EQ(logs_->WithMessage("reporting disabled — reading where the store ends failed").size(),
              1u);
    source_->fail_last_id = false;
  }
  // Starts after the first ban, so only the second one is this sender's.
  Sender sender(Options());
  ASSERT_TRUE(sender.Start());
  const int64_t id = Ban("203.0.113.2");
  source_->fail_owed = true;
  sender.Pass({});
  ASSERT_EQ(logs_->WithMessage("reading what is owed a report failed").size(), 1u);
  EXPECT_EQ(log::AttrText(logs_->WithMessage("reading what is owed a report failed")[0], "err"),
            "owed list unreadable");
  source_->fail_owed = false;
  source_->fail_settle = true;
  // The failed read did not move the sender's place, so the same ban goes out now. The service
  // accepts it, but the row cannot be updated.
  sender.Pass({});
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.2"}));
  ASSERT_EQ(logs_->WithMessage("recording a report's outcome failed").size(), 1u);
  EXPECT_EQ(log::AttrText(logs_->WithMessage("recording a report's outcome failed")[0], "address"),
            "203.0.113.2");
  EXPECT_EQ(Row(id).report_state, "");  // still owed, for the tool
}

// Counts passes by the calls to Renewed, one for each pass over the empty store.
TEST_F(SenderTest, ManyWakesMakeOnePassAndTicksMakeTheirOwn) {
  {
    Sender sender(Options());
    for (int i = 0; i < 50; ++i) sender.Wake();  // before Run: kept, and collapsed
    std::jthread run([&sender](std::stop_token stop) { sender.Run(stop); });
    // Returns the count reached even when the wait runs out, so a failed check shows how many
    // passes there were.
    auto wait_for = [this](int passes) {
      (void)testutil::Eventually([&] { return source_->RenewedCalls() >= passes; },
                                 testutil::kPatience, 1ms);
      return source_->RenewedCalls();
    };
    EXPECT_EQ(wait_for(1), 1);
    sender.Wake();
    EXPECT_EQ(wait_for(2), 2);
    run.request_stop();
    run.join();
    // With the thread joined the count is final, so an extra pass from the early wakes would show
    // here.
    EXPECT_EQ(source_->RenewedCalls(), 2);
  }
  SenderOptions ticking = Options();
  // The fake clock stands still in this test, so the ticks have to come from real time.
  ticking.every = 5ms;
  Sender sender(std::move(ticking));
  // Declared after the sender, so at the end of the test it is stopped and joined before the
  // sender is destroyed.
  std::jthread run([&sender](std::stop_token stop) { sender.Run(stop); });
  (void)testutil::Eventually([&] { return source_->RenewedCalls() >= 5; }, testutil::kPatience, 1ms);
  // The count goes on from the 2 of the first block, so this takes at least three ticks.
  EXPECT_GE(source_->RenewedCalls(), 5);
}

// The agent reads where the owed reports begin before its first pass; a ban
// it makes before the sender's task first runs is still sent.
TEST_F(SenderTest, ABanBetweenStartAndRunIsSent) {
  Ban("198.51.100.1");  // from before the start: the tool's
  Sender sender(Options());
  ASSERT_TRUE(sender.Start());
  const int64_t id = Ban("203.0.113.1");
  sender.Wake();
  // Run has to keep the place that Start read; reading the last id again would put this ban behind
  // it and leave it unsent.
  std::jthread run([&sender](std::stop_token stop) { sender.Run(stop); });
  EXPECT_TRUE(testutil::Eventually([&] { return Row(id).report_state == "sent"; },
                                   testutil::kPatience, 1ms));
  run.request_stop();
  run.join();
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.1"}));
}

// The answer would be a success if waited for, so a row still owed shows that the pass gave the
// request up.
TEST_F(SenderTest, StopDuringASlowAnswerEndsThePassAndKeepsTheReportOwed) {
  Sender sender(Options());
  ASSERT_TRUE(sender.Start());
  const int64_t id = Ban("203.0.113.1");
  Ban("203.0.113.2");
  Script({{.slow = true}});
  std::stop_source stop;
  std::thread pass([&] { sender.Pass(stop.get_token()); });
  (void)testutil::Eventually([&] { return arrived_.load() >= 1; }, testutil::kPatience, 1ms);
  // By now the request has reached the server, so the stop falls in the middle of sending and not
  // before it.
  stop.request_stop();
  // The server holds its answer until the test ends, so the pass has to return without it, and
  // without trying the second ban.
  pass.join();
  EXPECT_EQ(SentIPs(), (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_EQ(Row(id).report_state, "");
  EXPECT_EQ(Owed(), 2);
}

// Thirty reports in batches of 7 need five reads, four full ones and one of 2, so a single pass
// must go on from batch to batch.
TEST_F(SenderTest, ConcurrentSendsSendEachReportOnce) {
  SenderOptions options = Options();
  options.concurrency = 4;
  options.batch = 7;
  Sender sender(std::move(options));
  ASSERT_TRUE(sender.Start());
  for (int i = 1; i <= 30; ++i) Ban("203.0.113." + std::to_string(i));
  sender.Pass({});
  std::vector<std::string> ips = SentIPs();
  // Four sends at a time may arrive in any order. Sorting puts equal addresses side by side, which
  // unique needs to find a repeat.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(std::unique(ips.begin(), ips.end()), ips.end());
  EXPECT_EQ(ips.size(), 30u);
  EXPECT_EQ(Owed(), 0);
}

}  // namespace
}  // namespace korvantile::report
