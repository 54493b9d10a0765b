// The hook sender over a real state file, posting to hook receivers on
// loopback.
#include "internal/agent/hook_sender.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/http/test_server.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/stand_in_path.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

using http::testing::TestServer;

// A hook receiver that keeps every body posted to /hook and answers with
// `status`.
class Receiver {
 public:
  // The handler runs on the server's side while the test reads the lists, hence the lock. It is
  // registered before Start, so no post can arrive at a server without it.
  explicit Receiver(int status = 200) : server_(nullptr) {
    server_.server().Post("/hook",
                          [this, status](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            bodies_.push_back(req.body);
                            types_.push_back(req.get_header_value("Content-Type"));
                            res.status = status;
                          });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url() + "/hook"; }
  // Hands out a copy made under the lock, so a test can go through it while further posts come in.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  TestServer server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
  std::vector<std::string> types_;   // guarded by mu_
};

// Works on one state file through two stores: main_ writes the bans and each sender reads them
// through its own read-only view. Loggers made from logs_ write into the same memory, which Logged
// turns into comparable lines.
class HookSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    main_.emplace(std::move(*st));
  }

  // Stores a ban with a fixed start and a length of 90 seconds and returns its id, or 0 after a
  // recorded failure. A sender posts it only if it was made before this call.
  int64_t Add(std::string_view value, bool enforced = true, std::vector<uint16_t> ports = {},
              std::string comment = "", std::string categories = "") {
    store::Sanction s;
    s.value = *store::ParseValue(value);
    s.origin = "ssh";
    s.start = store::FromUnixSeconds(1772366400);  // 2026-03-01T12:00:00Z
    s.end = s.start + std::chrono::seconds(90);
    s.enforced = enforced;
    s.ports = std::move(ports);
    s.report_comment = std::move(comment);
    s.report_categories = std::move(categories);
    auto id = main_->AddSanction(s);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  std::unique_ptr<HookSender> Sender(std::vector<std::string> urls) {
    std::vector<config::Hook> hooks;
    // The empty timeout makes HookTimeout fall back to the default of five seconds.
    for (auto& u : urls) hooks.push_back(config::Hook{u, {}});
    auto view = store::Store::OpenReadOnly(dir_.File("agent.db"));
    EXPECT_TRUE(view.has_value()) << view.error().message();
    auto sender = HookSender::Make(std::move(hooks), std::move(*view), log::Logger(logs_));
    EXPECT_TRUE(sender.has_value()) << sender.error().message();
    // A failed Make has already been recorded by the line above; the null return only keeps the
    // result from being dereferenced here.
    return sender ? std::move(*sender) : nullptr;
  }

  // "message key=value ..." of every record, in order.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const log::Record& r : logs_->Records()) {
      std::string line = r.message;
      // Attributes follow in the order they were logged, so a test can compare a whole record as
      // one string.
      for (const log::Attr& a : r.attrs) line += " " + a.key + "=" + a.value.text();
      out.push_back(line);
    }
    return out;
  }

  // Declared before main_ and so destroyed after it: the store is closed before its directory
  // goes.
  testutil::TempDir dir_;
  std::optional<store::Store> main_;
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
};

// After the sender is made, 450 enforced bans and one detect-only record are stored. That is 451
// rows, read as pages of 200, 200 and 51, so the cursor has to carry over two page borders.
TEST_F(HookSenderTest, PostsEveryNewBanOnceInIdOrderPageByPage) {
  Add("192.0.2.250");  // stored before the sender: never posted
  Receiver a, b;
  auto sender = Sender({a.url(), b.url()});
  for (int i = 0; i < 450; ++i) {
    Add(fmt::format("10.{}.{}.1", i / 256, i % 256));
    if (i == 10) Add("192.0.2.99", /*enforced=*/false);  // recorded only
  }
  // A default stop token has no stop state, so this pass cannot be interrupted and runs to the end
  // of the table on the test's own thread.
  sender->Pass({});
  for (Receiver* r : {&a, &b}) {
    const auto bodies = r->Bodies();
    ASSERT_EQ(bodies.size(), 450u);
    EXPECT_NE(bodies[0].find("\"address\":\"10.0.0.1/32\""), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[449].find("\"address\":\"10.1.193.1/32\""), std::string::npos);
    // Both bans that must not be posted, the early one and the detect-only one, lie in 192.0.2.x,
    // so one search rules out both.
    for (const auto& body : bodies) EXPECT_EQ(body.find("192.0.2."), std::string::npos) << body;
    EXPECT_EQ(r->Types()[0], "application/json");
  }
  // Starts at the cursor the first pass left, finds an empty page and posts nothing.
  sender->Pass({});
  EXPECT_EQ(a.Bodies().size(), 450u) << "a ban is offered once";
}

