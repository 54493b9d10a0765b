// Reading the journal of one systemd unit through the journalctl program.
//
// Run follows the unit ("-f -o json --no-pager", the matches of its records
// (UnitMatches: "-u UNIT" for most), then "-n 0" without a cursor, so no
// past records flood a starting agent, or "--after-cursor CURSOR", so a
// restart neither loses nor repeats records) and hands every
// record to the callback until the stop token is triggered or journalctl
// ends; it always gives an error: kCanceled when stopped, else the decoding
// error, else "journalctl exited: <status>". Past prints the unit's journal
// of a recent span ("--since -Ns", the span's whole seconds) or all of it,
// and gives an error only when reading fails or journalctl ends badly
// ("journalctl: <status>"). Start failures read "journalctl: <cause>".
//
// journalctl is found once, when its Journalctl is made (the agent makes
// its own at start): a bare name is looked up then in PATH's absolute
// directories (proc::LookPath), and every run starts that path, so a
// program put on the program path later, or in the working directory, is
// never run; one not found then fails every run with "journalctl: <why>".
// It runs with the fixed environment of the system programs the agent
// runs (proc::MinimalEnvironment): nothing of the agent's own environment
// reaches it.
//
// The child never inherits the agent's descriptors and never outlives the
// thread that runs it (see Child). Records longer than the decoder's limit
// are passed over (see Decoder). Blocking: both block their caller's thread;
// the callback runs on it, and a callback that blocks holds back journalctl.
// Several readers may run at once, also through one Journalctl, which is
// immutable once made and safe to share across threads.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/journal/decode.h"

namespace korvantile::journal {

// The program run; found on PATH when its Journalctl is made.
inline constexpr const char* kProgram = "journalctl";

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The follow command for a unit, after the cursor when one is given.
Command FollowCommand(const std::string& unit, const std::string& cursor);
// The command that prints the past span (zero or less: the whole journal).
Command PastCommand(const std::string& unit, int64_t span_nanos);

class Journalctl {
 public:
  // program: a path, or a bare name looked up now.
  explicit Journalctl(const std::string& program = kProgram);

  errors::Status Run(std::stop_token stop, const std::string& unit, const std::string& cursor,
                     const EntryFn& fn) const;
  errors::Status Past(std::stop_token stop, const std::string& unit, int64_t span_nanos,
                      const EntryFn& fn) const;

 private:
  errors::Result<std::string> path_;  // the program's path, or why it was not found
};

}  // namespace korvantile::journal
