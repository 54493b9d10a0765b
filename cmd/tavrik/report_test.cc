// The report verb run whole against a real state file and a stand-in
// report service on loopback.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/tavrik/state_fixture.h"
#include "internal/http/test_server.h"

namespace korvantile::tavrik {
namespace {

// In seconds, like the `ago` argument of Owe, so that `3 * kDay` places a ban outside a two-day
// window.
constexpr int64_t kDay = 86400;

// One scripted answer of the stand-in service.
struct Answer {
  // The defaults describe an accepted report, so a bare `{}` in a script stands for success.
  int status = 200;
  // The score given here is the one a settled row must carry afterwards: 80 in report_score.
  std::string body = R"({"data":{"abuseConfidenceScore":80}})";
  // The tool repeats this allowance in its progress lines, which is where their "900 remaining"
  // comes from.
  std::vector<std::pair<std::string, std::string>> headers = {{"X-RateLimit-Remaining", "900"}};
};

// The body and the headers are spelled out as empty, or the defaults of Answer would give this
// failure a score and an allowance.
const Answer kUnavailable{503, "", {}};

// Joins a state file, a configuration directory and a scripted HTTP service. A test adds bans with
// Owe, queues answers with Script, runs the tool with Report, then compares the printed text, the
// requests received (Sent) and the rows left behind (Row). The script and the list of requests
// last for the whole test, so several runs of the tool within one test share them.
class ReportVerb : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // The handler is called on the server's threads while the test's own thread calls Script and
    // Sent, so it holds mu_ for its whole length.
    service_.server().Post("/api/v2/report",
                           [this](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard lock(mu_);
                             sent_.push_back(req.get_param_value("ip"));
                             Answer a;
                             // Once the script has run out, each further request is accepted with
                             // the default answer. Tests in which all reports succeed therefore
                             // script nothing.
                             if (!script_.empty()) {
                               a = script_.front();
                               script_.pop_front();
                             }
                             res.status = a.status;
                             for (const auto& [k, v] : a.headers) res.set_header(k, v);
                             res.set_content(a.body, "application/json");
                           });
    // The service is started before Configure runs, because its URL is written into agent.yaml as
    // the endpoint.
    ASSERT_TRUE(service_.Start());
    conf_ = dir_.File("conf");
    Configure(
        "reporting:\n  provider: abuseipdb\n  endpoint: " + service_.url() + "/api/v2/report\n",
        "abuseipdb:\n  key: tool-key-5678\n  daily_limit: 100\n");
  }

  // Writes both files anew, so a test can call it again to replace what SetUp configured. The logs
  // section stays the same, and only the reporting part and the secrets vary.
  void Configure(const std::string& reporting, const std::string& secrets) {
    dir_.Write("conf/agent.yaml",
               "logs:\n  - path: /nonexistent/auth.log\n    log: ssh\n" + reporting);
    dir_.Write("conf/secrets.yaml", secrets);
  }
  // A ban owing a report, started `ago` seconds before now.
  int64_t Owe(std::string_view value, int64_t ago, std::string_view categories = "18,22") {
    // The start is an offset from the fixture's present, hence the minus sign: an `ago` of 60
    // means a minute in the past.
    store::Sanction s = Sanction(value, "ssh", -ago, 3600);
    s.report_comment = "ssh: Brute force";
    s.report_categories = std::string(categories);
    return Add(s);
  }
  // Asks for the first row after `id - 1`, which is the row `id` itself as long as it exists. If
  // the read fails or finds nothing, the expectation fails and an empty Sanction comes back, so
  // the caller has no missing row to dereference.
  store::Sanction Row(int64_t id) {
    auto rows = db_->SanctionsAfter(id - 1, 1);
    EXPECT_TRUE(rows.has_value() && rows->size() == 1);
    return rows && !rows->empty() ? (*rows)[0] : store::Sanction{};
  }
  // Puts the verb and the configuration directory in front of the given words. `input` is what the
  // tool reads as the answer to its question; left empty, it counts as no answer, and without -y
  // nothing is sent.
  Ran Report(std::vector<std::string> words, std::string input = "") {
    words.insert(words.begin(), {"report", "-config", conf_});
    RunOptions options;
    options.input = std::move(input);
    return Tool(words, 0, options);
  }
  // Replaces whatever an earlier script left unused, so the next request gets the first answer
  // given here.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Returns a copy taken under the lock. The list is not cleared between runs, so it covers all
  // requests since the test began.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  http::testing::TestServer service_{nullptr};
  std::string conf_;
  std::mutex mu_;
  std::deque<Answer> script_;      // guarded by mu_
  std::vector<std::string> sent_;  // guarded by mu_; the addresses reported, in order
};

