#include "cmd/korvantile-agent/stamps.h"

#include <limits>

#include "internal/timefmt/instant.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agentmain {
namespace {

constexpr int64_t kMinute = 60;
// Where the seconds' two digits lie in a stamp of a four-digit year:
// "YYYY-MM-DDTHH:MM:SS".
constexpr size_t kSecondsAt = 17;

// Moments this close to the ends of the nanoseconds' range are formatted
// in full: their minute's bounds would not fit.
constexpr int64_t kEdge =
    std::numeric_limits<int64_t>::max() - 2 * kMinute * timefmt::instant::kNanosPerSecond;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

const timefmt::Layout& Rfc3339() {
  static const timefmt::Layout layout = timefmt::Layout::Compile(timefmt::kRFC3339);
  return layout;
}

}  // namespace

void LocalStamps::Append(std::string* out, int64_t unix_nanos) {
  if (unix_nanos < -kEdge || unix_nanos > kEdge) {
    timefmt::AppendFormat(out, Rfc3339(), timefmt::InLocalZone(unix_nanos));
    return;
  }
  const int64_t second = FloorDiv(unix_nanos, timefmt::instant::kNanosPerSecond);
  const int64_t minute = FloorDiv(second, kMinute);
  if (minute != minute_) {
    minute_ = kNone;
    const int64_t first_nanos = minute * kMinute * timefmt::instant::kNanosPerSecond;
    const timefmt::Time first = timefmt::InLocalZone(first_nanos);
    const timefmt::Time last =
        timefmt::InLocalZone(first_nanos + (kMinute - 1) * timefmt::instant::kNanosPerSecond);
    text_.clear();
    timefmt::AppendFormat(&text_, Rfc3339(), first);
    // A minute's first second shows as ":00" unless the offset has seconds.
    const bool seconds_in_place = text_.size() > kSecondsAt + 2 && text_[kSecondsAt - 1] == ':' &&
                                  text_[kSecondsAt] == '0' && text_[kSecondsAt + 1] == '0';
    if (first.offset_seconds != last.offset_seconds || !seconds_in_place) {
      timefmt::AppendFormat(out, Rfc3339(), timefmt::InLocalZone(unix_nanos));
      return;
    }
    minute_ = minute;
  }
  const auto s = static_cast<int>(second - minute * kMinute);
  const size_t at = out->size();
  out->append(text_);
  (*out)[at + kSecondsAt] = static_cast<char>('0' + s / 10);
  (*out)[at + kSecondsAt + 1] = static_cast<char>('0' + s % 10);
}

}  // namespace korvantile::agentmain
