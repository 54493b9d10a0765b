// Profiler serves the process's profiles over HTTP on a loopback address,
// when KORVANTILE_PPROF asks for it:
//
//   /debug/pprof/          an index with the heap and allocation figures
//   /debug/pprof/heap      the allocator's own statistics (malloc_info XML)
//   /debug/pprof/profile   a CPU profile (cpu_profile.h), ?seconds=N
//   /debug/pprof/trace     the main loop's passes (pass_trace.h), ?seconds=N
//
// Only loopback addresses are served (a host name is refused), a profile
// or trace runs for 1 to 60 seconds (30 and 1 by default), and one runs at
// a time: a request that finds one under way is answered 409. The server
// uses two threads, so a local client cannot make it hold more.
//
// Thread safety: the server's tasks share the trace with the main loop
// (PassTrace locks itself); destroying the Profiler ends a profile under
// way, stops the server and joins its task.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/pass_trace.h"
#include "internal/errors/error.h"
#include "internal/log/log.h"

namespace httplib {
class Server;
}

namespace korvantile::agent {

// The longest profile or trace served.
inline constexpr int kMaxProfileSeconds = 60;

struct ProfilerAddr {
  std::string host;  // a loopback IP address, without brackets
  int port = 0;
};
// host:port with a loopback IP address as host ("[::1]:6060" for IPv6);
// fails for anything else.
errors::Result<ProfilerAddr> ParseProfilerAddr(std::string_view text);

class Profiler {
 public:
  // Binds the address and serves on a task of its own, logging "profiler
  // listening"; a failure to bind is logged as "profiler could not
  // listen" and leaves the profiler idle.
  Profiler(const ProfilerAddr& addr, std::string text, PassTrace* trace, log::Logger logger);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // The bound port (the one asked for, or the one chosen for port 0); 0 when
  // nothing is served.
  int port() const { return port_; }

 private:
  void Route();

  PassTrace* trace_;
  log::Logger log_;
  std::unique_ptr<httplib::Server> server_;
  std::stop_source stop_;
  std::mutex busy_;  // held while a profile or trace runs
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvantile::agent
