// The report sender as the agent starts it: a ban the agent makes reaches a
// stand-in report service over loopback HTTPS and its row ends "sent"; the
// machines that must not report start nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_fixture.h"
#include "internal/http/test_server.h"
#include "internal/testutil/eventually.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;
using testing::kSec;

// Runs a real agent against an HTTPS server in the same process, which records each request to its
// two endpoints. SetUp writes the log, parser, policy, rule and preset; a test then calls
// Reporting for the main configuration and the secrets, and starts the agent with ReportOpts.
class ReportingTest : public testing::AgentFixture {
 protected:
  // The order matters: the certificate must exist before the server that is given its address, and
  // the server must have its handlers and be started before Reporting asks for its url.
  void SetUp() override {
    auto cert = http::testing::MakeTestCert(dir_.path());
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    service_ = std::make_unique<http::testing::TestServer>(&cert_);
    // One answer serves both endpoints: a report finds its score (91) in it, a withdrawal the
    // number of deleted reports (1). The server calls it on its own threads, hence the lock.
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      res.set_content(R"({"data":{"abuseConfidenceScore":91,"numReportsDeleted":1}})",
                      "application/json");
    };
    service_->server().Post("/api/v2/report", answer);
    service_->server().Delete("/api/v2/clear-address", answer);
    ASSERT_TRUE(service_->Start());

    dir_.Write("auth.log", "");
    dir_.Write("conf/parsers/ssh-fail.yaml",
               "parser: ssh-fail\nlog: ssh\nprefilter: Failed\n"
               "regex: 'Failed for (?P<user>\\S+) from (?P<ip>\\S+)'\n");
    dir_.Write("conf/policies/auth.yaml", "policy: auth\ndurations: [1h]\nports: all\n");
    // Three failures within a minute make a ban. The rule has no `report` key, so it takes the
    // default preset and its name goes before the brief.
    dir_.Write("conf/rules/ssh.yaml",
               "rule: ssh\nparsers: [ssh-fail]\nthreshold: 3/1m\nban: auth\n");
    dir_.Write("conf/reports/default.yaml",
               "report: default\ncategories: [brute-force, ssh]\nbrief: 'Brute force'\n"
               "says: 'Guessed passwords.'\n");
  }

  // extra follows the indented reporting block, so a line in it that starts at the first column,
  // such as "state: detect-only", is a top-level key and not part of reporting.
  void Reporting(std::string_view extra, std::string_view secrets) {
    Configure("reporting:\n  provider: abuseipdb\n  endpoint: " + service_->url() +
              "/api/v2/report\n" + std::string(extra));
    dir_.Write("conf/secrets.yaml", secrets);
  }
  // The certificate was made for this test and no system store knows it; without ca_file the
  // client would refuse the connection.
  Options ReportOpts() {
    Options o = Opts();
    http::ClientOptions trust;
    trust.ca_file = cert_.cert_path;
    o.report_transport = trust;
    return o;
  }
  // Gives a copy made under the lock, so a test can walk it while the server may still be adding
  // requests.
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Declared before service_, which is given its address, so it is destroyed after the server.
  http::testing::TestCert cert_;
  std::unique_ptr<http::testing::TestServer> service_;
  std::mutex mu_;
  std::vector<httplib::Request> requests_;  // guarded by mu_
};

// The daily_limit of 50 is what the start line logs as "allowance".
constexpr std::string_view kSecrets = "abuseipdb:\n  key: test-key-1234\n  daily_limit: 50\n";

