// Reading and replacing the whole small files the configuration package
// handles (configuration files, machine.yaml, agent.yaml). Errors name the
// operation and the path and keep errno. Plain functions: safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::config {

// ReadFile reads a whole configuration file. Symbolic links are followed; a
// directory or other non-regular file is refused without blocking (a FIFO
// is never opened for a blocking read), and files beyond kMaxFileBytes are
// refused so a stray huge file cannot exhaust memory. Failures name the
// operation and the path ("open <path>: No such file or directory") and keep
// errno, so a missing file tells as Code::kNotFound. Safe on any thread.

// Far beyond any hand-written configuration file.
inline constexpr size_t kMaxFileBytes = 64u << 20;

errors::Result<std::string> ReadFile(const std::string& path);

// Writing the small files the configuration package replaces whole
// (machine.yaml, agent.yaml): all bytes through a file descriptor, flushed
// to the disk, then renamed over the old file. Errors carry the system's
// text with the operation and the path ("rename /a.tmp /a: ..."), errno
// kept (Errno()).
//
// Plain functions: safe from any thread.

// Writes all of data to fd, flushes it to the disk and closes fd (also on
// failure); `path` names the file in errors.
errors::Status WriteSyncClose(int fd, std::string_view data, const std::string& path);

// Renames from over to, "rename <from> <to>: ..." on failure.
errors::Status RenameOver(const std::string& from, const std::string& to);

}  // namespace korvantile::config
