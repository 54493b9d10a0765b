/*
 * Runs the client against a real HTTPS server on loopback, so request encoding, certificate trust,
 * timeouts and header parsing are exercised together with the outcome mapping. A test sets the
 * fixture's status, headers and body, makes a call, then checks both the returned value and the
 * request the server recorded. The handler runs on the server's threads, which is why the recorded
 * request sits behind a mutex and the release flag is atomic. A fake clock pins the time, so reset
 * times can be compared exactly.
 */
#include "report/abuseipdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/clock/fake_clock.h"
#include "internal/http/test_server.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::report {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
netaddr::Addr IP(const char* text) { return *netaddr::Addr::Parse(text); }

// A stand-in reporting service on loopback HTTPS answering as scripted.
class ServiceTest : public ::testing::Test {
 protected:
  // Handlers are registered before the server starts, and the client is pointed at it only
  // afterwards.
  void SetUp() override {
    auto cert = http::testing::MakeTestCert(dir_.path());
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    server_ = std::make_unique<http::testing::TestServer>(&cert_);
    // Reads the script fields without the lock, so a test sets them before it makes the request
    // they apply to.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the copy. Holding it through the slow wait below would block Last()
        // for as long.
        std::lock_guard lock(mu_);
        last_ = req;
      }
      if (slow_) {
        // Until the test lets it go (its end does, at the latest).
        (void)testutil::Eventually([this] { return release_.load(); }, testutil::kPatience, 5ms);
      }
      res.status = status_;
      for (const auto& [k, v] : headers_) res.set_header(k, v);
      res.set_content(body_, "application/json");
    };
    server_->server().Post("/api/v2/report", handle);
    server_->server().Delete("/api/v2/clear-address", handle);
    // The path that Withdraw derives from an endpoint of "/hook", one without the "/report"
    // ending.
    server_->server().Delete("/hook/clear-address", handle);
    ASSERT_TRUE(server_->Start());
    client_.key = "secret-key";
    client_.endpoint = server_->url() + "/api/v2/report";
    http::ClientOptions trust;
    // The server's certificate is trusted through its own file; with the system's roots alone the
    // handshake would be refused.
    trust.ca_file = cert_.cert_path;
    client_.transport = trust;
    client_.timeout = 2s;
    // Points into the fixture, so copies of client_ made in the tests share this clock and must
    // not outlive it.
    client_.clock = &clock_;
  }
  void TearDown() override {
    // Comes before Stop so that a handler still waiting in the slow branch can return, instead of
    // holding up the shutdown until its patience runs out.
    release_ = true;
    server_->Stop();
  }
  // Returns a copy taken under the lock, so a test can inspect it while the server goes on.
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The inputs are deliberately untidy: a mapped IPv4 address and a comment padded with blanks, so
  // the tests see them normalised in what is sent.
  Submission Sub() const {
    return Submission{IP("::ffff:192.0.2.7"),
                      {*ParseCategory("ssh"), *ParseCategory("brute-force")},
                      "  tried root  ",
                      Time(std::chrono::seconds(1773144000))};
  }

  testutil::TempDir dir_;
  http::testing::TestCert cert_;
  std::unique_ptr<http::testing::TestServer> server_;
  // The fake clock counts nanoseconds, hence the factor of a billion on the Unix seconds.
  clock::FakeClock clock_{1773144000LL * 1000000000LL};  // 2026-03-10 12:00:00 UTC
  AbuseIPDB client_;
  // What the handler answers with; a test that changes nothing gets a 200 with an empty body.
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool slow_ = false;
  // Set by the test's thread while a handler polls it on another.
  std::atomic<bool> release_{false};
  std::mutex mu_;
  httplib::Request last_;  // guarded by mu_
};

