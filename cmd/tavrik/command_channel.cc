/*
 * Passes an operator's requests to the agent through the commands table of its state file. A
 * channel exists only after Open has found a schema version it can work with. Request yields the
 * id that the caller then gives to CommandResult, again and again until the answer is done. Leave
 * asks nobody: it changes the controller row itself.
 */
#include "cmd/tavrik/command_channel.h"

#include <fmt/format.h>

#include "internal/store/schema.h"
#include "internal/text/number.h"

namespace korvantile::tavrik {

errors::Result<CommandChannel> CommandChannel::Open(const std::string& state_path) {
  sqlite::OpenOptions options;
  options.path = state_path;
  options.mode = sqlite::Mode::kReadWrite;
  auto conn = sqlite::Connection::Open(options);
  if (!conn) return errors::FailWrap(std::move(conn.error()), "store");
  auto stored = conn->QueryText("SELECT value FROM meta WHERE key = 'schema'");
  if (!stored) return errors::FailWrap(std::move(stored.error()), "store: reading " + state_path);
  // A stored value that is no number counts as version 0 and is refused by the lower bound below,
  // with the stored text in the message.
  const int64_t version = text::ParseInt(*stored).value_or(0);
  if (version > store::kSchemaVersion) {
    return errors::Fail(
        fmt::format("store: schema version {} is newer than this binary understands ({})", *stored,
                    store::kSchemaVersion));
  }
  if (version < kFirstCommandSchema) {
    return errors::Fail(fmt::format(
        "store: this state predates the command channel (schema {}) — start the agent once to "
        "migrate it",
        *stored));
  }
  return CommandChannel(std::move(*conn));
}

errors::Result<int64_t> CommandChannel::Request(std::string_view verb, std::string_view argument,
                                                store::Time at) {
  // done_at is not set here, and CommandResult takes its being NULL as pending.
  if (auto s = conn_.Exec("INSERT INTO commands (verb, argument, requested_at) VALUES (?, ?, ?)",
                          verb, argument, store::UnixSeconds(at));
      !s) {
    return errors::FailWrap(std::move(s.error()), "store: request " + std::string(verb));
  }
  // SQLite keeps this id per connection, so a row inserted by another process in between does not
  // change it.
  return conn_.LastInsertRowid();
}

errors::Result<CommandAnswer> CommandChannel::CommandResult(int64_t id) {
  auto row = conn_.QueryOne("SELECT done_at, result FROM commands WHERE id = ?", id);
  if (!row) return errors::FailWrap(std::move(row.error()), "store: command result");
  if (!row->has_value()) return CommandAnswer{};
  // Being done hangs on done_at alone, so a finished command may have an empty result.
  return CommandAnswer{std::string((**row).Text(1)), !(**row).IsNull(0)};
}

errors::Status CommandChannel::Leave() {
  return conn_.Exec(
      "UPDATE controller SET credential = '', fingerprint = '', controller_state = '' WHERE id = "
      "1");
}

}  // namespace korvantile::tavrik
