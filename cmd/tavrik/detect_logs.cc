/*
 * Finds the logs a machine keeps and writes them up as a first agent configuration. DetectLogs
 * goes through the rows of KnownLogs: it takes log files where it finds some, asks systemd for a
 * unit that writes to the journal where it finds none, and falls back to suggested paths where
 * there is no unit either. AgentYAML then turns the two resulting lists into text, with doubtful
 * entries commented out. The order of rows and patterns in the table matters, since a file belongs
 * to the first pattern that matches it.
 */
#include "cmd/tavrik/detect_logs.h"

#include <glob.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/proc/look_path.h"
#include "internal/proc/run.h"
#include "internal/text/quote.h"

namespace korvantile::tavrik {

// The services init knows by name, in the order it looks for them.
// postfix@-.service runs the default Postfix instance on Debian 12, where
// postfix.service is a oneshot that starts it; on Debian 13 postfix.service
// is the daemon.
const std::vector<KnownLog>& KnownLogs() {
  // Within a row the site patterns with {target} stand before the plain paths and the wildcards,
  // so that a site's log is claimed by the pattern that can name the site. The units in one inner
  // group are alternatives for the same service, of which one is picked. Mail has two groups
  // because Postfix and Dovecot can both be present, and each may add an entry.
  static const std::vector<KnownLog> kTable = {
      {"ssh",
       {22},
       {"/var/log/auth.log", "/var/log/secure", "/var/log/sshd.log"},
       {{{"ssh.service", "sshd"}, {"sshd.service", "sshd"}}}},
      {"http",
       {80, 443},
       {"/var/www/vhosts/system/{target}/logs/proxy_access_ssl_log",
        "/var/www/vhosts/system/{target}/logs/proxy_access_log",
        "/var/www/vhosts/system/{target}/logs/access_ssl_log",
        "/var/www/vhosts/system/{target}/logs/access_log",
        "/var/log/apache2/domlogs/{target}",
        "/usr/local/apache/domlogs/{target}",
        "/var/log/httpd/domains/{target}.log",
        "/var/log/ispconfig/httpd/{target}/access.log",
        "/home/*/logs/{target}.access_log",
        "/var/log/nginx/{target}.access.log",
        "/var/log/nginx/{target}_access.log",
        "/var/log/nginx/{target}-access.log",
        "/var/log/nginx/{target}.access_log",
        "/var/log/nginx/{target}/access.log",
        "/var/log/apache2/{target}.access.log",
        "/var/log/apache2/{target}_access.log",
        "/var/log/apache2/{target}-access.log",
        "/var/log/httpd/{target}.access_log",
        "/var/log/httpd/{target}_access_log",
        "/var/log/nginx/access.log",
        "/var/log/nginx/*access*.log",
        "/var/log/apache2/access.log",
        "/var/log/apache2/other_vhosts_access.log",
        "/var/log/apache2/*access*.log",
        "/var/log/httpd/access_log",
        "/var/log/httpd/*access_log",
        "/usr/local/lsws/logs/access.log",
        "/usr/local/lsws/logs/*.access.log"},
       {}},
      {"mail",
       {25, 465, 587, 143, 993, 110, 995},
       {"/var/log/mail.log", "/var/log/maillog", "/var/log/mail/mail.log"},
       {{{"postfix.service", "Postfix"}, {"postfix@-.service", "Postfix"}},
        {{"dovecot.service", "Dovecot"}}}},
      {"mysql",
       {3306},
       {"/var/log/mysql/error.log", "/var/log/mariadb/mariadb.log", "/var/log/mysql/mysqld.log",
        "/var/log/mysqld.log"},
       {{{"mariadb.service", "MariaDB"}, {"mysql.service", "MySQL"}, {"mysqld.service", "MySQL"}}}},
      {"dns",
       {53},
       {"/var/log/named/named.log", "/var/log/named.log", "/var/log/named/*.log"},
       {{{"named.service", "BIND"}, {"bind9.service", "BIND"}}}},
  };
  return kTable;
}

namespace {

// Suggestions of one log category at the most.
constexpr int kMostSuggestions = 3;
// How long one unit query may take.
constexpr auto kUnitQueryTimeout = std::chrono::seconds(5);

// AgentYAML puts this text behind a single "#", so it must stay free of newlines: what followed
// one would no longer be a comment.
constexpr std::string_view kCatchAllWhy =
    "the catch-all: it repeats what a site's own log already has (aliases, the default vhost). "
    "Add `target: default` if you turn it on";

bool HasTarget(std::string_view pattern) { return pattern.find("{target}") != pattern.npos; }
// A {target} is no wildcard here. ExpandLogPattern therefore asks after it has replaced each one
// by "*".
bool HasWildcard(std::string_view pattern) { return pattern.find_first_of("*?[") != pattern.npos; }
// A plain path of the table: the default log of an installed server (nginx's
// and Apache's access.log, Debian's other_vhosts_access.log), which holds
// what no site's own log has: the sites without a log of their own.
bool IsPlain(std::string_view pattern) { return !HasTarget(pattern) && !HasWildcard(pattern); }

// stat follows symbolic links, so a link to a log counts and a dangling one does not. Whatever is
// not a directory passes, and a path that cannot be examined reads as absent.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Ports(const std::vector<int>& ports) {
  return fmt::format("{}", fmt::join(ports, ", "));
}

}  // namespace

