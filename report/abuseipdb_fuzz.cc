// Fuzz target for the abuse-report service's answers: the input is a status
// line's code, header lines, a blank line and the body. Every answer gives
// one of the outcome words its status calls for, figures only where the
// answer had them, an explanation no longer than the body held (or the
// status in words), and a quota that runs out at a time after the answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/testutil/fuzz_check.h"
#include "report/abuseipdb.h"

using namespace korvantile;

namespace {

// 2026-03-10 12:00:00 UTC.
constexpr int64_t kNow = 1773144000;

// The status codes that mean something to the client, picked by the first
// byte; the others stand for any other answer.
constexpr int kStatuses[] = {200, 400, 401, 403, 422, 429, 500, 503, 302, 0};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

http::Response Answer(std::string_view input) {
  http::Response res;
  res.status = kStatuses[static_cast<unsigned char>(input[0]) % std::size(kStatuses)];
  input.remove_prefix(1);
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (Trim(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    res.headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  res.body = std::string(input);
  return res;
}

bool ExplanationFits(const std::string& detail, const http::Response& res) {
  // Texts from the body are never longer than their JSON form; "; " joins
  // pieces that each took more than two bytes of it.
  return detail.size() <= res.body.size() || detail == "HTTP " + std::to_string(res.status);
}

std::string Describe(const http::Response& res) {
  std::string out = std::to_string(res.status);
  for (const auto& h : res.headers) out += "\n" + h.name + ": " + h.value;
  return out + "\n\n" + res.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const http::Response res = Answer(std::string_view(reinterpret_cast<const char*>(data), size));
  const report::Time now{std::chrono::seconds(kNow)};

  const report::Result r = report::ReadReportAnswer(res, now);
  switch (res.status) {
    case 200:
      FUZZ_CHECK(r.outcome == "accepted", Describe(res));
      break;
    case 400:
    case 422:
      FUZZ_CHECK(r.outcome == "malformed", Describe(res));
      break;
    case 401:
    case 403:
      FUZZ_CHECK(r.outcome == "unauthorized", Describe(res));
      break;
    case 429:
      FUZZ_CHECK(r.outcome == (r.remaining >= 1 ? "duplicate" : "exhausted"), Describe(res));
      break;
    default:
      FUZZ_CHECK(r.outcome == "unavailable" && !r.detail.empty(), Describe(res));
  }
  FUZZ_CHECK(r.score == 0 || res.status == 200, Describe(res));
  FUZZ_CHECK(r.remaining == -1 || res.Find("X-RateLimit-Remaining") != nullptr, Describe(res));
  FUZZ_CHECK(r.limit == 0 || res.Find("X-RateLimit-Limit") != nullptr, Describe(res));
  FUZZ_CHECK(ExplanationFits(r.detail, res), r.detail + " from " + Describe(res));
  if (r.outcome == "exhausted" && res.Find("X-RateLimit-Reset") == nullptr) {
    FUZZ_CHECK(r.reset_at > now, Describe(res));
  }

  const report::Withdrawal w = report::ReadWithdrawAnswer(res);
  FUZZ_CHECK(w.outcome == "accepted" || w.outcome == "malformed" || w.outcome == "unauthorized" ||
                 w.outcome == "unavailable",
             Describe(res));
  FUZZ_CHECK(w.deleted == 0 || res.status == 200, Describe(res));
  FUZZ_CHECK(w.detail == r.detail || (w.outcome == "unavailable" && r.detail.empty()),
             Describe(res));
  FUZZ_CHECK(ExplanationFits(w.detail, res), w.detail + " from " + Describe(res));
  return 0;
}
