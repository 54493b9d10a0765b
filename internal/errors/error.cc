/*
 * Builds errors and answers questions about a chain of them. Wrapping puts the cause behind a
 * shared pointer and leaves the new error's own code and detail unset, so code() and DetailOf()
 * walk from the outermost error inwards and stop at the first one with an answer. The two walks
 * are independent: the code may come from one error of the chain and the detail from another.
 */
#include "internal/errors/error.h"

#include <cerrno>
#include <cstring>

namespace korvantile::errors {
namespace {

Code CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Code::kNotFound;
    case EEXIST:
      return Code::kExists;
    case EACCES:
    case EPERM:
      return Code::kPermission;
    case EINVAL:
      return Code::kInvalid;
    case EBUSY:
    case EAGAIN:
      return Code::kBusy;
    case ETIMEDOUT:
      return Code::kTimeout;
    case ECANCELED:
      return Code::kCanceled;
    // An errno not listed, such as EPIPE, still gets a definite code, so code() stops here and
    // looks no deeper.
    default:
      return Code::kIO;
  }
}

}  // namespace

Error::Error(std::string message, Code code) : message_(std::move(message)), code_(code) {}

Error::Error(std::string message, Code code, Detail detail)
    : message_(std::move(message)), code_(code), detail_(detail) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::FromErrno(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), CodeOfErrno(err), Detail{Domain::kErrno, err});
}

Code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ != Code::kUnknown) return e->code_;
  }
  return Code::kUnknown;
}

std::optional<int64_t> Error::DetailOf(Domain domain) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->detail_.domain == domain) return e->detail_.value;
  }
  return std::nullopt;
}

int Error::Errno() const { return static_cast<int>(DetailOf(Domain::kErrno).value_or(0)); }

Error Wrap(Error cause, std::string_view prefix) {
  // The text must be complete before cause is moved from, since it reads cause's message.
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), std::move(cause));
}

}  // namespace korvantile::errors