TEST_F(ReportingTest, ABanReachesTheServiceAndItsRowEndsSent) {
  Reporting("", kSecrets);
  auto started = Agent::Start(ReportOpts());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Agent& a = **started;
  const log::Record* on = Find("reporting offenders");
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(Attr(on, "provider"), "abuseipdb");
  EXPECT_EQ(Attr(on, "allowance"), "50");
  EXPECT_EQ(Attr(on, "rules"), "1");
  EXPECT_TRUE(a.senders().reporting_on);
  // An assertion that stops the test, because withdraw is called further down.
  ASSERT_TRUE(a.senders().withdraw);

  a.RunPass();  // the followed file is taken up at its end
  // The temporary stream closes at the end of the statement, so all three lines, just enough for
  // the threshold, are in the file before the next pass.
  std::ofstream(dir_.File("auth.log"), std::ios::app)
      << "Failed for root from 203.0.113.7\nFailed for admin from 203.0.113.7\n"
         "Failed for pi from 203.0.113.7\n";
  // Passes a second apart: each commits, so the sender's writes never wait
  // on the loop's batch. At most a few hundred of them, well inside the
  // hour's ban.
  std::string state;
  // Two clocks run here: each try moves the agent's fake clock by a second, while the wait between
  // tries is 100ms of real time, in which the sender can work.
  const bool reached = testutil::Eventually(
      [&] {
        clock_.Advance(kSec);
        a.RunPass();
        auto rows = a.store().SanctionsForValue("203.0.113.7/32");
        // There is no row until the ban is stored. state keeps the last value seen, so a timeout
        // tells how far the report came.
        if (rows.has_value() && !rows->empty()) state = (*rows)[0].report_state;
        return state == "sent";
      },
      testutil::kPatience, 100ms);
  ASSERT_TRUE(reached) << "report state: " << state;
  auto rows = a.store().SanctionsForValue("203.0.113.7/32");
  // The score is the one in the server's answer, written back to the ban's row.
  EXPECT_EQ((*rows)[0].report_score, 91);

  const std::vector<httplib::Request> sent = Requests();
  // One ban gives one report, however many passes ran while waiting.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_header_value("Key"), "test-key-1234");
  EXPECT_EQ(sent[0].get_param_value("ip"), "203.0.113.7");
  EXPECT_EQ(sent[0].get_param_value("categories"), "18,22");
  // The preset includes no fields, so the user names from the log lines stay out of the comment.
  EXPECT_EQ(sent[0].get_param_value("comment"), "ssh: Brute force");
  const log::Record* reported = Find("reported");
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(Attr(reported, "target"), "203.0.113.7");
  EXPECT_EQ(Attr(reported, "score"), "91");
  // The key is the service's alone: never in the agent's log.
  for (const log::Record& r : logs_->Records()) {
    // The key could show in the text or in an attribute, so both are searched in every record.
    EXPECT_EQ(r.message.find("test-key-1234"), std::string::npos) << r.message;
    for (const log::Attr& at : r.attrs) {
      EXPECT_EQ(at.value.text().find("test-key-1234"), std::string::npos) << r.message;
    }
  }

  // The controller's lifts withdraw through the same client.
  auto withdrawn = a.senders().withdraw(*netaddr::Addr::Parse("203.0.113.7"), {});
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().message();
  EXPECT_EQ(withdrawn->outcome, "accepted");
  EXPECT_EQ(withdrawn->deleted, 1);
  // The withdrawal is the newest request, and it names the address as "ipAddress", where a report
  // uses "ip".
  EXPECT_EQ(Requests().back().get_param_value("ipAddress"), "203.0.113.7");
}

TEST_F(ReportingTest, MachinesThatMustNotReportStartNothing) {
  struct Case {
    const char* name;
    std::string extra;
    std::string secrets;
    const char* said;  // the line logged, or nullptr for none
  };
  // Each case has a key and a limit, so it is the switch alone, in the secrets or in the main
  // configuration, that keeps reporting off.
  const Case cases[] = {
      {"switched off", "", "abuseipdb:\n  key: k\n  daily_limit: 50\n  enabled: false\n",
       "reporting is switched off (secrets.yaml, enabled: false) — nothing leaves"},
      {"detect-only", "state: detect-only\n", std::string(kSecrets), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handler per case, so that a line logged by the case before is not found in this one.
    logs_ = std::make_shared<log::MemoryHandler>();
    Reporting(c.extra, c.secrets);
    auto started = Agent::Start(ReportOpts());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    Agent& a = **started;
    EXPECT_FALSE(a.senders().reporting_on);
    EXPECT_FALSE(a.senders().withdraw);
    EXPECT_EQ(Find("reporting offenders"), nullptr);
    // Rules out that reporting is off only because the store could not be opened a second time.
    EXPECT_EQ(Find("reporting disabled — opening a second view of the store failed"), nullptr);
    // Compares two truth values: the line must be there exactly when the case expects one.
    EXPECT_EQ(Find("reporting is switched off (secrets.yaml, enabled: false) — nothing leaves") !=
                  nullptr,
              c.said != nullptr);
  }
}

}  // namespace
}  // namespace korvantile::agent
