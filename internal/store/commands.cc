// The command table: the agent's side of requests from the operator's tool.
#include <utility>

#include "internal/sqlite/statement.h"
#include "internal/store/command.h"
#include "internal/store/store.h"

namespace korvantile::store {

errors::Result<std::vector<Command>> Store::PendingCommands() {
  std::vector<Command> commands;
  errors::Status status = Query(
      "SELECT id, verb, argument, requested_at FROM commands WHERE done_at IS NULL ORDER BY id",
      [&commands](const sqlite::Statement& row) {
        commands.push_back(Command{row.ColumnInt64(0), row.ColumnText(1), row.ColumnText(2),
                                   FromUnixSeconds(row.ColumnInt64(3))});
      });
  if (!status) return errors::FailWrap(std::move(status.error()), "store: pending commands");
  return commands;
}

errors::Status Store::Answer(int64_t id, std::string_view result, Time at) {
  auto written =
      Exec("UPDATE commands SET done_at = ?, result = ? WHERE id = ?", UnixSeconds(at), result, id);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: answer command");
  return {};
}

errors::Status Store::AnswerBlanking(int64_t id, std::string_view result, Time at) {
  // A batch waiting for its first write takes its lock now: the answer
  // belongs in it.
  if (begin_at_write_) {
    if (auto st = StartBatch(); !st) {
      return errors::FailWrap(std::move(st.error()), "store: answer command");
    }
  }
  if (batch_ && dead_) return errors::FailWrap(*dead_, "store: answer command");
  // With secure deletion the bytes the argument held are zeroed in the page
  // instead of being left as free space.
  auto written = WithConnection([&](sqlite::Connection& conn) -> errors::Status {
    if (auto s = conn.Exec("PRAGMA secure_delete = ON"); !s) return s;
    errors::Status s =
        conn.Exec("UPDATE commands SET done_at = ?, result = ?, argument = '' WHERE id = ?",
                  UnixSeconds(at), result, id);
    (void)conn.Exec("PRAGMA secure_delete = OFF");
    return s;
  });
  if (!written) return errors::FailWrap(std::move(written.error()), "store: answer command");
  if (batch_) ++writes_;
  // The frames of the write-ahead log still hold the row as the tool wrote
  // it: they go once the write is committed.
  wipe_log_ = true;
  if (!batch_) WipeLog();
  return {};
}

void Store::WipeLog() {
  if (!db_) return;
  auto conn = db_->Acquire();
  if (!conn) return;
  // The columns: busy (1 when a reader kept the log from being emptied),
  // frames in the log, frames copied.
  auto row = (*conn)->QueryOne("PRAGMA wal_checkpoint(TRUNCATE)");
  if (row && row->has_value() && (**row).Int64(0) == 0) wipe_log_ = false;
}

errors::Status Store::NotePending(int64_t id, std::string_view note) {
  auto written =
      Exec("UPDATE commands SET result = ? WHERE id = ? AND done_at IS NULL", note, id);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: note command");
  return {};
}

}  // namespace korvantile::store
