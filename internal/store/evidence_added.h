// EvidenceAdded is what Store::AddNewEvidence reports: how many lines this
// call stored, and whether it ran to the end. A failed insert stops the call
// part-way; the lines stored before it stay (in the batch when one is open),
// so the count is kept beside the error rather than lost with it. A plain
// value.
#pragma once

#include "internal/errors/error.h"

namespace korvantile::store {

struct [[nodiscard]] EvidenceAdded {
  int stored = 0;         // lines stored by this call, also when it failed
  errors::Status status;  // success, or "store: add evidence: ..."

  bool ok() const { return status.has_value(); }
};

}  // namespace korvantile::store
