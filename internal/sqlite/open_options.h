// OpenOptions says how a Connection opens an SQLite database file and which
// settings it applies to every new connection.
//
// The file is always handed to SQLite as a URI file name built from `path`
// (percent-escaped, so a path holding "?", "#" or "%" names the right file)
// with the query "mode=ro", "mode=rw" or "mode=rwc". In kReadWriteCreate a
// missing file is created by this layer with `create_mode` before SQLite
// opens it; SQLite then gives its -wal and -shm files the same mode.
//
// No link is followed at the file's name, nor at its -wal and -shm: a link
// there, or a file another user put there in a directory others may write
// to, is refused with a message naming it (file::CheckOwnedPath), and
// SQLite is told to follow none (links in the directory part are resolved
// first, as the operator's layout).
//
// A plain value (on_wal_commit is copied with it); safe to copy between
// threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace korvantile::sqlite {

// How a database file is opened.
enum class Mode {
  kReadOnly,         // an existing file, reads only ("mode=ro")
  kReadWrite,        // an existing file, reads and writes ("mode=rw")
  kReadWriteCreate,  // reads and writes, the file created when missing ("mode=rwc")
};

struct OpenOptions {
  std::string path;
  Mode mode = Mode::kReadWriteCreate;
  // How long a statement waits for a lock held by another connection before
  // it fails with SQLite's busy error.
  int busy_timeout_ms = 5000;
  // journal_mode=WAL; applied on read-write connections only, because a
  // read-only connection cannot switch the journal mode.
  bool wal = true;
  // synchronous=FULL: every commit is flushed to disk before it returns.
  bool synchronous_full = true;
  // temp_store=MEMORY: temporary tables and indexes stay in memory.
  bool temp_store_memory = true;
  // foreign_keys=ON when true, OFF otherwise (SQLite's default is OFF).
  bool foreign_keys = false;
  // Permission bits of a file this layer creates (umask does not widen or
  // narrow them). The default keeps the file, and so its -wal and -shm
  // files, to its owner.
  mode_t create_mode = 0600;
  // Prepared statements kept per connection, keyed by SQL text; statements
  // beyond this many are prepared afresh and finalized after each use.
  std::size_t statement_cache_size = 128;
  // Called on the committing thread after each commit of a connection into
  // the write-ahead log, with the log's length in frames (pages); it must
  // not block. It returns whether the committing connection checkpoints now
  // (passively: what no reader needs, waiting for no one). A connection
  // with it set checkpoints only then: SQLite's own checkpoint, which the
  // committing connection runs once the log passes 1000 frames, is off.
  std::function<bool(int frames)> on_wal_commit;
};

}  // namespace korvantile::sqlite
