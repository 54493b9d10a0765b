/*
 * Serves heap figures, CPU profiles and main-loop traces over HTTP. The constructor sets up the
 * server, registers the routes, binds, and only then starts the thread that accepts requests. The
 * two timed routes share one path: read the seconds, try to take busy_, then run the profile or
 * trace on the server's own thread while holding it. Both get a token from stop_, which the
 * destructor triggers before it stops the server and joins the thread.
 */
#include "internal/agent/profiler.h"

#include <malloc.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <httplib.h>

#include "internal/agent/cpu_profile.h"
#include "internal/agent/memory.h"
#include "internal/netaddr/addr.h"

namespace korvantile::agent {
namespace {

// Threads of the server: one for a profile under way, one for the rest.
constexpr size_t kServerThreads = 2;
constexpr int kDefaultProfileSeconds = 30;
constexpr int kDefaultTraceSeconds = 1;

// The seconds asked for, within 1..kMaxProfileSeconds; nullopt when not a number.
std::optional<int> Seconds(const httplib::Request& req, int fallback) {
  // The whole text must be a number: "0" and "-3" become 1, "500" becomes 60, while "1.5" leaves
  // ".5" unread and gives nullopt, as do an empty text and a number too large for int.
  if (!req.has_param("seconds")) return fallback;
  const std::string text = req.get_param_value("seconds");
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::clamp(n, 1, kMaxProfileSeconds);
}

std::string Index() {
  // mallinfo2 has size_t fields, where the older mallinfo has int ones that wrap on a large heap.
  const struct mallinfo2 mi = ::mallinfo2();
  const HeapAndTasks ht = MeasureHeapAndTasks();
  std::string out = "korvantile-agent profiles\n\n";
  auto line = [&out](std::string_view key, int64_t v) {
    out.append(key).append(" ").append(std::to_string(v)).append("\n");
  };
  line("heap_live_bytes", ht.heap);
  line("heap_arena_bytes", static_cast<int64_t>(mi.arena));
  line("heap_mmapped_bytes", static_cast<int64_t>(mi.hblkhd));
  line("heap_free_bytes", static_cast<int64_t>(mi.fordblks));
  line("resident_bytes", Resident());
  line("tasks", ht.tasks);
  out +=
      "\n/debug/pprof/heap      the allocator's statistics (malloc_info XML)\n"
      "/debug/pprof/profile   a CPU profile, ?seconds=N (1-60, default 30), gperftools' format\n"
      "/debug/pprof/trace     the main loop's passes, ?seconds=N (1-60, default 1), Chrome "
      "trace-event JSON\n";
  return out;
}

std::string MallocInfo() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&buf, &size);
  if (f == nullptr) return "";
  ::malloc_info(0, f);
  // buf and size are certain to hold the final text once the stream is closed, so the copy comes
  // after fclose. The buffer is malloc'ed and belongs to the caller, hence the free.
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

}  // namespace

errors::Result<ProfilerAddr> ParseProfilerAddr(std::string_view text) {
  // The last colon splits off the port, since an IPv6 host has colons of its own. "[::1]:6060"
  // gives "[::1]" and "6060"; "::1:6060" gives "::1", which is refused below for lack of brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail("no port", errors::Code::kInvalid);
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return errors::Fail("an IPv6 address goes in brackets", errors::Code::kInvalid);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // An empty port, trailing characters and values outside 0..65535 all fail here. Port 0 passes
  // and later means that the system picks one.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return errors::Fail("no port", errors::Code::kInvalid);
  }
  auto addr = netaddr::Addr::Parse(host);
  if (!addr || !addr->IsLoopback()) {
    return errors::Fail("not a loopback address", errors::Code::kInvalid);
  }
  // The host is the parsed address written out again, so it carries no brackets.
  return ProfilerAddr{addr->ToString(), port};
}

Profiler::Profiler(const ProfilerAddr& addr, std::string text, PassTrace* trace, log::Logger logger)
    : trace_(trace), log_(std::move(logger)), server_(std::make_unique<httplib::Server>()) {
  // The server takes ownership of the pool this returns.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // Address reuse after a restart, but no sharing of the port with another
  // socket (the library's default would allow that).
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Route();
  const int port = addr.port == 0 ? server_->bind_to_any_port(addr.host)
                                  : (server_->bind_to_port(addr.host, addr.port) ? addr.port : -1);
  // Returning here leaves thread_ not joinable and port_ at 0, which is how the destructor and
  // port() know that nothing is served.
  if (port <= 0) {
    log_.Warn("profiler could not listen",
              {{"addr", text}, {"err", errors::Error::FromErrno("bind", errno)}});
    return;
  }
  port_ = port;
  log_.Info("profiler listening", {{"addr", text}});
  // Started last, because requests can arrive as soon as it runs and the routes must be in place
  // by then. An end of serving after a stop request is expected and not logged.
  thread_ = std::thread([this, text] {
    if (!server_->listen_after_bind() && !stop_.stop_requested()) {
      log_.Warn("profiler could not listen", {{"addr", text}, {"err", "serving ended"}});
    }
  });
}

Profiler::~Profiler() {
  // Comes first so that a profile under way is told to end early; the join below waits for running
  // handlers, which could otherwise take up to kMaxProfileSeconds.
  stop_.request_stop();
  if (thread_.joinable()) {
    // stop() does nothing until the accept loop runs.
    while (!server_->is_running()) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }
}

void Profiler::Route() {
  server_->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Index(), "text/plain; charset=utf-8");
  });
  server_->Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(MallocInfo(), "text/xml");
  });
  // Captures just this, so the handlers below keep their own copy after Route returns.
  auto one_at_a_time = [this](const httplib::Request& req, httplib::Response& res, int fallback,
                              auto&& take) {
    const std::optional<int> seconds = Seconds(req, fallback);
    if (!seconds) {
      res.status = 400;
      res.set_content("seconds must be a whole number\n", "text/plain");
      return;
    }
    // Tries the lock instead of waiting: a waiting request would occupy the second server thread
    // and block the index and heap pages too. The lock is held until take returns.
    std::unique_lock lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 409;
      res.set_content("another profile is being taken — one at a time\n", "text/plain");
      return;
    }
    take(std::chrono::seconds(*seconds), res);
  };
  server_->Get("/debug/pprof/profile", [this, one_at_a_time](const httplib::Request& req,
                                                             httplib::Response& res) {
    one_at_a_time(req, res, kDefaultProfileSeconds, [&](auto span, httplib::Response& r) {
      auto profile = CpuProfile(span, stop_.get_token());
      if (!profile) {
        r.status = 500;
        r.set_content(profile.error().message() + "\n", "text/plain");
        return;
      }
      r.set_header("Content-Disposition", "attachment; filename=\"cpu.prof\"");
      r.set_content(std::move(*profile), "application/octet-stream");
    });
  });
  server_->Get("/debug/pprof/trace", [this, one_at_a_time](const httplib::Request& req,
                                                           httplib::Response& res) {
    one_at_a_time(req, res, kDefaultTraceSeconds, [&](auto span, httplib::Response& r) {
      // Checked inside take, so bad seconds still give 400 and a busy profiler 409 before this
      // 404.
      if (trace_ == nullptr) {
        r.status = 404;
        r.set_content("no main loop to trace\n", "text/plain");
        return;
      }
      r.set_content(trace_->Take(span, stop_.get_token()), "application/json");
    });
  });
}

}  // namespace korvantile::agent
