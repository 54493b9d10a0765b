// AbuseIPDB is the client of the abuse-report service: it sends one report
// about one address and maps the answer to an outcome word with the figures
// the sender needs (confidence score, the quota left today, when it resets,
// the service's explanation), and asks the service to delete every report
// of an address.
//
// Every answer of the service and every transport failure is a Result: the
// error is set only when the request cannot be built (an endpoint that is
// not a URL). A stopped call is "unavailable", never an error. At most 64
// KiB of an answer is read. The key goes in its header only and is never
// logged or put in a detail.
//
// Thread safety: never changed by its operations; any number of tasks may
// call Report and Withdraw at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/http/client.h"
#include "internal/netaddr/addr.h"
#include "report/category.h"
#include "report/reset.h"

namespace korvantile::report {

// The service's report endpoint when none is configured.
inline constexpr std::string_view kDefaultEndpoint = "https://api.abuseipdb.com/api/v2/report";

// How one attempt ended: "accepted", "duplicate", "exhausted", "malformed",
// "unauthorized" or "unavailable".
using Outcome = std::string;

struct Submission {
  netaddr::Addr ip;
  std::vector<Category> categories;
  std::string comment;
  Time at{};  // the offence; zero for none
};

struct Result {
  Outcome outcome;
  int64_t score = 0;
  std::string detail;
  int64_t remaining = -1;  // -1: the service did not say
  int64_t limit = 0;       // 0: the service did not say
  Time reset_at{};         // zero: unknown
};

struct Withdrawal {
  Outcome outcome;
  int64_t deleted = 0;
  std::string detail;
};

// What the sender and the tool report through.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual errors::Result<Result> Report(const Submission& s, std::stop_token stop) const = 0;
};

class AbuseIPDB : public Provider {
 public:
  std::string key;
  std::string endpoint;  // empty: kDefaultEndpoint
  // The transport; absent: one with the system's roots. Tests trust their
  // own root through it.
  std::optional<http::ClientOptions> transport;
  // Bounds each whole request, the answer's body included.
  std::chrono::milliseconds timeout{5000};
  const clock::Clock* clock = &clock::SystemClock();

  errors::Result<Result> Report(const Submission& s, std::stop_token stop) const override;
  errors::Result<Withdrawal> Withdraw(const netaddr::Addr& ip, std::stop_token stop) const;
};

// The service's answer to a report as its outcome and figures: the status,
// the rate-limit headers (a Retry-After counted from `now`) and the JSON
// body. Pure; what Report gives once the answer has come.
Result ReadReportAnswer(const http::Response& res, Time now);
// Likewise for the answer to a withdrawal.
Withdrawal ReadWithdrawAnswer(const http::Response& res);

}  // namespace korvantile::report
