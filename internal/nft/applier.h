// Applier and Querier are the two things the system needs of nftables:
// apply one script in one run (a transaction: a refused script changes
// nothing), and run nft with arguments and read what it prints.
//
// Library (library.h) serves both through libnftables in a helper process,
// Exec (exec.h) by running the nft program; tests put stand-ins behind the
// same interfaces. A value that is an Applier may also be a Querier: code
// that reads counters asks for that side with dynamic_cast and reads no
// counters when it is missing.
//
// Implementations say whether they are safe across threads; both of those
// are.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::nft {

class Applier {
 public:
  virtual ~Applier() = default;
  virtual errors::Status Apply(std::string_view script) = 0;
};

// Whether an Apply or Query failed because nft did not answer in time (the
// run was ended), rather than because nft refused: such a failure says
// nothing about the script.
inline bool IsTimeout(const errors::Error& err) { return err.Is(errors::Code::kTimeout); }

class Querier {
 public:
  virtual ~Querier() = default;
  // The bytes nft wrote to standard output.
  virtual errors::Result<std::string> Query(std::span<const std::string> args) = 0;
};

}  // namespace korvantile::nft