// Each case must end before the first request. One ban is owed throughout and the question is
// answered with yes, so neither an empty queue nor a missing answer can account for the silence of
// the service.
TEST_F(ReportVerb, RefusedBeforeAnythingIsSent) {
  const std::string usage =
      "usage: tavrik report -last <duration> [-n N] [-y]\n\nName the window yourself: how far "
      "back is a decision, not a default.\n";
  struct Case {
    const char* name;
    std::string reporting, secrets;
    std::vector<std::string> words;
    int status;
    // The shortened form is for a message whose tail belongs to the duration parser and is not
    // pinned here.
    std::string err;  // the whole of standard error, or its start when it ends in "…"
  };
  const std::string armed = "reporting:\n  provider: abuseipdb\n";
  const Case cases[] = {
      {"no window", armed, "abuseipdb:\n  key: k\n", {}, 2, usage},
      {"a zero window", armed, "abuseipdb:\n  key: k\n", {"-last", "0"}, 2, usage},
      {"a bad duration",
       armed,
       "abuseipdb:\n  key: k\n",
       {"-last", "5x"},
       2,
       "invalid value \"5x\" for option -last: …"},
      {"not armed",
       "",
       "abuseipdb:\n  key: k\n",
       {"-last", "6h"},
       1,
       "tavrik: reporting.provider is not set in agent.yaml — reporting has not been armed on "
       "this machine, and this command must not be the thing that arms it\n"},
      {"no key",
       armed,
       "",
       {"-last", "6h"},
       1,
       "tavrik: no abuseipdb key in " + conf_ + "/secrets.yaml\n"},
      {"switched off",
       armed,
       "abuseipdb:\n  key: k\n  enabled: false\n",
       {"-last", "6h"},
       1,
       "tavrik: reporting is switched off in " + conf_ + "/secrets.yaml (enabled: false)\n"},
  };
  // This is the first row of a fresh state file, which is why it is read back as Row(1) at the
  // end.
  Owe("198.51.100.1", 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.reporting, c.secrets);
    Ran ran = Report(c.words, "y\n");
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, "");
    // The ellipsis takes three bytes in UTF-8, so cutting three bytes leaves just the expected
    // start.
    if (c.err.ends_with("…")) {
      EXPECT_TRUE(ran.err.starts_with(c.err.substr(0, c.err.size() - 3))) << ran.err;
    } else {
      EXPECT_EQ(ran.err, c.err);
    }
  }
  EXPECT_TRUE(Sent().empty());
  // An empty report_state means still owed: a refused command must leave the row as it was.
  EXPECT_EQ(Row(1).report_state, "");
}

