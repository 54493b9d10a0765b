// Decision is what the decider made of one trigger: the action word, why,
// the sanction to store or enforce (or the changed copy of an active one),
// and what the caller needs to report back with Commit or CommitRecord.
// A plain record returned by value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/store/sanction.h"

namespace korvantile::sanction {

// The action words.
inline constexpr std::string_view kRecord = "record";
inline constexpr std::string_view kExempt = "exempt";
inline constexpr std::string_view kTrustRefused = "trust-refused";
inline constexpr std::string_view kAbsorbed = "absorbed";
inline constexpr std::string_view kExpanded = "expanded";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kEnforce = "enforce";

struct Decision {
  std::string action;
  std::string reason;  // empty for "enforce"
  // To store or enforce ("enforce", "record" of a detect-only rule,
  // "expired"), or the changed copy of the active sanction ("absorbed",
  // "expanded"). Owned by the caller.
  std::optional<store::Sanction> sanction;
  // For "absorbed" and "expanded": the active sanction as the cache held it
  // when deciding (its id, value, ports, origin, start, end and enforced
  // flag; the rest empty). A copy of its own, so it stays valid after
  // Commit replaces the cache's entry.
  std::shared_ptr<const store::Sanction> active;
  bool changed = false;     // the caller updates the store and nftables only when set
  int64_t duration_ns = 0;  // the ban length chosen, or the active sanction's span
  bool escalated = false;   // "enforce" of an offender with earlier sanctions
  std::string record_key;   // "record" with a sanction: the key CommitRecord completes
  int64_t record_id = 0;    // "record" answered by an earlier record: its id (0: not yet known)
};

}  // namespace korvantile::sanction