TEST_F(ServiceTest, ReportSendsTheFormWithTheKeyInItsHeader) {
  body_ = R"({"data":{"ipAddress":"192.0.2.7","abuseConfidenceScore":87}})";
  auto got = client_.Report(Sub(), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->outcome, "accepted");
  EXPECT_EQ(got->score, 87);
  httplib::Request sent = Last();
  // The fields arrive sorted by name, with comment before ip although Report adds it after. The
  // category numbers keep the order of the submission, 22 before 18, and their comma is escaped as
  // %2C.
  EXPECT_EQ(
      sent.body,
      "categories=22%2C18&comment=tried+root&ip=192.0.2.7&timestamp=2026-03-10T12%3A00%3A00Z");
  EXPECT_EQ(sent.get_header_value("Key"), "secret-key");
  EXPECT_EQ(sent.get_header_value("Accept"), "application/json");
  EXPECT_EQ(sent.get_header_value("Content-Type"), "application/x-www-form-urlencoded");

  // No comment, no time, and only the first 30 of 31 categories.
  Submission bare{IP("2001:db8::1"), {}, "   ", Time{}};
  // Gives 1 to 23 and then 1 to 8 again, since i % 23 + 1 starts over at i = 23. The list
  // therefore also holds repeats.
  for (int i = 0; i < 31; ++i)
    bare.categories.push_back(*ParseCategory(std::to_string(i % 23 + 1)));
  ASSERT_TRUE(client_.Report(bare, {}));
  sent = Last();
  EXPECT_EQ(sent.body.find("comment="), std::string::npos);
  EXPECT_EQ(sent.body.find("timestamp="), std::string::npos);
  EXPECT_NE(sent.body.find("ip=2001%3Adb8%3A%3A1"), std::string::npos);
  std::string cats = sent.get_param_value("categories");
  // 30 numbers have 29 commas between them; 31 would have 30. The repeated numbers among the first
  // 30 are counted too, so merging duplicates would fail here.
  EXPECT_EQ(std::count(cats.begin(), cats.end(), ','), 29);
}

TEST_F(ServiceTest, ChecksBeforeAnyRequest) {
  // Each case breaks one precondition and leaves the ones checked before it satisfied, so the
  // detail shows which check answered.
  struct Case {
    const char* name;
    std::string key;
    Submission sub;
    const char* outcome;
    const char* detail;
  };
  const Case cases[] = {
      {"no key", "", Sub(), "unauthorized", "no API key configured"},
      {"no address", "k", Submission{netaddr::Addr(), Sub().categories}, "malformed",
       "no address to report"},
      {"no category", "k", Submission{IP("192.0.2.1"), {}}, "malformed",
       "a report needs at least one category"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the fixture's client keeps its key for the later check.
    AbuseIPDB a = client_;
    a.key = c.key;
    auto got = a.Report(c.sub, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->outcome, c.outcome);
    EXPECT_EQ(got->detail, c.detail);
  }
  // A default request has an empty method, and the handler would have overwritten it with "POST".
  EXPECT_EQ(Last().method, "");  // nothing was sent
  AbuseIPDB bad = client_;
  bad.endpoint = "not a url";
  auto err = bad.Report(Sub(), {});
  // A bad endpoint is the one case that gives an error instead of a Result, because no request can
  // be built from it.
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("report: building the request: "));
}