std::vector<std::string> ExpandLogPattern(const std::string& root, const std::string& pattern) {
  // Each {target} read as "*".
  constexpr std::string_view kTarget = "{target}";
  std::string p;
  for (std::string_view rest = pattern;;) {
    const size_t at = rest.find(kTarget);
    // When no {target} is left, at is npos and substr takes the whole remainder, so the tail is
    // copied before the loop ends.
    p.append(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    p += '*';
    rest.remove_prefix(at + kTarget.size());
  }
  if (!HasWildcard(p)) {
    if (IsFile(root + p)) return {p};
    return {};
  }
  std::vector<std::string> out;
  // Zeroed so that globfree has a defined structure to release even when glob finds nothing or
  // fails; the result is then an empty list.
  glob_t g{};
  if (::glob((root + p).c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string match = g.gl_pathv[i];
      if (IsFile(match)) out.push_back(match.substr(root.size()));
    }
  }
  ::globfree(&g);
  return out;
}

// Reads the Key=Value lines of systemctl show in whatever order they come. Other keys and lines
// without "=" are skipped, and a property that is missing leaves its field as UnitState sets it
// up.
UnitState ParseUnitShow(std::string_view output) {
  UnitState st;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A last line without a newline gives npos; dropping everything then ends the loop, where npos
    // + 1 would wrap to 0 and repeat the line for ever.
    output.remove_prefix(end == output.npos ? output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The split is at the first "=", so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == line.npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "Id") {
      st.id = value;
    } else if (key == "LoadState") {
      st.load_state = value;
    } else if (key == "SubState") {
      st.sub_state = value;
    } else if (key == "Type") {
      st.type = value;
    }
  }
  return st;
}

// Looks for journalctl first, because a unit is of use here just as a source of journal lines. The
// answer is also nullopt when systemctl cannot be run or exits with an error.
std::optional<UnitState> QueryUnit(const std::string& unit) {
  if (!proc::LookPath("journalctl")) return std::nullopt;
  proc::Spec spec;
  spec.program = "systemctl";
  spec.args = {"show", "-p", "Id", "-p", "LoadState", "-p", "SubState", "-p", "Type", unit};
  spec.timeout = kUnitQueryTimeout;
  auto ran = proc::Run(spec);
  if (!ran || !ran->exit.Ok()) return std::nullopt;
  return ParseUnitShow(ran->out);
}

