// Error is the value every fallible operation returns instead of throwing.
//
// An Error carries the full text of its message and, when it wraps another
// error, that cause, which stays inspectable (cause(), Is(), Errno()). Beside
// its text an error may carry a typed detail: a domain and a value (the
// errno it was made from, SQLite's extended result code, an HTTP status, a
// program's exit status), read back through any number of wraps with
// DetailOf() instead of being parsed out of a message. The
// habit on the way up is to wrap with a short lower-case prefix naming the
// step: Wrap(err, "store: add sanction") reads "store: add sanction: <cause>".
// Results are std::expected<T, Error> (Result<T>, Status for no value).
//
// Error is a value type: copying shares the immutable cause chain, so copies
// are cheap and an Error may be passed between threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvantile::errors {

// What kind of failure an error is, for callers that branch on it. Most
// errors are kUnknown; the others are set where a caller needs to tell.
enum class Code {
  kUnknown,
  kNotFound,    // a file, row or key that does not exist
  kExists,      // something that should be new already exists
  kPermission,  // the operating system refused access
  kInvalid,     // input that does not parse or is out of range
  kBusy,        // a resource held by someone else (a locked database)
  kTimeout,     // a deadline passed
  kCanceled,    // the operation was stopped on request
  kIO,          // reading or writing failed
};

// What the value of a Detail counts.
enum class Domain {
  kNone,
  kErrno,   // an errno value
  kSqlite,  // an SQLite extended result code
  kHttp,    // an HTTP status code
  kExit,    // a program's exit status
};

// The machine-readable fact behind an error.
struct Detail {
  Domain domain = Domain::kNone;
  int64_t value = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Code code = Code::kUnknown);
  Error(std::string message, Code code, Detail detail);
  // An error whose full text is `message` and whose cause is `cause`; the
  // message should already hold the cause's text where it belongs.
  Error(std::string message, Error cause);

  // The error for an operating-system failure: "<what>: <strerror(err)>",
  // with the code derived from err and err kept for Errno().
  static Error FromErrno(std::string_view what, int err);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The code of this error, or of the nearest cause that has one.
  Code code() const;
  bool Is(Code code) const { return this->code() == code; }
  // This error's own detail (domain kNone when it has none).
  const Detail& detail() const { return detail_; }
  // The value of the detail of that domain on this error or the nearest
  // cause that has one.
  std::optional<int64_t> DetailOf(Domain domain) const;
  // The errno value this error or one of its causes was made from, or 0.
  int Errno() const;

 private:
  std::string message_;
  Code code_ = Code::kUnknown;
  Detail detail_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "<prefix>: <cause's message>", keeping the cause.
Error Wrap(Error cause, std::string_view prefix);

// Shorthand for returning a failure: return errors::Fail("bad value");
inline std::unexpected<Error> Fail(std::string message, Code code = Code::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> FailWrap(Error cause, std::string_view prefix) {
  return std::unexpected<Error>(Wrap(std::move(cause), prefix));
}

}  // namespace korvantile::errors
