/*
 * Tests each trust entry on its own and records the faults through Add, so one entry can yield
 * several messages and a fault does not stop the pass.
 */
#include <string>

#include "config/validator.h"
#include "internal/text/quote.h"

namespace korvantile::config {

void Validator::CheckTrust() {
  for (const auto& t : cfg_.trust) CheckTrustEntry(*t);
}

void Validator::CheckTrustEntry(const TrustEntry& t) {
  const std::string& origin = t.origin.value;
  if (t.origin.kind == OriginKind::kNone) Add(t.file, t.line, "trust entry has no origin");
  // A negative max_ban is not zero, so it passes here and is reported by the sign test below.
  if (t.require.value == 0 && t.range_ban.empty() && t.max_ban.ns == 0) {
    Add(t.file, t.line,
        "trust entry for " + origin + " does nothing — set require, range_ban and/or max_ban");
  }
  if (t.max_ban.ns < 0)
    Add(t.file, t.line, "max_ban for " + origin + " must be a positive duration");
  if (!t.range_ban.empty() && t.range_ban != "never") {
    Add(t.file, t.line,
        "range_ban " + text::Quote(t.range_ban) + " is not valid — the only value is \"never\"");
  }
}

}  // namespace korvantile::config
