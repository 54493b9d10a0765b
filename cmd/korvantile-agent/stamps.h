// LocalStamps writes moments as RFC 3339 with whole seconds in the machine's
// local zone ("2026-12-10T15:51:06Z", "2026-12-10T16:51:06+01:00"), byte for
// byte what timefmt::AppendFormat of kRFC3339 writes for InLocalZone, for a
// report's tens of thousands of stamps in time order: the text of a minute
// is made once and only its seconds are written for the next stamps of that
// minute, where asking the C library for the zone (under its lock) and
// walking the layout cost more than the rest of a report's block.
//
// Contract: a minute's text is reused only when its first second shows as
// ":00" (the zone's offset is a whole number of minutes) and the offset is
// the same at the minute's first and last second; as the zone's rules are read elsewhere
// (timefmt::ZoneRules), a zone changes at most once within two days, so that offset holds for the
// whole minute. Any other stamp is formatted in full. The zone is read as
// the process finds it: after TZ changes, a new object reads the new zone.
//
// Thread safety: not safe across threads; one object per thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace korvantile::agentmain {

class LocalStamps {
 public:
  void Append(std::string* out, int64_t unix_nanos);

 private:
  // minute_ when no minute's text is held.
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

  int64_t minute_ = kNone;  // Unix seconds / 60, floored, of the text held
  std::string text_;        // the stamp of that minute's first second
};

}  // namespace korvantile::agentmain
