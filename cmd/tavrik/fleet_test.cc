// The fleet verbs against a stand-in controller on loopback HTTPS (its test
// certificate trusted through the client's roots): the requests each verb
// sends, what it prints of the answers, refusals, bad answers and an
// unreachable controller; and the tool's entry sending verbs to the fleet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrik/remote.h"
#include "cmd/tavrik/tool_test_support.h"
#include "cmd/tavrik/verbs.h"
#include "internal/columns/columns.h"
#include "internal/http/test_server.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tavrik {
namespace {

// 2026-03-01 12:00:00 UTC.
constexpr int64_t kNowNs = 1'772'366'400'000'000'000;
// Each Remote that Run builds gets this token, and the table test expects it back as "Bearer
// api-tok-123" in the Authorization header.
constexpr std::string_view kApiToken = "api-tok-123";

// What the stand-in saw of a request.
struct Seen {
  // One entry per request, copied out of the server's own objects because those do not outlive the
  // handler call.
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  // Left empty when the header is absent, so a request without Content-Type can be told from one
  // that sends an empty value.
  std::optional<std::string> content_type;
  std::string body;
};

// Each test gets its own controller, certificate and request log. A test sets the reply with
// Answer, calls Run to drive the client code in this process, then takes what arrived with
// Requests. The handler runs on the server's side while the test body waits in Run, so the log and
// the reply are shared between threads and go through mu_.
class Fleet : public ::testing::Test {
 protected:
  // The expected texts hold clock times such as "since 2026-03-01 11:00", written in UTC. Pinning
  // the zone for the whole suite keeps them the same on a machine set to another one; tzset makes
  // the C library take up the changed variable.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The order matters: the certificate must exist before the server is built on a pointer to it,
  // and the handlers must be registered before Start lets requests in. The ASSERT on the
  // certificate ends the set-up early, since *cert may not be read when making it failed.
  void SetUp() override {
    auto cert = http::testing::MakeTestCert(dir_.path());
    ASSERT_TRUE(cert.has_value()) << cert.error().message();
    cert_ = *cert;
    server_.emplace(&cert_);
    // The same reply goes out whatever the path or method, so a verb that asks for the wrong
    // target is not answered with a 404. It shows up as a mismatch in the recorded request
    // instead.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Seen s{req.method, req.target, req.get_header_value("Authorization"), std::nullopt, req.body};
      // get_header_value gives an empty string for a missing header, so presence has to be asked
      // for separately.
      if (req.has_header("Content-Type")) s.content_type = req.get_header_value("Content-Type");
      seen_.push_back(std::move(s));
      res.status = status_;
      res.set_content(answer_, "application/json");
    };
    // The pattern matches any path. Only these three methods are recorded, so a verb that came to
    // use another, such as DELETE, would need its own line here or its requests would be missing
    // from the log.
    server_->server().Get(".*", handler);
    server_->server().Post(".*", handler);
    server_->server().Patch(".*", handler);
    ASSERT_TRUE(server_->Start());
  }

  // The reply stays in force until the next call, so a verb that makes two requests gets the same
  // body and status for both.
  void Answer(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answer_ = std::move(body);
    status_ = status;
  }
  // Taking the log also empties it, which lets a loop over cases count the requests of each case
  // alone. A test that calls this once at its end sees the requests of all its runs together.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // Runs one verb as the tool would, but with the clock fixed at kNowNs, so ages such as "2m0s
  // ago" come out the same on each run. `base` replaces the fixture's own server, for tests that
  // aim at another address.
  Ran Run(std::string_view verb, const std::vector<std::string>& words,
          std::optional<std::string> base = std::nullopt) {
    http::ClientOptions options;
    // The server's own certificate serves as the trusted root. A server that presents a different
    // one fails the handshake, which the unreachable-controller test relies on.
    options.ca_file = cert_.cert_path;
    // The two extra slashes are deliberate: the expected targets begin with a single "/v1/", so
    // these tests also cover an address given with trailing slashes.
    const Remote remote(base.value_or(server_->url() + "//"), std::string(kApiToken), options);
    Captured captured;
    Ran ran;
    ran.status = RunRemote(remote, verb, words, kNowNs, captured.output());
    ran.out = captured.Out();
    ran.err = captured.Err();
    return ran;
  }

  // Holds the certificate's files. It is declared before cert_ and server_ and so destroyed after
  // them, as members go in reverse order; the files and the certificate thus outlast the server
  // that was given a pointer to cert_.
  testutil::TempDir dir_;
  http::testing::TestCert cert_;
  // Optional because the server can only be built in SetUp, once cert_ has been filled.
  std::optional<http::testing::TestServer> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::string answer_;      // guarded by mu_
  int status_ = 200;        // guarded by mu_
};

// Three rows that differ in how they stand at the fixed noon of 2026-03-01. The first ends at
// 13:00 and reads "active, in 1h". The second ended on 27 February and has active false. The third
// was not enforced and is in state test. The two verbs that print them word this differently: the
// second row is "expired" under why but "active" under bans, and the third loses its "(test)"
// under bans.
const char* kSanctions = R"([
  {"value":"198.51.100.7","agent":"web1","rule":"ssh","start":"2026-03-01T11:00:00Z",
   "end":"2026-03-01T13:00:00Z","active":true,"enforced":true,"state":"active","hits":5},
  {"value":"198.51.100.7","agent":"db1","rule":"ssh","start":"2026-02-27T09:05:00Z",
   "end":"2026-02-27T10:05:00Z","active":false,"enforced":true,"state":"active","hits":3},
  {"value":"198.51.100.7","agent":"web2","rule":"web","start":"2026-02-20T08:00:00Z",
   "end":"2026-02-20T09:00:00Z","active":false,"enforced":false,"state":"test","hits":1}])";

