/*
 * Runs one prepared SQLite statement: values are bound by index, Step moves to the next row or the
 * end, and the column readers look at the current row. The statement is either lent by a cache, in
 * which case in_use_ points at its busy flag, or owned by this handle; Release resets the first
 * kind and finalizes the second. Failed bind and step calls become errors through LastError, which
 * reads the connection's last message and so has to come before another call on that connection.
 */
#include "internal/sqlite/statement.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "internal/sqlite/sqlite_error.h"

namespace korvantile::sqlite {
namespace {

// sqlite3_bind_* take an int length; longer texts and blobs are refused
// here rather than truncated.
constexpr std::size_t kMaxBindBytes = 0x7fffffff;

// sqlite3_bind_text and sqlite3_bind_blob bind NULL for a null pointer; an
// empty view (whose data() may be null) must still bind empty text or an
// empty blob.
const char* NonNull(std::string_view bytes) { return bytes.data() != nullptr ? bytes.data() : ""; }

// Wraps SQLite's pointer and length without copying; the null pointer it returns for NULL or a
// zero-length blob gives an empty view.
std::string_view Bytes(const void* data, int size) {
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

// The moved-from handle is left with a null stmt_, so its Release does nothing and the statement
// is not finalized twice.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Back to the cache: ready to run, and no borrowed bytes left bound.
    sqlite3_reset(stmt_);
    // A reset keeps the bindings, so they need a call of their own; the busy flag drops last, when
    // the statement is ready to be lent again.
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
  db_ = nullptr;
}

errors::Error Statement::LastError(int rc) const { return ErrorFromDb(db_, rc); }

errors::Status Statement::BindNull(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Status Statement::BindInt64(int index, int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, index, v); rc != SQLITE_OK)
    return errors::Fail(LastError(rc));
  return {};
}

errors::Status Statement::BindDouble(int index, double v) {
  if (int rc = sqlite3_bind_double(stmt_, index, v); rc != SQLITE_OK)
    return errors::Fail(LastError(rc));
  return {};
}

errors::Status Statement::BindText(int index, std::string_view text) {
  // Checked before the cast to int, which would make a length of 2^31 negative, and SQLite reads a
  // negative text length as "up to the first NUL". No SQLite call has failed yet, so no connection
  // is passed and the message is the code's generic text.
  if (text.size() > kMaxBindBytes) return errors::Fail(ErrorFromDb(nullptr, SQLITE_TOOBIG));
  // SQLITE_TRANSIENT makes SQLite copy the bytes before it returns, so the caller's buffer may go
  // right after.
  int rc = sqlite3_bind_text(stmt_, index, NonNull(text), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

// SQLITE_STATIC makes SQLite keep the pointer: the bytes must stay alive and unchanged until the
// parameter is bound anew, the bindings are cleared or the statement is finalized. Reset alone
// does not end that.
errors::Status Statement::BindTextBorrowed(int index, std::string_view text) {
  if (text.size() > kMaxBindBytes) return errors::Fail(ErrorFromDb(nullptr, SQLITE_TOOBIG));
  int rc =
      sqlite3_bind_text(stmt_, index, NonNull(text), static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Status Statement::BindBlob(int index, std::string_view bytes) {
  if (bytes.size() > kMaxBindBytes) return errors::Fail(ErrorFromDb(nullptr, SQLITE_TOOBIG));
  int rc = sqlite3_bind_blob(stmt_, index, NonNull(bytes), static_cast<int>(bytes.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Status Statement::BindBlobBorrowed(int index, std::string_view bytes) {
  if (bytes.size() > kMaxBindBytes) return errors::Fail(ErrorFromDb(nullptr, SQLITE_TOOBIG));
  int rc = sqlite3_bind_blob(stmt_, index, NonNull(bytes), static_cast<int>(bytes.size()),
                             SQLITE_STATIC);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Status Statement::Bind(int index, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return BindNull(index);
    case Value::Type::kInt64:
      return BindInt64(index, v.Int64());
    case Value::Type::kDouble:
      return BindDouble(index, v.Double());
    case Value::Type::kText:
      return BindText(index, v.Text());
    case Value::Type::kBlob:
      break;
  }
  return BindBlob(index, v.Text());
}

errors::Status Statement::BindBorrowed(int index, const Value& v) {
  switch (v.type()) {
    case Value::Type::kText:
      return BindTextBorrowed(index, v.Text());
    case Value::Type::kBlob:
      return BindBlobBorrowed(index, v.Text());
    // Null and numbers have no bytes to borrow, so the copying path serves them as well.
    default:
      return Bind(index, v);
  }
}

// SQLite runs a statement with unbound parameters as if they were NULL, so a wrong count is turned
// into an error here.
errors::Status Statement::CheckCount(int given) const {
  int want = ParameterCount();
  if (given == want) return {};
  return errors::Fail("statement takes " + std::to_string(want) + " parameters, " +
                          std::to_string(given) + " given: " + std::string(Sql()),
                      errors::Code::kInvalid);
}

errors::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset, while the connection's last message is still the one of this step.
  errors::Error err = LastError(rc);
  // Leaves the statement ready to run again after a failure.
  sqlite3_reset(stmt_);
  return errors::Fail(std::move(err));
}

// Drops the rows and steps on to the end, since a statement that returns rows may not have
// finished its work at the first one.
errors::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return errors::Fail(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::Reset() {
  // sqlite3_reset repeats the last step's failure, which Step has already
  // reported; the statement is reset all the same.
  sqlite3_reset(stmt_);
}

void Statement::ClearBindings() { sqlite3_clear_bindings(stmt_); }

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::ColumnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::ColumnText(int column) const { return std::string(ColumnTextView(column)); }

std::string_view Statement::ColumnTextView(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // The length is asked after sqlite3_column_text, which may convert the value: the integer 123
  // becomes 3 bytes of text. The view ends with the next step, reset or finalize.
  return Bytes(text, sqlite3_column_bytes(stmt_, column));
}

std::string_view Statement::ColumnBlobView(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  return Bytes(blob, sqlite3_column_bytes(stmt_, column));
}

// The type is read first, because a column reader may convert the value and SQLite leaves the type
// undefined after that.
Value Statement::ColumnValue(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return Value(ColumnInt64(column));
    case SQLITE_FLOAT:
      return Value(ColumnDouble(column));
    case SQLITE_TEXT:
      return Value(ColumnTextView(column));
    case SQLITE_BLOB:
      return Value::Blob(ColumnBlobView(column));
    default:
      return Value();
  }
}

// Each Value copies its bytes, so the result outlasts the next Step, unlike the views.
std::vector<Value> Statement::RowValues() const {
  std::vector<Value> values;
  int n = ColumnCount();
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(ColumnValue(i));
  return values;
}

std::string_view Statement::Sql() const {
  const char* sql = stmt_ != nullptr ? sqlite3_sql(stmt_) : nullptr;
  return sql != nullptr ? std::string_view(sql) : std::string_view();
}

}  // namespace korvantile::sqlite
