// Turning SQLite result codes into errors::Error, and reading them back.
//
// Every failure of this layer that SQLite reports becomes an Error whose
// message is SQLite's own text (sqlite3_errmsg, or sqlite3_errstr when there
// is no connection) and whose code says what kind of failure it is:
//   SQLITE_BUSY, SQLITE_LOCKED and their extended codes -> Code::kBusy
//   SQLITE_CANTOPEN of a missing file -> kNotFound, otherwise kIO
//   SQLITE_PERM, SQLITE_AUTH, SQLITE_READONLY -> kPermission
//   SQLITE_IOERR, SQLITE_FULL, SQLITE_CORRUPT, SQLITE_NOTADB -> kIO
//   SQLITE_CONSTRAINT, SQLITE_MISMATCH, SQLITE_RANGE, SQLITE_TOOBIG -> kInvalid
//   SQLITE_INTERRUPT -> kCanceled
// The extended result code (e.g. SQLITE_BUSY_SNAPSHOT, 517) is the error's
// detail in the domain errors::Domain::kSqlite, readable through
// ExtendedCode however many times the error was wrapped since.
//
// Free functions over plain values; safe from any thread (ErrorFromDb reads
// the connection's last message, so call it from the thread using that
// connection, right after the failing call).
#pragma once

#include "internal/errors/error.h"

struct sqlite3;

namespace korvantile::sqlite {

// The error for result code `rc` of a call on connection `db`; `db` may be
// null, then the message is sqlite3_errstr(rc).
errors::Error ErrorFromDb(sqlite3* db, int rc);

// The extended SQLite result code carried by `err` or the nearest of its
// causes, or 0 when the error did not come from SQLite.
int ExtendedCode(const errors::Error& err);

// The primary result code (the low 8 bits of the extended code), or 0.
int PrimaryCode(const errors::Error& err);

// Whether `err` is SQLITE_BUSY_SNAPSHOT: a deferred transaction that read an
// older snapshot of a write-ahead-logged file tried to write after another
// connection committed. Waiting does not cure it; only a new transaction does.
bool IsBusySnapshot(const errors::Error& err);

}  // namespace korvantile::sqlite