// Works one backlog of twelve down to nothing in several runs: first unanswered or declined, then
// 5, 6 and 1 sent. Each run starts from what the previous one recorded, so the order of the runs
// matters.
TEST_F(ReportVerb, CountsTheWindowAsksAndSendsTheFreshestFirst) {
  // Twelve owed in the last two days, an hour apart; besides them a ban
  // from before the window, a range, a recorded-only ban and a sent one.
  std::vector<int64_t> owed;
  // The ages run from 1 hour (i = 0) to 12 hours (i = 11), so a lower index means a fresher ban
  // and all of them lie within two days.
  for (int i = 0; i < 12; ++i)
    owed.push_back(Owe("198.51.100." + std::to_string(i + 1), 3600 * (i + 1)));
  Owe("198.51.100.100", 3 * kDay);
  store::Sanction range = Sanction("198.51.100.128/25", "ssh", -60, 3600);
  range.report_comment = "x";
  Add(range);
  store::Sanction recorded = Sanction("198.51.100.101", "ssh", -60, 3600, false);
  recorded.report_comment = "x";
  Add(recorded);
  ASSERT_TRUE(
      db_->SettleReport(Owe("198.51.100.102", 60), "sent", "", 1, store::FromUnixSeconds(kNow)));

  struct Case {
    const char* input;
    bool sends;
  };
  // A no, an empty line and the end of the input all decline, and declining is a success with
  // status 0. Nothing is recorded, so the count is 12 again each time.
  for (const Case& c : {Case{"n\n", false}, Case{"\n", false}, Case{"", false}}) {
    SCOPED_TRACE(c.input);
    Ran ran = Report({"-last", "2d", "-n", "5"}, c.input);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "12 offenders owed a report in the last 2d — sending the 5 freshest\n"
              "send? [y/N] nothing sent\n");
  }
  EXPECT_TRUE(Sent().empty());

  // Blanks around the answer and its letter case do not matter, nor does the order of the options.
  Ran ran = Report({"-n", "5", "-last", "2d"}, "  YES \n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "12 offenders owed a report in the last 2d — sending the 5 freshest\n"
            "send? [y/N] sent 5, already reported 0, refused 0, still owed 7\n");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3",
                                              "198.51.100.4", "198.51.100.5"}));
  // Of the twelve, those with index 0 to 4 are settled and the other 7 keep an empty state,
  // matching "still owed 7".
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Row(owed[i]).report_state, i < 5 ? "sent" : "") << i;
  EXPECT_EQ(Row(owed[0]).report_score, 80);

  // -y sends the rest without asking; one left gives the singular.
  ran = Report({"-last", "2d", "-y", "-n", "6"});
  EXPECT_EQ(ran.out,
            "7 offenders owed a report in the last 2d — sending the 6 freshest\n"
            "sent 6, already reported 0, refused 0, still owed 1\n");
  // Without -n, and with a single ban left, the line does not speak of the freshest.
  ran = Report({"-last", "2d", "-y"});
  EXPECT_EQ(ran.out,
            "1 offender owed a report in the last 2d\n"
            "sent 1, already reported 0, refused 0, still owed 0\n");
  ran = Report({"-last", "2d", "-y"});
  // With nothing owed there is neither a question nor a summary line.
  EXPECT_EQ(ran.out, "nothing owed a report in the last 2d\n");
  // 5 + 6 + 1 requests: the declined runs and the last, empty one added none.
  EXPECT_EQ(Sent().size(), 12u);
}

// The seven ages grow from 60 to 420 seconds, which fixes the order in which the bans are tried
// and so which scripted answer each one meets.
TEST_F(ReportVerb, EachOutcomeIsRecordedOrLeftOwed) {
  const int64_t accepted = Owe("198.51.100.1", 60);
  const int64_t duplicate = Owe("198.51.100.2", 120);
  const int64_t invalid = Owe("198.51.100.3", 180);
  const int64_t private_ip = Owe("10.1.2.3", 240);
  const int64_t no_categories = Owe("198.51.100.5", 300, "");
  const int64_t exhausted = Owe("198.51.100.6", 360);
  const int64_t untried = Owe("198.51.100.7", 420);
  // Four answers for seven bans: the private address and the empty categories are refused without
  // a request, and the run stops before the last ban. A 429 with allowance left (12) counts as a
  // duplicate, while a 429 with 0 left means the allowance is spent.
  Script({{},
          {429, "", {{"X-RateLimit-Remaining", "12"}}},
          {422, R"({"errors":[{"detail":"The ip address must be a valid \u001b[31mIP"}]})", {}},
          {429,
           R"({"errors":[{"detail":"Daily rate limit of 1000 requests exceeded"}]})",
           {{"X-RateLimit-Remaining", "0"}}}});
  Ran ran = Report({"-last", "1h", "-y"});
  EXPECT_EQ(ran.status, 0);
  // The figures add up to the seven owed: 1 sent, 1 duplicate, 3 malformed, and 2 owed, namely the
  // ban that met the limit and the one never tried.
  EXPECT_EQ(ran.out,
            "7 offenders owed a report in the last 1h\n"
            "the allowance is spent (Daily rate limit of 1000 requests exceeded) — stopped; the "
            "rest stays owed\n"
            "sent 1, already reported 1, refused 3, still owed 2\n");
  // The provider's text holds an escape byte. It is shown as a dot on the terminal, while the
  // stored detail keeps the byte unchanged.
  EXPECT_EQ(ran.err,
            "tavrik: 198.51.100.3 refused as invalid: The ip address must be a valid ·[31mIP\n");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3",
                                              "198.51.100.6"}))
      << "no request for the private address nor for unreadable categories";
  struct Want {
    int64_t id;
    std::string state, detail;
  };
  const Want want[] = {
      {accepted, "sent", ""},
      {duplicate, "duplicate", ""},
      {invalid, "malformed", "The ip address must be a valid \x1b[31mIP"},
      {private_ip, "malformed", "address is not publicly routable — nothing to report"},
      {no_categories, "malformed", "stored categories unreadable: no categories"},
      {exhausted, "", ""},
      {untried, "", ""},
  };
  for (const Want& w : want) {
    const store::Sanction row = Row(w.id);
    EXPECT_EQ(row.report_state, w.state) << w.id;
    EXPECT_EQ(row.report_detail, w.detail) << w.id;
  }

  // A refused key stops at once and records nothing.
  Script({{401, R"({"errors":[{"detail":"Authentication failed."}]})", {}}});
  ran = Report({"-last", "1h", "-y"});
  EXPECT_EQ(ran.status, 0);
  // Only the two bans left owed by the first run are counted. The three malformed ones are settled
  // and do not come back.
  EXPECT_EQ(ran.out,
            "2 offenders owed a report in the last 1h\n"
            "sent 0, already reported 0, refused 0, still owed 2\n");
  EXPECT_EQ(ran.err, "tavrik: the provider refused the key: Authentication failed.\n");
  EXPECT_EQ(Row(exhausted).report_state, "");
  // The key set in SetUp must not turn up in either stream, even when the message is about the
  // key.
  EXPECT_EQ(ran.out.find("tool-key-5678"), std::string::npos);
  EXPECT_EQ(ran.err.find("tool-key-5678"), std::string::npos);
}

