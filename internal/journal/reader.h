// Reading the journal of one systemd unit through the journalctl program.
//
// Run follows the unit ("-f -o json --no-pager -u UNIT", then "-n 0" without
// a cursor, so no past records flood a starting agent, or "--after-cursor
// CURSOR", so a restart neither loses nor repeats records) and hands every
// record to the callback until the stop token is triggered or journalctl
// ends; it always gives an error: kCanceled when stopped, else the decoding
// error, else "journalctl exited: <status>". Past prints the unit's journal
// of a recent span ("--since -Ns", the span's whole seconds) or all of it,
// and gives an error only when reading fails or journalctl ends badly
// ("journalctl: <status>"). Start failures read "journalctl: <cause>".
//
// The child never inherits the agent's descriptors and never outlives the
// thread that runs it (see Child). Records longer than the decoder's limit
// are passed over (see Decoder). Blocking: both block their caller's thread;
// the callback runs on it, and a callback that blocks holds back journalctl.
// Several readers may run at once; they share nothing.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/journal/decode.h"

namespace korvantile::journal {

// The program run; found on PATH.
inline constexpr const char* kProgram = "journalctl";

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The follow command for a unit, after the cursor when one is given.
Command FollowCommand(const std::string& unit, const std::string& cursor);
// The command that prints the past span (zero or less: the whole journal).
Command PastCommand(const std::string& unit, int64_t span_nanos);

errors::Status Run(std::stop_token stop, const std::string& unit, const std::string& cursor,
                   const EntryFn& fn);
errors::Status Past(std::stop_token stop, const std::string& unit, int64_t span_nanos,
                    const EntryFn& fn);

}  // namespace korvantile::journal