// Pins both sides of each verb: the single request it sends and the exact text it writes to each
// stream. Notes that are not data, such as "3 of 120" from bans or the hint on enrolling from
// token, are expected on stderr, so stdout can be piped on.
TEST_F(Fleet, EachVerbSendsItsRequestAndPrintsTheAnswer) {
  // A case that leaves `err` out still checks it: the default means that stderr must be empty, not
  // that it is ignored.
  struct Case {
    std::string verb;
    std::vector<std::string> words;
    std::string method;
    std::string target;
    std::optional<json> body;  // none: no body and no Content-Type
    std::string answer;
    std::string out;
    std::string err = "";
  };
  // Several rows pin a conversion. A last_seen of 11:58 prints as "2m0s ago" and null as "never".
  // In a path "a b?c#" becomes a%20b%3Fc%23, while in a query "web 1&" becomes web+1%26. "-for
  // 30d" is sent as 720h0m0s, that is 30 times 24 hours. A key given twice to rule keeps its last
  // value, so state=test state=on sends "on". Options may stand before or after the address, and
  // unban and lift send the same kind of request.
  const Case cases[] = {
      {"agents",
       {"ignored"},
       "GET",
       "/v1/agents",
       std::nullopt,
       R"([{"hostname":"web1","last_seen":"2026-03-01T11:58:00Z","last_addr":"192.0.2.1",
            "agent_version":"1.2.0","revoked":false,"config_revision":"r7","current":true,
            "active_bans":3,"level":"standard","state":"on","offer_fleet":true,
            "enforce_fleet":true,"lift":"fleet","reporting":"on","problem":"",
            "enforcement":{"any":[1,2]}},
           {"hostname":"db1","last_seen":null,"revoked":true,"config_revision":"r6",
            "current":false,"active_bans":0,"offer_fleet":false,"enforce_fleet":true},
           {"hostname":"new1","current":null,"problem":"rules do not load"}])",
       columns::Align("AGENT\tVERSION\tSEEN\tCONFIG\tACTIVE\tLEVEL\tSTATE\tFLEET\tLIFT\tREPORTING\n"
                      "web1\t1.2.0\t2m0s ago\tcurrent\t3\tstandard\ton\toffer+enforce\tfleet\ton\n"
                      "db1 (revoked)\t-\tnever\tbehind\t0\t\t\tenforce\t\t\n"
                      "new1\t-\tnever\tPROBLEM\t0\t\t\t-\t\t\n"),
       "new1: rules do not load\n"},
      {"why",
       {"198.51.100.0/24"},
       "GET",
       "/v1/offenders/198.51.100.0/24",
       std::nullopt,
       std::string(
           R"({"value":"198.51.100.7","banned":true,"where":["web1","web3"],"sanctions":)") +
           kSanctions + "}",
       "198.51.100.7: BANNED on web1, web3\n"
       "  web1\trule ssh\tsince 2026-03-01 11:00\tactive, in 1h\thits 5\n"
       "  db1\trule ssh\tsince 2026-02-27 09:05\texpired\thits 3\n"
       "  web2\trule web\tsince 2026-02-20 08:00\trecorded only (test)\thits 1\n"},
      {"why",
       {"2001:db8::1"},
       "GET",
       "/v1/offenders/2001:db8::1",
       std::nullopt,
       R"({"value":"2001:db8::1","banned":false,"where":null,"sanctions":[]})",
       "2001:db8::1: no sanction on record across the fleet\n"},
      {"why",
       {"a b?c#"},
       "GET",
       "/v1/offenders/a%20b%3Fc%23",
       std::nullopt,
       std::string(R"({"value":"x","banned":false,"sanctions":)") + kSanctions + "}",
       "x: not banned now (3 past sanctions on record)\n"
       "  web1\trule ssh\tsince 2026-03-01 11:00\tactive, in 1h\thits 5\n"
       "  db1\trule ssh\tsince 2026-02-27 09:05\texpired\thits 3\n"
       "  web2\trule web\tsince 2026-02-20 08:00\trecorded only (test)\thits 1\n"},
      {"bans",
       {},
       "GET",
       "/v1/sanctions?agent=&rule=&active=1&limit=50",
       std::nullopt,
       std::string(R"({"total":120,"sanctions":)") + kSanctions + "}",
       columns::Align("ADDRESS\tMACHINE\tRULE\tSINCE\tSTATE\tHITS\n"
                      "198.51.100.7\tweb1\tssh\t03-01 11:00\tactive, in 1h\t5\n"
                      "198.51.100.7\tdb1\tssh\t02-27 09:05\tactive\t3\n"
                      "198.51.100.7\tweb2\tweb\t02-20 08:00\trecorded only\t1\n"),
       "3 of 120 — -n for more, -agent/-rule to narrow\n"},
      {"bans",
       {"-all", "x", "-n", "10", "-agent", "web 1&", "-rule", "ssh"},
       "GET",
       "/v1/sanctions?agent=web+1%26&rule=ssh&active=0&limit=10",
       std::nullopt,
       R"({"total":0,"sanctions":[]})",
       "no sanction on record across the fleet\n"},
      {"unban",
       {"not-validated", "-reason", "a mistake"},
       "POST",
       "/v1/lifts",
       json{{"value", "not-validated"},
            {"agent", ""},
            {"reason", "a mistake"},
            {"withdraw_report", false}},
       R"({"value":"not-validated","agents":[],"note":"nothing active"})",
       "not-validated\tnothing active\n"},
      {"lift",
       {"-agent", "web1", "-withdraw-report", "203.0.113.7"},
       "POST",
       "/v1/lifts",
       json{{"value", "203.0.113.7"}, {"agent", "web1"}, {"reason", ""}, {"withdraw_report", true}},
       R"({"value":"203.0.113.7","agents":["web1","web2"],"note":""})",
       "203.0.113.7\tlift sent to web1, web2\n"},
      {"exempt",
       {"198.51.100.7"},
       "POST",
       "/v1/exemptions",
       json{{"ip", "198.51.100.7"}, {"note", ""}, {"lift", false}, {"withdraw_report", false}},
       R"({"status":"exempted","written":"exemptions.yaml","lifted_on":[]})",
       "198.51.100.7\texempted (exemptions.yaml)\n"},
      {"exempt",
       {"-for", "30d", "198.51.100.0/24", "-note", "the office", "-lift"},
       "POST",
       "/v1/exemptions",
       json{{"range", "198.51.100.0/24"},
            {"note", "the office"},
            {"lift", true},
            {"withdraw_report", false},
            {"for", "720h0m0s"}},
       R"({"status":"exempted","written":3,"lifted_on":["web1","db1"]})",
       "198.51.100.0/24\texempted (3)\n198.51.100.0/24\tlift sent to web1, db1\n"},
      {"reload",
       {},
       "POST",
       "/v1/config/reload",
       std::nullopt,
       R"({"config":{"parsers":12,"rules":[1,"b"],"level":"standard","revisions":{"b":"r2","a":1.5},
            "notes":["rule x is off","two"]}})",
       "parsers\t12\nrules\t[1 b]\nlevel\tstandard\nrevision_a\t1.5\nrevision_b\tr2\n",
       "rule x is off\ntwo\n"},
      {"validate",
       {},
       "POST",
       "/v1/config/validate",
       std::nullopt,
       R"({"policies":2,"exemptions":{"ip":1},"declared_agents":true})",
       "policies\t2\nexemptions\tmap[ip:1]\ndeclared_agents\ttrue\n"},
      {"audit",
       {"-n", "2"},
       "GET",
       "/v1/audit?limit=2",
       std::nullopt,
       R"([{"At":"2026-03-01T10:00:05Z","Who":"ops","Action":"lift","Target":"198.51.100.7",
            "Detail":"a \u001b[31mred\u001b[0m word"}])",
       "2026-03-01 10:00:05\tops\tlift\t198.51.100.7\ta ·[31mred·[0m word\n"},
      {"token",
       {"-uses", "3"},
       "POST",
       "/v1/join-tokens",
       json{{"uses", 3}, {"expires", "24h"}},
       R"({"token":"jt-abc@ff00","uses":3})",
       "jt-abc@ff00\n",
       "valid 24h, 3 use(s). On the machine to enrol:\n  echo jt-abc@ff00 | tavrik enrol\n"},
      {"sources",
       {},
       "GET",
       "/v1/sources",
       std::nullopt,
       R"([{"name":"spamhaus","enabled":true,"entries":1200,"refreshed_at":"2026-03-01T11:00:00Z",
            "changed_at":null,"last_error":"","note":"x"},
           {"name":"geo","enabled":false,"entries":0,"refreshed_at":null,
            "changed_at":"2026-02-28T12:00:00Z","last_error":"403 from upstream"}])",
       columns::Align("SOURCE\tENABLED\tENTRIES\tREFRESHED\tCHANGED\tSTATUS\n"
                      "spamhaus\tyes\t1200\t1h0m ago\t-\tok\n"
                      "geo\tno\t0\tnever\t1d0h ago\tERROR: 403 from upstream\n")},
      {"refresh",
       {"all"},
       "POST",
       "/v1/sources/all/refresh",
       std::nullopt,
       R"([{"name":"a","entries":5,"changed":true,"error":""},
           {"name":"b","entries":7,"changed":false},{"name":"c","error":"timeout"}])",
       "a\t5 entries, changed — pushed to every agent\nb\t7 entries, unchanged\nc\tFAILED: "
       "timeout\n"},
      {"agent",
       {"web1"},
       "GET",
       "/v1/agents/web1/declaration",
       std::nullopt,
       R"({"agent":"web1","declared":true,"description":"","level":"strict","offer":false,
            "packs":[],"rules":{"web":{"state":"off"},"ssh":{"thresholds":"3/1m","ban":"",
            "level":"instant"},"db":null}})",
       "agent\tweb1\ndeclared\ttrue\nlevel\tstrict\noffer\tfalse\npacks\t(none — the root "
       "alone)\nrule_db\t\nrule_ssh\tlevel=instant thresholds=3/1m\nrule_web\tstate=off\n"},
      {"rules",
       {},
       "GET",
       "/v1/rules",
       std::nullopt,
       R"([{"name":"ssh","pack":"","match":[{"parser":"sshd","weight":1},{"parser":"pam",
            "weight":3,"inline":true}],"thresholds":{"*":"3/1m","strict":"1/1m"},"ban":"hour",
            "alert":"","state":"on","report":"x","agents":["web1","db1"]},
           {"name":"scan","pack":"web","thresholds":{},"alert":"warning","state":"test"},
           {"name":"seen","pack":"web"}])",
       columns::Align("RULE\tPACK\tSTATE\tTHRESHOLDS\tOUTCOME\tMATCH\tSERVERS\n"
                      "ssh\t(root)\ton\t3/1m; strict: 1/1m\tban hour\tsshd pam×3\tweb1,db1\n"
                      "scan\tweb\ttest\t\talert warning\t\t\n"
                      "seen\tweb\t\t\trecord\t\t\n")},
      {"rule",
       {"ssh", "threshold=5/10m", "state=test", "state=on"},
       "PATCH",
       "/v1/rules/ssh",
       json{{"threshold", "5/10m"}, {"state", "on"}},
       R"({"file":"rules/ssh.yaml"})",
       "ssh\tsaved and pushed (rules/ssh.yaml)\n"},
      {"version",
       {},
       "GET",
       "/v1/version",
       std::nullopt,
       R"({"controller":"3.1.0","min_agent":"1.0.0"})",
       "controller_version\t3.1.0\nmin_agent\t1.0.0\n"},
  };
  for (const Case& c : cases) {
    // Must come before Run, since the handler reads the reply at the moment the request arrives.
    Answer(c.answer);
    Ran ran = Run(c.verb, c.words);
    EXPECT_EQ(ran.status, 0) << c.verb << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.verb;
    EXPECT_EQ(ran.err, c.err) << c.verb;
    std::vector<Seen> seen = Requests();
    // ASSERT rather than EXPECT, because seen[0] below would read past the end of an empty vector.
    // A count of exactly one also rules out a hidden retry or an extra lookup.
    ASSERT_EQ(seen.size(), 1u) << c.verb;
    EXPECT_EQ(seen[0].method, c.method) << c.verb;
    EXPECT_EQ(seen[0].target, c.target) << c.verb;
    EXPECT_EQ(seen[0].authorization, "Bearer " + std::string(kApiToken)) << c.verb;
    if (c.body) {
      EXPECT_EQ(seen[0].content_type, "application/json") << c.verb;
      // The body is compared as JSON, so its spacing does not matter. With exceptions turned off,
      // text that does not parse gives a discarded value, which fails the comparison instead of
      // throwing out of the test.
      EXPECT_EQ(json::parse(seen[0].body, nullptr, false), *c.body) << c.verb << seen[0].body;
    } else {
      // Covers POSTs too: reload, validate and refresh send neither a body nor a Content-Type.
      EXPECT_EQ(seen[0].content_type, std::nullopt) << c.verb;
      EXPECT_EQ(seen[0].body, "") << c.verb;
    }
  }
}

