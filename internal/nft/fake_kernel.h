// FakeKernel stands in for nft and the kernel in tests: it keeps the ban
// sets of the agent's table as texts, applies element scripts all or
// nothing, and refuses what nft refuses with nft's own error texts and
// positions: a removal of an absent element ("element does not exist"),
// overlapping ranges in an interval set ("interval overlaps with an
// existing one", "conflicting intervals specified"), and elements the test
// poisons (an error with no position, as for an element the kernel will not
// take). In the sets of ranges limited to ports it refuses, as the kernel
// does, a range that lies in one it holds for the same port, and an element
// the same script deleted ("File exists"). A kernel set `down` refuses every
// script; one set `hung` answers none (a time-out, as Exec gives). It
// records every script. Test-only; not safe across threads.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nft/applier.h"

namespace korvantile::nft {

class FakeKernel : public Applier {
 public:
  errors::Status Apply(std::string_view script) override;

  // Element texts (time-outs left out) held by a set.
  std::set<std::string> Set(const std::string& name) const;
  bool Holds(const std::string& set, const std::string& text) const;
  // Time-out text of an element, "" when absent.
  std::string TimeoutOf(const std::string& set, const std::string& text) const;

  // Any script holding this element text is refused.
  std::set<std::string> poisoned;
  bool destroy = false;  // the verb "destroy" exists
  bool down = false;     // every script is refused
  bool hung = false;     // no script is answered
  std::vector<std::string> scripts;
  std::vector<std::string> rules;  // "add rule" lines applied

 private:
  // set -> element text -> time-out text
  std::map<std::string, std::map<std::string, std::string>> sets_;
};

}  // namespace korvantile::nft
