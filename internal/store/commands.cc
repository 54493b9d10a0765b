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
  auto written = Exec("UPDATE commands SET done_at = ?, result = ?, argument = '' WHERE id = ?",
                      UnixSeconds(at), result, id);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: answer command");
  return {};
}

}  // namespace korvantile::store
