/*
 * Turns sanction rows that owe a report into report::Owed values and writes the outcomes back.
 * Owed and Renewed read rows from the view and pass them through OwedOf, which settles the
 * unreportable ones on the spot and marks the rest when another ban of the value was already
 * reported. Each public call holds mu_ from its first use of the view to its last, including those
 * inner writes and lookups.
 */
#include "internal/agent/report_source.h"

#include <string>
#include <utility>

#include "internal/agent/reporter.h"
#include "internal/netaddr/routable.h"
#include "internal/store/sanction_value.h"

namespace korvantile::agent {

report::Time ReportSource::Now() const {
  return report::Time(std::chrono::seconds(clock_.NowUnixSeconds()));
}

errors::Result<int64_t> ReportSource::LastID() {
  std::lock_guard lock(mu_);
  return view_.LastSanctionID();
}

// The list can be shorter than the rows read, even empty, when some of them were refused.
errors::Result<std::vector<report::Owed>> ReportSource::Owed(int64_t after_id, int n) {
  std::lock_guard lock(mu_);
  auto rows = view_.UnreportedAfter(after_id, n);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return OwedOf(*rows);
}

errors::Result<std::vector<report::Owed>> ReportSource::Renewed(report::RenewalMark after, int n) {
  std::lock_guard lock(mu_);
  auto rows = view_.RenewedAfter(after.at, after.id, n);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<report::Owed> out = OwedOf(*rows);
  // OwedOf keeps the rows' order and leaves some out: match by id.
  size_t row = 0;
  // Both lists are walked once. With rows 4, 5, 6 and 5 refused, the walk stops at 4, then steps
  // over 5 to 6. It cannot run past the end, since each kept id came from these rows.
  for (report::Owed& o : out) {
    while ((*rows)[row].id != o.id) ++row;
    const store::Reportable& r = (*rows)[row];
    o.renewed_at = r.report_renewed_at;
    // A zero last_hit means no hit was recorded; the time then stays the ban's start, set by
    // OwedOf.
    if (r.last_hit != store::Time{}) o.at = r.last_hit;
  }
  return out;
}

errors::Status ReportSource::Settle(int64_t id, std::string_view outcome, std::string_view detail,
                                    int64_t score, report::Time at) {
  const bool kept = outcome == "duplicate" || outcome == "malformed" || outcome == "unauthorized";
  std::lock_guard lock(mu_);
  return view_.SettleReport(id, kept ? outcome : "sent", detail, score, at);
}

std::vector<report::Owed> ReportSource::OwedOf(const std::vector<store::Reportable>& rows) {
  std::vector<report::Owed> out;
  out.reserve(rows.size());
  for (const store::Reportable& r : rows) {
    const netaddr::Addr ip = r.value.addr().Unmap();
    if (!netaddr::IsPubliclyRoutable(ip)) {
      (void)view_.SettleReport(r.id, "malformed", kNotRoutableDetail, 0, Now());
      continue;
    }
    auto categories = ParseCategories(r.report_categories);
    if (!categories) {
      (void)view_.SettleReport(
          r.id, "malformed",
          std::string(kUnreadableCategoriesDetail) + categories.error().message(), 0, Now());
      continue;
    }
    out.push_back(report::Owed{.id = r.id,
                               .ip = ip,
                               .rule = r.origin,
                               .categories = std::move(*categories),
                               .comment = r.report_comment,
                               .at = r.start,
                               .again = ReportedBefore(r)});
  }
  return out;
}

bool ReportSource::ReportedBefore(const store::Reportable& row) {
  // Looks the value up in its canonical form, or as it stands when it has none.
  auto canonical = store::Canonical(row.value);
  auto history = view_.SanctionsForValue(canonical ? canonical->ToString() : row.value.ToString());
  // A failed lookup counts as not reported before, so the report is still offered.
  if (!history) return false;
  for (const store::Sanction& s : *history) {
    // The row itself is left out, or a renewed ban could count as its own earlier report.
    if (s.id != row.id && s.report_state == "sent") return true;
  }
  return false;
}

}  // namespace korvantile::agent
