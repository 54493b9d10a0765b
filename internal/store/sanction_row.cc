/*
 * Turns the current row of a sanction query into a Sanction. ScanBan reads the first seven columns
 * and refuses a value or port list that does not parse; ScanSanction builds on it and fills in the
 * rest. A SanctionCollector is handed to a query as its row callback, gathers the rows, and gives
 * up either them or the error through Finish once the query has ended.
 */
#include "internal/store/sanction_row.h"

#include <string>
#include <utility>

#include "internal/netaddr/prefix.h"
#include "internal/store/ports.h"
#include "internal/text/quote.h"

namespace korvantile::store {

errors::Result<Sanction> ScanBan(const sqlite::Statement& row) {
  Sanction s;
  s.id = row.ColumnInt64(0);
  const std::string_view value = row.ColumnTextView(1);
  auto prefix = netaddr::Prefix::Parse(value);
  if (!prefix) {
    return errors::Fail(
        "store: sanction " + std::to_string(s.id) + " holds invalid value " + text::Quote(value),
        errors::Code::kInvalid);
  }
  s.value = *prefix;
  auto ports = ParsePorts(row.ColumnTextView(2));
  if (!ports)
    return errors::FailWrap(std::move(ports.error()), "store: sanction " + std::to_string(s.id));
  s.ports = std::move(*ports);
  s.origin = row.ColumnText(3);
  s.start = FromUnixSeconds(row.ColumnInt64(4));
  s.end = FromUnixSeconds(row.ColumnInt64(5));
  s.enforced = row.ColumnInt64(6) != 0;
  return s;
}

errors::Result<Sanction> ScanSanction(const sqlite::Statement& row) {
  auto ban = ScanBan(row);
  if (!ban) return ban;
  Sanction& s = *ban;
  s.hits = row.ColumnInt64(7);
  s.last_hit = OptionalTime(row.ColumnInt64(8));
  s.report_state = row.ColumnText(9);
  s.report_at = OptionalTime(row.ColumnInt64(10));
  s.report_score = row.ColumnInt64(11);
  s.report_detail = row.ColumnText(12);
  s.report_comment = row.ColumnText(13);
  s.threshold = row.ColumnText(14);
  s.report_renewed_at = OptionalTime(row.ColumnInt64(15));
  s.lifted_by = row.ColumnText(16);
  s.lift_reason = row.ColumnText(17);
  s.need = row.ColumnInt64(18);
  s.prior = row.ColumnInt64(19);
  return ban;
}

errors::Status SanctionCollector::operator()(const sqlite::Statement& row) {
  auto s = ban_only ? ScanBan(row) : ScanSanction(row);
  if (!s) {
    // Copied before the move, because the status returned here goes back to the query while Finish
    // needs the error as it was.
    row_error = s.error();
    return errors::Fail(std::move(s.error()));
  }
  if (categories) s->report_categories = row.ColumnText(kSanctionColumnCount);
  if (updated) {
    // Index 20 alone, or 21 when report_categories takes 20.
    s->updated_at = OptionalTime(row.ColumnInt64(kSanctionColumnCount + (categories ? 1 : 0)));
  }
  rows.push_back(std::move(*s));
  return {};
}

errors::Result<std::vector<Sanction>> SanctionCollector::Finish(errors::Status status,
                                                                std::string_view prefix) {
  // Checked first: a bad row also fails status, and taking that branch would add the prefix to the
  // row's own message.
  if (row_error) return errors::Fail(std::move(*row_error));
  if (!status) return errors::FailWrap(std::move(status.error()), prefix);
  return std::move(rows);
}

}  // namespace korvantile::store