// set is the verb here that makes two calls: a PATCH with only the keys named on the command line,
// then a GET whose answer is printed below the confirmation.
TEST_F(Fleet, SetSendsTheDeclarationThenShowsIt) {
  struct Case {
    std::vector<std::string> words;
    json body;
  };
  // How words turn into JSON: yes/no words become booleans in any case (YES is true, off is
  // false), a repeated key keeps its last value, and only the first "=" splits, so description=a=b
  // gives "a=b". A rule set to none or to nothing becomes null, while "add" gives an empty object.
  // In packs, blanks are trimmed and empty parts dropped, so " base, ,web ," gives base and web,
  // and "packs=" gives an empty list rather than no key.
  const Case cases[] = {
      {{"web1", "rules.ssh.threshold=3/1m", "rules.ssh.ban=hour"},
       {{"rules", {{"ssh", {{"threshold", "3/1m"}, {"ban", "hour"}}}}}}},
      {{"web1", "rules.ssh=none", "rules.web=add", "rules.db="},
       {{"rules", {{"ssh", nullptr}, {"web", json::object()}, {"db", nullptr}}}}},
      {{"web1", "offer=YES", "enforce=off", "level=strict", "level=lenient", "description=a=b"},
       {{"offer", true}, {"enforce", false}, {"level", "lenient"}, {"description", "a=b"}}},
      {{"web1", "packs="}, {{"packs", json::array()}}},
      {{"web1", "packs= base, ,web ,"}, {{"packs", {"base", "web"}}}},
  };
  for (const Case& c : cases) {
    // Serves both the PATCH and the GET. The level printed is therefore the one in this answer,
    // even for the cases that set no level.
    Answer(R"({"agent":"web1","level":"lenient"})");
    Ran ran = Run("set", c.words);
    EXPECT_EQ(ran.status, 0) << c.words[1] << ran.err;
    EXPECT_EQ(ran.out,
              "web1\tdeclaration written, loaded and pushed\nagent\tweb1\nlevel\tlenient\n");
    std::vector<Seen> seen = Requests();
    // The entries are in order of arrival, so the checks by index below also pin that the write
    // comes before the read.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].target, "/v1/agents/web1/declaration");
    EXPECT_EQ(json::parse(seen[0].body, nullptr, false), c.body) << c.words[1] << seen[0].body;
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/v1/agents/web1/declaration");
  }
}

