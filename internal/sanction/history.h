// History is the decider's view of the stored sanctions: the durable record
// behind its cache of active bans and its count of an offender's earlier
// bans. The state file serves it (StoreHistory); tests put a fake behind it.
//
// Values are canonical sanction value texts ("203.0.113.7/32",
// "2001:db8:1:2::/64"). Implementations are used from the decider's owner
// task only and need not be safe across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/store/sanction.h"
#include "internal/store/time.h"

namespace korvantile::sanction {

class History {
 public:
  virtual ~History() = default;

  // The enforced sanction of exactly `value` active at `now` that ends last;
  // nullopt without an error when there is none.
  virtual errors::Result<std::optional<store::Sanction>> ActiveSanctionFor(std::string_view value,
                                                                           store::Time now) = 0;
  // The value's earlier enforced sanctions that still count: ended at or
  // after `since` (the zero time: all), not lifted, started after the end of
  // the value's latest lifted sanction.
  virtual errors::Result<int64_t> SanctionCountSince(std::string_view value, store::Time since) = 0;
};

}  // namespace korvantile::sanction
