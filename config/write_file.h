// Writing the small files the configuration package replaces whole
// (machine.yaml, agent.yaml): all bytes through a file descriptor, flushed
// to the disk, then renamed over the old file. Errors carry the system's
// text with the operation and the path ("rename /a.tmp /a: ..."), errno
// kept (Errno()).
//
// Plain functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::config {

// Writes all of data to fd, flushes it to the disk and closes fd (also on
// failure); `path` names the file in errors.
errors::Status WriteSyncClose(int fd, std::string_view data, const std::string& path);

// Renames from over to, "rename <from> <to>: ..." on failure.
errors::Status RenameOver(const std::string& from, const std::string& to);

}  // namespace korvantile::config
