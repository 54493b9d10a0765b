// ReportSource is the agent's side of the report sender: the bans that owe
// a report, read from the sender's own read-write view of the state file,
// and the outcome of each report recorded there. There is no queue of
// reports: a ban row holds its composed comment, its categories and its
// report state, and what is owed is a query over the sanctions.
//
// A ban that can never be reported is settled "malformed" as it is read and
// left out of the list: an address that is not publicly routable, or stored
// categories that do not read. A failure to record that refusal is ignored
// (the row then stays owed). Outcome words become report states:
// "duplicate", "malformed" and "unauthorized" are kept, every other word
// ("accepted" among them) is stored as "sent". Errors of the view are given
// back unchanged.
//
// Thread safety: any task; the calls take turns on the view (guarded by
// mu_), so Settle may come from several send tasks at once. The view is used
// without a batch: each write is its own statement.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/store/sanction.h"
#include "internal/store/store.h"
#include "report/source.h"

namespace korvantile::agent {

// The detail of a ban refused without asking the service.
inline constexpr std::string_view kNotRoutableDetail =
    "address is not publicly routable — nothing to report";
inline constexpr std::string_view kUnreadableCategoriesDetail = "stored categories unreadable: ";

class ReportSource : public report::Source {
 public:
  // view outlives the source.
  ReportSource(store::Store& view, const clock::Clock& clock) : view_(view), clock_(clock) {}

  errors::Result<int64_t> LastID() override;
  errors::Result<std::vector<report::Owed>> Owed(int64_t after_id, int n) override;
  errors::Result<std::vector<report::Owed>> Renewed(report::RenewalMark after, int n) override;
  errors::Status Settle(int64_t id, std::string_view outcome, std::string_view detail,
                        int64_t score, report::Time at) override;

 private:
  // With mu_ held: the rows as reports, the unreportable ones settled and
  // left out.
  std::vector<report::Owed> OwedOf(const std::vector<store::Reportable>& rows);
  // With mu_ held: another ban of the same value had its report sent.
  bool ReportedBefore(const store::Reportable& row);
  report::Time Now() const;

  std::mutex mu_;  // guards the use of view_
  store::Store& view_;
  const clock::Clock& clock_;
};

}  // namespace korvantile::agent
