/*
 * Builds the error for a refused answer and reads its status back from the detail, not from the
 * text.
 */
#include "internal/control/http_error.h"

#include <string>

#include "internal/text/printable.h"
#include "internal/text/strings.h"

namespace korvantile::control {
namespace {

constexpr std::string_view kPrefix = "controller answered ";

}  // namespace

errors::Error HTTPError(int status, std::string_view body) {
  std::string message = std::string(kPrefix) + std::to_string(status);
  // A body of white space alone counts as empty, so a 503 then reads just "controller answered
  // 503".
  std::string_view trimmed = text::TrimSpace(body);
  if (!trimmed.empty()) {
    message += ": ";
    message += text::Abridge(trimmed, kMaxErrorBody);
  }
  return errors::Error(std::move(message), errors::Code::kUnknown, {errors::Domain::kHttp, status});
}

std::optional<int> HTTPStatusOf(const errors::Error& err) {
  std::optional<int64_t> status = err.DetailOf(errors::Domain::kHttp);
  if (!status) return std::nullopt;
  // HTTPError stored an int, so narrowing its detail loses nothing.
  return static_cast<int>(*status);
}

}  // namespace korvantile::control
