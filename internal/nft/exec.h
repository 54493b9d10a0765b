// Exec runs the nft program: Apply feeds a script to "nft -f -", Query runs
// nft with the given arguments and returns its standard output.
//
// nft always runs in the C locale ("LC_ALL=C" replaces whatever the process
// inherited; the diagnosis of refused scripts reads nft's English phrases),
// never through a shell, and a nft that exits before reading its script
// cannot raise SIGPIPE here.
//
// Faults: Apply "nft: <run failure>: <output, trimmed>", with the run
// failure (an exit status or a failure to start) kept as the cause; Query
// "nft: <run failure>". Stateless apart from the path: safe across threads,
// and copies work the same.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/nft/applier.h"

namespace korvantile::nft {

class Exec : public Applier, public Querier {
 public:
  // path: the program to run; empty means "nft", found through PATH.
  explicit Exec(std::string path = {}) : path_(std::move(path)) {}

  errors::Status Apply(std::string_view script) override;
  errors::Result<std::string> Query(std::span<const std::string> args) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvantile::nft