TEST_F(ReportVerb, AnUnreachableServiceIsTriedAgainThenGivenUp) {
  const int64_t first = Owe("198.51.100.1", 60);
  const int64_t second = Owe("198.51.100.2", 120);
  const int64_t third = Owe("198.51.100.3", 180);
  // Two unanswered, one sent: the count starts again; the next batch tries
  // the two once more and, unanswered again, ends the run.
  Script({kUnavailable, kUnavailable, {}, kUnavailable, kUnavailable});
  Ran ran = Report({"-last", "1h", "-y"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out,
            "3 offenders owed a report in the last 1h\n"
            "sent 1, already reported 0, refused 0, still owed 2\n");
  // Two failures in a row end the run quietly: the stop line takes three.
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3",
                                              "198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(Row(third).report_state, "sent");

  // Three in a row: the stop line, and all three still owed.
  Owe("198.51.100.4", 240);
  // The bans owed now are the first, the second and the new fourth, as the third was settled by
  // the run above.
  Script({kUnavailable, kUnavailable, kUnavailable});
  ran = Report({"-last", "1h", "-y"});
  EXPECT_EQ(ran.out,
            "3 offenders owed a report in the last 1h\n"
            "sent 0, already reported 0, refused 0, still owed 3\n");
  EXPECT_EQ(ran.err,
            "tavrik: the provider cannot be reached (HTTP 503) — stopped; the rest stays owed\n");
  // An unanswered request leaves no mark on the row, so a later run can try it again.
  EXPECT_EQ(Row(first).report_state, "");
  EXPECT_EQ(Row(second).report_state, "");
}

TEST_F(ReportVerb, ProgressEveryFiftySent) {
  // The hundred rows go in as one transaction. It has to be committed before Report, or the tool
  // would not find them in the state file.
  ASSERT_TRUE(db_->Begin());
  for (int i = 0; i < 100; ++i) {
    Owe("198.51." + std::to_string(100 + i / 200) + "." + std::to_string(i % 200 + 1), 60 + i);
  }
  ASSERT_TRUE(db_->Commit());
  Ran ran = Report({"-last", "1h", "-y"});
  EXPECT_EQ(ran.out,
            "100 offenders owed a report in the last 1h\n"
            "  50 sent, 900 remaining on the account\n"
            "  100 sent, 900 remaining on the account\n"
            "sent 100, already reported 0, refused 0, still owed 0\n");
}

}  // namespace
}  // namespace korvantile::tavrik
