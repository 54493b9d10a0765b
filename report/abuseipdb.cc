/*
 * Turns one report or one withdrawal into an HTTP request and reads the answer back as an outcome
 * word with its figures. Both calls run in the same order: local checks that answer without any
 * traffic, the endpoint check that is their one source of an error, the request, then a reader
 * that works on the response alone. The readers share the header and JSON helpers, which fall back
 * to a default instead of failing, so a broken body never hides what the status said. Neither call
 * writes to the client object.
 */
#include "report/abuseipdb.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <limits>

#include "internal/http/form.h"
#include "internal/text/number.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "report/template.h"

namespace korvantile::report {
namespace {

// Bytes of an answer read.
constexpr size_t kMaxAnswer = 64 << 10;
// Categories one report may carry.
constexpr size_t kMaxCategories = 30;
// Takes the place of a trailing "/report" in the endpoint's path, or follows the whole path when
// there is none.
constexpr std::string_view kWithdrawPath = "/clear-address";

// Whether u is an http(s) URL with a host.
bool IsURL(std::string_view u) {
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string s = text::ToLowerASCII(u.substr(0, scheme));
  if (s != "https" && s != "http") return false;
  std::string_view rest = u.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  return !rest.substr(0, end).empty() && rest.find_first_of(" \t\r\n") == std::string_view::npos;
}

// A missing header and one that is no whole number both give the fallback, so "many" reads like no
// header at all. Callers pick a fallback that cannot be confused with a real figure where it
// matters: -1 for the remaining quota, since 0 means used up.
int64_t HeaderInt(const http::Response& res, std::string_view name, int64_t fallback) {
  const std::string* v = res.Find(name);
  if (v == nullptr) return fallback;
  std::optional<int64_t> n = text::ParseInt(text::TrimSpace(*v));
  return n ? *n : fallback;
}

// With exceptions off, a body that does not parse becomes a discarded value. That is not an
// object, so DetailOf gives "" and DataInt gives 0 for it, as for an empty body.
nlohmann::json ParseJSON(const std::string& body) {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Joins one text for each error entry: its detail, or its title when the detail is missing, empty
// or not a string. Entries with neither add nothing, not even a separator. Types are checked
// before each get, which would throw on a mismatch.
std::string DetailOf(const nlohmann::json& body) {
  if (!body.is_object()) return "";
  auto errs = body.find("errors");
  if (errs == body.end() || !errs->is_array()) return "";
  std::string out;
  for (const auto& e : *errs) {
    if (!e.is_object()) continue;
    std::string piece;
    if (auto d = e.find("detail"); d != e.end() && d->is_string()) piece = d->get<std::string>();
    if (piece.empty()) {
      if (auto t = e.find("title"); t != e.end() && t->is_string()) piece = t->get<std::string>();
    }
    if (piece.empty()) continue;
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

// Reads an integer under "data". A missing key, a string or a fraction such as 87.5 gives 0, the
// same as a real zero.
int64_t DataInt(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return 0;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return 0;
  auto v = data->find(key);
  if (v == data->end() || !v->is_number_integer()) return 0;
  return v->get<int64_t>();
}

std::string Canonical(const netaddr::Addr& ip) { return ip.Unmap().ToString(); }

std::string RFC3339(Time t) {
  const time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm;
  // gmtime_r fills the local struct; gmtime would share one static buffer between concurrent
  // reports.
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

http::Client Transport(const std::optional<http::ClientOptions>& options) {
  return http::Client(options ? *options : http::ClientOptions{});
}

// The outcome of a status that reports and withdrawals answer alike: a
// request the service refused as malformed, a key it refused, or anything
// else, which leaves the reports owed; an unavailable answer without a
// detail of its own is named by its status.
void SetRefusal(int status, Outcome* outcome, std::string* detail) {
  switch (status) {
    case 400:
    case 422:
      *outcome = "malformed";
      break;
    case 401:
    case 403:
      *outcome = "unauthorized";
      break;
    default:
      *outcome = "unavailable";
      // The detail must already hold what the body said, because only an empty one is replaced.
      if (detail->empty()) *detail = "HTTP " + std::to_string(status);
  }
}

}  // namespace

Result ReadReportAnswer(const http::Response& res, Time now) {
  Result out;
  out.remaining = HeaderInt(res, "X-RateLimit-Remaining", -1);
  out.limit = HeaderInt(res, "X-RateLimit-Limit", 0);
  // An absolute reset time wins; Retry-After counts only when that header is missing, unreadable
  // or not positive. A Retry-After of 60 at 1773144000 gives 1773144060, while one written as a
  // date is no integer and is ignored.
  if (int64_t reset = HeaderInt(res, "X-RateLimit-Reset", 0); reset > 0) {
    out.reset_at = Time(std::chrono::seconds(reset));
  } else if (int64_t after = HeaderInt(res, "Retry-After", 0);
             after > 0 &&
             after <= std::numeric_limits<int64_t>::max() - now.time_since_epoch().count()) {
    // A delay past the last representable time says nothing usable.
    out.reset_at = now + std::chrono::seconds(after);
  }
  const nlohmann::json body = ParseJSON(res.body);
  out.detail = DetailOf(body);
  switch (res.status) {
    case 200:
      out.outcome = "accepted";
      out.score = DataInt(body, "abuseConfidenceScore");
      break;
    case 429:
      // The service uses 429 both for a repeated report and for a spent quota, and the remaining
      // figure tells them apart. An absent figure is -1 and so counts as exhausted.
      if (out.remaining >= 1) {
        out.outcome = "duplicate";
      } else {
        out.outcome = "exhausted";
        // Runs only if neither header gave a time, so that an exhausted answer still says when to
        // try again.
        if (out.reset_at == Time{}) out.reset_at = NextReset(now);
      }
      break;
    // Other success codes land here too: a 201 is "unavailable", not "accepted".
    default:
      SetRefusal(res.status, &out.outcome, &out.detail);
  }
  return out;
}

Withdrawal ReadWithdrawAnswer(const http::Response& res) {
  const nlohmann::json body = ParseJSON(res.body);
  Withdrawal out{.detail = DetailOf(body)};
  switch (res.status) {
    case 200:
      out.outcome = "accepted";
      out.deleted = DataInt(body, "numReportsDeleted");
      break;
    // Withdrawals have no quota case, so a 429 ends up "unavailable".
    default:
      SetRefusal(res.status, &out.outcome, &out.detail);
  }
  return out;
}

errors::Result<Result> AbuseIPDB::Report(const Submission& s, std::stop_token stop) const {
  if (key.empty()) return Result{.outcome = "unauthorized", .detail = "no API key configured"};
  if (!s.ip.IsValid()) return Result{.outcome = "malformed", .detail = "no address to report"};
  if (s.categories.empty()) {
    return Result{.outcome = "malformed", .detail = "a report needs at least one category"};
  }
  // Keeps the first 30 in the caller's order and drops the rest; the min keeps the end iterator
  // inside a shorter list.
  std::vector<Category> cats(
      s.categories.begin(),
      s.categories.begin() + static_cast<long>(std::min(kMaxCategories, s.categories.size())));
  http::FormValues form = {{"categories", IDs(cats)}, {"ip", Canonical(s.ip)}};
  // A comment that comes out empty, such as one of blanks only, leaves the field out instead of
  // sending it empty.
  if (std::string c = Comment(s.comment); !c.empty()) form.push_back({"comment", std::move(c)});
  if (s.at != Time{}) form.push_back({"timestamp", RFC3339(s.at)});

  const std::string url = endpoint.empty() ? std::string(kDefaultEndpoint) : endpoint;
  if (!IsURL(url)) {
    return errors::Fail("report: building the request: " + text::Quote(url) + " is not a URL");
  }
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = http::EncodeForm(std::move(form));
  req.headers = {{"Key", key},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.deadline = timeout;
  req.max_body = kMaxAnswer;
  auto res = Transport(transport).Do(req, stop);
  // A timeout, a failed connection or a stop becomes an outcome here, so callers handle it like
  // any other answer.
  if (!res) return Result{.outcome = "unavailable", .detail = res.error().message()};
  // The clock is read after the answer has come, so a Retry-After delay starts at its arrival and
  // not at the sending.
  return ReadReportAnswer(*res, Time(std::chrono::seconds(clock->NowUnixSeconds())));
}

errors::Result<Withdrawal> AbuseIPDB::Withdraw(const netaddr::Addr& ip,
                                               std::stop_token stop) const {
  if (key.empty()) return Withdrawal{.outcome = "unauthorized", .detail = "no API key configured"};
  if (!ip.IsValid()) return Withdrawal{.outcome = "malformed", .detail = "no address to withdraw"};
  std::string url = endpoint.empty() ? std::string(kDefaultEndpoint) : endpoint;
  if (!IsURL(url)) return errors::Fail("withdraw: endpoint: " + text::Quote(url) + " is not a URL");
  // Drop the query and fragment, then derive the path.
  url = url.substr(0, url.find_first_of("?#"));
  // The search starts past "://", so the scheme's own slashes are not taken for the start of the
  // path.
  size_t path_at = url.find('/', url.find("://") + 3);
  std::string path = path_at == std::string::npos ? "" : url.substr(path_at);
  std::string base = path_at == std::string::npos ? url : url.substr(0, path_at);
  // "/api/v2/report" becomes "/api/v2" and then "/api/v2/clear-address"; "/hook" has no such
  // ending and becomes "/hook/clear-address".
  if (path.size() >= 7 && path.ends_with("/report")) path.resize(path.size() - 7);
  path += kWithdrawPath;

  http::Request req;
  req.method = "DELETE";
  // The address travels in the query, escaped because IPv6 colons are sent as %3A; this request
  // has no body.
  req.url = base + path + "?ipAddress=" + http::EscapeFormValue(Canonical(ip));
  req.headers = {{"Key", key}, {"Accept", "application/json"}};
  req.deadline = timeout;
  req.max_body = kMaxAnswer;
  auto res = Transport(transport).Do(req, stop);
  if (!res) return Withdrawal{.outcome = "unavailable", .detail = res.error().message()};
  return ReadWithdrawAnswer(*res);
}

}  // namespace korvantile::report