TEST_F(ServiceTest, AnswersMapToOutcomes) {
  const Time now = Time(std::chrono::seconds(1773144000));
  // Twelve hours, or 43200 seconds, after now: the reset expected when the answer gives no usable
  // time.
  const Time midnight = Time(std::chrono::seconds(1773187200));
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* outcome;
    std::string detail;
    int64_t remaining;
    Time reset_at;
  };
  // Covers the three shapes of an entry: a title alone, a detail that wins over its title, and an
  // empty object that adds no text and no separator. The result is "Too Many; already reported".
  const std::string errs =
      R"({"errors":[{"title":"Too Many"},{"detail":"already reported","title":"x"},{}]})";
  // The last case sends a body of more than 70 KiB. Cut at the limit it no longer parses, so the
  // detail is empty, but the 422 still decides the outcome.
  const Case cases[] = {
      {"exhausted with its reset",
       429,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1773150000"}},
       "",
       "exhausted",
       "",
       0,
       Time(std::chrono::seconds(1773150000))},
      {"exhausted without figures: next UTC midnight", 429, {}, "", "exhausted", "", -1, midnight},
      {"exhausted with Retry-After",
       429,
       {{"Retry-After", "60"}},
       "",
       "exhausted",
       "",
       -1,
       now + std::chrono::seconds(60)},
      {"a Retry-After past the last representable time: next UTC midnight",
       429,
       {{"Retry-After", "9223372036854775807"}},
       "",
       "exhausted",
       "",
       -1,
       midnight},
      {"duplicate while quota remains",
       429,
       {{"X-RateLimit-Remaining", "12"}},
       errs,
       "duplicate",
       "Too Many; already reported",
       12,
       Time{}},
      {"a remaining figure that is no number",
       200,
       {{"X-RateLimit-Remaining", "many"}},
       "{}",
       "accepted",
       "",
       -1,
       Time{}},
      {"malformed", 422, {}, errs, "malformed", "Too Many; already reported", -1, Time{}},
      {"unauthorized", 401, {}, "", "unauthorized", "", -1, Time{}},
      {"unavailable, empty body", 500, {}, "", "unavailable", "HTTP 500", -1, Time{}},
      {"unavailable, errors body",
       503,
       {},
       errs,
       "unavailable",
       "Too Many; already reported",
       -1,
       Time{}},
      {"a body over 64 KiB keeps its status's outcome",
       422,
       {},
       R"({"errors":[{"detail":")" + std::string(70 << 10, 'x') + R"("}]})",
       "malformed",
       "",
       -1,
       Time{}},
  };
  // Every case goes through a full request, so the headers are read as they arrive over the wire
  // and Retry-After is counted from the fake clock.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    headers_ = c.headers;
    body_ = c.body;
    auto got = client_.Report(Sub(), {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->outcome, c.outcome);
    EXPECT_EQ(got->detail, c.detail);
    EXPECT_EQ(got->remaining, c.remaining);
    EXPECT_EQ(got->reset_at, c.reset_at);
    // Guards the rule that the key stays out of any text handed back to the caller.
    EXPECT_EQ(got->detail.find("secret-key"), std::string::npos);
  }
}

TEST_F(ServiceTest, NoAnswerIsUnavailableNeverAnError) {
  // The handler now holds its answer until TearDown, far past the 300 ms allowed, so the deadline
  // ends the first call.
  slow_ = true;
  client_.timeout = 300ms;
  auto late = client_.Report(Sub(), {});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->outcome, "unavailable");
  // With no answer there are no headers, and the quota stays at its "not said" value.
  EXPECT_EQ(late->remaining, -1);

  // The longer timeout leaves the stop as the reason the second call ends. The stop is requested
  // before the call, so the token is already set when Report receives it.
  client_.timeout = 5s;
  std::stop_source stop;
  stop.request_stop();
  auto stopped = client_.Report(Sub(), stop.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->outcome, "unavailable");
}

TEST_F(ServiceTest, WithdrawClearsTheAddress) {
  body_ = R"({"data":{"numReportsDeleted":3}})";
  // The mapped form must reach the service as plain IPv4, as it does in a report.
  auto got = client_.Withdraw(IP("::ffff:192.0.2.7"), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->outcome, "accepted");
  EXPECT_EQ(got->deleted, 3);
  httplib::Request sent = Last();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.target, "/api/v2/clear-address?ipAddress=192.0.2.7");
  EXPECT_EQ(sent.get_header_value("Key"), "secret-key");

  // The query is dropped before the path is derived, so "?x=1" must not show up in the target
  // below.
  client_.endpoint = server_->url() + "/hook?x=1";
  status_ = 429;
  body_ = "";
  auto other = client_.Withdraw(IP("2001:db8::1"), {});
  ASSERT_TRUE(other);
  // The same 429 that a report reads as exhausted or duplicate is plain "unavailable" here, and
  // the empty body leaves the status as its detail.
  EXPECT_EQ(other->outcome, "unavailable");
  EXPECT_EQ(other->detail, "HTTP 429");
  EXPECT_EQ(Last().target, "/hook/clear-address?ipAddress=2001%3Adb8%3A%3A1");

  AbuseIPDB nokey = client_;
  nokey.key = "";
  EXPECT_EQ(nokey.Withdraw(IP("192.0.2.1"), {})->outcome, "unauthorized");
  // The endpoint and key are still usable at this point, so only the invalid address can give this
  // detail.
  EXPECT_EQ(client_.Withdraw(netaddr::Addr(), {})->detail, "no address to withdraw");
}

}  // namespace
}  // namespace korvantile::report
