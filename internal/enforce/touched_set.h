// TouchedSet holds the values (canonical prefix texts) the live path banned,
// extended, expanded or lifted while a restore of the stored bans runs (at
// start, or after the kernel lost the table), so that the restore leaves
// them alone; once the restore ends its driver takes the set out, and
// from then on Mark records nothing and IsTouched finds nothing until the
// next restore opens it again.
//
// Thread safety: one lock (mu_), held for one lookup, insert or take; Mark
// and Take run on the main loop, IsTouched on the restore's applier task.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/netaddr/prefix.h"

namespace korvantile::enforce {

class TouchedSet {
 public:
  void Mark(const std::string& value) {
    std::lock_guard lock(mu_);
    if (open_) values_.insert(value);
  }
  bool IsTouched(const netaddr::Prefix& p) const {
    std::lock_guard lock(mu_);
    return open_ && values_.contains(p.ToString());
  }
  // Takes every value out and closes the set until Open.
  std::unordered_set<std::string> Take() {
    std::lock_guard lock(mu_);
    open_ = false;
    return std::exchange(values_, {});
  }
  // Records again, for a restore that begins.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> values_;  // guarded by mu_
  bool open_ = true;                        // guarded by mu_
};

}  // namespace korvantile::enforce
