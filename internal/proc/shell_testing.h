// A program spec that runs a shell script, for tests: sh -c script sh args...
// ($0 is "sh", the args are $1 on). Test-only.
#pragma once

#include <string>
#include <vector>

#include "internal/proc/spec.h"

namespace korvantile::proc::testing {

inline Spec Shell(std::string script, std::vector<std::string> args = {}) {
  Spec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

}  // namespace korvantile::proc::testing
