/*
 * Builds journalctl's command lines, runs them and turns what happened into one status.
 * FollowCommand and PastCommand choose the arguments; Execute starts the child, passes its output
 * through a Decoder to the callback and reaps it. Run and Past then read the Outcome in a fixed
 * order: start, stop, decoding, exit.
 */
#include "internal/journal/reader.h"

#include <fmt/format.h>

#include "internal/journal/child.h"
#include "internal/journal/unit_records.h"
#include "internal/proc/look_path.h"

namespace korvantile::journal {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A start failure leaves the later fields at their defaults, so start must be looked at first.
struct Outcome {
  errors::Status start;
  errors::Status decode;
  errors::Status wait;
  bool stopped = false;
};

// Starts the command from path, decodes its output and reaps it. When
// decoding stops early the child is still writing, so it is ended before
// the wait.
Outcome Execute(std::stop_token stop, const errors::Result<std::string>& path, const Command& cmd,
                const EntryFn& fn) {
  Outcome out;
  if (!path) {
    out.start = errors::FailWrap(path.error(), "journalctl");
    return out;
  }
  Child child;
  if (auto st = child.Start(*path, cmd.program, cmd.args); !st) {
    out.start = errors::FailWrap(st.error(), "journalctl");
    return out;
  }
  {
    // If a stop was already requested, this calls Stop at once. Its destructor waits for a call
    // running on another thread, and the inner block ends before child does, so the callback
    // cannot reach a destroyed child.
    std::stop_callback on_stop(stop, [&child] { child.Stop(); });
    Decoder decoder(fn);
    out.decode = decoder.Decode([&](std::span<char> buf) { return child.Read(buf); });
    if (!out.decode) child.Stop();
    out.wait = child.Wait();
  }
  out.stopped = stop.stop_requested();
  return out;
}

}  // namespace

Command FollowCommand(const std::string& unit, const std::string& cursor) {
  Command c{kProgram, {"-f", "-o", "json", "--no-pager"}};
  const std::vector<std::string> matches = UnitMatches(unit);
  c.args.insert(c.args.end(), matches.begin(), matches.end());
  if (cursor.empty()) {
    c.args.insert(c.args.end(), {"-n", "0"});
  } else {
    c.args.insert(c.args.end(), {"--after-cursor", cursor});
  }
  return c;
}

Command PastCommand(const std::string& unit, int64_t span_nanos) {
  Command c{kProgram, {"-o", "json", "--no-pager"}};
  const std::vector<std::string> matches = UnitMatches(unit);
  c.args.insert(c.args.end(), matches.begin(), matches.end());
  if (span_nanos > 0) {
    // The division drops the fraction: 59.9 seconds give -59s, and a positive span under one
    // second gives -0s.
    c.args.insert(c.args.end(), {"--since", fmt::format("-{}s", span_nanos / kNanosPerSecond)});
  }
  return c;
}

Journalctl::Journalctl(const std::string& program) : path_(proc::LookPath(program)) {}

errors::Status Journalctl::Run(std::stop_token stop, const std::string& unit,
                               const std::string& cursor, const EntryFn& fn) const {
  Outcome out = Execute(stop, path_, FollowCommand(unit, cursor), fn);
  if (!out.start) return out.start;
  // Stopping ends the child, which can make decoding or the wait fail as well, so the stop is
  // reported ahead of both.
  if (out.stopped) return errors::Fail("journal " + unit + ": stopped", errors::Code::kCanceled);
  // Execute stops the child after a decoding error, so the exit status may then tell only of that
  // stop; the decoding error is the cause.
  if (!out.decode) return out.decode;
  if (!out.wait) return errors::FailWrap(out.wait.error(), "journalctl exited");
  // Following should go on until it is stopped, so even a clean exit is given as an error.
  return errors::Fail("journalctl exited: exit status 0");
}

errors::Status Journalctl::Past(std::stop_token stop, const std::string& unit, int64_t span_nanos,
                                const EntryFn& fn) const {
  Outcome out = Execute(stop, path_, PastCommand(unit, span_nanos), fn);
  if (!out.start) return out.start;
  if (out.stopped) return errors::Fail("journal " + unit + ": stopped", errors::Code::kCanceled);
  if (!out.decode) return out.decode;
  if (!out.wait) return errors::FailWrap(out.wait.error(), "journalctl");
  return {};
}

}  // namespace korvantile::journal