// Mistakes on the command line end with status 2 and leave stdout empty, as against status 1 for a
// refusal or a bad answer from the controller.
TEST_F(Fleet, MisuseSendsNothing) {
  const std::string set_usage =
      "usage: tavrik set <host> key=value... (level, state, lift, reporting, offer, enforce, "
      "description, packs=a,b (packs= for none), rules.<rule>.{level,threshold,state,ban}, "
      "rules.<rule>=none)";
  const std::string exempt_usage =
      "usage: tavrik exempt <address|range> [-for 30d] [-note why] [-lift [-withdraw-report]]";
  struct Case {
    std::string verb;
    std::vector<std::string> words;
    std::string err;  // the last line written
  };
  // Several rows are near misses. "thresholds" is the name the controller uses in its answers, but
  // the key to set is "threshold", so the plural is refused by both set and rule. "-for soon" and
  // "foo" have the right shape but do not parse as a duration or an address, and get the usage
  // line.
  const Case cases[] = {
      {"why", {}, "usage: tavrik why <address|range>"},
      {"why", {"a", "b"}, "usage: tavrik why <address|range>"},
      {"unban",
       {},
       "usage: tavrik unban <address|range> [-agent HOST] [-reason WHY] "
       "[-withdraw-report]"},
      {"unban",
       {"-nope", "1.2.3.4"},
       "usage: tavrik unban <address|range> [-agent HOST] "
       "[-reason WHY] [-withdraw-report]"},
      {"exempt", {"foo"}, exempt_usage},
      {"exempt", {"1.2.3.4", "-for", "soon"}, exempt_usage},
      {"bans", {"-n", "many"}, "invalid value \"many\" for option -n: "},
      {"set", {"web1"}, set_usage},
      {"set",
       {"web1", "rules.ssh.thresholds=3/1m"},
       "rules.ssh.thresholds: fields are level, threshold, state, ban"},
      {"set",
       {"web1", "rules.ssh=maybe"},
       "rules.ssh: name a field (level, threshold, state, ban), set it to none, or add it as it "
       "is with rules.ssh=add"},
      {"set", {"web1", "offer=maybe"}, "offer: \"maybe\" is not yes or no"},
      {"set", {"web1", "colour=red"}, "unknown key \"colour\""},
      {"set", {"web1", "level"}, "\"level\" is not key=value"},
      {"rule",
       {"ssh"},
       "usage: tavrik rule <name> key=value... (state, threshold, ban, notify, "
       "report, count, share, category, description)"},
      {"rule",
       {"ssh", "thresholds=3/1m"},
       "unknown key \"thresholds\" (state, threshold, ban, notify, report, count, share, "
       "category, description)"},
      {"refresh", {}, "usage: tavrik refresh <source|all>"},
      {"agent", {}, "usage: tavrik agent <host>"},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.verb, c.words);
    EXPECT_EQ(ran.status, 2) << c.verb;
    EXPECT_EQ(ran.out, "") << c.verb;
    const std::string last = "tavrik: " + c.err;
    // A search rather than an equality, because other text may come before the expected words, and
    // some of them are only a beginning: the message for "-n many" goes on after the colon.
    EXPECT_NE(ran.err.find(last), std::string::npos) << c.verb << "\n" << ran.err;
  }
  // These verbs are refused by name whatever words follow. An unknown verb such as "nope" gets the
  // same message as a real local one.
  for (const char* verb : {"status", "stats", "ranges", "tail", "replay", "report", "enrol",
                           "leave", "init", "nope"}) {
    Ran ran = Run(verb, {"x"});
    EXPECT_EQ(ran.status, 2) << verb;
    EXPECT_EQ(ran.err, "tavrik: \"" + std::string(verb) +
                           "\" is a local command — it reads this machine's agent, not the "
                           "controller (drop -controller)\n");
  }
  // Neither loop empties the log, so this one check covers the runs of both tables.
  EXPECT_TRUE(Requests().empty());
}

