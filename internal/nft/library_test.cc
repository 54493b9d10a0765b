#include "internal/nft/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "internal/nft/element_testing.h"
#include "internal/nft/helper.h"
#include "internal/nft/probe.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/program.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::nft {
namespace {

using namespace std::chrono_literals;
using testing::E;

// Whether the process is gone and reaped (a zombie still takes signals).
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string Listed(const TestNamespace& ns, const std::string& set) {
  auto out = ns.Run({"nft", "list", "set", "inet", "korvantile", set});
  return out ? out->out : out.error().message();
}

// The real nft in the helper: scripts go into the namespace's kernel, a
// refused one changes nothing and reads as the nft program prints it, so
// the table's diagnosis works on it the same.
TEST(LibraryKernelTest, AppliesRefusesWholeAndSaysWhatNftSays) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto lib = ns.Helper();
  Table table(lib.get());
  auto caps = Probe(*lib);
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  table.SetCaps(*caps);
  ASSERT_TRUE(table.Ensure().has_value());
  ASSERT_TRUE(table.Add(std::vector<Element>{E("198.51.100.7/32")}).has_value());
  EXPECT_NE(Listed(ns, "banned4").find("198.51.100.7 timeout 1h"), std::string::npos);

  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"unknown set on the second line",
       "add element inet korvantile banned4 { 192.0.2.1 timeout 1h }\n"
       "add element inet korvantile nope { 192.0.2.2 timeout 1h }\n"},
      {"absent element removed",
       "add element inet korvantile banned4 { 192.0.2.1 timeout 1h }\n"
       "delete element inet korvantile banned4 { 192.0.2.99 }\n"},
      {"syntax", "add element inet korvantile banned4 { 192.0.2.1 timeout }\n"},
      {"element held already",
       "add element inet korvantile banned4 { 192.0.2.1 timeout 1h }\n"
       "create element inet korvantile banned4 { 198.51.100.7 timeout 1h }\n"},
      {"refused on the third of three lines",
       "add element inet korvantile banned4 { 192.0.2.1 timeout 1h }\n"
       "add element inet korvantile banned4 { 192.0.2.2 timeout 1h }\n"
       "delete element inet korvantile banned4 { 192.0.2.98, 192.0.2.99 }\n"},
  };
  for (const Case& c : cases) {
    auto mine = lib->Apply(c.script);
    ASSERT_FALSE(mine.has_value()) << c.name;
    auto theirs = ns.Applier().Apply(c.script);
    ASSERT_FALSE(theirs.has_value()) << c.name;
    const std::string prefix = "nft: refused: ";
    ASSERT_TRUE(mine.error().message().starts_with(prefix)) << mine.error().message();
    const std::string& program = theirs.error().message();
    EXPECT_EQ(mine.error().message().substr(prefix.size()),
              program.substr(program.find(": ", 5) + 2))
        << c.name;
    EXPECT_EQ(Listed(ns, "banned4").find("192.0.2.1 "), std::string::npos) << c.name;
  }

  // The table's diagnosis drops what nft points at, as with the program.
  auto st = table.Replace({E("192.0.2.99/32")}, {E("192.0.2.1/32"), E("198.51.100.7/32")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_NE(Listed(ns, "banned4").find("192.0.2.1 timeout 1h"), std::string::npos);
}

TEST(LibraryKernelTest, QueriesAnswerAsTheProgramDoes) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto lib = ns.Helper();
  Table table(lib.get());
  ASSERT_TRUE(table.Ensure().has_value());
  ASSERT_TRUE(table.Add(std::vector<Element>{E("198.51.100.7/32")}).has_value());
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  const Case cases[] = {
      {{"-j", "list", "set", "inet", "korvantile", "banned4"}, true},
      {{"-j", "list", "counter", "inet", "korvantile", "dropped"}, true},
      {{"-a", "list", "chain", "inet", "korvantile", "inbound"}, false},
  };
  for (const Case& c : cases) {
    auto mine = lib->Query(c.args);
    ASSERT_TRUE(mine.has_value()) << mine.error().message();
    auto theirs = ns.Applier().Query(c.args);
    ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
    if (c.json) {
      // What the kernel says of the object, but for the seconds left.
      auto object = [](const std::string& text) {
        auto doc = nlohmann::json::parse(text)["nftables"][1];
        if (doc.contains("set")) {
          for (auto& e : doc["set"]["elem"]) e["elem"].erase("expires");
        }
        return doc;
      };
      EXPECT_EQ(object(*mine), object(*theirs)) << *mine;
    } else {
      EXPECT_EQ(*mine, *theirs);
    }
  }
  auto blocked = table.Blocked();
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message();
  EXPECT_TRUE(blocked->present);

  std::vector<std::string> absent = {"list", "set", "inet", "korvantile", "nope"};
  auto q = lib->Query(absent);
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().message().starts_with("nft: refused: Error: No such file or directory"))
      << q.error().message();
  std::vector<std::string> odd = {"--interactive"};
  q = lib->Query(odd);
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Is(errors::Code::kInvalid));
}

