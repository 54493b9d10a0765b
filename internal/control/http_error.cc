#include "internal/control/http_error.h"

#include <string>

#include "internal/text/strings.h"

namespace korvantile::control {
namespace {

constexpr std::string_view kPrefix = "controller answered ";

}  // namespace

errors::Error HTTPError(int status, std::string_view body) {
  std::string message = std::string(kPrefix) + std::to_string(status);
  std::string_view trimmed = text::TrimSpace(body);
  if (!trimmed.empty()) {
    message += ": ";
    message += trimmed;
  }
  return errors::Error(std::move(message));
}

std::optional<int> HTTPStatusOf(const errors::Error& err) {
  // The innermost error of a chain is the one made here; wraps only add
  // prefixes before it.
  const errors::Error* inner = &err;
  while (inner->cause() != nullptr) inner = inner->cause();
  std::string_view m = inner->message();
  if (!m.starts_with(kPrefix)) return std::nullopt;
  m.remove_prefix(kPrefix.size());
  int status = 0;
  size_t digits = 0;
  while (digits < m.size() && digits < 3 && m[digits] >= '0' && m[digits] <= '9') {
    status = status * 10 + (m[digits++] - '0');
  }
  if (digits != 3 || (digits < m.size() && m[digits] != ':')) return std::nullopt;
  return status;
}

}  // namespace korvantile::control
