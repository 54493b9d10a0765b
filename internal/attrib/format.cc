#include "internal/attrib/format.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/regex/piece.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::attrib {
namespace {

// How the access log writes $time_local: 10/Oct/2025:13:55:36 +0200.
constexpr std::string_view kLocalTimeLayout = "02/Jan/2006:15:04:05 -0700";
// Capture groups read from the stack; a format whose last recognised
// variable lies further in reads its groups into a heap list instead.
constexpr int kStackGroups = 32;
constexpr int kNanosPerSecond = 1'000'000'000;
// Significant digits of the largest port, 65535.
constexpr size_t kMaxPortDigits = 5;

bool IsVarStart(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool IsVarChar(char c) { return IsVarStart(c) || (c >= '0' && c <= '9'); }

// Unix seconds of a nanosecond instant, fractions dropped toward the past.
int64_t FloorSeconds(int64_t nanos) {
  int64_t s = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --s;
  return s;
}

// A decimal port from 1 to 65535; leading zeros are read as such, and a
// number too long to be a port is refused before it could overflow.
std::optional<int> ReadPort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > kMaxPortDigits) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<int64_t> ReadLocalTime(std::string_view text) {
  static const timefmt::Layout* const layout =
      new timefmt::Layout(timefmt::Layout::Compile(kLocalTimeLayout));
  auto parsed = timefmt::Parse(*layout, text);
  if (!parsed) return std::nullopt;
  auto t = parsed->ToTime(0);
  if (!t) return std::nullopt;
  return FloorSeconds(t->unix_nanos);
}

std::optional<int64_t> ReadISOTime(std::string_view text) {
  auto t = timefmt::ParseRFC3339Seconds(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

errors::Result<Format> ParseFormat(std::string_view line) {
  line = text::TrimSpace(line);
  if (line.empty()) {
    return errors::Fail(
        "an attribution format is the log_format line: $time_iso8601 $remote_addr $remote_port …",
        errors::Code::kInvalid);
  }
  Format f;
  std::string pattern = "^";
  size_t literal_start = 0;
  int group = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '$' || i + 1 >= line.size() || !IsVarStart(line[i + 1])) continue;
    size_t end = i + 2;
    while (end < line.size() && IsVarChar(line[end])) ++end;
    std::string_view name = line.substr(i + 1, end - i - 1);
    bool quoted = i > 0 && line[i - 1] == '"';
    pattern += RE2::QuoteMeta(regex::ToPiece(line.substr(literal_start, i - literal_start)));
    ++group;
    if (name == "remote_addr") {
      pattern += R"((\S+))";
      f.ip_ = group;
    } else if (name == "remote_port") {
      pattern += R"((\d+))";
      f.port_ = group;
    } else if (name == "time_iso8601") {
      pattern += R"((\S+))";
      f.t_iso_ = group;
    } else if (name == "time_local") {
      pattern += R"(([^\]]+))";
      f.t_local_ = group;
    } else {
      pattern += quoted ? R"(([^"]*))" : R"((\S+))";
      if (name == "request") f.req_ = group;
      if (name == "host") f.host_ = group;
    }
    literal_start = end;
    i = end - 1;
  }
  pattern += RE2::QuoteMeta(regex::ToPiece(line.substr(literal_start)));
  if (f.ip_ == 0 || f.port_ == 0) {
    return errors::Fail("an attribution format needs $remote_addr and $remote_port",
                        errors::Code::kInvalid);
  }
  if (f.t_iso_ == 0 && f.t_local_ == 0) {
    return errors::Fail("an attribution format needs the time: $time_iso8601 or $time_local",
                        errors::Code::kInvalid);
  }
  // Byte semantics: a raw byte that is not UTF-8 (a client's user agent
  // logged unescaped) must not make the whole line unreadable.
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return errors::Fail(re->error(), errors::Code::kInvalid);
  f.groups_ = std::max({f.ip_, f.port_, f.t_iso_, f.t_local_, f.req_, f.host_});
  f.re_ = std::move(re);
  return f;
}

const std::string& Format::pattern() const { return re_->pattern(); }

std::optional<Entry> Format::Read(std::string_view line) const {
  std::array<regex::Piece, kStackGroups + 1> stack;
  std::vector<regex::Piece> heap;
  regex::Piece* g = stack.data();
  if (groups_ > kStackGroups) {
    heap.resize(groups_ + 1);
    g = heap.data();
  }
  if (!re_->Match(regex::ToPiece(line), 0, line.size(), RE2::ANCHOR_START, g, groups_ + 1))
    return std::nullopt;
  auto part = [&](int n) { return regex::ToView(g[n]); };
  auto port = ReadPort(part(port_));
  if (!port) return std::nullopt;
  auto at = t_iso_ != 0 ? ReadISOTime(part(t_iso_)) : ReadLocalTime(part(t_local_));
  if (!at) return std::nullopt;
  Entry e;
  e.ip = part(ip_);
  e.at = *at;
  e.port = *port;
  if (req_ != 0) e.request = part(req_);
  if (host_ != 0) e.host = part(host_);
  return e;
}

}  // namespace korvantile::attrib