TEST_F(HookSenderTest, TheBodyLeavesOutWhatIsEmpty) {
  store::Sanction s;
  s.value = *store::ParseValue("2001:db8::/48");
  s.origin = "fleet:a/b";
  s.start = store::FromUnixSeconds(1772366400);
  s.end = s.start + std::chrono::seconds(90);
  EXPECT_EQ(HookEvent(s),
            "{\"time\":\"2026-03-01T12:00:00Z\",\"action\":\"ban\",\"rule\":\"fleet:a/b\","
            "\"address\":\"2001:db8::/48\",\"until\":\"2026-03-01T12:01:30Z\","
            "\"duration\":\"1m30s\"}");
  // The same sanction with its optional parts filled in. The ports must show up between address
  // and until, and the comment and categories at the end, because the comparison covers the exact
  // text.
  s.ports = {22, 2222};
  s.report_comment = "SSH brute force";
  s.report_categories = "18,22";
  EXPECT_EQ(HookEvent(s),
            "{\"time\":\"2026-03-01T12:00:00Z\",\"action\":\"ban\",\"rule\":\"fleet:a/b\","
            "\"address\":\"2001:db8::/48\",\"ports\":[22,2222],\"until\":\"2026-03-01T12:01:30Z\","
            "\"duration\":\"1m30s\",\"comment\":\"SSH brute force\",\"categories\":\"18,22\"}");

  // What the state file holds reaches the hook as it was stored.
  Receiver r;
  auto sender = Sender({r.url()});
  Add("192.0.2.7", true, {22}, "SSH brute force", "18,22");
  sender->Pass({});
  ASSERT_EQ(r.Bodies().size(), 1u);
  // Searches for fragments instead of comparing the whole body; the comma and the closing brace
  // still pin down where each key stands.
  EXPECT_NE(r.Bodies()[0].find("\"ports\":[22],"), std::string::npos) << r.Bodies()[0];
  EXPECT_NE(r.Bodies()[0].find("\"categories\":\"18,22\"}"), std::string::npos);
}

TEST_F(HookSenderTest, EachOutcomeIsLoggedAndNoBanIsOfferedTwice) {
  // The three hooks below end in three different ways: a status of 300 or more, a failed
  // connection and a URL without a host. They are served in the order given, which is why the log
  // records can be checked by index.
  Receiver refusing(500);
  TestServer closed(nullptr);
  ASSERT_TRUE(closed.Start());
  const std::string gone = closed.url() + "/hook";
  // The server is started only to obtain a real address and is stopped before the post, so the
  // client gets a transport error and no status.
  closed.Stop();
  auto sender = Sender({refusing.url(), gone, "not a url"});
  Add("192.0.2.7");
  sender->Pass({});
  // A failed or refused post is not repeated. Were it offered again, the log would hold six
  // records and not three.
  sender->Pass({});
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[0],
            "hook refused rule=ssh action=hook-refused target=192.0.2.7/32 "
            "hook=127.0.0.1 status=500");
  EXPECT_TRUE(
      logged[1].starts_with("hook not delivered rule=ssh action=hook-failed "
                            "target=192.0.2.7/32 hook=127.0.0.1 err="))
      << logged[1];
  // The log shows "?" in place of the URL's text, as HookHost finds no host in it.
  EXPECT_TRUE(logged[2].starts_with("building a hook request failed url=? err=")) << logged[2];
  EXPECT_EQ(refusing.Bodies().size(), 1u);
}

// A redirect could carry the ban elsewhere: it is an answer, refused with
// its status, and its target hears nothing. A receiver that takes the
// connection but never answers ends the post at the hook's timeout.
TEST_F(HookSenderTest, ARedirectIsRefusedAndASilentHookTimesOut) {
  Receiver elsewhere;
  TestServer moving(nullptr);
  moving.server().Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
    // Status 307 asks a client to repeat the same method and body at the new place, so a client
    // that followed it would deliver the ban to elsewhere.
    res.set_redirect(elsewhere.url(), 307);
  });
  ASSERT_TRUE(moving.Start());
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, which lets the kernel pick a free one; getsockname below reads it back
  // for the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The kernel completes connections into the backlog by itself, so the client connects and sends,
  // then waits for an answer that does not come.
  ASSERT_EQ(::listen(silent, 4), 0);  // never accepted, never answered
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The first hook keeps the default limit; the second is given 200,000,000 ns, which is 200 ms.
  std::vector<config::Hook> hooks = {
      {moving.url() + "/hook", {}},
      {fmt::format("http://127.0.0.1:{}/hook", ntohs(addr.sin_port)), {200'000'000}}};
  auto view = store::Store::OpenReadOnly(dir_.File("agent.db"));
  ASSERT_TRUE(view.has_value()) << view.error().message();
  auto sender = HookSender::Make(std::move(hooks), std::move(*view), log::Logger(logs_));
  ASSERT_TRUE(sender.has_value()) << sender.error().message();
  Add("192.0.2.7");
  const auto start = std::chrono::steady_clock::now();
  (*sender)->Pass({});
  // Four seconds lies between the 200 ms limit and the default of five seconds, so falling back to
  // the default would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ::close(silent);

  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 2u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[0],
            "hook refused rule=ssh action=hook-refused target=192.0.2.7/32 "
            "hook=127.0.0.1 status=307");
  EXPECT_TRUE(
      logged[1].starts_with("hook not delivered rule=ssh action=hook-failed "
                            "target=192.0.2.7/32 hook=127.0.0.1 err="))
      << logged[1];
  // The redirect's target must not have been contacted, whatever the log says.
  EXPECT_TRUE(elsewhere.Bodies().empty());
}

