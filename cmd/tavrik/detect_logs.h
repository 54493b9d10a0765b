// What the init verb finds on a machine: the logs of the common network
// services, by file path pattern or, where no file is there, by the systemd
// unit that writes to the journal; and, where nothing of a service is
// there, the places its log usually lives, to suggest.
//
// Every path of the known-log table is looked up under `root` ("" on a real
// machine; a test's temporary tree otherwise) and reported without it.
// Reads the file system and runs systemctl; one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantile::tavrik {

// One log init found or suggests.
struct FoundLog {
  std::string path;  // file path or pattern, may hold "{target}"; "" for a unit
  std::string unit;  // systemd unit id, for a log read from the journal
  std::string log;   // the log category the rules read it as
  std::vector<int> ports;
  int64_t files = 0;   // files the pattern matches now; 1 for a unit
  std::string why;     // non-empty: written commented out, for this reason
  std::string writer;  // for a unit: the service whose lines the journal holds
};

struct Detected {
  std::vector<FoundLog> found;
  std::vector<FoundLog> suggested;
};

// A unit init looks for, and the service that writes its lines.
struct KnownUnit {
  std::string_view unit;
  std::string_view writer;
};

// One row of the known-log table: a log category, the ports its bans close,
// the path patterns tried in order, then, when none matched, the units.
// The units of one group are one service under other names: at most one of
// them is taken.
struct KnownLog {
  std::string_view log;
  std::vector<int> ports;
  std::vector<std::string_view> patterns;
  std::vector<std::vector<KnownUnit>> unit_groups;
};

const std::vector<KnownLog>& KnownLogs();

Detected DetectLogs(const std::string& root);

// The files a pattern names now, under root, in glob order, without root:
// "{target}" matches like "*"; a plain path is itself when it exists and is
// not a directory.
std::vector<std::string> ExpandLogPattern(const std::string& root, const std::string& pattern);

// What systemctl says of a unit: its canonical id (an alias resolves to the
// unit it stands for), whether it is loaded, its sub-state and its service
// type.
struct UnitState {
  std::string id;
  std::string load_state;  // "loaded", "not-found", "masked", ...
  std::string sub_state;   // "running", "exited", "dead", ...
  std::string type;        // "simple", "forking", "oneshot", ...; "" for other kinds of unit

  bool Loaded() const { return load_state == "loaded" && !id.empty(); }
};

// The unit's state, or nothing when journalctl is not on PATH or systemctl
// fails.
std::optional<UnitState> QueryUnit(const std::string& unit);
// The state in systemctl's answer to "show -p Id -p LoadState -p SubState
// -p Type": one Key=Value line per property, in any order.
UnitState ParseUnitShow(std::string_view output);

// Of one group's states, in the group's order, the one whose journal holds
// the service's lines: the running one; else the first loaded one that is
// not a oneshot (Debian 12's postfix.service only starts postfix@-.service,
// which runs the daemon; Debian 13's is the daemon, and postfix@-.service
// an instance loaded from the template and never started); else the first
// loaded one. Nothing when none is loaded.
std::optional<size_t> PickUnit(const std::vector<UnitState>& group);

// The first agent.yaml: detect-only, the found logs live, left-off ones and
// suggestions commented out.
std::string AgentYAML(const std::vector<FoundLog>& found, const std::vector<FoundLog>& suggested);

}  // namespace korvantile::tavrik
