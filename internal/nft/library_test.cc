#include "internal/nft/library.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/nft/element_testing.h"
#include "internal/nft/probe.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"
#include "internal/testutil/eventually.h"

namespace korvantile::nft {
namespace {

using namespace std::chrono_literals;
using testing::E;

// A stand-in engine whose Apply blocks while the gate is shut, and that
// records every script it was given.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;                 // guarded by mu
  bool entered = false;              // guarded by mu: an Apply is under way
  std::vector<std::string> scripts;  // guarded by mu

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Entered() {
    std::lock_guard lock(mu);
    return entered;
  }
  std::vector<std::string> Scripts() {
    std::lock_guard lock(mu);
    return scripts;
  }
};

class GatedEngine : public Library::Engine {
 public:
  explicit GatedEngine(Gate* gate) : gate_(gate) {}
  errors::Status Apply(std::string_view script) override {
    std::unique_lock lock(gate_->mu);
    gate_->scripts.emplace_back(script);
    gate_->entered = true;
    gate_->cv.wait(lock, [&] { return gate_->open; });
    gate_->entered = false;
    return {};
  }
  errors::Result<std::string> Query(std::span<const std::string>) override { return "out"; }

 private:
  Gate* gate_;
};

Library::MakeEngine Gated(Gate* gate) {
  return [gate]() -> errors::Result<std::unique_ptr<Library::Engine>> {
    return std::make_unique<GatedEngine>(gate);
  };
}

// A call that does not end within the limit leaves its caller at the
// limit; the applier then refuses new calls at once, without running them,
// until the stuck one ends; a call queued behind it is withdrawn at its own
// limit and never runs.
TEST(LibraryTest, AStuckCallHoldsNoCallerPastTheLimit) {
  Gate gate;
  Library lib(200ms, Gated(&gate));
  auto queued = std::async(std::launch::async, [&] {
    // Placed while the first call is under way.
    EXPECT_TRUE(testutil::Eventually([&] { return gate.Entered(); }, 30s));
    return lib.Apply("queued\n");
  });
  auto st = lib.Apply("first\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsTimeout(st.error()));
  EXPECT_EQ(st.error().message(), "nft did not answer within 200ms — gave up waiting");
  EXPECT_TRUE(gate.Entered()) << "the caller waited for the stuck call to end";

  struct Case {
    const char* name;
    std::function<errors::Status()> call;
  };
  const Case cases[] = {
      {"apply", [&] { return lib.Apply("second\n"); }},
      {"query",
       [&]() -> errors::Status {
         std::vector<std::string> args = {"list", "ruleset"};
         auto q = lib.Query(args);
         if (!q) return errors::Fail(std::move(q.error()));
         return {};
       }},
  };
  for (const Case& c : cases) {
    auto busy = c.call();
    ASSERT_FALSE(busy.has_value()) << c.name;
    EXPECT_TRUE(IsTimeout(busy.error())) << c.name;
    EXPECT_EQ(busy.error().message(),
              "nft is still busy with a call that did not answer within 200ms — not run")
        << c.name;
  }
  auto behind = queued.get();
  ASSERT_FALSE(behind.has_value());
  EXPECT_TRUE(IsTimeout(behind.error()));

  gate.Open();
  ASSERT_TRUE(testutil::Eventually([&] { return lib.Apply("after\n").has_value(); }, 30s));
  EXPECT_EQ(gate.Scripts(), (std::vector<std::string>{"first\n", "after\n"}));
}

TEST(LibraryTest, AnEngineThatCannotBeMadeFailsEveryCall) {
  Library lib(5s, []() -> errors::Result<std::unique_ptr<Library::Engine>> {
    return errors::Fail("setns: Operation not permitted");
  });
  auto st = lib.Apply("add table inet korvantile\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "setns: Operation not permitted");
  std::vector<std::string> args = {"list", "ruleset"};
  auto q = lib.Query(args);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "setns: Operation not permitted");
}

// Callers on several threads at once are served one at a time, each with
// its own answer.
TEST(LibraryTest, CallsFromManyThreadsEachGetTheirAnswer) {
  Gate gate;
  gate.Open();
  Library lib(30s, Gated(&gate));
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (lib.Apply(fmt::format("{} {}\n", t, i))) ++ok;
      }
    });
  }
  callers.clear();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(gate.Scripts().size(), 200u);
}

// The real nft in process: scripts go into the namespace's kernel, a refused
// one changes nothing and reads as the nft program prints it, so the
// table's diagnosis works on it the same.
TEST(LibraryKernelTest, AppliesRefusesWholeAndSaysWhatNftSays) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto lib = ns.InProcess();
  Table table(lib.get());
  auto caps = Probe(*lib);
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  table.SetCaps(*caps);
  ASSERT_TRUE(table.Ensure().has_value());
  ASSERT_TRUE(table.Add(std::vector<Element>{E("198.51.100.7/32")}).has_value());
  auto listing = ns.Run({"nft", "list", "set", "inet", "korvantile", "banned4"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(listing->out.find("198.51.100.7 timeout 1h"), std::string::npos) << listing->out;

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
    auto after = ns.Run({"nft", "list", "set", "inet", "korvantile", "banned4"});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->out.find("192.0.2.1 "), std::string::npos) << c.name << ": " << after->out;
  }

  // The table's diagnosis drops what nft points at, as with the program.
  auto st = table.Replace({E("192.0.2.99/32")}, {E("192.0.2.1/32"), E("198.51.100.7/32")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  listing = ns.Run({"nft", "list", "set", "inet", "korvantile", "banned4"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(listing->out.find("192.0.2.1 timeout 1h"), std::string::npos) << listing->out;
}

TEST(LibraryKernelTest, QueriesAnswerAsTheProgramDoes) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto lib = ns.InProcess();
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

}  // namespace
}  // namespace korvantile::nft
