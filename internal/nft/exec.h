// Exec runs the nft program: Apply feeds a script to "nft -f -", Query runs
// nft with the given arguments and returns its standard output.
//
// The program is found once, when the Exec is made (the agent makes its own
// at start): a bare "nft" is looked up then in PATH's absolute directories
// and every run starts that absolute path, so a program put on PATH later
// is never run. nft runs with a fixed, minimal environment (the system's
// program directories and "LC_ALL=C": the diagnosis of refused scripts reads
// nft's English phrases), nothing of what the process inherited, never
// through a shell, and a nft that exits before reading its script cannot
// raise SIGPIPE here.
//
// Every run has a time limit: an nft that has not ended within it (a
// kernel lock held elsewhere, a wedged netlink socket) is killed, so no
// caller waits on it for longer than the limit.
//
// Faults: Apply "nft: <run failure>: <output, trimmed>", with the run
// failure (an exit status, a failure to start, or "start nft: ..." when no
// nft was found when the Exec was made) kept as the cause; Query
// "nft: <run failure>"; a run past its limit "nft did not answer within
// <limit> — ended it" (kTimeout, IsTimeout) from both. Stateless apart from
// the path and the limit: safe across threads, and copies work the same.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "internal/nft/applier.h"

namespace korvantile::nft {

// How long one nft run may take. A healthy nft applies a page of 5000
// elements or lists a large set in well under a second; this leaves room for
// a loaded machine and still bounds what a hung nft costs its caller.
inline constexpr std::chrono::seconds kRunLimit{20};

class Exec : public Applier, public Querier {
 public:
  // path: the program to run; empty means "nft", found through PATH now.
  explicit Exec(std::string path = {}, std::chrono::nanoseconds limit = kRunLimit);

  errors::Status Apply(std::string_view script) override;
  errors::Result<std::string> Query(std::span<const std::string> args) override;

  // The program every run starts: absolute when it was found on PATH.
  const std::string& path() const { return path_; }
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  std::string path_;
  std::chrono::nanoseconds limit_;
};

}  // namespace korvantile::nft
