#include "internal/sqlite/sqlite_error.h"

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace korvantile::sqlite {
namespace {

errors::Code CodeOf(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return errors::Code::kBusy;
    case SQLITE_CANTOPEN:
      return db != nullptr && sqlite3_system_errno(db) == ENOENT ? errors::Code::kNotFound
                                                                 : errors::Code::kIO;
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
      return errors::Code::kPermission;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return errors::Code::kIO;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return errors::Code::kInvalid;
    case SQLITE_INTERRUPT:
      return errors::Code::kCanceled;
    default:
      return errors::Code::kUnknown;
  }
}

}  // namespace

errors::Error ErrorFromDb(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the connection's last failure; when that is
  // not this one (the code came from elsewhere) or there is no connection,
  // the generic text of the code is used.
  const char* text = nullptr;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  return errors::Error(text, CodeOf(db, rc), errors::Detail{errors::Domain::kSqlite, rc});
}

int ExtendedCode(const errors::Error& err) {
  return static_cast<int>(err.DetailOf(errors::Domain::kSqlite).value_or(0));
}

int PrimaryCode(const errors::Error& err) { return ExtendedCode(err) & 0xff; }

bool IsBusySnapshot(const errors::Error& err) { return ExtendedCode(err) == SQLITE_BUSY_SNAPSHOT; }

}  // namespace korvantile::sqlite
