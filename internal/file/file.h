// The one place the system reads and writes whole files: a bounded read of a
// regular file, a write that replaces a file atomically, an append, and the
// literal listing of a directory.
//
// ReadFile never blocks on a FIFO or a device (it opens without blocking and
// refuses anything but a regular file) and refuses files beyond its limit,
// so a stray huge or special file cannot hang or exhaust the reader.
// WriteFileAtomic writes a new file beside the target under a fresh name
// (O_EXCL), gives it the mode and owner asked for before any byte goes in,
// writes, syncs, renames it over the target and syncs the directory: a
// reader sees the old file or the new one, never a part, and on every
// failure the temporary is removed and the old file stays whole.
//
// Failures carry the operation and the path and keep errno ("open
// /etc/x.yaml: No such file or directory" tells as Code::kNotFound).
// Plain functions on the file system: safe from any thread; concurrent
// writers of one target each leave a whole file, the last rename winning.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/file/disk.h"

namespace korvantile::file {

// The read limit when the caller names none: far beyond any configuration
// or state file the system reads whole.
inline constexpr size_t kDefaultReadLimit = 64u << 20;

// The whole content of the regular file at path (links followed). A file
// larger than max_bytes is refused with Code::kInvalid ("read <path>: larger
// than 64 MiB"); a directory with EISDIR; a FIFO, socket or device with
// "not a regular file".
errors::Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kDefaultReadLimit);

// The mode and owner a whole-file write gives its file.
struct WriteOptions {
  // Permission bits, set exactly (the umask does not narrow them).
  mode_t mode = 0600;
  // The owner and group; -1 leaves the writer's own.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// The mode and owner of the existing file at path, for a rewrite that keeps
// them.
errors::Result<WriteOptions> OptionsOf(const std::string& path);

// Replaces the file at path with data, atomically and durably (see above).
// A link at path is replaced by the file, not followed. Errors read
// "replace <path>: <step>: <reason>".
errors::Status WriteFileAtomic(const std::string& path, std::string_view data,
                               const WriteOptions& options = {});
// The same through the given disk (tests).
errors::Status WriteFileAtomic(Disk& disk, const std::string& path, std::string_view data,
                               const WriteOptions& options = {});

// Takes the pieces of a file's content in order; a failure ends the write.
using Sink = std::function<errors::Status(std::string_view)>;
// The piece of content a streamed write gathers before it writes.
inline constexpr size_t kStreamBuffer = 1 << 20;

// Replaces the file at path as WriteFileAtomic does, with what fill hands to
// the sink it is given, so a large content is never held whole. A failure
// of fill is a failed step like the others.
errors::Status WriteFileAtomicFrom(const std::string& path,
                                   const std::function<errors::Status(const Sink&)>& fill,
                                   const WriteOptions& options = {});

// Appends data to the file at path, creating it with `mode` when missing;
// with `sync`, the data is on the disk when Append returns. The file is
// opened as OpenOwned opens it (owned.h): never through a link, never one
// another user put there. One write per
// call as far as the kernel allows, so lines from several appenders do not
// interleave within a call of modest size.
errors::Status Append(const std::string& path, std::string_view data, mode_t mode = 0600,
                      bool sync = false);

// Makes dir and its missing parents, each new one with exactly `mode` (the
// umask does not narrow it). Fault: the first directory that could not be made, or dir when
// it exists and is not a directory.
errors::Status MakeDirs(const std::string& dir, mode_t mode);

// The names in dir other than "." and "..", in byte order; taken literally,
// never as a pattern. A dir that does not exist or is not a directory has
// none; any other failure to read it is a fault naming the path.
errors::Result<std::vector<std::string>> ListNames(const std::string& dir);

}  // namespace korvantile::file
