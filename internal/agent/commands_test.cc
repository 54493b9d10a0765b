#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "config/load.h"
#include "internal/agent/agent_fixture.h"
#include "internal/agent/command_verbs.h"
#include "internal/control/http_error.h"
#include "internal/file/file.h"
#include "internal/http/test_server.h"
#include "internal/testutil/eventually.h"
#include "internal/tlsutil/fingerprint.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;
using testing::Ban;
using testing::kBase;
using testing::kSec;
using testing::Row;

class Commands : public testing::AgentFixture {
 protected:
  // Passes a hundredth of a second apart, with the housekeeping every
  // 2 seconds of the fake clock, until the row is answered.
  Row WaitForAnswer(Agent& a, int64_t id) {
    Row r;
    const bool answered = testutil::Eventually(
        [&] {
          if (r = RowOf(id); r.done) return true;
          clock_.Advance(kSec / 100);
          a.RunPass();
          return false;
        },
        testutil::kPatience, 5ms);
    if (!answered) ADD_FAILURE() << "row " << id << " never answered";
    return answered ? r : Row{};
  }
  // An ssh rule banning for an hour at three failures in ten minutes, and
  // an auth.log whose three failures a minute ago still call for a ban,
  // while the three of two days ago would have been lifted long since.
  void WritePast() {
    WriteSshRule();
    std::string lines;
    for (int i = 0; i < 3; ++i) {
      lines += "2026-12-14T23:59:0" + std::to_string(i) + "Z fail from 192.0.2.50\n";
    }
    for (int i = 0; i < 3; ++i) {
      lines += "2026-12-13T00:00:0" + std::to_string(i) + "Z fail from 192.0.2.60\n";
    }
    dir_.Write("auth.log", lines + "noise\n");
  }
  // Whether the bytes of the state file or its write-ahead log hold text.
  bool OnDisk(std::string_view text) const {
    for (const char* suffix : {"", "-wal"}) {
      if (testutil::TempDir::Read(StatePath() + suffix).find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  // Whether any record of the log carries the text in its message or an attribute.
  bool Logged(std::string_view text) const {
    for (const log::Record& r : logs_->Records()) {
      if (r.message.find(text) != std::string::npos) return true;
      for (const log::Attr& a : r.attrs) {
        if (a.value.text().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }
};

// A pass that takes long (an nft under load) answers at its end: the
// row's done_at is the moment of the answer, never before the request.
TEST_F(Commands, AnAnswerIsStampedWhenItIsGiven) {
  Seed({Ban("198.51.100.7", kBase, 3600)});
  auto a = StartOk();
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  const int64_t id = Ask(*a, "unban", "198.51.100.7");
  kernel_.SetSlow([this] { clock_.Advance(5 * kSec); });
  Housekeep(*a);
  kernel_.SetSlow(nullptr);
  ASSERT_TRUE(RowOf(id).done);
  auto row = Tool().QueryOne("SELECT done_at FROM commands WHERE id = ?", id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((**row).Int64(0), clock_.NowUnixNanos() / kSec);
}

TEST_F(Commands, UnbanAnswersInWordsAndLiftsOnlyWhatIsBanned) {
  store::Sanction record = Ban("192.0.2.9", kBase, 3600);
  record.enforced = false;  // recorded by a rule in detect-only: not a ban
  Seed({Ban("198.51.100.7", kBase, 3600), Ban("198.51.100.8", kBase, 600),
        Ban("203.0.113.0/24", kBase, 3600, "manual"), record});
  auto a = StartOk();
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  ASSERT_TRUE(kernel_.Holds("banned4", "198.51.100.7"));
  ASSERT_TRUE(kernel_.Holds("banned4_net", "203.0.113.0/24"));

  struct Case {
    const char* verb;
    const char* argument;
    std::string answer;
  };
  const Case cases[] = {
      {"unban", "198.51.100.7", "unbanned, was until 2026-12-15T01:00:00Z"},
      {"unban", "198.51.100.7", "was not banned"},
      {"lift", "198.51.100.8", "unbanned, was until 2026-12-15T00:10:00Z"},
      {"unban", "203.0.113.7",
       "not banned itself, but covered by the active range ban on 203.0.113.0/24 (rule manual) — "
       "unban the range to lift it"},
      {"unban", "203.0.113.0/25", "was not banned"},
      {"unban", "192.0.2.9", "was not banned"},
      {"unban", "foo", "\"foo\" is not an address or a range"},
      {"status", "", "unknown command"},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(Ask(*a, c.verb, c.argument));
  Housekeep(*a);
  for (size_t i = 0; i < ids.size(); ++i) {
    const Row r = RowOf(ids[i]);
    EXPECT_TRUE(r.done) << cases[i].verb << " " << cases[i].argument;
    EXPECT_EQ(r.result, cases[i].answer) << cases[i].verb << " " << cases[i].argument;
  }

  const log::Record* said = Find("lift");
  EXPECT_EQ(Attr(said, "rule"), "operator");
  EXPECT_EQ(Attr(said, "target"), "198.51.100.8");
  EXPECT_EQ(Attr(said, "for"), "unbanned, was until 2026-12-15T00:10:00Z");

  auto lifted = a->store().SanctionsForValue("198.51.100.7/32");
  ASSERT_TRUE(lifted.has_value() && lifted->size() == 1);
  EXPECT_EQ((*lifted)[0].lifted_by, "root");
  EXPECT_EQ((*lifted)[0].lift_reason, "tavrik unban, on the machine");
  EXPECT_FALSE(a->decider().ActiveFor("198.51.100.7/32", clock_.NowUnixNanos()).has_value());
  auto kept = a->store().SanctionsForValue("192.0.2.9/32");
  ASSERT_TRUE(kept.has_value() && kept->size() == 1);
  EXPECT_EQ((*kept)[0].lifted_by, "");
  EXPECT_EQ(store::UnixSeconds((*kept)[0].end), kBase / kSec + 3600);

  // The removals go to the kernel with the next pass's flush; the range stays.
  clock_.Advance(kSec / 5);
  a->RunPass();
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.7"));
  EXPECT_FALSE(kernel_.Holds("banned4", "198.51.100.8"));
  EXPECT_TRUE(kernel_.Holds("banned4_net", "203.0.113.0/24"));
}

// A lift nft does not answer is answered as waiting for the kernel, and
// the failure is counted and logged at once, not dropped.
TEST_F(Commands, ALiftNftDoesNotAnswerIsLoggedAndCounted) {
  Seed({Ban("198.51.100.7", kBase, 3600)});
  auto a = StartOk();
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  ASSERT_TRUE(kernel_.Holds("banned4", "198.51.100.7"));
  kernel_.SetHung(true);
  const int64_t errors_before = a->metrics().errors;
  const int64_t id = Ask(*a, "unban", "198.51.100.7");
  Housekeep(*a);
  EXPECT_EQ(RowOf(id).result,
            "unbanned, was until 2026-12-15T01:00:00Z — the kernel has not taken the removal "
            "yet, will retry");
  EXPECT_EQ(a->metrics().errors, errors_before + 1);
  const log::Record* said = Find("nft did not answer in time — ended it; the batch will be retried");
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(Attr(said, "err"), "nft did not answer within 20s — ended it");
}

TEST_F(Commands, ExemptAppliesAtOnceAndIsReadAtTheNextStart) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  struct Case {
    std::string argument;
    std::string answer;
  };
  const Case cases[] = {
      {"198.51.100.7 -", "exempted, permanently, in exemptions-cli.yaml"},
      {"198.51.100.0/24 2027-01-02T15:04:05+02:00 seen scanning",
       "exempted until 2027-01-02T13:04:05Z, in exemptions-cli.yaml"},
      {"2001:db8::1 - said \"hi\"\tthen", "exempted, permanently, in exemptions-cli.yaml"},
      // A no-break space and a right-to-left override are written as escapes.
      {"192.0.2.77 - a\u00a0b\u202ec", "exempted, permanently, in exemptions-cli.yaml"},
      {"192.0.2.1 tomorrow", "\"tomorrow\" is not an RFC3339 time"},
      {"nowhere -", "\"nowhere\" is not an address or a range"},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(Ask(*a, "exempt", c.argument));
  Housekeep(*a);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(RowOf(ids[i]).result, cases[i].answer) << cases[i].argument;
  }

  const std::string path = dir_.File("conf/exemptions-cli.yaml");
  EXPECT_EQ(testutil::TempDir::Read(path),
            "# Exemptions added with `tavrik exempt`. Korvantile writes this\n"
            "# file; edit or delete entries freely, they are read at startup.\n"
            "\n- ip: 198.51.100.7\n"
            "\n- range: 198.51.100.0/24\n  until: 2027-01-02T13:04:05Z\n  note: \"seen scanning\"\n"
            "\n- ip: 2001:db8::1\n  note: \"said \\\"hi\\\"\\tthen\"\n"
            "\n- ip: 192.0.2.77\n  note: \"a\\u00a0b\\u202ec\"\n");
  EXPECT_EQ(testutil::TempDir::ModeOf(path), 0644);

  const int64_t now = clock_.NowUnixNanos();
  EXPECT_TRUE(a->decider().Exempted(*store::ParseValue("198.51.100.9"), now).exempt);
  EXPECT_TRUE(a->decider().Exempted(*store::ParseValue("198.51.100.7"), now).exempt);
  EXPECT_FALSE(a->decider().Exempted(*store::ParseValue("192.0.2.1"), now).exempt);

  // What the file holds is what the next start reads.
  config::LoadOptions options;
  options.preset_dir = dir_.File("no-presets");
  auto loaded = config::Load(dir_.File("conf"), options);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_EQ(loaded->exemptions.size(), 4u);
  EXPECT_EQ(loaded->exemptions[1]->range, "198.51.100.0/24");
  EXPECT_EQ(loaded->exemptions[1]->note, "seen scanning");
  EXPECT_EQ(loaded->exemptions[2]->note, "said \"hi\"\tthen");
  EXPECT_EQ(loaded->exemptions[3]->note, "a\u00a0b\u202ec");
}

TEST_F(Commands, AnExemptionThatCannotBeRecordedHoldsUntilTheAgentStops) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  dir_.MakeDir("conf/exemptions-cli.yaml");  // a directory: no append goes in
  const int64_t id = Ask(*a, "exempt", "198.51.100.7 -");
  Housekeep(*a);
  const std::string answer = RowOf(id).result;
  EXPECT_TRUE(
      answer.starts_with("exempted, permanently — until the agent restarts only: could not "
                         "be recorded in exemptions-cli.yaml: "))
      << answer;
  EXPECT_TRUE(
      a->decider().Exempted(*store::ParseValue("198.51.100.7"), clock_.NowUnixNanos()).exempt);
}

TEST_F(Commands, OneReplayAtATimeAnsweredWhenItEnds) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  const int64_t first = Ask(*a, "replay", "rule=nosuch");
  const int64_t second = Ask(*a, "replay", "");
  const int64_t soon = Ask(*a, "replay", "soon");
  const int64_t zero = Ask(*a, "replay", "7d 0");
  Housekeep(*a);
  EXPECT_FALSE(RowOf(first).done);
  EXPECT_EQ(RowOf(second).result, "a replay is already running — ask again once it has answered");
  EXPECT_EQ(RowOf(soon).result,
            "\"soon\" is neither a duration (30m, 2h, 7d), rule=<name> nor rotated");
  EXPECT_EQ(RowOf(zero).result,
            "\"0\" is neither a duration (30m, 2h, 7d), rule=<name> nor rotated");

  EXPECT_EQ(WaitForAnswer(*a, first).result, "failed: replay: no rule named \"nosuch\"");
  EXPECT_EQ(Attr(Find("replay finished"), "result"), "failed: replay: no rule named \"nosuch\"");
  // Once it has answered, the next replay runs.
  const int64_t again = Ask(*a, "replay", "");
  EXPECT_EQ(WaitForAnswer(*a, again).result, "read 0 lines, acted on 0, 0 too old to matter");
}

TEST_F(Commands, ReplayJudgesThePastOfTheLogs) {
  WritePast();
  auto a = StartOk();
  ASSERT_TRUE(a);
  const struct {
    const char* argument;
    const char* answer;
  } cases[] = {
      {"7d rule=ssh", "read 7 lines, acted on 1, 1 too old to matter — 1 offender: 1 banned"},
      // The later replays find those lines judged by the ban in place.
      {"1h", "read 7 lines, acted on 0, 0 too old to matter"},
      {"rule= rotated", "read 7 lines, acted on 0, 1 too old to matter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForAnswer(*a, Ask(*a, "replay", c.argument)).result, c.answer) << c.argument;
  }
  // What is still in force was decided, once, and not lengthened; the old
  // offender was let be.
  auto banned = a->store().SanctionsForValue("192.0.2.50/32");
  ASSERT_TRUE(banned.has_value());
  ASSERT_EQ(banned->size(), 1u);
  EXPECT_EQ((*banned)[0].origin, "ssh");
  EXPECT_TRUE(a->store().SanctionsForValue("192.0.2.60/32")->empty());
  clock_.Advance(kSec / 5);
  a->RunPass();
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.50"));
}

// What the past still calls for is decided, committed and in the kernel
// before the first pass.
TEST_F(Commands, ReplayOnStartActsOnThePastBeforeTheLoop) {
  WritePast();
  Configure("replay_on_start: 2h\n");
  auto a = StartOk();
  ASSERT_TRUE(a);
  const log::Record* read = Find("read the logs' past");
  EXPECT_EQ(Attr(read, "over"), "120m0s");
  EXPECT_EQ(Attr(read, "lines"), "7");
  EXPECT_EQ(Attr(read, "acted_on"), "1");
  // The three lines of 192.0.2.60, two days old, are from before the span.
  EXPECT_EQ(Attr(read, "too_old"), "3");
  EXPECT_EQ(a->metrics().errors, 0);
  EXPECT_FALSE(a->store().InBatch());
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.50"));
  auto banned = store::Store::OpenReadOnly(StatePath())->SanctionsForValue("192.0.2.50/32");
  ASSERT_TRUE(banned.has_value());
  EXPECT_EQ(banned->size(), 1u);
  // The file is followed on from where the replay stopped: its past is not
  // read a second time, what comes after it is.
  ASSERT_TRUE(file::Append(dir_.File("auth.log"), "2026-12-15T00:00:00Z fail from 192.0.2.70\n"));
  clock_.Advance(kSec / 5);
  a->RunPass();
  EXPECT_EQ(a->metrics().lines_read, 1);
}

TEST_F(Commands, EnrolOnALocalMachineSaysWhatIsMissingAndForgetsTheToken) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  const int64_t id = Ask(*a, "enrol", "s3cret-join-token@ab12");
  Housekeep(*a);
  const Row r = RowOf(id);
  EXPECT_EQ(r.result,
            "this agent started without a controller — tavrik enrol -controller "
            "https://host:17453 names one in agent.yaml and restarts the agent");
  EXPECT_EQ(r.argument, "");
  EXPECT_EQ(Attr(Find("enrol"), "target"), "join-token");
  EXPECT_FALSE(Logged("s3cret"));
}

// A listening socket on loopback that never answers: a controller that
// hangs, or (closed) one that refuses.
class Listener {
 public:
  explicit Listener(bool keep_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (!keep_open) Close();
  }
  ~Listener() { Close(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Commands, EnrolmentWaitsOnTheControllerOffTheLoop) {
  Listener hangs(/*keep_open=*/true);
  Configure("mode: enrolled\ncontroller: " + hangs.url() + "\n");
  auto a = StartOk();
  ASSERT_TRUE(a);
  const int64_t enrol = Ask(*a, "enrol", "s3cret-join-token");
  const auto began = std::chrono::steady_clock::now();
  Housekeep(*a);
  // The loop goes on while the controller says nothing: other rows are
  // answered, the enrolment's stays pending with its token.
  const int64_t unban = Ask(*a, "unban", "192.0.2.1");
  Housekeep(*a);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(RowOf(unban).result, "was not banned");
  EXPECT_FALSE(RowOf(enrol).done);
  // A stopping agent asks the exchange to stop and leaves the row pending.
  a.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(RowOf(enrol).done);
}

TEST_F(Commands, AFailedEnrolmentSaysWhyAndForgetsTheToken) {
  Listener refuses(/*keep_open=*/false);
  Configure("mode: enrolled\ncontroller: " + refuses.url() + "\n");
  auto a = StartOk();
  ASSERT_TRUE(a);
  const int64_t id = Ask(*a, "enrol", "s3cret-join-token");
  ASSERT_TRUE(OnDisk("s3cret"));  // the tool's row, as written
  const Row r = WaitForAnswer(*a, id);
  EXPECT_TRUE(r.result.starts_with("enrolment failed: ")) << r.result;
  EXPECT_EQ(r.argument, "");
  EXPECT_FALSE(Logged("s3cret"));
  EXPECT_FALSE(OnDisk("s3cret"));
  auto enrolment = a->store().Enrolment();
  ASSERT_TRUE(enrolment.has_value());
  EXPECT_FALSE(enrolment->Enrolled());
}

TEST_F(Commands, AnEnrolmentIsSavedAndAnsweredWithItsPin) {
  auto cert = http::testing::MakeTestCert(dir_.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  const std::string pin = tlsutil::FingerprintDER(cert->der);
  http::testing::TestServer controller(&*cert);
  controller.server().Post("/v1/agent/enrol", [](const httplib::Request&, httplib::Response& res) {
    v1::EnrolResponse answer;
    answer.set_credential("cred-1");
    answer.set_controller_version("3.1");
    res.set_content(answer.SerializeAsString(), "application/x-protobuf");
  });
  ASSERT_TRUE(controller.Start());
  Configure("mode: enrolled\ncontroller: " + controller.url() + "\n");
  auto a = StartOk();
  ASSERT_TRUE(a);
  const int64_t id = Ask(*a, "enrol", "s3cret-join-token@" + pin);
  const Row r = WaitForAnswer(*a, id);
  EXPECT_EQ(r.result, "enrolled with " + controller.url() +
                          " (controller 3.1), pinned to its certificate " + pin.substr(0, 12) +
                          "…");
  EXPECT_EQ(r.argument, "");
  EXPECT_FALSE(Logged("s3cret"));
  EXPECT_FALSE(OnDisk("s3cret"));
  auto enrolment = a->store().Enrolment();
  ASSERT_TRUE(enrolment.has_value());
  EXPECT_EQ(enrolment->credential, "cred-1");
  EXPECT_EQ(enrolment->hostname, "web1");
  EXPECT_EQ(enrolment->fingerprint, pin);
}

TEST_F(Commands, AControllersRefusalIsAnsweredPrintableAndBounded) {
  auto cert = http::testing::MakeTestCert(dir_.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  const std::string pin = tlsutil::FingerprintDER(cert->der);
  http::testing::TestServer controller(&*cert);
  // A controller not yet trusted, writing to the terminal of whoever reads
  // the answer: a title, a screen wipe, an 8-bit CSI, then 5 MB.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\xc2\x9b";
  controller.server().Post("/v1/agent/enrol",
                           [&hostile](const httplib::Request&, httplib::Response& res) {
                             res.status = 403;
                             res.set_content(hostile + std::string(5'000'000, 'x'), "text/plain");
                           });
  ASSERT_TRUE(controller.Start());
  Configure("mode: enrolled\ncontroller: " + controller.url() + "\n");
  auto a = StartOk();
  ASSERT_TRUE(a);
  const int64_t id = Ask(*a, "enrol", "s3cret-join-token@" + pin);
  const Row r = WaitForAnswer(*a, id);
  const std::string kept(control::kMaxErrorBody - hostile.size() - 3, 'x');
  EXPECT_EQ(r.result, "enrolment failed: controller answered 403: ·]0;owned··[2J·" + kept + "…");
  EXPECT_EQ(r.argument, "");
}

TEST_F(Commands, AStoppedAgentLeavesItsRowsPending) {
  const int64_t id = [this] {
    auto a = StartOk();
    return a ? Ask(*a, "unban", "192.0.2.1") : 0;
  }();
  EXPECT_FALSE(RowOf(id).done);
  auto a = StartOk();
  ASSERT_TRUE(a);
  Housekeep(*a);
  EXPECT_EQ(RowOf(id).result, "was not banned");
}

TEST(CommandVerbs, OffenderKeys) {
  const struct {
    const char* value;
    const char* key;
  } cases[] = {
      {"192.0.2.7/32", "192.0.2.7"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"2001:db8:1:2:3::1/128", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:db8::/48", "2001:db8::/48"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OffenderKey(*store::ParseValue(c.value)), c.key) << c.value;
  }
}

TEST(CommandVerbs, EnrolledAnswers) {
  EXPECT_EQ(EnrolledAnswer("https://c:17453", "1.4.0", "0123456789abcdef"),
            "enrolled with https://c:17453 (controller 1.4.0), pinned to its certificate "
            "0123456789ab…");
  EXPECT_EQ(EnrolledAnswer("https://c:17453", "1.4.0", "abc"),
            "enrolled with https://c:17453 (controller 1.4.0), pinned to its certificate abc…");
  EXPECT_EQ(EnrolledAnswer("https://c:17453", "1.4.0", ""),
            "enrolled with https://c:17453 (controller 1.4.0), verifying its certificate against "
            "the system roots");
}

}  // namespace
}  // namespace korvantile::agent
