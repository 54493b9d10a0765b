/*
 * Walks PATH from left to right and returns the first candidate that access(X_OK) accepts; a name
 * with a slash skips the walk and is returned unchecked.
 */
#include "internal/proc/look_path.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace korvantile::proc {

errors::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    // At the last entry colon is npos and substr takes all that is left, so that entry is tried
    // before the loop breaks.
    std::string_view dir = path.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      candidate += '/';
      candidate += program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return errors::Fail(program + ": not found on PATH", errors::Code::kNotFound);
}

}  // namespace korvantile::proc
