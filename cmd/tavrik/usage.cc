#include "cmd/tavrik/usage.h"

namespace korvantile::tavrik {

const std::string_view kUsage = R"(usage: tavrik [-state <file>] <command>

On this machine (as root; the tool then works as the owner of the state file):
  status [bans|agent|kernel|store|rules|reports]...
                        what the agent holds and how it is doing; one key
                        alone (status new_today) prints its value for scripts
  stats                 the agent's last heartbeat in full, with what each
                        parser and rule costs
  bans [-rule NAME] [-n 50]
                        active bans, newest first
  ranges [-n 20]        active range bans
  why <address|range>   every sanction of an address or range, with its evidence
  tail [-rule NAME]     follow new sanctions as they are decided
  unban <address|range> lift a ban now (also: lift)
  exempt <address|range> [-for 30d] [-note why]
                        never ban it (for that long); lifts its bans in force
  replay [-last 7d] [-rule NAME] [-rotated]
                        read the logs' past again and ban what is still due
  report [-last 6h] [-n N] [-y]
                        send the abuse reports that did not leave; shows the
                        count before it asks
  enrol -controller https://host:17453 <join-token>
                        join a controller: writes mode and address into
                        agent.yaml and restarts the agent; state and level
                        then come from the controller
  leave                 leave the controller: puts agent.yaml back to local
                        mode and restarts the agent
  init [-config /etc/korvantile]
                        write a first configuration from the presets; never
                        overwrites a file, so it may be run again after an
                        upgrade

With -controller and -token (or TAVRIK_CONTROLLER and TAVRIK_TOKEN) the tool
acts on the whole fleet instead: why, unban (with -agent) and exempt work
fleet-wide, and these exist only there:
  agents                every machine, its version, config and bans
  bans [-agent HOST] [-rule NAME] [-all] [-n 50]
                        bans across the fleet
  agent <host>          one machine in full
  set <host> <setting>  e.g. level=strict, offer=on, rules.ssh-auth.threshold=3/10m
  rules                 the fleet's rules
  rule <name>           one rule in full
  reload                load the fleet configuration again
  validate              check the fleet configuration without loading it
  audit [-n 50]         who changed what, newest first
  sources               the published lists and databases
  refresh <source>      fetch a source now
  token [-uses 1] [-expires 24h]
                        a join token for new machines
  version               the controller's version

Options may come before or after the address.
Durations accept 30s, 10m, 2h, 30d, 4w.
)";

}  // namespace korvantile::tavrik