std::optional<size_t> PickUnit(const std::vector<UnitState>& group) {
  std::optional<size_t> first;
  std::optional<size_t> daemon;
  for (size_t i = 0; i < group.size(); ++i) {
    const UnitState& u = group[i];
    if (!u.Loaded()) continue;
    if (u.sub_state == "running") return i;
    if (!first) first = i;
    if (!daemon && u.type != "oneshot") daemon = i;
  }
  return daemon ? daemon : first;
}

Detected DetectLogs(const std::string& root) {
  Detected d;
  // Kept across all rows, so a file recorded for one log category is not offered again for a later
  // one.
  std::set<std::string> claimed;
  for (const KnownLog& row : KnownLogs()) {
    bool recorded = false;
    bool target_recorded = false;
    // A site pattern never takes a server's default log for a site
    // (/var/log/apache2/{target}_access.log matches other_vhosts_access.log).
    std::set<std::string> defaults;
    // Collected before the patterns are tried, because the site patterns come first in the row and
    // would otherwise meet a default log before its plain path is known.
    for (std::string_view pattern : row.patterns) {
      if (IsPlain(pattern)) defaults.insert(std::string(pattern));
    }
    for (std::string_view pattern : row.patterns) {
      std::vector<std::string> files = ExpandLogPattern(root, std::string(pattern));
      if (HasTarget(pattern))
        std::erase_if(files, [&](const auto& f) { return defaults.contains(f); });
      bool fresh = false;
      // A pattern counts if it matches at least one file nobody has claimed. If /var/log/nginx
      // holds just access.log, the plain path claims it and "*access*.log" is dropped. With a
      // second file such as old-access.log.log absent from the earlier patterns, the wildcard is
      // recorded and its count includes the claimed file.
      for (const std::string& f : files) fresh |= !claimed.contains(f);
      if (!fresh) continue;
      claimed.insert(files.begin(), files.end());
      FoundLog entry{std::string(pattern),
                     "",
                     std::string(row.log),
                     row.ports,
                     static_cast<int64_t>(files.size()),
                     ""};
      // Once a site pattern has matched, a wildcard that still finds something new is kept with a
      // reason, which makes AgentYAML comment it out. A plain default log stays active. Without
      // any site pattern the wildcard is an ordinary entry.
      if (target_recorded && !HasTarget(pattern) && !IsPlain(pattern)) {
        entry.why = kCatchAllWhy;
      } else {
        recorded = true;
        target_recorded |= HasTarget(pattern);
      }
      d.found.push_back(std::move(entry));
    }
    if (!recorded) {
      // An alias answers with the id of the unit it stands for: each unit once.
      std::set<std::string> seen;
      for (const std::vector<KnownUnit>& group : row.unit_groups) {
        std::vector<UnitState> states;
        for (const KnownUnit& u : group) {
          // A failed query still adds an empty state, so that the index PickUnit returns fits
          // group as well as states; the writer is looked up by it below.
          states.push_back(QueryUnit(std::string(u.unit)).value_or(UnitState{}));
        }
        const std::optional<size_t> pick = PickUnit(states);
        if (!pick || !seen.insert(states[*pick].id).second) continue;
        FoundLog entry{"", states[*pick].id, std::string(row.log), row.ports, 1, ""};
        entry.writer = group[*pick].writer;
        d.found.push_back(std::move(entry));
        recorded = true;
      }
    }
    if (!recorded) {
      int suggested = 0;
      // Suggestions are the plain paths in table order, up to the limit. The mysql row has four,
      // so its last, /var/log/mysqld.log, is not suggested.
      for (std::string_view pattern : row.patterns) {
        if (suggested == kMostSuggestions) break;
        if (!IsPlain(pattern)) continue;
        d.suggested.push_back(
            FoundLog{std::string(pattern), "", std::string(row.log), row.ports, 0, ""});
        ++suggested;
      }
    }
  }
  return d;
}

