// What the init verb finds on a machine: the logs of the common network
// services, by file path pattern or, where no file is there, by the systemd
// unit that writes to the journal; and, where nothing of a service is
// there, the places its log usually lives, to suggest.
//
// Every path of the known-log table is looked up under `root` ("" on a real
// machine; a test's temporary tree otherwise) and reported without it.
// Reads the file system and runs systemctl; one task.
#pragma once

#include <cstdint>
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
  int64_t files = 0;  // files the pattern matches now; 1 for a unit
  std::string why;    // non-empty: written commented out, for this reason
};

struct Detected {
  std::vector<FoundLog> found;
  std::vector<FoundLog> suggested;
};

Detected DetectLogs(const std::string& root);

// The files a pattern names now, under root, in glob order, without root:
// "{target}" matches like "*"; a plain path is itself when it exists and is
// not a directory.
std::vector<std::string> ExpandLogPattern(const std::string& root, const std::string& pattern);

// The canonical id of a loaded unit (an alias resolves to the unit it
// stands for), or "" when journalctl is not on PATH, systemctl fails or
// the unit is not loaded.
std::string UnitID(const std::string& unit);
// The unit id in systemctl's answer to "show -p LoadState -p Id --value".
std::string LoadedID(std::string_view output);

// The first agent.yaml: detect-only, the found logs live, left-off ones and
// suggestions commented out.
std::string AgentYAML(const std::vector<FoundLog>& found, const std::vector<FoundLog>& suggested);

}  // namespace korvantile::tavrik
