#include "cmd/korvantile-agent/service.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/log_handler.h"
#include "internal/agent/log_output.h"
#include "internal/agent/pass_trace.h"
#include "internal/agent/profiler.h"
#include "internal/buildinfo/buildinfo.h"

namespace korvantile::agentmain {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Requests stop on the first interrupt or terminate; ends when its own
// token is requested, which sends this thread a terminate of its own to
// end the wait (it stays pending until the wait takes it, so none is
// lost). It sleeps until then: no wake-ups while the agent runs.
void WaitForStop(std::stop_token self, std::stop_source service) {
  const sigset_t set = StopSignals();
  const pthread_t me = ::pthread_self();
  const std::stop_callback wake(self, [me] { ::pthread_kill(me, SIGTERM); });
  while (!self.stop_requested()) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (!self.stop_requested()) service.request_stop();
  }
}

}  // namespace

int RunService(const std::string& config_dir, const std::string& state_path, const Env& env) {
  agent::FdWriter err_writer(::fileno(env.err));
  agent::Output output(err_writer);
  const char* debug = env.getenv("KORVANTILE_DEBUG");
  const log::Level level =
      debug != nullptr && std::string_view(debug) == "1" ? log::kDebug : log::kInfo;
  log::Logger logger(std::make_shared<agent::Handler>(output, level));
  log::SetDefault(logger);
  logger.Info(kProgram,
              {{"version", buildinfo::Version()}, {"config", config_dir}, {"state", state_path}});

  // Before any other thread starts, so that every thread inherits the mask.
  // A hang-up neither stops nor reloads the agent; a reader of its standard
  // error that goes away (`2>&1 | head`) must not end it either: the write
  // then fails with EPIPE and the log carries on without that reader.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t stops = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  agent::PassTrace trace;
  std::unique_ptr<agent::Profiler> profiler;
  const char* pprof = env.getenv("KORVANTILE_PPROF");
  if (pprof != nullptr && *pprof != '\0') {
    if (auto addr = agent::ParseProfilerAddr(pprof); !addr) {
      logger.Warn(
          "KORVANTILE_PPROF must be a loopback address and port, e.g. 127.0.0.1:6060 — profiler "
          "not started",
          {{"addr", pprof}});
    } else {
      profiler = std::make_unique<agent::Profiler>(*addr, pprof, &trace, logger);
    }
  }

  std::stop_source stop;
  std::jthread signals(WaitForStop, stop);

  agent::Options options;
  options.config_dir = config_dir;
  options.state_path = state_path;
  options.logger = logger;
  options.output = &output;
  options.version = std::string(buildinfo::Version());
  options.trace = &trace;
  auto ran = agent::Run(stop.get_token(), std::move(options));
  signals.request_stop();
  signals.join();
  profiler.reset();
  if (!ran) {
    std::fprintf(env.err, "%s: %s\n", kProgram, ran.error().message().c_str());
    return agent::StateFileDamaged(ran.error()) ? kExitStateDamaged : 1;
  }
  // The stop signals stay blocked: one that came late must not end the
  // process by its default action now.
  (void)output.Close();
  return 0;
}

}  // namespace korvantile::agentmain