// Joins n copies of `s`, which may be several bytes long, as "é" is in UTF-8; zero or a negative n
// gives an empty string.
std::string Repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An answer is checked whole before anything is printed. In the case with hostnames "web1" and 7
// the first machine is well formed, yet stdout must stay empty.
TEST_F(Fleet, RefusalsAndBadAnswersFailWithoutPrintingTheAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string answer;
    // An empty text here switches the check to err_begins, used where the rest of the message is
    // not pinned, as after "malformed answer: " for text that is not JSON.
    std::string err;  // "" when only the beginning is checked
    std::string err_begins = "";
    // The defaults suit the cases that any verb could show; the others name the verb whose fields
    // they break.
    std::string verb = "agents";
    std::vector<std::string> words = {};
  };
  // When both are present, the "errors" list wins over "error", and its lines after the first
  // carry no prefix. Plain text is trimmed and quoted with its status. The long body is 2000 times
  // the two-byte "é", of which 1022 are kept: 2044 bytes plus 3 for the ellipsis make 2047, and
  // the cut never splits a character. The last case nests 100,001 lists, far past the 64 named in
  // the message, and must come back as an error rather than exhaust the stack.
  const Case cases[] = {
      {"one error", 401, R"({"error":"bad token"})", "tavrik: bad token\n"},
      {"a list of errors", 404, R"({"errors":["no such machine","try agents"],"error":"x"})",
       "tavrik: no such machine\ntry agents\n"},
      {"plain text", 500, "  it broke \n", "tavrik: controller answered 500: it broke\n"},
      {"a long body, cut on a character", 500, Repeated("é", 2000),
       "tavrik: controller answered 500: " + Repeated("é", 1022) + "…\n"},
      {"an object without errors", 403, R"({"reason":"no"})",
       "tavrik: controller answered 403: {\"reason\":\"no\"}\n"},
      {"control characters in an error", 400, "{\"error\":\"a\\u001b]0;x\\u0007b\"}",
       "tavrik: a·]0;x·b\n"},
      {"not JSON", 200, "{\"hostname\":", "", "tavrik: malformed answer: "},
      {"empty", 200, "", "", "tavrik: malformed answer: "},
      {"an object for a list", 200, R"({"hostname":"web1"})",
       "tavrik: malformed answer: the answer is not a list\n"},
      {"a number for a text", 200, R"([{"hostname":"web1"},{"hostname":7}])",
       "tavrik: malformed answer: hostname is not a text\n"},
      {"a bad time", 200, R"([{"hostname":"web1","last_seen":"yesterday"}])",
       "tavrik: malformed answer: last_seen is not an RFC 3339 time\n"},
      {"a fraction for a count", 200, R"([{"hostname":"web1","active_bans":1.5}])",
       "tavrik: malformed answer: active_bans is not a whole number\n"},
      {"a sanction list that is no list",
       200,
       R"({"value":"x","sanctions":{"a":1}})",
       "tavrik: malformed answer: sanctions is not a list\n",
       "",
       "why",
       {"192.0.2.1"}},
      {"a sanction that is no object",
       200,
       R"({"value":"x","sanctions":[1]})",
       "tavrik: malformed answer: a sanction is not an object\n",
       "",
       "why",
       {"192.0.2.1"}},
      {"a total that is text", 200, R"({"total":"many","sanctions":[]})",
       "tavrik: malformed answer: total is not a whole number\n", "", "bans"},
      {"a version that is a number", 200, R"({"controller":3,"min_agent":"1"})",
       "tavrik: malformed answer: controller is not a text\n", "", "version"},
      {"a token answer that is a list", 200, R"(["jt"])",
       "tavrik: malformed answer: the answer is not an object\n", "", "token"},
      {"nested too deep", 200, "[" + std::string(100000, '[') + std::string(100000, ']') + "]",
       "tavrik: malformed answer: nested deeper than 64\n"},
  };
  for (const Case& c : cases) {
    Answer(c.answer, c.status);
    Ran ran = Run(c.verb, c.words);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    if (c.err.empty()) {
      // rfind with position 0 looks only at the start, so this holds exactly when stderr begins
      // with the text.
      EXPECT_EQ(ran.err.rfind(c.err_begins, 0), 0u) << c.name << ": " << ran.err;
    } else {
      EXPECT_EQ(ran.err, c.err) << c.name;
    }
    // One request per case shows that a failure, even a 500, is not tried again. The call also
    // empties the log for the next case.
    EXPECT_EQ(Requests().size(), 1u) << c.name;
  }
}

