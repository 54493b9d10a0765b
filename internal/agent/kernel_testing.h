// LockedKernel is the kernel stand-in of the agent's tests: a FakeKernel
// behind a lock, since the main loop and the restore's applier task both
// apply scripts. Test-only.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nft/applier.h"
#include "internal/nft/fake_kernel.h"

namespace korvantile::agent::testing {

class LockedKernel : public nft::Applier {
 public:
  errors::Status Apply(std::string_view script) override {
    std::function<void()> slow;
    {
      std::lock_guard lock(mu_);
      slow = slow_;
    }
    if (slow) slow();
    std::lock_guard lock(mu_);
    if (hung_) return errors::Fail("nft did not answer within 20s — ended it", errors::Code::kTimeout);
    return kernel_.Apply(script);
  }
  // Runs before each script is applied, as the time an nft under load
  // takes (a test moves its clock there).
  void SetSlow(std::function<void()> slow) {
    std::lock_guard lock(mu_);
    slow_ = std::move(slow);
  }
  bool Holds(const std::string& set, const std::string& text) const {
    std::lock_guard lock(mu_);
    return kernel_.Holds(set, text);
  }
  std::set<std::string> Set(const std::string& name) const {
    std::lock_guard lock(mu_);
    return kernel_.Set(name);
  }
  // While hung, every script fails as an nft ended at its time limit does.
  void SetHung(bool hung) {
    std::lock_guard lock(mu_);
    hung_ = hung;
  }
  // While down, nft refuses every script.
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    kernel_.down = down;
  }
  // nft refuses every script that holds this element text.
  void Poison(const std::string& text) {
    std::lock_guard lock(mu_);
    kernel_.poisoned.insert(text);
  }
  std::string TimeoutOf(const std::string& set, const std::string& text) const {
    std::lock_guard lock(mu_);
    return kernel_.TimeoutOf(set, text);
  }
  // Every script applied so far, in order.
  std::vector<std::string> Scripts() const {
    std::lock_guard lock(mu_);
    return kernel_.scripts;
  }

 private:
  mutable std::mutex mu_;
  nft::FakeKernel kernel_;  // guarded by mu_
  bool hung_ = false;       // guarded by mu_
  std::function<void()> slow_;  // guarded by mu_
};

}  // namespace korvantile::agent::testing
