// Statement is one prepared SQL statement (one command) on a Connection.
//
// Parameters are positional ("?") and numbered from 1, as in SQLite;
// columns are numbered from 0. Bind* copies texts and blobs into SQLite;
// the *Borrowed forms do not, and the caller keeps the bytes alive until the
// statement is reset, rebound or destroyed. BindAll binds a whole argument
// list at once (see Bindable) and fails unless the count matches the
// statement's parameters, so no parameter is left NULL by mistake.
//
// A Statement is either owned (finalized by its destructor) or leased from
// its connection's statement cache (reset, its bindings cleared and given
// back by its destructor). It must not outlive its Connection, and like the
// Connection it is used by one thread at a time. Movable, not copyable.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/sql_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvantile::sqlite {

class Statement;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// What BindAll and the Connection helpers take as one argument:
//   nullptr, std::nullopt           -> NULL
//   bool and LosslessInteger types  -> integer
//   float, double                   -> double
//   anything convertible to std::string_view (std::string, literals) -> text
//   Value                           -> its own type (blobs go through Value::Blob)
//   std::optional<T> of the above   -> NULL when empty
//   std::span<const Value>, std::vector<Value> -> each element, in order
template <typename T>
concept Bindable = std::same_as<T, std::nullptr_t> || std::same_as<T, std::nullopt_t> ||
    std::same_as<T, bool> || LosslessInteger<T> || std::floating_point<T> ||
    std::convertible_to<const T&, std::string_view> || std::same_as<T, Value> ||
    std::same_as<T, std::span<const Value>> || std::same_as<T, std::vector<Value>> ||
    detail::IsOptional<T>::value;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }

  errors::Status BindNull(int index);
  errors::Status BindInt64(int index, int64_t v);
  errors::Status BindDouble(int index, double v);
  errors::Status BindText(int index, std::string_view text);
  errors::Status BindTextBorrowed(int index, std::string_view text);
  errors::Status BindBlob(int index, std::string_view bytes);
  errors::Status BindBlobBorrowed(int index, std::string_view bytes);
  errors::Status Bind(int index, const Value& v);
  errors::Status BindBorrowed(int index, const Value& v);

  // Binds args to parameters 1..n; fails when n is not ParameterCount().
  template <Bindable... Args>
  errors::Status BindAll(const Args&... args) {
    return BindList(false, args...);
  }
  // As BindAll, without copying texts and blobs (see the header comment).
  template <Bindable... Args>
  errors::Status BindAllBorrowed(const Args&... args) {
    return BindList(true, args...);
  }

  // Runs the statement one step: true when a row is ready to read, false
  // when the statement has finished.
  errors::Result<bool> Step();
  // Steps until the statement has finished, discarding any rows.
  errors::Status Run();
  // Makes the statement ready to run again; bindings are kept.
  void Reset();
  void ClearBindings();

  int ParameterCount() const;
  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  bool IsNull(int column) const;
  int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  std::string ColumnText(int column) const;
  // Valid until the next Step, Reset or the statement's end.
  std::string_view ColumnTextView(int column) const;
  std::string_view ColumnBlobView(int column) const;
  // The column as a Value of its storage type.
  Value ColumnValue(int column) const;
  // Every column of the current row.
  std::vector<Value> RowValues() const;

  // The SQL text of the statement.
  std::string_view Sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  // `in_use` is the cache slot's flag for a leased statement, null for an
  // owned one.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use)
      : db_(db), stmt_(stmt), in_use_(in_use) {}
  void Release();

  template <typename... Args>
  errors::Status BindList([[maybe_unused]] bool borrow, const Args&... args) {
    int index = 1;
    errors::Status status;
    ((status ? (status = BindOne(index, borrow, args)) : status), ...);
    if (!status) return status;
    return CheckCount(index - 1);
  }
  template <typename T>
  errors::Status BindOne(int& index, bool borrow, const T& arg) {
    if constexpr (std::same_as<T, std::nullptr_t> || std::same_as<T, std::nullopt_t>) {
      return BindNull(index++);
    } else if constexpr (std::same_as<T, bool> || LosslessInteger<T>) {
      return BindInt64(index++, static_cast<int64_t>(arg));
    } else if constexpr (std::floating_point<T>) {
      return BindDouble(index++, static_cast<double>(arg));
    } else if constexpr (std::same_as<T, Value>) {
      return borrow ? BindBorrowed(index++, arg) : Bind(index++, arg);
    } else if constexpr (std::same_as<T, std::span<const Value>> ||
                         std::same_as<T, std::vector<Value>>) {
      for (const Value& v : arg) {
        if (auto s = borrow ? BindBorrowed(index++, v) : Bind(index++, v); !s) return s;
      }
      return {};
    } else if constexpr (detail::IsOptional<T>::value) {
      if (!arg.has_value()) return BindNull(index++);
      return BindOne(index, borrow, *arg);
    } else {
      std::string_view text = arg;
      return borrow ? BindTextBorrowed(index++, text) : BindText(index++, text);
    }
  }
  errors::Status CheckCount(int given) const;
  errors::Error LastError(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;
};

}  // namespace korvantile::sqlite