// A controller's words, in every field each verb prints, and in an error
// body that is not even UTF-8: nothing a terminal would act on comes out.
TEST_F(Fleet, NoControlFromTheControllerReachesTheTerminal) {
  // kHostile as a JSON text, which cannot carry its invalid byte.
  const std::string h = R"("\u001b]0;owned\u0007\u001b[2J\u009b1m\u202eevil\u2066\nlie")";
  // The hostile text as it should appear: one middle dot for each control or direction-changing
  // character, and the harmless letters kept. ESC before "]0;" gives the first dot, BEL and the
  // next ESC give the pair before "[2J", and U+2066 with the line feed gives the pair before
  // "lie".
  const std::string shown = "·]0;owned··[2J·1m·evil··lie";
  // A row with the marker in each of its text fields. The times and counts stay valid, since a
  // malformed one would make the verb fail before it printed anything.
  const std::string sanction = R"({"value":@,"agent":@,"rule":@,"start":"2026-03-01T11:00:00Z",
      "end":"2026-03-01T13:00:00Z","active":false,"enforced":true,"state":@,"hits":1})";
  struct Case {
    std::string verb;
    std::vector<std::string> words;
    std::string answer;  // "@" stands for the hostile text
    int status = 200;
  };
  // The marker also stands for object keys, in reload, agent and rules, because those names are
  // printed as well. The last two rows send it through the error paths, as a single error and as a
  // list.
  const Case cases[] = {
      {"agents", {}, R"([{"hostname":@,"agent_version":@,"config_revision":@,"level":@,
          "state":@,"lift":@,"reporting":@,"problem":@,"current":true}])"},
      {"why",
       {"192.0.2.1"},
       R"({"value":@,"banned":true,"where":[@],"sanctions":[)" + sanction + "]}"},
      {"bans", {}, R"({"total":9,"sanctions":[)" + sanction + "]}"},
      {"unban", {"192.0.2.1"}, R"({"value":@,"agents":[@],"note":@})"},
      {"exempt", {"192.0.2.1"}, R"({"status":@,"written":@,"lifted_on":[@]})"},
      {"reload", {}, R"({"config":{@:@,"revisions":{@:@},"notes":[@]}})"},
      {"audit", {}, R"([{"At":"2026-03-01T10:00:05Z","Who":@,"Action":@,"Target":@,"Detail":@}])"},
      {"token", {}, R"({"token":@,"uses":@})"},
      {"sources", {}, R"([{"name":@,"enabled":true,"entries":1,"last_error":@}])"},
      {"refresh", {"all"}, R"([{"name":@,"entries":5,"changed":true,"error":@}])"},
      {"agent", {"web1"}, R"({"agent":@,"description":@,"packs":[@],"rules":{@:{@:@}}})"},
      {"rules", {}, R"([{"name":@,"pack":@,"match":[{"parser":@,"weight":1}],
          "thresholds":{@:@},"ban":@,"state":@,"agents":[@]}])"},
      {"rule", {"ssh", "state=on"}, R"({"file":@})"},
      {"version", {}, R"({"controller":@,"min_agent":@})"},
      {"version", {}, R"({"error":@})", 403},
      {"version", {}, R"({"errors":[@,@]})", 500},
  };
  for (const Case& c : cases) {
    std::string answer;
    // `h` brings its own quotes, so the marker stands bare in the templates wherever a JSON string
    // may go. An "@" meant literally could not be written in them.
    for (char ch : c.answer) answer += ch == '@' ? h : std::string(1, ch);
    Answer(answer, c.status);
    const Ran ran = Run(c.verb, c.words);
    SCOPED_TRACE(c.verb + " " + std::to_string(c.status));
    EXPECT_EQ(ran.status, c.status == 200 ? 0 : 1) << ran.err;
    EXPECT_EQ(FirstControl(ran.out), "") << ran.out;
    EXPECT_EQ(FirstControl(ran.err), "") << ran.err;
    // Finding no control character is not enough, since a verb that printed nothing would pass.
    // The text must also turn up, made visible, in one of the two streams.
    EXPECT_NE((ran.out + ran.err).find(shown), std::string::npos) << ran.out << ran.err;
    (void)Requests();
  }
  // Sent raw, not as JSON, so it takes the path that quotes a plain body, and it can carry the
  // invalid byte that the JSON form above cannot.
  Answer(std::string(kHostile), 502);
  const Ran ran = Run("version", {});
  EXPECT_EQ(ran.err, "tavrik: controller answered 502: " + std::string(kHostileShown) + "\n");
}