// A DNS server that never answers (a stand-in resolver that never returns)
// holds a post no longer than its hook's limit, and a stop ends it at once.
TEST_F(HookSenderTest, ASilentResolverHoldsAHookOnlyWithinItsLimit) {
  testutil::StandInPath bin;
  bin.Write("getent", "touch " + bin.File("asked") + "\nexec sleep 600\n");
  // The limit of 2,000,000,000 ns is the 2000 ms that the expected error text names.
  std::vector<config::Hook> hooks = {{"http://hooks.example:9/hook", {2'000'000'000}}};
  auto view = store::Store::OpenReadOnly(dir_.File("agent.db"));
  ASSERT_TRUE(view.has_value()) << view.error().message();
  auto made = HookSender::Make(std::move(hooks), std::move(*view), log::Logger(logs_));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::unique_ptr<HookSender> sender = std::move(*made);
  Add("192.0.2.7");
  const auto start = std::chrono::steady_clock::now();
  sender->Pass({});
  // Leaves 1.5 seconds of slack over the limit, yet stays below the default of five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[0],
            "hook not delivered rule=ssh action=hook-failed target=192.0.2.7/32 "
            "hook=hooks.example err=http: no address for hooks.example within 2000 ms");

  // Stopped while the name is being looked up.
  ASSERT_EQ(::unlink(bin.File("asked").c_str()), 0);
  // With a tick of an hour, only the Wake below can start a pass while the test runs.
  std::jthread task([&](std::stop_token stop) { sender->Run(stop, std::chrono::hours(1)); });
  Add("192.0.2.8");
  sender->Wake();
  // Waits until the lookup is truly under way; a stop sent earlier might be seen before any post
  // began and prove nothing.
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(bin.File("asked")); }));
  const auto asked = std::chrono::steady_clock::now();
  task.request_stop();
  task.join();
  // One second is less than the hook's own limit of two, so a return this early must come from the
  // stop and not from the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

TEST_F(HookSenderTest, RunPassesWhenWokenAndStopsOnRequest) {
  Receiver r;
  auto sender = Sender({r.url()});
  // The long tick again leaves the wakes as the only cause of a pass. The ban is added after the
  // sender was made, so it lies past the cursor.
  std::jthread task([&](std::stop_token stop) { sender->Run(stop, std::chrono::hours(1)); });
  Add("192.0.2.7");
  for (int i = 0; i < 3; ++i) sender->Wake();  // a pending wake absorbs the others
  (void)testutil::Eventually([&] { return !r.Bodies().empty(); }, testutil::kPatience);
  EXPECT_EQ(r.Bodies().size(), 1u);
  task.request_stop();
  task.join();
}

TEST_F(HookSenderTest, OpeningSaysWhyThereAreNoHooks) {
  log::Logger log(logs_);
  // No store was created under this name, so opening the view fails and the reason is the first
  // record.
  EXPECT_EQ(OpenHookSender({config::Hook{"http://127.0.0.1:1/", {}}}, dir_.File("none.db"), log),
            nullptr);
  // The sender is built but not run, so the address in its hook is not contacted.
  EXPECT_NE(OpenHookSender({config::Hook{"http://127.0.0.1:1/", {}}}, dir_.File("agent.db"), log),
            nullptr);
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(
      logged[0].starts_with("hooks disabled — opening a read-only view of the store failed err="))
      << logged[0];
  // The trailing hooks=1 is the logged attribute, the count taken before the list was moved into
  // the sender.
  EXPECT_EQ(logged[1], "posting bans to hooks hooks=1");
}

TEST(HookSender, TimeoutsAndHosts) {
  using std::chrono::milliseconds;
  // A missing limit and an explicit zero both give the default. The last case, 1.500001 ms, must
  // round up to 2 and not down to 1.
  EXPECT_EQ(HookTimeout(config::Hook{"u", {}}), milliseconds(5000));
  EXPECT_EQ(HookTimeout(config::Hook{"u", {0}}), milliseconds(5000));
  EXPECT_EQ(HookTimeout(config::Hook{"u", {250'000'000}}), milliseconds(250));
  EXPECT_EQ(HookTimeout(config::Hook{"u", {1'500'001}}), milliseconds(2));
  EXPECT_EQ(HookHost("https://hooks.example.net:8443/ban"), "hooks.example.net");
  // Without a scheme the text is no absolute URL, even though it looks as if it began with a host.
  EXPECT_EQ(HookHost("hooks.example.net/ban"), "?");
}

}  // namespace
}  // namespace korvantile::agent
