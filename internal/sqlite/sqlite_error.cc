#include "internal/sqlite/sqlite_error.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace korvantile::sqlite {
namespace {

// The message of the cause that carries the extended result code: the
// outer error holds SQLite's text, this one only the number, so that the
// code survives any number of Wraps on the way up.
constexpr std::string_view kCodeTag = "sqlite result code ";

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
  errors::Error code_carrier(std::string(kCodeTag) + std::to_string(rc), CodeOf(db, rc));
  return errors::Error(text, std::move(code_carrier));
}

int ExtendedCode(const errors::Error& err) {
  for (const errors::Error* e = &err; e != nullptr; e = e->cause()) {
    std::string_view msg = e->message();
    if (e->cause() != nullptr || !msg.starts_with(kCodeTag)) continue;
    msg.remove_prefix(kCodeTag.size());
    int rc = 0;
    auto [end, ec] = std::from_chars(msg.data(), msg.data() + msg.size(), rc);
    if (ec == std::errc() && end == msg.data() + msg.size()) return rc;
  }
  return 0;
}

int PrimaryCode(const errors::Error& err) { return ExtendedCode(err) & 0xff; }

bool IsBusySnapshot(const errors::Error& err) { return ExtendedCode(err) == SQLITE_BUSY_SNAPSHOT; }

}  // namespace korvantile::sqlite
