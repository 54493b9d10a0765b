/*
 * Tests the address parser directly and the server through real HTTP requests to a loopback port
 * chosen by the system. The fixture keeps a log handler, a PassTrace and a Profiler together, so a
 * test can look at the log and feed spans into the trace while a request is waiting. The timed
 * tests run a second thread that gives the profiler something to measure.
 */
#include "internal/agent/profiler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/testutil/eventually.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;

TEST(ProfilerTest, OnlyLoopbackAddressesAreServed) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
  };
  // Refused for different reasons: a host name, a public or private address, no colon, an IPv6
  // address without brackets, an empty port, a port above 65535, and an IPv4-mapped address whose
  // inner address is not loopback.
  const Case cases[] = {
      {"127.0.0.1:6060", true, "127.0.0.1"},
      {"127.0.0.2:6060", true, "127.0.0.2"},
      {"[::1]:6060", true, "::1"},
      {"localhost:6060", false, ""},
      {"10.0.0.1:6060", false, ""},
      {"6060", false, ""},
      {"::1:6060", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:70000", false, ""},
      {"[::ffff:10.0.0.1]:6060", false, ""},
  };
  for (const Case& c : cases) {
    auto addr = ParseProfilerAddr(c.text);
    EXPECT_EQ(addr.has_value(), c.ok) << c.text;
    if (addr && c.ok) {
      EXPECT_EQ(addr->host, c.host) << c.text;
      EXPECT_EQ(addr->port, 6060) << c.text;
    }
  }
}

class ProfilerServed : public ::testing::Test {
 protected:
  ProfilerServed() : profiler_({"127.0.0.1", 0}, "127.0.0.1:0", &trace_, log::Logger(logs_)) {}
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", profiler_.port());
    // Longer than the 60 seconds a profile may last, so the client does not give up on a slow but
    // valid answer.
    c.set_read_timeout(70, 0);
    return c.Get(path);
  }

  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  PassTrace trace_;
  // Declared last: it holds a pointer to trace_, so it must be built after it and destroyed before
  // it.
  Profiler profiler_;
};

TEST_F(ProfilerServed, IndexHeapAndBadSeconds) {
  ASSERT_GT(profiler_.port(), 0);
  ASSERT_EQ(logs_->Records().at(0).message, "profiler listening");
  auto index = Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("\nheap_live_bytes "), std::string::npos) << index->body;
  EXPECT_NE(index->body.find("\nresident_bytes "), std::string::npos);
  auto heap = Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_NE(heap->body.find("<malloc"), std::string::npos);
  auto bad = Get("/debug/pprof/profile?seconds=soon");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(ProfilerServed, CpuProfileInTheProfilersFormatOneAtATime) {
  std::atomic<bool> done{false};
  std::thread busy([&] {
    // The profile timer counts CPU time, so a thread has to burn some for samples to appear;
    // volatile keeps the loop from being optimized away.
    volatile uint64_t x = 0;
    while (!done) x = x * 31 + 7;
  });
  auto first =
      std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=1"); });
  // The second asks once the first is sampling: its profile timer runs.
  ASSERT_TRUE(testutil::Eventually(
      [] {
        itimerval t{};
        return ::getitimer(ITIMER_PROF, &t) == 0 &&
               (t.it_interval.tv_sec != 0 || t.it_interval.tv_usec != 0);
      },
      testutil::kPatience, 1ms));
  // Asks for the trace while a CPU profile runs, which shows that the two routes share one lock.
  auto second = Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  // The busy thread is stopped after this, so it burns CPU during the whole sampling second.
  auto profile = first.get();
  done = true;
  busy.join();
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->status, 200);
  const std::string& b = profile->body;
  // Five header words, then at least three more: 64 bytes where a word is 8 bytes.
  ASSERT_GT(b.size(), 8 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, b.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_EQ(header[3], 10000u);  // microseconds between samples
  // Samples of the busy thread, then the trailer and the memory map.
  uintptr_t count = 0;
  // The first sample record follows the header, at byte 40 with 8-byte words, and begins with its
  // count.
  std::memcpy(&count, b.data() + sizeof header, sizeof count);
  EXPECT_GT(count, 0u);
  EXPECT_NE(b.find("agent_test"), std::string::npos) << "the map names the program";
}

TEST_F(ProfilerServed, TraceOfThePassesInTraceEventJson) {
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      // A span looks at the trace's flag when it is made, so a pass already running when the trace
      // starts is not recorded and the first event is a whole pass.
      TraceSpan pass(&trace_, "pass");
      std::this_thread::sleep_for(5ms);
    }
  });
  auto trace = Get("/debug/pprof/trace?seconds=1");
  done = true;
  loop.join();
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->status, 200);
  auto json = nlohmann::json::parse(trace->body);
  const auto& events = json.at("traceEvents");
  // Passes of 5 ms could give nearly 200 events in a second; the low bound leaves room for a slow
  // machine.
  ASSERT_GT(events.size(), 10u);
  EXPECT_EQ(events[0].at("name"), "pass");
  EXPECT_EQ(events[0].at("ph"), "X");
  EXPECT_GE(events[0].at("dur").get<double>(), 4000.0);  // microseconds
  EXPECT_FALSE(trace_.on());
}

TEST(ProfilerTest, AnAddressInUseIsAWarning) {
  auto logs = std::make_shared<log::MemoryHandler>();
  PassTrace trace;
  Profiler first({"127.0.0.1", 0}, "127.0.0.1:0", &trace, log::Logger());
  ASSERT_GT(first.port(), 0);
  const std::string text = "127.0.0.1:" + std::to_string(first.port());
  Profiler second({"127.0.0.1", first.port()}, text, &trace, log::Logger(logs));
  // The second profiler fails to bind: SO_REUSEADDR does not let two sockets listen on one port.
  // Port 0 and a single log record show that it never got as far as listening.
  EXPECT_EQ(second.port(), 0);
  ASSERT_EQ(logs->Records().size(), 1u);
  EXPECT_EQ(logs->Records()[0].message, "profiler could not listen");
}

}  // namespace
}  // namespace korvantile::agent
