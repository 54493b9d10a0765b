// Test helpers for the agent's kernel tests (kernel_faults_test.cc,
// reload_faults_test.cc): attackers written into the followed auth.log,
// what the namespace's kernel holds of them, and the health row.
//
// Test-only; plain functions.
#pragma once

#include <fmt/format.h>

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/store/health.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/temp_dir.h"

// In a namespace of their own: the agent's tests are built as unity
// batches, whose other files have helpers of these names.
namespace korvantile::agentmain::kt {

// The program path of the system's own nft, behind a stand-in.
inline constexpr std::string_view kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

inline std::string Attacker(int i) { return fmt::format("203.0.113.{}", 10 + i); }

// Sets the agent's fake wall clock to offset ("+0", "-1.9" a step back).
// The file is replaced whole, never rewritten in place: libfaketime reads it
// at every look at the clock, and a build of 2024 ends the process when it
// reads the empty file a rewrite leaves for a moment.
inline void SetClock(const testutil::AgentHarness& h, std::string_view offset) {
  h.Write("faketime.next", std::string(offset) + "\n");
  std::filesystem::rename(h.Path("faketime.next"), h.Path("faketime"));
}

// The environment that gives the agent its wall clock from libfaketime,
// moved by SetClock. libfaketime reads the clock's file at every look at the
// clock, from every thread, into buffers of its own: a ThreadSanitizer build
// of the agent is told to leave those races alone, which are not the agent's,
// and an AddressSanitizer build to take the library preloaded before its own
// runtime.
inline std::vector<std::string> FakeClockEnv(const testutil::AgentHarness& h) {
  SetClock(h, "+0");
  h.Write("tsan.supp", "called_from_lib:libfaketime.so.1\nrace:libfaketime.so.1\n");
  return {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
          "FAKETIME_TIMESTAMP_FILE=" + h.Path("faketime"), "FAKETIME_NO_CACHE=1",
          "FAKETIME_DONT_FAKE_MONOTONIC=1", "TSAN_OPTIONS=suppressions=" + h.Path("tsan.supp"),
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// Three failed logins from the address: a ban under the banning tree's rule.
inline void Attack(const testutil::AgentHarness& h, std::string_view address) {
  std::string lines;
  for (const char* user : {"root", "admin", "oracle"}) {
    lines += fmt::format("Failed password for {} from {} port 4022 ssh2\n", user, address);
  }
  h.Append("logs/auth.log", lines);
}

inline std::string ListSet(testutil::AgentHarness& h, const std::string& set) {
  auto out = h.Namespace().Run({"nft", "list", "set", "inet", "korvantile", set});
  return out ? out->out : "";
}

inline std::optional<store::Health> HealthOf(const testutil::AgentHarness& h) {
  auto s = h.State();
  if (!s) return std::nullopt;
  auto health = s->Health();
  return health ? *health : std::nullopt;
}

// The process id of the agent's nft helper (its child named
// "korvantile-nft"), 0 while it has none.
inline pid_t HelperOf(const testutil::AgentHarness& h) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, so read after
    // its closing parenthesis.
    const std::string stat = testutil::TempDir::Read(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(korvantile-nft)") == std::string::npos) continue;
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == h.Pid()) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// Whether the process is gone and reaped.
inline bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Makes the agent's nft slow, as one that waits for the kernel is: while it
// lives, the agent's helper is stopped for 1.5 s of every 2, whichever
// helper the agent has at the time.
class SlowHelper {
 public:
  explicit SlowHelper(const testutil::AgentHarness& h)
      : thread_([this, &h](std::stop_token stop) { Run(stop, h); }) {}

 private:
  void Run(std::stop_token stop, const testutil::AgentHarness& h) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto pause = [&](std::chrono::milliseconds d) {
      cv.wait_for(lock, stop, d, [] { return false; });
    };
    while (!stop.stop_requested()) {
      const pid_t helper = HelperOf(h);
      if (helper > 0) ::kill(helper, SIGSTOP);
      pause(std::chrono::milliseconds(1500));
      if (helper > 0) ::kill(helper, SIGCONT);
      pause(std::chrono::milliseconds(500));
    }
  }
  std::jthread thread_;
};

// Seconds of an nft time text: "59m38s512ms", "1h", "2d23h".
inline int64_t SecondsOf(std::string_view text) {
  int64_t total = 0, n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
    } else if (c == 'm' && i + 1 < text.size() && text[i + 1] == 's') {
      n = 0;
      ++i;
    } else {
      total += n * (c == 'd' ? 86400 : c == 'h' ? 3600 : c == 'm' ? 60 : 1);
      n = 0;
    }
  }
  return total;
}

// The time the kernel's element of `text` has left ("expires ..."), in
// seconds; -1 when the listing lacks it.
inline int64_t ExpiresIn(const std::string& listing, const std::string& text) {
  auto at = listing.find(text + " timeout ");
  if (at == std::string::npos) return -1;
  auto expires = listing.find(" expires ", at);
  if (expires == std::string::npos) return -1;
  expires += 9;
  auto end = listing.find_first_of(",\n }", expires);
  return SecondsOf(std::string_view(listing).substr(expires, end - expires));
}

}  // namespace korvantile::agentmain::kt
