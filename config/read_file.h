// ReadFile reads a whole configuration file. Symbolic links are followed; a
// directory or other non-regular file is refused without blocking (a FIFO
// is never opened for a blocking read), and files beyond kMaxFileBytes are
// refused so a stray huge file cannot exhaust memory. Failures name the
// operation and the path ("open <path>: No such file or directory") and keep
// errno, so a missing file tells as Code::kNotFound. Safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include "internal/errors/error.h"

namespace korvantile::config {

// Far beyond any hand-written configuration file.
inline constexpr size_t kMaxFileBytes = 64u << 20;

errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace korvantile::config