// A helper that does not answer (stopped, as one held by the kernel is)
// holds its caller no longer than the limit, and a caller queued behind it
// no longer than its own: it is killed and reaped, a new one takes the
// next call, and the Library's end does not wait for a stopped helper
// either.
TEST(LibraryKernelTest, AHelperThatDoesNotAnswerIsEndedAtTheLimit) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto lib = ns.Helper(500ms);
  Table table(lib.get());
  ASSERT_TRUE(table.Ensure().has_value());
  struct Case {
    const char* name;
    std::function<errors::Status()> call;
  };
  const std::vector<std::string> args = {"-j", "list", "counter", "inet", "korvantile", "dropped"};
  const Case cases[] = {
      {"apply",
       [&] {
         return lib->Apply("add element inet korvantile banned4 { 192.0.2.1 timeout 1h }\n");
       }},
      {"query",
       [&]() -> errors::Status {
         if (auto q = lib->Query(args); !q) return errors::Fail(std::move(q.error()));
         return {};
       }},
  };
  for (const Case& c : cases) {
    const pid_t stopped = lib->HelperPid();
    ASSERT_GT(stopped, 0) << c.name;
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0) << c.name;
    auto first = std::async(std::launch::async, c.call);
    auto queued = std::async(std::launch::async, c.call);
    auto ended = [](std::future<errors::Status>& f) {
      return testutil::Eventually([&] { return f.wait_for(0s) == std::future_status::ready; }, 30s);
    };
    ASSERT_TRUE(ended(first)) << c.name << ": the caller was held past the limit";
    ASSERT_TRUE(ended(queued)) << c.name << ": the queued caller was held past its limit";
    // One of the two went to the stopped helper; the other may have been
    // answered by its successor, or reached it with its own limit (counted
    // from its call) all but spent and ended it too.
    const errors::Status results[] = {first.get(), queued.get()};
    int timed_out = 0;
    for (const errors::Status& st : results) {
      if (st) continue;
      EXPECT_TRUE(IsTimeout(st.error())) << c.name << ": " << st.error().message();
      if (st.error().message() == "nft did not answer within 500ms — ended it") ++timed_out;
    }
    EXPECT_GE(timed_out, 1) << c.name;
    EXPECT_TRUE(testutil::Eventually([&] { return ProcessGone(stopped); })) << c.name;
    EXPECT_TRUE(testutil::Eventually([&] {
      const pid_t now = lib->HelperPid();
      return now > 0 && now != stopped;
    })) << c.name;
  }
  ASSERT_TRUE(table.Add(std::vector<Element>{E("198.51.100.7/32")}).has_value());
  EXPECT_NE(Listed(ns, "banned4").find("198.51.100.7 timeout 1h"), std::string::npos);

  const pid_t last = lib->HelperPid();
  ASSERT_EQ(::kill(last, SIGSTOP), 0);
  auto gone = std::async(std::launch::async, [&] { lib.reset(); });
  EXPECT_TRUE(
      testutil::Eventually([&] { return gone.wait_for(0s) == std::future_status::ready; }, 30s))
      << "the Library's end waited for a stopped helper";
  gone.wait();
  EXPECT_TRUE(ProcessGone(last));
}

