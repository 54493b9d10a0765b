#include "internal/nft/exec.h"

#include <fmt/format.h>

#include <cerrno>

#include "internal/duration/duration.h"
#include "internal/proc/environment.h"
#include "internal/proc/look_path.h"
#include "internal/proc/run.h"
#include "internal/text/strings.h"

namespace korvantile::nft {
namespace {

constexpr const char* kProgram = "nft";

// The program's path as found now: a bare name is looked up on PATH, and
// stays bare when PATH holds none.
std::string Resolved(std::string path) {
  if (path.empty()) path = kProgram;
  if (path.find('/') != std::string::npos) return path;
  auto found = proc::LookPath(path);
  return found ? std::move(*found) : path;
}

// Runs spec, whose program a bare name when it was not found on PATH: that
// fails to start as a missing program does, and is never looked up again.
errors::Result<proc::Output> RunFound(const proc::Spec& spec) {
  if (spec.program.find('/') == std::string::npos) {
    return errors::Fail(errors::Error::FromErrno("start " + spec.program, ENOENT));
  }
  return proc::Run(spec);
}

proc::Spec SpecFor(const std::string& path, std::chrono::nanoseconds limit,
                   std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = path;
  spec.args = std::move(args);
  spec.env = proc::MinimalEnvironment();
  spec.timeout = limit;
  return spec;
}

// A run past its limit, said plainly; the run's own failure (kTimeout) is
// the cause.
errors::Error TimedOut(errors::Error failure, std::chrono::nanoseconds limit) {
  return errors::Error(
      fmt::format("nft did not answer within {} — ended it", duration::Format(limit.count())),
      std::move(failure));
}

}  // namespace

Exec::Exec(std::string path, std::chrono::nanoseconds limit)
    : path_(Resolved(std::move(path))), limit_(limit) {}

errors::Status Exec::Apply(std::string_view script) {
  proc::Spec spec = SpecFor(path_, limit_, {"-f", "-"});
  spec.input = std::string(script);
  spec.merge_stderr = true;
  auto out = RunFound(spec);
  errors::Error failure;
  std::string_view text;
  if (!out) {
    if (IsTimeout(out.error())) return errors::Fail(TimedOut(std::move(out.error()), limit_));
    failure = std::move(out.error());
  } else if (auto st = out->exit.Check(); !st) {
    failure = std::move(st.error());
    text = text::TrimSpace(out->out);
  } else {
    return {};
  }
  std::string message = fmt::format("nft: {}: {}", failure.message(), text);
  return errors::Fail(errors::Error(std::move(message), std::move(failure)));
}

errors::Result<std::string> Exec::Query(std::span<const std::string> args) {
  auto out = RunFound(SpecFor(path_, limit_, {args.begin(), args.end()}));
  if (!out) {
    if (IsTimeout(out.error())) return errors::Fail(TimedOut(std::move(out.error()), limit_));
    return errors::FailWrap(std::move(out.error()), "nft");
  }
  if (auto st = out->exit.Check(); !st) return errors::FailWrap(std::move(st.error()), "nft");
  return std::move(out->out);
}

}  // namespace korvantile::nft
