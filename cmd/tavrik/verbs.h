// The local verbs that read the state file, each run by Run after the drop
// to the state file's owner, with the read-only handle (already in the
// detect-only view when a live agent observes), the moment taken once
// (Unix nanoseconds), and what the verb needs besides. Each returns the
// exit code. One thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cmd/tavrik/output.h"
#include "internal/store/sanction.h"
#include "internal/store/store.h"

namespace korvantile::tavrik {

// `bans [-rule NAME] [-n 50]`: the active bans, soonest to end first.
int CmdBans(const std::string& state_path, bool detect_only, int64_t now_ns,
            std::span<const std::string> words, Output& out);
// `ranges [-n 20]`: the networks holding the most active bans.
int CmdRanges(const std::string& state_path, bool detect_only, int64_t now_ns,
              std::span<const std::string> words, Output& out);
// `why <address|range>`: every sanction of the value with its evidence.
int CmdWhy(store::Store& db, int64_t now_ns, std::span<const std::string> words, Output& out);

// The short report status of a sanction: "sent", "dup", "refused", "owed"
// or "-".
std::string ReportWord(const store::Sanction& s);
// Why a sanction's threshold differed from its rule's, or "".
std::string NeedLine(const store::Sanction& s);

}  // namespace korvantile::tavrik
