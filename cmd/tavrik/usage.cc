/*
 * Holds the tool's help as one constant text and the shared check for verbs that accept no further
 * words. A verb reads its options first and passes what remains to the check; the boolean that
 * comes back says whether it may go on. On a refusal the message is already written through the
 * caller's Output, so the caller has only to stop and choose its exit status. Nothing here keeps
 * state between calls.
 */
#include "cmd/tavrik/usage.h"

#include <fmt/format.h>

#include "internal/text/quote.h"

namespace korvantile::tavrik {

// The order of the arguments matters: `left` must be what remains after option parsing, otherwise
// an option such as -n would itself be refused as a stray word. `usage` is the line of the one
// verb, not the whole of kUsage.
bool NoWordsLeft(std::string_view verb, std::span<const std::string> left, std::string_view usage,
                 Output& out, std::string_view hint) {
  // This test also guards the front() below, which is undefined on an empty span.
  if (left.empty()) return true;
  // Only the first leftover word is named, however many there are: stats with foo and bar left
  // complains of foo alone. A hint follows the word after a dash, and an empty one leaves no dash
  // behind. The words go in as arguments, not as part of the format string, so braces typed by the
  // operator are printed as they are. No line end is added after `usage`, which must bring its
  // own.
  out.Error(fmt::format("tavrik: {} takes no word {}{}\n{}", verb, text::Quote(left.front()),
                        hint.empty() ? "" : " — " + std::string(hint), usage));
  return false;
}

// A raw string, so each space and line break is printed as typed, and the sequence of a closing
// parenthesis and a double quote would end it early. The text starts right after the opening
// parenthesis to avoid a blank first line. Defaults such as -n 50 are plain words here, so
// changing one in a verb means changing it here too; bans, why, unban and exempt appear in both
// the local and the fleet half, with different options.
const std::string_view kUsage = R"(usage: tavrik [-state <file>] <command>
       tavrik -controller <address> -token <token> <command>

On this machine (as root; the tool then works as the owner of the state file):
  status [bans|agent|kernel|store|rules|reports]...
                        what the agent holds and how it is doing; one key
                        alone (status new_today) prints its value for scripts
  stats                 the agent's last heartbeat in full, with what each
                        parser and rule costs
  bans [-rule NAME] [-n 50]
                        active bans, soonest to expire first
  ranges [-n 20]        the networks holding the most active bans
  why <address|range>   everything on record about it: each sanction with its
                        evidence, the range bans and published lists covering it
  tail [-rule NAME]     follow decisions as they are made, offenders coming
                        back and report outcomes, until interrupted
  unban <address|range> lift its bans now (also: lift)
  exempt <address|range> [-for 30d] [-note why]
                        ban it no more (for that long), recorded in
                        exemptions-cli.yaml; a ban in force stays until
                        unban lifts it
  replay [-last 7d] [-rule NAME] [-rotated]
                        read the logs' past again and ban what is still due
  report -last 6h [-n N] [-y] [-config DIR]
                        send the abuse reports that did not leave; shows the
                        count before it asks
  enrol [-controller https://host:17453] [-force] [-config DIR] < token-file
                        join a controller with the join token read from
                        standard input: writes mode and address into
                        agent.yaml and restarts the agent; state and level
                        then come from the controller
  leave [-config DIR]   leave the controller: agent.yaml back to local mode
                        with the state and level the controller last set,
                        the credential forgotten, the agent restarted
  init [-config /etc/korvantile] [-q]
                        write a first configuration from the presets; never
                        overwrites a file, so it may be run again after an
                        upgrade

With -controller and -token (or TAVRIK_CONTROLLER and TAVRIK_TOKEN) the tool
acts on the whole fleet instead, over https (http only to this machine's
loopback): why, unban and exempt work fleet-wide, and the rest exist only there:
  why <address|range>   every machine's sanctions of it
  unban <address|range> [-agent HOST] [-reason why] [-withdraw-report]
                        lift it wherever it is banned (or on one machine)
  exempt <address|range> [-for 30d] [-note why] [-lift [-withdraw-report]]
                        exempt it across the fleet; -lift also lifts its bans
  agents                every machine, its version, config and bans
  bans [-agent HOST] [-rule NAME] [-all] [-n 50]
                        bans across the fleet (-all: past ones too)
  agent <host>          one machine's declaration
  set <host> key=value...
                        change a machine's declaration, e.g. level=strict,
                        offer=on, rules.ssh-auth.threshold=3/10m
  rules                 the fleet's rules
  rule <name> key=value...
                        change one rule's settings, e.g. state=test,
                        threshold=5/10m
  reload                load the fleet configuration again
  validate              check the fleet configuration without loading it
  audit [-n 50]         who changed what, newest first
  sources               the published lists and databases
  refresh <source|all>  fetch a source now
  token [-uses 1] [-expires 24h]
                        a join token for new machines
  version               the controller's version

Options may come before or after the address.
Durations accept 30s, 10m, 2h, 30d, 4w.
)";

}  // namespace korvantile::tavrik