// Builds the text by hand, not through a YAML library, so that the comments can stand beside the
// entries they explain. Entries keep the order of found, and the suggestions follow as comments.
std::string AgentYAML(const std::vector<FoundLog>& found, const std::vector<FoundLog>& suggested) {
  std::string y =
      "# Written by tavrik init. From now on this file is yours: only tavrik enrol\n"
      "# and tavrik leave touch it again (mode, controller, state and level), and\n"
      "# they say what they changed.\n"
      "#\n"
      "# state: detect-only makes the agent watch, judge and record, and block\n"
      "# nothing. Read a day of it with tavrik tail and tavrik status; once it\n"
      "# would have done what you would have done, set state: on. When this\n"
      "# machine is enrolled, the controller's declaration decides state and level.\n"
      "state: detect-only\n"
      "mode: local\n"
      "\n"
      "# The logs this machine keeps, what the rules read them as, and the ports a\n"
      "# ban should close. Naming the ports lets a mail rule close only the mail\n"
      "# ports; without ports a ban closes everything.\n"
      "logs:\n";
  // With comments alone below it, YAML reads "logs:" as null; the example shows the operator the
  // form of an entry.
  if (found.empty()) {
    y += "  # Nothing recognised on this machine. Name yours, for example:\n"
         "  # - {path: /var/log/nginx/access.log, log: http, ports: [80, 443]}\n";
  }
  const FoundLog* previous = nullptr;
  for (const FoundLog& f : found) {
    if (!f.why.empty()) {
      // The reason is printed once for a run of neighbouring entries that share it, which is what
      // previous is kept for.
      if (previous == nullptr || previous->why != f.why) y += fmt::format("  # {}:\n", f.why);
      y += fmt::format("  # - {{path: {}, log: {}, ports: [{}], target: default}}\n",
                       text::Quote(f.path), f.log, Ports(f.ports));
    } else if (!f.unit.empty()) {
      y += fmt::format(
          "  - {{unit: {}, log: {}, ports: [{}]}}   # no log file on this machine; {} writes to "
          "the journal\n",
          f.unit, f.log, Ports(f.ports), f.writer.empty() ? f.unit : f.writer);
    } else {
      std::string remark;
      if (HasTarget(f.path)) {
        // The doubled braces are fmt's escape and print as {target}.
        remark = fmt::format("   # {} site(s); {{target}} names each one", f.files);
      } else if (f.files > 1) {
        remark = fmt::format("   # {} files", f.files);
      }
      // The path is quoted because the braces of a {target} would otherwise be read as part of the
      // YAML mapping around it.
      y += fmt::format("  - {{path: {}, log: {}, ports: [{}]}}{}\n", text::Quote(f.path), f.log,
                       Ports(f.ports), remark);
    }
    previous = &f;
  }
  if (!suggested.empty()) {
    y += "  # Nothing found for these, at the places they usually live. Uncomment\n"
         "  # the one that matches your machine, or correct the path:\n";
    for (const FoundLog& s : suggested) {
      y += fmt::format("  # - {{path: {}, log: {}, ports: [{}]}}\n", text::Quote(s.path), s.log,
                       Ports(s.ports));
    }
  }
  y += "\n"
       "# Where the agent writes its own account of what it did.\n"
       "log_file: /var/log/korvantile/agent.log\n"
       "\n"
       "limits:\n"
       "  memory: 25%   # a share of this machine's memory, and never more\n"
       "\n"
       "# At each start the agent reads the last minutes of these logs again and\n"
       "# judges them: what it had decided but not yet written down when it was\n"
       "# killed is decided again, and what it had written down (its bans, your\n"
       "# unbans) is not judged twice. Then it follows the logs from their end.\n"
       "replay_on_start: 10m\n"
       "\n"
       "# To join a controller instead of running alone, one command sets mode and\n"
       "# controller here, restarts the agent and presents the token:\n"
       "#   tavrik enrol -controller https://controller.example.net:17453 < token-file\n";
  return y;
}

}  // namespace korvantile::tavrik
