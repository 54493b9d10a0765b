// Evidence lines: bounded storage of the log lines behind a sanction.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/sqlite/statement.h"
#include "internal/store/evidence_added.h"
#include "internal/store/evidence_line.h"
#include "internal/store/store.h"
#include "internal/text/utf8.h"

namespace korvantile::store {
namespace {

bool NeverKept(std::string_view name) { return name == "time" || name == "ip"; }

// Whether BoundFields keeps a field as it is, its texts' encoding aside:
// a name it keeps and a value neither empty nor cut.
bool KeptAsItIs(std::string_view name, std::string_view value) {
  return !NeverKept(name) && !value.empty() && value.size() <= kMaxFieldBytes;
}

// Whether a text stands in JSON as it is: printable ASCII without a quote
// or a backslash, which a JSON encoder writes unescaped.
bool PlainInJSON(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
}

// The fields column of fields that BoundFields would give back unchanged
// (few enough members, none dropped or cut) and that are plain in JSON, as
// the encoder below writes them; nullopt for any other fields. The fields a
// parser captures almost always are: this spares a flood the copies and the
// encoder's work for each of its lines.
std::optional<std::string> PlainFieldsText(const Fields& fields) {
  if (fields.size() > kMaxFields) return std::nullopt;
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    if (!KeptAsItIs(name, value) || !PlainInJSON(name) || !PlainInJSON(value)) return std::nullopt;
    if (out.size() > 1) out += ',';
    out.append("\"").append(name).append("\":\"").append(value).append("\"");
  }
  out += '}';
  return out;
}

// The fields column: a JSON object of the bounded fields with names in byte
// order and no blanks, or "" for a line without fields or one that does not
// encode. BoundFields already made every text valid UTF-8; the replacing
// error handler and the catch keep a bad byte from ever aborting anyway.
std::string FieldsText(const Fields& fields) {
  if (fields.empty()) return "";
  if (std::optional<std::string> plain = PlainFieldsText(fields)) return std::move(*plain);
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

// The insert of n new lines of one sanction (?1), n from 1 to the bound
// (?2), each row (second, stored text, fields) after them in order.
//
// Plain, the rows go in as listed: for the sanction this view has just
// added, whose lines the caller has bounded and told apart itself.
//
// Guarded, the statement keeps its own bounds, so that written again after
// a failed batch, or for a sanction that holds lines already, it still adds
// a line once, within the bound, and never under a sanction that was not
// stored: the conditions read the table as it was before the statement,
// and rows go in by their place in the call. Reading the table it writes
// makes SQLite stage the rows first, which the plain form spares.
//
// Both forms are OR ROLLBACK: a statement of many rows that may fail half
// way makes SQLite keep a statement journal (a copy of every page the
// statement changes, about four allocations a page), the largest cost of
// the insert after the rows themselves. No row can break a constraint (the
// four columns are bound, never NULL, and the table has no other
// constraint). What else fails it (a full disk, an I/O error) ends the
// whole batch, as it does for the one-row sanction insert, which needs no
// statement journal: a holding view ends it itself (KillBatch) and writes
// it again later.
std::string BuildEvidenceInsert(size_t n, bool guarded) {
  std::string sql = guarded ? "INSERT OR ROLLBACK INTO evidence (sanction_id, at, raw, fields) "
                              "SELECT ?1, v.column1, v.column2, v.column3 FROM (VALUES "
                            : "INSERT OR ROLLBACK INTO evidence (sanction_id, at, raw, fields) VALUES ";
  for (size_t i = 0; i < n; ++i) {
    const size_t p = 3 + 3 * i;
    sql += guarded ? fmt::format("{}(?{}, ?{}, ?{}, {})", i == 0 ? "" : ", ", p, p + 1, p + 2, i + 1)
                   : fmt::format("{}(?1, ?{}, ?{}, ?{})", i == 0 ? "" : ", ", p, p + 1, p + 2);
  }
  if (!guarded) return sql;
  sql +=
      ") AS v WHERE EXISTS (SELECT 1 FROM sanctions WHERE id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM evidence e WHERE e.sanction_id = ?1 AND e.at = v.column1 "
      "AND e.raw = v.column2) "
      "AND (SELECT COUNT(*) FROM evidence WHERE sanction_id = ?1) + v.column4 <= ?2 "
      "ORDER BY v.column4";
  return sql;
}

}  // namespace

Fields BoundFields(Fields&& fields) {
  const bool bounded =
      fields.size() <= kMaxFields &&
      std::all_of(fields.begin(), fields.end(), [](const auto& f) {
        return KeptAsItIs(f.first, f.second) && text::ValidUTF8(f.first) &&
               text::ValidUTF8(f.second);
      });
  if (bounded) return std::move(fields);
  return BoundFields(std::as_const(fields));
}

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

std::string_view Store::EvidenceInsertSQL(size_t n, bool guarded) {
  // Built once: the statement cache knows each text by heart.
  using Texts = std::array<std::string, kMaxEvidenceLines>;
  static const std::array<Texts, 2> kTexts = [] {
    std::array<Texts, 2> texts;
    for (size_t i = 0; i < kMaxEvidenceLines; ++i) {
      texts[0][i] = BuildEvidenceInsert(i + 1, false);
      texts[1][i] = BuildEvidenceInsert(i + 1, true);
    }
    return texts;
  }();
  return kTexts[guarded ? 1 : 0][n - 1];
}

EvidenceAdded Store::AddNewEvidence(int64_t sanction_id, std::span<const EvidenceLine> lines) {
  constexpr std::string_view kPrefix = "store: add evidence";
  EvidenceAdded added;
  // A line is the same line when its second and stored text are equal. A
  // sanction this view has just added holds no lines yet: nothing to read.
  std::vector<std::pair<int64_t, std::string>> stored;
  const bool fresh = std::exchange(fresh_sanction_id_, 0) == sanction_id && sanction_id > 0;
  if (!fresh) {
    errors::Status read = Query(
        "SELECT at, raw FROM evidence WHERE sanction_id = ?",
        [&stored](const sqlite::Statement& row) {
          stored.emplace_back(row.ColumnInt64(0), row.ColumnText(1));
        },
        sanction_id);
    if (!read) {
      added.status = errors::FailWrap(std::move(read.error()), kPrefix);
      return added;
    }
  }
  const std::vector<NewLine> fresh_lines = NewLines(stored, lines);
  if (fresh_lines.empty()) return added;
  auto written = InsertEvidence(sanction_id, fresh_lines, fresh);
  if (written) {
    added.stored = written->kept ? static_cast<int>(fresh_lines.size())
                                 : static_cast<int>(written->changes);
    return added;
  }
  // The one statement went in whole or not at all. Refused (a line the
  // file will not take), the lines go in one by one, so that those before
  // the refused one are stored and counted as they always were; a batch
  // SQLite rolled back takes nothing more.
  if (batch_ && dead_) {
    added.status = errors::FailWrap(std::move(written.error()), kPrefix);
    return added;
  }
  for (const NewLine& line : fresh_lines) {
    auto one = InsertEvidence(sanction_id, {&line, 1}, fresh);
    if (!one) {
      added.status = errors::FailWrap(std::move(one.error()), kPrefix);
      return added;
    }
    if (one->changes > 0 || one->kept) ++added.stored;
  }
  return added;
}

std::vector<Store::NewLine> Store::NewLines(
    const std::vector<std::pair<int64_t, std::string>>& stored,
    std::span<const EvidenceLine> lines) {
  // The new lines, in order, within the bound: their second, stored text
  // and fields text.
  std::vector<NewLine> fresh_lines;
  const auto known = [&](int64_t at, std::string_view raw) {
    return std::any_of(stored.begin(), stored.end(),
                       [&](const auto& l) { return l.first == at && l.second == raw; }) ||
           std::any_of(fresh_lines.begin(), fresh_lines.end(),
                       [&](const NewLine& l) { return l.at == at && l.raw == raw; });
  };
  for (const EvidenceLine& line : lines) {
    if (static_cast<int>(stored.size() + fresh_lines.size()) >= kMaxEvidenceLines) break;
    const int64_t at = UnixSeconds(line.at);
    std::string raw = StoredRaw(line.raw);
    if (known(at, raw)) continue;
    fresh_lines.push_back(NewLine{at, std::move(raw), FieldsText(line.fields)});
  }
  return fresh_lines;
}

std::vector<sqlite::Value> Store::InsertArgs(int64_t sanction_id, std::span<const NewLine> lines) {
  std::vector<sqlite::Value> args;
  args.reserve(2 + 3 * lines.size());
  args.emplace_back(sanction_id);
  args.emplace_back(kMaxEvidenceLines);
  for (const NewLine& line : lines) {
    args.emplace_back(line.at);
    args.emplace_back(std::string_view(line.raw));
    args.emplace_back(std::string_view(line.fields));
  }
  return args;
}

errors::Result<Store::Written> Store::InsertEvidence(int64_t sanction_id,
                                                    std::span<const NewLine> lines, bool fresh) {
  return ExecList(EvidenceInsertSQL(lines.size(), !fresh), EvidenceInsertSQL(lines.size(), true),
                  InsertArgs(sanction_id, lines), fresh ? Ahead::kAfterPrevious : Ahead::kNo);
}

errors::Status Store::AddFreshEvidence(int64_t sanction_id,
                                       std::function<std::vector<EvidenceLine>()> make) {
  // Ahead only right behind the sanction's row, itself run ahead.
  if (!CanRunAhead() || fresh_sanction_id_ != sanction_id || sanction_id <= 0) {
    return AddNewEvidence(sanction_id, make()).status;
  }
  fresh_sanction_id_ = 0;
  ++writes_;
  ahead_->PostMade(
      &*batch_->conn,
      [sanction_id, make = std::move(make)]() -> std::optional<WriteAhead::Made> {
        const std::vector<EvidenceLine> lines = make();
        const std::vector<NewLine> fresh = NewLines({}, lines);
        if (fresh.empty()) return std::nullopt;
        // The texts are built once and never freed: no interning needed.
        return WriteAhead::Made{EvidenceInsertSQL(fresh.size(), false),
                                HeldWrite{EvidenceInsertSQL(fresh.size(), true),
                                          InsertArgs(sanction_id, fresh)}};
      },
      /*after_previous=*/true);
  return {};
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