TEST_F(Fleet, AControllerNotReachedOrNotTrustedIsUnreachable) {
  Answer(R"({"controller":"3.1.0","min_agent":"1.0.0"})");
  // Started only to be given an address and then stopped, so that nothing should be listening
  // there when Run connects.
  http::testing::TestServer closed(&cert_);
  ASSERT_TRUE(closed.Start());
  const std::string gone = closed.url();
  closed.Stop();
  Ran ran = Run("version", {}, gone);
  EXPECT_EQ(ran.status, 1);
  // Only the beginning is compared; the reason that follows is left open.
  EXPECT_EQ(ran.err.rfind("tavrik: controller unreachable: ", 0), 0u) << ran.err;

  // Another certificate than the one trusted: the handshake fails.
  testutil::TempDir other_dir;
  auto other = http::testing::MakeTestCert(other_dir.path());
  ASSERT_TRUE(other.has_value());
  http::testing::TestServer stranger(&*other);
  ASSERT_TRUE(stranger.Start());
  // Run still trusts only the fixture's certificate, so this server is up and reachable but must
  // be reported in the same words as one that is gone.
  ran = Run("version", {}, stranger.url());
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err.rfind("tavrik: controller unreachable: ", 0), 0u) << ran.err;
  EXPECT_EQ(ran.out, "");
  // Neither failure may fall back to the fixture's own server, which was up all along with a good
  // answer ready.
  EXPECT_TRUE(Requests().empty());
}