// With every descriptor of the process taken (as followed files can take
// them), bans still reach the kernel and counters are still read: a call
// opens none here.
TEST(LibraryKernelTest, CallsWorkWithEveryDescriptorTaken) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto lib = ns.Helper();
  Table table(lib.get());
  ASSERT_TRUE(table.Ensure().has_value());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(2)) >= 0;) taken.push_back(fd);
  const int why = errno;
  const auto added = table.Add(std::vector<Element>{E("198.51.100.7/32")});
  const std::vector<std::string> args = {"-j", "list", "counter", "inet", "korvantile", "dropped"};
  const auto read = lib->Query(args);
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(why, EMFILE);
  EXPECT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(read.has_value()) << read.error().message();
  EXPECT_NE(Listed(ns, "banned4").find("198.51.100.7 timeout 1h"), std::string::npos);
}

// The helper runs in the namespace of the Library's thread, holds no
// descriptor of this process but its channel and standard error, goes
// when the Library goes, and one killed while idle is replaced before the
// next call needs it.
TEST(LibraryKernelTest, TheHelperRunsInTheNamespaceWithOnlyItsChannel) {
  KORVANTILE_TEST_NAMESPACE(ns);
  testutil::TempDir dir;
  dir.Write("open", "");
  const int inherited = ::open(dir.File("open").c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(inherited, 0);
  auto lib = ns.Helper();
  Table table(lib.get());
  ASSERT_TRUE(table.Ensure().has_value());
  const pid_t pid = lib->HelperPid();
  ::close(inherited);

  struct stat want {
  }, got{};
  ASSERT_EQ(::stat(("/var/run/netns/" + ns.name()).c_str(), &want), 0);
  ASSERT_EQ(::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &got), 0);
  EXPECT_EQ(got.st_ino, want.st_ino) << "the helper is not in the namespace";

  std::map<int, std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    fds[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path()).string();
  }
  ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2));
  EXPECT_TRUE(fds[0].starts_with("socket:")) << fds[0];
  EXPECT_EQ(fds[1], fds[0]);
  EXPECT_EQ(fds[2], std::filesystem::read_symlink("/proc/self/fd/2").string());
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    // The helper's own: its script's memory file and nftables' socket.
    EXPECT_TRUE(target.starts_with("/memfd:nft-script") ||
                (target.starts_with("socket:") && target != fds[0]))
        << fd << " -> " << target;
  }

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testutil::Eventually([&] { return ProcessGone(pid) && lib->HelperPid() > 0; }));
  auto added = table.Add(std::vector<Element>{E("198.51.100.7/32")});
  EXPECT_TRUE(added.has_value()) << added.error().message();

  const pid_t last = lib->HelperPid();
  lib.reset();
  EXPECT_TRUE(ProcessGone(last));
}

// Callers on several threads at once are served one at a time, each with
// its own answer.
TEST(LibraryKernelTest, CallsFromManyThreadsEachGetTheirAnswer) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto lib = ns.Helper();
  Table table(lib.get());
  ASSERT_TRUE(table.Ensure().has_value());
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          if (lib->Apply(fmt::format(
                  "add element inet korvantile banned4 {{ 10.0.{}.{} timeout 1h }}\n", t, i))) {
            ++ok;
          }
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 100);
  auto held =
      lib->Query(std::vector<std::string>{"-j", "list", "set", "inet", "korvantile", "banned4"});
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(nlohmann::json::parse(*held)["nftables"][1]["set"]["elem"].size(), 100u);
}

TEST(LibraryTest, APrepareThatFailsFailsEveryCall) {
  Library lib(5s,
              []() -> errors::Status { return errors::Fail("setns: Operation not permitted"); });
  auto st = lib.Apply("add table inet korvantile\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "setns: Operation not permitted");
  std::vector<std::string> args = {"list", "ruleset"};
  auto q = lib.Query(args);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "setns: Operation not permitted");
}

// The helper's mode is no way into nftables for whoever runs the binary.
TEST(LibraryTest, TheHelperModeRunByHandExplainsItselfAndEnds) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto ran = testutil::RunProgram(self, {HelperArgument()});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "-nft-helper is the agent's own helper mode: the agent starts it itself\n");
  EXPECT_EQ(ran.out, "");
}

}  // namespace
}  // namespace korvantile::nft
