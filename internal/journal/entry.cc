/*
 * Renders an Entry as a syslog line by integer arithmetic on its UTC time, so the process's time
 * zone plays no part. Line is AppendLine on a fresh string.
 */
#include "internal/journal/entry.h"

#include "internal/timefmt/civil.h"

namespace korvantile::journal {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Holds for 0 to 99 only: 5 with a blank as pad gives a blank and 5, while 42 gives 4 and 2.
void AppendTwo(std::string* out, int64_t v, char pad) {
  out->push_back(v < 10 ? pad : static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string Entry::Line() const {
  std::string out;
  AppendLine(&out);
  return out;
}

void Entry::AppendLine(std::string* out) const {
  out->clear();
  if (ident.empty()) {
    out->append(message);
    return;
  }
  int64_t seconds = unix_nanos / kNanosPerSecond;
  // Division truncates toward zero, so times before the epoch are rounded down here: -1 ns gives
  // second -1, then day -1 and second 86399 of it, 23:59:59.
  if (unix_nanos % kNanosPerSecond < 0) --seconds;
  int64_t days = seconds / kSecondsPerDay;
  int64_t of_day = seconds % kSecondsPerDay;
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  const timefmt::Civil date = timefmt::CivilFromDays(days);
  out->append(kMonths[date.month - 1]);
  out->push_back(' ');
  AppendTwo(out, date.day, ' ');
  out->push_back(' ');
  AppendTwo(out, of_day / 3600, '0');
  out->push_back(':');
  AppendTwo(out, of_day / 60 % 60, '0');
  out->push_back(':');
  AppendTwo(out, of_day % 60, '0');
  out->push_back(' ');
  out->append(host.empty() ? std::string_view("-") : std::string_view(host));
  out->push_back(' ');
  out->append(ident);
  if (!pid.empty()) {
    out->push_back('[');
    out->append(pid);
    out->push_back(']');
  }
  out->append(": ");
  out->append(message);
}

}  // namespace korvantile::journal