// The entry: -controller or TAVRIK_CONTROLLER sends the verb to the fleet,
// for anyone and without a state file; the token goes in the header only.
TEST(FleetEntry, TheControllerOptionSendsVerbsToTheFleet) {
  // No certificate, so the server speaks plain http, which the tool accepts here because the
  // address is the loopback.
  http::testing::TestServer controller(nullptr);
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  controller.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Target and header are joined into one string so that a single comparison below covers both,
    // and a token that slipped into the query would show.
    seen.push_back(req.target + " " + req.get_header_value("Authorization"));
    res.set_content(R"({"controller":"3.1.0","min_agent":"1.0.0"})", "application/json");
  });
  ASSERT_TRUE(controller.Start());
  RunOptions options;
  options.env = {"PATH=/usr/bin:/bin", "TZ=UTC", "TAVRIK_TOKEN=env-secret-tok"};
  Ran ran = RunProgram(
      TAVRIK_BINARY,
      {"-state", "/nowhere/agent.db", "-controller", controller.url() + "///", "version"}, options);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "controller_version\t3.1.0\nmin_agent\t1.0.0\n");
  EXPECT_EQ(ran.err, "");

  options.env = {"PATH=/usr/bin:/bin", "TZ=UTC", "TAVRIK_CONTROLLER=" + controller.url()};
  // A local verb together with a controller from the environment is refused just as with the
  // option, and status 2 means it ended as misuse.
  ran = RunProgram(TAVRIK_BINARY, {"-token", "opt-secret-tok", "status"}, options);
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.err.find("\"status\" is a local command"), std::string::npos) << ran.err;
  std::lock_guard lock(mu);
  // One entry for two runs: the refused verb sent nothing, and the three slashes after the address
  // left a single "/v1/version".
  EXPECT_EQ(seen, std::vector<std::string>{"/v1/version Bearer env-secret-tok"});
  // Looks for a part of the token from the second run, so that the refusal is shown not to echo
  // the option's value. The first run's output is already pinned in full above.
  EXPECT_EQ(ran.out.find("secret"), std::string::npos);
  EXPECT_EQ(ran.err.find("secret"), std::string::npos);
}

// The command line of the running process whose command line holds `text`
// (words joined by blanks), or "" when there is none.
std::string CommandLineHolding(const std::string& text) {
  // /proc has one directory per process, in no promised order, and the first match is returned, so
  // `text` must be something that only the wanted process has on its command line.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories are named by number; entries such as "self" or "meminfo" are passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = testutil::TempDir::Read(entry.path().string() + "/cmdline");
    // The kernel separates the words of a command line with NUL bytes. Turning them into blanks
    // lets a search span several words.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

// A token given as an option is gone from the command line, which every
// local user may read, while the call it is for is under way: the
// stand-in controller reads the tool's command line before it answers.
TEST(FleetEntry, TheTokenLeavesTheCommandLineOnceRead) {
  struct Case {
    std::vector<std::string> words;  // before the controller and the verb
    std::string shown;               // what stands for them in the command line
  };
  // The value is overwritten by as many x as it had characters, 14 for "opt-secret-tok", and the
  // option's name stays readable. Both ways of writing the option are covered, as the value is a
  // word of its own in one and part of a word in the other.
  const Case cases[] = {
      {{"-token", "opt-secret-tok"}, "-token xxxxxxxxxxxxxx"},
      {{"--token=opt-secret-tok"}, "--token=xxxxxxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    http::testing::TestServer controller(nullptr);
    std::mutex mu;
    std::string seen;  // guarded by mu
    // While this handler runs, the tool is still waiting for its answer, so its process exists and
    // its command line can be read. Afterwards it may be gone.
    controller.server().Get("/v1/version", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      // The controller's address holds the port of this server, which picks out the tool started
      // for this case from other processes.
      seen = CommandLineHolding(controller.url());
      res.set_content(R"({"controller":"3.1.0","min_agent":"1.0.0"})", "application/json");
    });
    ASSERT_TRUE(controller.Start());
    std::vector<std::string> words = c.words;
    // The token words go first, so the masked text is expected directly before " -controller ".
    words.insert(words.end(), {"-controller", controller.url(), "version"});
    Ran ran = RunProgram(TAVRIK_BINARY, words);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The handler wrote `seen` on another thread, so it is read under the same lock even though
    // the tool has ended.
    std::lock_guard lock(mu);
    // The blank in front and the option behind pin whole words, so a mask that was too long or too
    // short would not match. An empty `seen`, from a process that was not found, fails here as
    // well.
    EXPECT_NE(seen.find(" " + c.shown + " -controller "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  }
}

// The token never crosses a network in the clear: an address that is not
// https is refused before anything is sent, unless it is this machine's
// loopback (the stand-in above is plain http on 127.0.0.1).
TEST(FleetEntry, PlainHTTPOnlyToTheLoopback) {
  // The common end of the refusal. The address is quoted in front of it just as it was typed, with
  // its capitals and trailing slash.
  const std::string tail =
      " would carry the API token in the clear — use https:// (http only to this machine's "
      "loopback)\n";
  struct Case {
    std::string address;
    std::string quoted;
  };
  const Case cases[] = {
      {"http://192.0.2.1:18080", R"("http://192.0.2.1:18080")"},
      {"HTTP://controller.example/", R"("HTTP://controller.example/")"},
      {"controller.example:8443", R"("controller.example:8443")"},  // curl would guess http
      {"http://127.0.0.1.example.net", R"("http://127.0.0.1.example.net")"},
      {"ftp://127.0.0.1", R"("ftp://127.0.0.1")"},
  };
  RunOptions options;
  // A token is set, so the run has something to protect and the refusal is about the address
  // alone.
  options.env = {"PATH=/usr/bin:/bin", "TAVRIK_TOKEN=env-secret-tok"};
  for (const Case& c : cases) {
    Ran ran = RunProgram(TAVRIK_BINARY, {"-controller", c.address, "version"}, options);
    // Status 2 marks misuse. Had the tool tried the address and failed to connect, it would have
    // ended with 1 and "controller unreachable".
    EXPECT_EQ(ran.status, 2) << c.address;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "tavrik: the controller's address " + c.quoted + tail);
  }
}

}  // namespace
}  // namespace korvantile::tavrik
