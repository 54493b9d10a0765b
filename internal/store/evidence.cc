// Evidence lines: bounded storage of the log lines behind a sanction.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "internal/sqlite/statement.h"
#include "internal/store/evidence_added.h"
#include "internal/store/evidence_line.h"
#include "internal/store/store.h"
#include "internal/text/utf8.h"

namespace korvantile::store {
namespace {

bool NeverKept(std::string_view name) { return name == "time" || name == "ip"; }

// The fields column: a JSON object of the bounded fields with names in byte
// order and no blanks, or "" for a line without fields or one that does not
// encode. BoundFields already made every text valid UTF-8; the replacing
// error handler and the catch keep a bad byte from ever aborting anyway.
std::string FieldsText(const Fields& fields) {
  if (fields.empty()) return "";
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : BoundFields(fields)) object[name] = value;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

// The stored text of a line: valid UTF-8 (invalid bytes replaced, so that
// readers can always encode it) cut to its first 1024 bytes on a character
// boundary, never inside one.
std::string StoredRaw(std::string_view raw) {
  if (text::ValidUTF8(raw)) return std::string(text::CutBytes(raw, kMaxRawBytes));
  const std::string valid = text::ToValidUTF8(raw);
  return std::string(text::CutBytes(valid, kMaxRawBytes));
}

// The stored fields decoded; a text that is not an object of strings gives
// none.
Fields DecodeFields(std::string_view text) {
  Fields fields;
  if (text.empty()) return fields;
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return fields;
  for (const auto& [name, value] : object.items()) {
    if (!value.is_string()) return Fields();
    fields.emplace(name, value.get<std::string>());
  }
  return fields;
}

}  // namespace

Fields BoundFields(const Fields& fields) {
  Fields kept;
  for (const auto& [name, value] : fields) {
    if (kept.size() >= kMaxFields) break;
    if (NeverKept(name) || value.empty()) continue;
    const std::string valid = text::ToValidUTF8(value);
    kept.insert_or_assign(text::ToValidUTF8(name),
                          std::string(text::CutBytes(valid, kMaxFieldBytes)));
  }
  return kept;
}

EvidenceAdded Store::AddNewEvidence(int64_t sanction_id, std::span<const EvidenceLine> lines) {
  constexpr std::string_view kPrefix = "store: add evidence";
  EvidenceAdded added;
  // A line is the same line when its second and stored text are equal.
  std::set<std::pair<int64_t, std::string>> stored;
  errors::Status read = Query(
      "SELECT at, raw FROM evidence WHERE sanction_id = ?",
      [&stored](const sqlite::Statement& row) {
        stored.emplace(row.ColumnInt64(0), row.ColumnText(1));
      },
      sanction_id);
  if (!read) {
    added.status = errors::FailWrap(std::move(read.error()), kPrefix);
    return added;
  }
  int held = static_cast<int>(stored.size());
  for (const EvidenceLine& line : lines) {
    if (held >= kMaxEvidenceLines) break;
    std::pair<int64_t, std::string> key(UnixSeconds(line.at), StoredRaw(line.raw));
    if (stored.contains(key)) continue;
    // The statement keeps its own bounds, so that written again after a
    // failed batch it still adds a line once, within the bound, and never
    // under a sanction that was not stored.
    auto written = Exec(
        "INSERT INTO evidence (sanction_id, at, raw, fields) SELECT ?1, ?2, ?3, ?4 "
        "WHERE EXISTS (SELECT 1 FROM sanctions WHERE id = ?1) "
        "AND NOT EXISTS (SELECT 1 FROM evidence WHERE sanction_id = ?1 AND at = ?2 AND raw = ?3) "
        "AND (SELECT COUNT(*) FROM evidence WHERE sanction_id = ?1) < ?5",
        sanction_id, key.first, key.second, FieldsText(line.fields), kMaxEvidenceLines);
    if (!written) {
      added.status = errors::FailWrap(std::move(written.error()), kPrefix);
      return added;
    }
    if (written->changes == 0 && !written->kept) continue;
    stored.insert(std::move(key));
    ++held;
    ++added.stored;
  }
  return added;
}

errors::Status Store::AddEvidence(int64_t sanction_id, std::span<const EvidenceLine> lines) {
  return AddNewEvidence(sanction_id, lines).status;
}

errors::Result<std::vector<EvidenceLine>> Store::EvidenceFor(int64_t sanction_id) {
  std::vector<EvidenceLine> lines;
  errors::Status status = Query(
      "SELECT at, raw, fields FROM evidence WHERE sanction_id = ? ORDER BY at, rowid",
      [&lines](const sqlite::Statement& row) {
        lines.push_back(EvidenceLine{FromUnixSeconds(row.ColumnInt64(0)), row.ColumnText(1),
                                     DecodeFields(row.ColumnTextView(2))});
      },
      sanction_id);
  if (!status) return errors::FailWrap(std::move(status.error()), "store: evidence");
  return lines;
}

}  // namespace korvantile::store
