// CopiesEnded is what Store::EndDuplicateCopies reports: how many duplicate
// fleet copies it ended, and whether it ran to the end. When the mark that
// the repair ran fails to be written, the rows it ended stay ended, so the
// count is kept beside the error. A plain value.
#pragma once

#include <cstdint>

#include "internal/errors/error.h"

namespace korvantile::store {

struct [[nodiscard]] CopiesEnded {
  int64_t ended = 0;      // rows this call ended, also when it failed
  errors::Status status;  // success, or "store: ending duplicate copies: ..."

  bool ok() const { return status.has_value(); }
};

}  // namespace korvantile::store
