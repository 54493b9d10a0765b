// RenewSpan is how often an abuse report is renewed: "never" or "off" for
// no renewal, else a duration.
//
// Contract: DecodeYAML takes exactly "never" or "off" (lower case) as no
// renewal and decodes anything else as a Duration, with its messages. Span
// gives 0 with no renewal, the written span when there is one, and 24 hours
// when nothing was written.
//
// A plain value: safe to share across threads.
#pragma once

#include "config/duration.h"
#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

// The renewal span when none is written.
inline constexpr int64_t kDefaultRenewal = kDay;

struct RenewSpan {
  bool never = false;
  Duration every;

  Duration Span() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const RenewSpan&, const RenewSpan&) = default;
};

}  // namespace korvantile::config
