/*
 * Keeps one day's count beside the service's last figures and decides from both whether another
 * report may go. Once configured, each call that takes a time first runs Rollover, so it works on
 * the day that holds that time. Sent, Observe and Exhausted stamp last_probe_ while the quota is
 * spent, and Allow measures the probe wait from that stamp.
 */
#include "report/allowance.h"

namespace korvantile::report {
namespace {

// The wait between probes when none is configured.
constexpr std::chrono::seconds kDefaultProbe{300};

}  // namespace

void Allowance::Rollover(Time now) {
  if (reset_at_ != Time{} && now < reset_at_) return;
  // On the first call there is no earlier day to clear, so only the day's end is set.
  if (reset_at_ != Time{}) {
    sent_ = 0;
    told_ = false;
    remaining_ = 0;
    last_probe_ = Time{};
  }
  reset_at_ = NextReset(now);
}

bool Allowance::Allow(Time now) {
  if (!Configured()) return false;
  Rollover(now);
  if (limit_ > 0 && sent_ >= limit_) return false;
  if (told_ && remaining_ < 1) {
    if (last_probe_ == Time{}) return true;
    const std::chrono::seconds wait = probe_.count() > 0 ? probe_ : kDefaultProbe;
    return now >= last_probe_ + wait;
  }
  return true;
}

void Allowance::Sent(Time now) {
  Rollover(now);
  ++sent_;
  if (told_ && remaining_ > 0) --remaining_;
  if (Spent()) last_probe_ = now;
}

void Allowance::Observe(Time now, int64_t remaining, int64_t limit, Time reset_at) {
  Rollover(now);
  if (auto_ && limit >= 1) limit_ = limit;
  if (remaining >= 0) {
    told_ = true;
    remaining_ = remaining;
  }
  if (reset_at > now) reset_at_ = reset_at;
  if (Spent()) last_probe_ = now;
}

void Allowance::Exhausted(Time now, Time reset_at) {
  Rollover(now);
  told_ = true;
  remaining_ = 0;
  last_probe_ = now;
  if (reset_at > now) reset_at_ = reset_at;
}

Time Allowance::ResetsAt(Time now) {
  Rollover(now);
  return reset_at_;
}

}  // namespace korvantile::report
