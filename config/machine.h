// Machine is what the controller last decided for this machine, kept in
// machine.yaml beside the state file so that a restart while the
// controller is away begins the way the machine left things.
//
// Contract:
// - MachineFile gives the path of machine.yaml: the state file's directory
//   joined with "machine.yaml".
// - ReadMachine fills *machine from the file. A missing file is no fault (the
//   controller has never spoken) and leaves the empty Machine; another read
//   failure gives the system's fault unchanged; a YAML fault gives "%s: %w"
//   (the path, the reader's fault) and *machine keeps the fields that did
//   decode. Keys the record does not know are passed over; only the first
//   document is read.
// - WriteMachine sets heard_at to the moment (in UTC, whole seconds, with
//   Z) and replaces machine.yaml atomically with the header comment and the
//   record, mode 0640 (file::WriteFileAtomic: a fresh temporary beside it,
//   synced, renamed, the directory synced; the temporary removed on every
//   failure): readers see the old file or the new one whole. Every value is quoted where YAML needs
//   it, so a value from the controller holding a newline, a colon or a quote never adds or changes
//   a key. On a failure machine.yaml stays as it was.
//
// Plain functions over files; concurrent writers of one path must be
// serialised by the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/timefmt/time.h"

namespace korvantile::config {

struct Machine {
  std::string state;           // key state: written always, an empty text too
  std::string level;           // key level: written when not empty
  bool offer_fleet = false;    // key offer_fleet: written always
  bool enforce_fleet = false;  // key enforce_fleet: written always
  std::string reporting;       // key reporting: written when not empty
  std::string sync_every;      // key sync_every: standard duration text, when not empty
  int64_t fleet_batch = 0;     // key fleet_batch: written when not 0
  std::string heard_at;        // key heard_at: RFC 3339 UTC, set on writing

  friend bool operator==(const Machine&, const Machine&) = default;
};

// The mode machine.yaml is written with: the agent's group may read it.
inline constexpr mode_t kMachineMode = 0640;

// The four comment lines machine.yaml begins with.
inline constexpr std::string_view kMachineHeader =
    "# Written by the agent: what the controller decided for this machine at\n"
    "# its last sync. Read at start, so a restart with the controller away\n"
    "# begins the way it left things. Not yours to edit — the controller's\n"
    "# declaration of this machine is where these are set.\n";

std::string MachineFile(std::string_view state_path);

[[nodiscard]] errors::Status ReadMachine(const std::string& path, Machine* machine);

[[nodiscard]] errors::Status WriteMachine(const std::string& path, const Machine& machine,
                                          const timefmt::Time& moment);

}  // namespace korvantile::config
