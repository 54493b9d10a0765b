#include "internal/agent/cpu_profile.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvantile::agent {
namespace {

// Frames kept per sample, and samples per profile (a minute at 100 Hz on
// several busy threads).
constexpr int kMaxDepth = 64;
constexpr size_t kMaxSamples = 32768;
// Frames of the handler and of the signal return path at the top of a stack.
constexpr int kHandlerFrames = 2;

struct Sample {
  int depth = 0;
  void* pcs[kMaxDepth];
};

// The buffer the handler fills; set before the timer starts, cleared after
// it stops.
std::atomic<Sample*> g_samples{nullptr};
std::atomic<size_t> g_next{0};
// Handlers running now; the buffer is read only once none runs.
std::atomic<int> g_in_handler{0};

void OnProf(int) {
  const int saved = errno;
  g_in_handler.fetch_add(1, std::memory_order_acquire);
  Sample* samples = g_samples.load(std::memory_order_acquire);
  if (samples != nullptr) {
    const size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxSamples) samples[i].depth = ::backtrace(samples[i].pcs, kMaxDepth);
  }
  g_in_handler.fetch_sub(1, std::memory_order_release);
  errno = saved;
}

void Word(std::string& out, uintptr_t w) {
  out.append(reinterpret_cast<const char*>(&w), sizeof w);
}

errors::Status SetTimer(long usec) {
  struct itimerval t {};
  t.it_interval.tv_usec = usec;
  t.it_value.tv_usec = usec;
  if (::setitimer(ITIMER_PROF, &t, nullptr) != 0) {
    return errors::Fail(errors::Error::FromErrno("setitimer", errno));
  }
  return {};
}

}  // namespace

errors::Result<std::string> CpuProfile(std::chrono::nanoseconds span, std::stop_token stop) {
  constexpr long kPeriodUsec = 1'000'000 / kProfileHz;
  // The first backtrace may load the unwinder: never in the handler.
  void* warm[4];
  (void)::backtrace(warm, 4);
  std::vector<Sample> samples(kMaxSamples);
  g_next.store(0);
  g_samples.store(samples.data(), std::memory_order_release);

  struct sigaction action {
  }, previous{};
  action.sa_handler = OnProf;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPROF, &action, &previous) != 0) {
    g_samples.store(nullptr);
    return errors::Fail(errors::Error::FromErrno("sigaction", errno));
  }
  errors::Status armed = SetTimer(kPeriodUsec);
  if (armed) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, span, [] { return false; });
  }
  (void)SetTimer(0);
  g_samples.store(nullptr, std::memory_order_release);
  ::sigaction(SIGPROF, &previous, nullptr);
  if (!armed) return std::unexpected(std::move(armed.error()));

  // A handler that took the buffer before it was withdrawn may still be
  // writing it; with the timer off, that is one handler's run at most.
  while (g_in_handler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  const size_t taken = std::min(g_next.load(), kMaxSamples);
  std::map<std::vector<uintptr_t>, uintptr_t> stacks;
  for (size_t i = 0; i < taken; ++i) {
    const Sample& s = samples[i];
    if (s.depth <= kHandlerFrames) continue;
    std::vector<uintptr_t> pcs;
    for (int f = kHandlerFrames; f < s.depth; ++f)
      pcs.push_back(reinterpret_cast<uintptr_t>(s.pcs[f]));
    ++stacks[pcs];
  }
  std::string out;
  for (uintptr_t w :
       {uintptr_t{0}, uintptr_t{3}, uintptr_t{0}, uintptr_t(kPeriodUsec), uintptr_t{0}}) {
    Word(out, w);
  }
  for (const auto& [pcs, count] : stacks) {
    Word(out, count);
    Word(out, pcs.size());
    for (uintptr_t pc : pcs) Word(out, pc);
  }
  for (uintptr_t w : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0}}) Word(out, w);
  std::ifstream maps("/proc/self/maps");
  out.append(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
  return out;
}

}  // namespace korvantile::agent
