// StoreHistory serves the decider's History from a view of the state file.
// It holds a reference to the Store, which must outlive it; like the Store
// view it is used from that view's owner task only.
#pragma once

#include "internal/sanction/history.h"
#include "internal/store/store.h"

namespace korvantile::sanction {

class StoreHistory : public History {
 public:
  explicit StoreHistory(store::Store& store) : store_(store) {}

  errors::Result<std::optional<store::Sanction>> ActiveSanctionFor(std::string_view value,
                                                                   store::Time now) override {
    return store_.ActiveSanctionFor(value, now);
  }
  errors::Result<int64_t> SanctionCountSince(std::string_view value, store::Time since) override {
    return store_.SanctionCountSince(value, since);
  }

 private:
  store::Store& store_;
};

}  // namespace korvantile::sanction
