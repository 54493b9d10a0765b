// CommandChannel is the tool's side of the command table: it asks the
// running agent to act by inserting a row and reads the row until the agent
// has answered it. The agent takes pending rows up every 2 seconds.
//
// Open refuses a state file older than the command table (schema 7) or
// newer than this build knows, and never migrates. One task; the connection
// holds no transaction between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"
#include "internal/store/time.h"

namespace korvantile::tavrik {

// The first schema version that has the command table.
inline constexpr int64_t kFirstCommandSchema = 7;

// What CommandResult reads of a row.
struct CommandAnswer {
  std::string result;  // "" while pending
  bool done = false;
};

class CommandChannel {
 public:
  static errors::Result<CommandChannel> Open(const std::string& state_path);

  // Inserts a pending row and returns its id.
  errors::Result<int64_t> Request(std::string_view verb, std::string_view argument, store::Time at);
  // The row's answer; an id with no row reads as pending.
  errors::Result<CommandAnswer> CommandResult(int64_t id);
  // Forgets the enrolment's credential, pinned fingerprint and the
  // controller's word on the state; the rest of the controller row stays.
  errors::Status Leave();

 private:
  explicit CommandChannel(sqlite::Connection conn) : conn_(std::move(conn)) {}

  sqlite::Connection conn_;
};

}  // namespace korvantile::tavrik
