// The fleet verbs: the tool acting on every enrolled machine through the
// controller's JSON API instead of on this machine. Each verb checks its
// words before anything is sent, makes one request (set two), reads the
// answer whole before it prints anything, and prints results on standard
// output, warnings on standard error. Texts from the controller are made
// safe for a terminal before they are shown.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/dur_flag.h"
#include "cmd/tavrik/remote.h"
#include "cmd/tavrik/verbs.h"
#include "internal/columns/columns.h"
#include "internal/flags/flags.h"
#include "internal/http/form.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::tavrik {
namespace {

// What a fleet verb came to: its exit status and, on failure, the message
// printed behind "tavrik: ".
struct Outcome {
  // The defaults mean success, so a verb that went well ends with `return {}`. RunRemote looks at
  // error, not at status, to decide whether a message is printed.
  int status = 0;
  std::string error;
};

// Status 2 is for words refused before a request goes out, status 1 (Failed, below) for a request
// or an answer that went wrong. Keep the two apart: a caller can tell from a 2 that nothing was
// sent.
Outcome Usage(std::string text) { return Outcome{2, std::move(text)}; }
Outcome Failed(const errors::Error& e) { return Outcome{1, e.message()}; }

// What every verb works with.
struct Fleet {
  // Nothing here is owned: the references and the span point at RunRemote's arguments and are good
  // only while that call runs. Set builds a second Fleet over a narrower span of the same words.
  const Remote& remote;
  std::span<const std::string> words;
  // One moment in nanoseconds, taken by the caller, so that the ages and remaining times in one
  // output are measured from the same instant.
  int64_t now;
  Output& out;
};

const std::string kSetUsage =
    "usage: tavrik set <host> key=value... (level, state, lift, reporting, offer, enforce, "
    "description, packs=a,b (packs= for none), rules.<rule>.{level,threshold,state,ban}, "
    "rules.<rule>=none)";
const std::string kUnbanUsage =
    "usage: tavrik unban <address|range> [-agent HOST] [-reason WHY] [-withdraw-report]";
const std::string kExemptUsage =
    "usage: tavrik exempt <address|range> [-for 30d] [-note why] [-lift [-withdraw-report]]";

// A word typed into a request's path: as typed, "/" and ":" included (a
// range, an IPv6 address), but a byte that would end the path or break the
// request ("?", "#", "%", blanks, controls, anything not ASCII) is escaped.
std::string PathWord(std::string_view word) {
  static constexpr std::string_view kKept =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:@!$&'()*+,;=/";
  std::string out;
  for (const char c : word) {
    if (kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // The cast gives the formatter a number from 0 to 255 whether or not char is signed on the
      // platform. Two digits with a leading zero are needed for a valid escape: a newline becomes
      // "%0A", a blank "%20".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A moment in the machine's local zone by the layout.
std::string Local(int64_t ns, std::string_view layout_text) {
  // The layout is spelled with the reference moment 2006-01-02 15:04:05, so "01-02 15:04" means
  // month, day, hour and minute. The zone is that of the machine running the tool, not of the
  // agent a row is about.
  const timefmt::Layout layout = timefmt::Layout::Compile(layout_text);
  return timefmt::Format(layout, timefmt::InLocalZone(ns));
}

// "3m2s ago", or `none` without a moment.
std::string Ago(const std::optional<int64_t>& at, int64_t now, std::string_view none) {
  // The moment is dereferenced only when there is one. With `at` 182 seconds before now, Compact
  // gets 182,000,000,000 nanoseconds.
  return at ? Compact(now - *at) + " ago" : std::string(none);
}

// One sanction in an answer.
struct RemoteSanction {
  std::string value, agent, rule, state;
  int64_t start = 0, end = 0;
  // The two flags give three cases, told apart in this order by Why and Bans: active; enforced but
  // no longer active, where state says what became of it; and neither, a sanction that was only
  // recorded.
  bool active = false, enforced = false;
  int64_t hits = 0;
};

// A wrong type does not stop the reading: the fault stays in r, and the struct comes back with
// whatever was read. The caller must therefore ask r.ok() before it shows any of it.
RemoteSanction ReadSanction(AnswerReader& r, const json& obj) {
  r.Object(obj, "a sanction");
  RemoteSanction s;
  s.value = r.Text(obj, "value");
  s.agent = r.Text(obj, "agent");
  s.rule = r.Text(obj, "rule");
  // An absent moment becomes 0, the Unix epoch, because the struct has no separate mark for
  // "none". The same goes for end below.
  s.start = r.Moment(obj, "start").value_or(0);
  s.end = r.Moment(obj, "end").value_or(0);
  s.active = r.Flag(obj, "active");
  s.enforced = r.Flag(obj, "enforced");
  s.state = r.Text(obj, "state");
  s.hits = r.Int(obj, "hits");
  return s;
}

// The list under key, or an empty list when absent; a fault when it is
// something else.
const json& ListAt(AnswerReader& r, const json& obj, std::string_view key) {
  // Static because the function returns a reference: a local empty array would be gone by the time
  // the caller's loop ran over it.
  static const json kEmpty = json::array();
  // No fault is recorded here for something that is no object; the callers have already put obj
  // through r.Object, which does that.
  if (!obj.is_object()) return kEmpty;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  // r.List records the fault when the value is no array. The empty list returned then lets the
  // caller's loop run zero times, and the fault comes out at the caller's r.ok().
  return r.List(*it, key).is_array() ? *it : kEmpty;
}

std::vector<RemoteSanction> ReadSanctions(AnswerReader& r, const json& obj) {
  std::vector<RemoteSanction> out;
  for (const json& s : ListAt(r, obj, "sanctions")) out.push_back(ReadSanction(r, s));
  return out;
}

// Writes a table (header first) aligned, or `none` alone when it has no
// rows.
void Table(Output& out, std::string_view header, const std::vector<std::string>& rows,
           std::string_view none) {
  if (rows.empty()) {
    out.Print(std::string(none) + "\n");
    return;
  }
  // Tabs part the cells, so a row needs as many of them as the header for its columns to line up.
  // Flush must come after the last row, since a column's width depends on its widest cell.
  columns::Writer w(out.out());
  w.Write(header);
  w.Write("\n");
  for (const std::string& row : rows) w.Write(row + "\n");
  w.Flush();
}

// obj[key], or nullptr when obj is no object or has no such key.
const json* At(const json& obj, std::string_view key) {
  // The pointer leads into obj, so it is good only while obj lives unchanged. A key that holds
  // null gives a pointer to that null, not nullptr; Shown is the one that treats both as nothing.
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A declaration's value worth a line: present, and not null or an empty
// text.
const json* Shown(const json& obj, std::string_view key) {
  // False, 0 and an empty list still count as shown: "offer": false gets its line, "description":
  // "" does not.
  const json* v = At(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->is_string() && v->get_ref<const std::string&>().empty()) return nullptr;
  return v;
}

// A Set whose faults go to standard error, as the local verbs' do.
struct Options {
  // The callback keeps a reference to out, so the Output must outlive the Options. In the verbs it
  // comes from the Fleet and does.
  explicit Options(std::string name, Output& out)
      : set(std::move(name), [&out](std::string_view s) { out.Error(s); }) {}
  flags::Set set;
};

// Rows and problems are gathered first and printed only once r.ok() holds for the whole answer, so
// one malformed machine near the end cannot leave half a table on standard output.
Outcome Agents(const Fleet& f) {
  json answer;
  if (auto s = f.remote.Call("GET", "/v1/agents", nullptr, &answer); !s) return Failed(s.error());
  AnswerReader r;
  std::vector<std::string> rows;
  std::vector<std::string> problems;
  for (const json& a : r.List(answer, "the answer")) {
    r.Object(a, "an agent");
    const std::string host = r.Text(a, "hostname");
    // Empty for a machine that has not been seen, which the table shows as "never". The last_addr
    // after it is read for its check alone and then dropped.
    const std::optional<int64_t> seen = r.Moment(a, "last_seen");
    (void)r.Text(a, "last_addr");
    const std::string version = r.Text(a, "agent_version");
    const bool revoked = r.Flag(a, "revoked");
    const std::string revision = r.Text(a, "config_revision");
    // Three-valued: true, false, or not said. Only an explicit false makes a machine "behind"
    // below; a plain flag would lose that difference.
    const std::optional<bool> current = r.MaybeFlag(a, "current");
    const int64_t active = r.Int(a, "active_bans");
    const std::string level = r.Text(a, "level");
    const std::string state = r.Text(a, "state");
    const bool offer = r.Flag(a, "offer_fleet");
    const bool enforce = r.Flag(a, "enforce_fleet");
    const std::string lift = r.Text(a, "lift");
    const std::string reporting = r.Text(a, "reporting");
    const std::string problem = r.Text(a, "problem");
    // The order decides. A problem hides everything else; then current=false gives "behind" even
    // when there is no revision; then a revision gives "current", also when the current flag is
    // absent. With no problem, no flag and no revision the cell reads "none yet".
    std::string config = !problem.empty()         ? "PROBLEM"
                         : (current && !*current) ? "behind"
                         : !revision.empty()      ? "current"
                                                  : "none yet";
    // Both flags together read "offer+enforce", one alone its own name, none "-", so the cell is
    // never blank.
    std::vector<std::string> fleet;
    if (offer) fleet.push_back("offer");
    if (enforce) fleet.push_back("enforce");
    // Eleven values fill ten columns, because host and " (revoked)" share the first. A new column
    // has to be added here and in the header passed to Table, in the same place.
    rows.push_back(fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", host,
                               revoked ? " (revoked)" : "", version.empty() ? "-" : version,
                               Ago(seen, f.now, "never"), config, active, level, state,
                               fleet.empty() ? "-" : text::Join(fleet, "+"), lift, reporting));
    if (!problem.empty()) problems.push_back(fmt::format("{}: {}\n", host, problem));
  }
  if (!r.ok()) return Failed(r.Fault());
  Table(f.out, "AGENT\tVERSION\tSEEN\tCONFIG\tACTIVE\tLEVEL\tSTATE\tFLEET\tLIFT\tREPORTING", rows,
        "no machine has enrolled yet");
  // Problems follow the table on standard error, so output piped elsewhere holds the table alone,
  // where the same machines carry PROBLEM in their CONFIG cell.
  for (const std::string& p : problems) f.out.Error(p);
  return {};
}

Outcome Why(const Fleet& f) {
  if (f.words.size() != 1) return Usage("usage: tavrik why <address|range>");
  json answer;
  if (auto s = f.remote.Call("GET", "/v1/offenders/" + PathWord(f.words[0]), nullptr, &answer);
      !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  r.Object(answer, "the answer");
  // The address printed from here on is the controller's form of it, not the word typed.
  const std::string value = r.Text(answer, "value");
  const bool banned = r.Flag(answer, "banned");
  const std::vector<std::string> where = r.Texts(answer, "where");
  const std::vector<RemoteSanction> sanctions = ReadSanctions(r, answer);
  if (!r.ok()) return Failed(r.Fault());
  // With no sanctions the verb ends here with status 0, whatever banned says: having nothing on
  // record is an answer, not a failure.
  if (sanctions.empty()) {
    f.out.Print(fmt::format("{}: no sanction on record across the fleet\n", value));
    return {};
  }
  if (banned) {
    f.out.Print(fmt::format("{}: BANNED on {}\n", value, text::Join(where, ", ")));
  } else {
    f.out.Print(
        fmt::format("{}: not banned now ({} past sanctions on record)\n", value, sanctions.size()));
  }
  for (const RemoteSanction& s : sanctions) {
    // This text stays when the sanction is neither active nor enforced; the two branches below
    // replace it.
    std::string state = "recorded only (test)";
    if (s.active) {
      state = "active, " + Human(s.end, f.now);
    } else if (s.enforced) {
      // A sanction may still be stored as "active" after its end has passed. If it is no longer
      // active and its end is at or before now, it is called "expired"; in the remaining cases the
      // stored state is printed as it came.
      state = s.state == "active" && s.end <= f.now ? "expired" : s.state;
    }
    f.out.Print(fmt::format("  {}\trule {}\tsince {}\t{}\thits {}\n", s.agent, s.rule,
                            Local(s.start, "2006-01-02 15:04"), state, s.hits));
  }
  return {};
}

Outcome Bans(const Fleet& f) {
  Options o("bans", f.out);
  // These pointers hold the defaults until ParseMixed has run, so read them only after it, while o
  // is still in scope.
  std::string* agent = o.set.String("agent", "", "one machine");
  std::string* rule = o.set.String("rule", "", "one rule");
  bool* all = o.set.Bool("all", false, "everything on record, not only active bans");
  int64_t* n = o.set.Int("n", 50, "how many");
  auto parsed = flags::ParseMixed(o.set, f.words);
  if (!parsed) return Usage(parsed.error().message());
  json answer;
  // For `-agent web1 -n 5` the path is "/v1/sanctions?agent=web1&rule=&active=1&limit=5"; a filter
  // that was not given goes out empty. Escaping keeps an "&" or "=" inside a name from starting
  // another parameter.
  const std::string path = fmt::format("/v1/sanctions?agent={}&rule={}&active={}&limit={}",
                                       http::EscapeFormValue(*agent), http::EscapeFormValue(*rule),
                                       *all ? "0" : "1", *n);
  if (auto s = f.remote.Call("GET", path, nullptr, &answer); !s) return Failed(s.error());
  AnswerReader r;
  r.Object(answer, "the answer");
  // How many sanctions match on the controller, which can be more than the answer carries because
  // of the limit. It is compared with the rows at the end.
  const int64_t total = r.Int(answer, "total");
  const std::vector<RemoteSanction> sanctions = ReadSanctions(r, answer);
  if (!r.ok()) return Failed(r.Fault());
  std::vector<std::string> rows;
  for (const RemoteSanction& s : sanctions) {
    // The same three cases as in Why, but a stored state is shown as it came, without being turned
    // into "expired".
    const std::string state = s.active     ? "active, " + Human(s.end, f.now)
                              : s.enforced ? s.state
                                           : "recorded only";
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}", s.value, s.agent, s.rule,
                               Local(s.start, "01-02 15:04"), state, s.hits));
  }
  Table(f.out, "ADDRESS\tMACHINE\tRULE\tSINCE\tSTATE\tHITS", rows,
        *all ? "no sanction on record across the fleet" : "no active bans across the fleet");
  // The cast keeps the comparison between signed numbers. With 50 rows and a total of 120 the hint
  // reads "50 of 120" and goes to standard error, apart from the table.
  if (static_cast<int64_t>(rows.size()) < total) {
    f.out.Error(
        fmt::format("{} of {} — -n for more, -agent/-rule to narrow\n", rows.size(), total));
  }
  return {};
}

Outcome Unban(const Fleet& f) {
  Options o("unban", f.out);
  std::string* agent =
      o.set.String("agent", "", "this machine only (default: wherever it is active)");
  std::string* reason = o.set.String("reason", "", "why, for the audit trail");
  bool* withdraw = o.set.Bool("withdraw-report", false,
                              "also withdraw what the machine reported about it (AbuseIPDB)");
  auto values = flags::ParseMixed(o.set, f.words);
  // A flag fault and a wrong number of words end in the same usage text. The size is looked at
  // only when parsing succeeded, since there are no values otherwise. Whether the word is an
  // address is not checked here, unlike in Exempt.
  if (!values || values->size() != 1) return Usage(kUnbanUsage);
  // The JSON library turns a list of pairs that start with a string into an object, not an array.
  // An agent that was not given is sent as an empty text.
  const json body = {{"value", (*values)[0]},
                     {"agent", *agent},
                     {"reason", *reason},
                     {"withdraw_report", *withdraw}};
  json answer;
  if (auto s = f.remote.Call("POST", "/v1/lifts", &body, &answer); !s) return Failed(s.error());
  AnswerReader r;
  r.Object(answer, "the answer");
  const std::string value = r.Text(answer, "value");
  const std::vector<std::string> agents = r.Texts(answer, "agents");
  const std::string note = r.Text(answer, "note");
  if (!r.ok()) return Failed(r.Fault());
  // When no machine was sent a lift, the controller's note takes the place of the list, and the
  // verb still counts as done.
  if (!agents.empty()) {
    f.out.Print(fmt::format("{}\tlift sent to {}\n", value, text::Join(agents, ", ")));
  } else {
    f.out.Print(fmt::format("{}\t{}\n", value, note));
  }
  return {};
}

Outcome Exempt(const Fleet& f) {
  Options o("exempt", f.out);
  // Var registers this object itself, so it must stay alive and in place until the words are
  // parsed and its text is read for the body.
  DurFlag for_;
  o.set.Var(for_, "for", "end the exemption after this long (default: permanent)");
  std::string* note = o.set.String("note", "", "why");
  bool* lift = o.set.Bool("lift", false, "also lift its bans in force, wherever they are");
  bool* withdraw = o.set.Bool("withdraw-report", false,
                              "with -lift: also withdraw what was reported about it (AbuseIPDB)");
  auto values = flags::ParseMixed(o.set, f.words);
  // The order of the tests matters: the count needs a successful parse, and the first word may be
  // touched only when there is exactly one.
  if (!values || values->size() != 1 || !IsAddress((*values)[0])) return Usage(kExemptUsage);
  const std::string& word = (*values)[0];
  json body = {{word.find('/') == std::string::npos ? "ip" : "range", word},
               {"note", *note},
               {"lift", *lift},
               {"withdraw_report", *withdraw}};
  // Sent only when -for was typed, so that a permanent exemption has no "for" key at all instead
  // of a zero duration.
  if (o.set.Given("for")) body["for"] = for_.String();
  json answer;
  if (auto s = f.remote.Call("POST", "/v1/exemptions", &body, &answer); !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  r.Object(answer, "the answer");
  if (!r.ok()) return Failed(r.Fault());
  // These two fields are looked up directly and not through r, so an answer without them is no
  // fault. The address is the typed word, not one taken from the answer.
  f.out.Print(fmt::format("{}\t{} ({})\n", word, ValueText(At(answer, "status")),
                          ValueText(At(answer, "written"))));
  // An optional extra: when the key is absent, is no list or is empty, the second line is left out
  // without a fault.
  if (const json* lifted = At(answer, "lifted_on");
      lifted != nullptr && lifted->is_array() && !lifted->empty()) {
    std::vector<std::string> on;
    for (const json& e : *lifted) on.push_back(ValueText(&e));
    f.out.Print(fmt::format("{}\tlift sent to {}\n", word, text::Join(on, ", ")));
  }
  return {};
}

// Serves both reload and validate, which differ here only in the path; the answer is shown the
// same way for both.
Outcome Reload(const Fleet& f, std::string_view path) {
  json answer;
  if (auto s = f.remote.Call("POST", path, nullptr, &answer); !s) return Failed(s.error());
  AnswerReader r;
  r.Object(answer, "the answer");
  if (!r.ok()) return Failed(r.Fault());
  // The counts may sit at the top of the answer or inside a "config" object. The pointer picks the
  // place once, and the lookups below use it without caring which it was.
  const json* shown = &answer;
  if (const auto c = answer.find("config"); c != answer.end() && c->is_object()) shown = &*c;
  // This list fixes the order of the lines. A key missing from the answer is skipped, and one not
  // listed here is not printed.
  for (const char* key :
       {"parsers", "rules", "policies", "exemptions", "declared_agents", "level"}) {
    if (const auto v = shown->find(key); v != shown->end()) f.out.Kv(key, ValueText(&*v));
  }
  if (const auto rev = shown->find("revisions"); rev != shown->end() && rev->is_object()) {
    // The key is the controller's text too and becomes part of the printed name, so it goes
    // through Printable, while ValueText turns the value into text.
    for (const auto& [k, v] : rev->items()) f.out.Kv("revision_" + Printable(k), ValueText(&v));
  }
  if (const auto notes = shown->find("notes"); notes != shown->end() && notes->is_array()) {
    // Notes go to standard error so that standard output keeps to key and value lines.
    for (const json& note : *notes) f.out.Error(ValueText(&note) + "\n");
  }
  return {};
}

Outcome Audit(const Fleet& f) {
  Options o("audit", f.out);
  int64_t* n = o.set.Int("n", 50, "how many, newest first");
  if (auto s = o.set.Parse(f.words); !s) return Usage(s.error().message());
  json answer;
  if (auto s = f.remote.Call("GET", fmt::format("/v1/audit?limit={}", *n), nullptr, &answer); !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  // The lines are collected so that nothing is printed before the last entry has been checked.
  // With no entries the text stays empty; there is no header and no "none" line as in Table.
  std::string lines;
  for (const json& e : r.List(answer, "the answer")) {
    r.Object(e, "an audit entry");
    // The keys of an audit entry start with a capital, unlike those of the other answers, and JSON
    // keys are matched by case, so "at" would find nothing.
    const std::optional<int64_t> at = r.Moment(e, "At");
    lines += fmt::format("{}\t{}\t{}\t{}\t{}\n", at ? Local(*at, "2006-01-02 15:04:05") : "-",
                         r.Text(e, "Who"), r.Text(e, "Action"), r.Text(e, "Target"),
                         r.Text(e, "Detail"));
  }
  if (!r.ok()) return Failed(r.Fault());
  f.out.Print(lines);
  return {};
}

Outcome JoinToken(const Fleet& f) {
  Options o("token", f.out);
  int64_t* uses = o.set.Int("uses", 1, "how many machines may enrol with it");
  // Sent as typed: the length is not parsed on this side, so a bad one is for the controller to
  // refuse.
  std::string* expires = o.set.String("expires", "24h", "how long it stays valid");
  if (auto s = o.set.Parse(f.words); !s) return Usage(s.error().message());
  const json body = {{"uses", *uses}, {"expires", *expires}};
  json answer;
  if (auto s = f.remote.Call("POST", "/v1/join-tokens", &body, &answer); !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  r.Object(answer, "the answer");
  if (!r.ok()) return Failed(r.Fault());
  const std::string token = ValueText(At(answer, "token"));
  // Only the token goes to standard output, so a script can capture or pipe it by itself; the
  // advice for a person goes to standard error.
  f.out.Print(token + "\n");
  f.out.Error(fmt::format("valid {}, {} use(s). On the machine to enrol:\n  echo {} | tavrik enrol\n",
                          *expires, ValueText(At(answer, "uses")), token));
  return {};
}

Outcome Sources(const Fleet& f) {
  json answer;
  if (auto s = f.remote.Call("GET", "/v1/sources", nullptr, &answer); !s) return Failed(s.error());
  AnswerReader r;
  std::vector<std::string> rows;
  for (const json& e : r.List(answer, "the answer")) {
    r.Object(e, "a source");
    const std::string name = r.Text(e, "name");
    const bool enabled = r.Flag(e, "enabled");
    const int64_t entries = r.Int(e, "entries");
    const std::optional<int64_t> refreshed = r.Moment(e, "refreshed_at");
    const std::optional<int64_t> changed = r.Moment(e, "changed_at");
    const std::string error = r.Text(e, "last_error");
    (void)r.Text(e, "note");
    // A missing moment reads differently in the two columns: "never" for a source not yet
    // refreshed, "-" for one with no known change. The note field read above is checked but not
    // shown.
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}", name, enabled ? "yes" : "no", entries,
                               Ago(refreshed, f.now, "never"), Ago(changed, f.now, "-"),
                               error.empty() ? "ok" : "ERROR: " + error));
  }
  if (!r.ok()) return Failed(r.Fault());
  Table(f.out, "SOURCE\tENABLED\tENTRIES\tREFRESHED\tCHANGED\tSTATUS", rows,
        "no sources on the controller");
  return {};
}

Outcome Refresh(const Fleet& f) {
  if (f.words.size() != 1) return Usage("usage: tavrik refresh <source|all>");
  json answer;
  // "all" is not treated specially here: it goes into the path like a source's name, as
  // "/v1/sources/all/refresh", and the controller gives it its meaning.
  if (auto s = f.remote.Call("POST", "/v1/sources/" + PathWord(f.words[0]) + "/refresh", nullptr,
                             &answer);
      !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  std::string lines;
  for (const json& e : r.List(answer, "the answer")) {
    r.Object(e, "a source");
    const std::string name = r.Text(e, "name");
    const int64_t entries = r.Int(e, "entries");
    const bool changed = r.Flag(e, "changed");
    const std::string error = r.Text(e, "error");
    // An error wins over the other fields, so entries and changed are not shown beside it. One
    // failed source is a line in the result, not a failure of the verb, which still ends with
    // status 0.
    if (!error.empty()) {
      lines += fmt::format("{}\tFAILED: {}\n", name, error);
    } else if (changed) {
      lines += fmt::format("{}\t{} entries, changed — pushed to every agent\n", name, entries);
    } else {
      lines += fmt::format("{}\t{} entries, unchanged\n", name, entries);
    }
  }
  if (!r.ok()) return Failed(r.Fault());
  f.out.Print(lines);
  return {};
}

// Also the last step of Set, which calls it with the host alone to show what the controller now
// holds.
Outcome Agent(const Fleet& f) {
  if (f.words.size() != 1) return Usage("usage: tavrik agent <host>");
  json answer;
  if (auto s = f.remote.Call("GET", "/v1/agents/" + PathWord(f.words[0]) + "/declaration", nullptr,
                             &answer);
      !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  r.Object(answer, "the answer");
  if (!r.ok()) return Failed(r.Fault());
  for (const char* key : {"agent", "declared", "description", "level", "state", "lift", "reporting",
                          "offer", "enforce"}) {
    if (const json* v = Shown(answer, key)) f.out.Kv(key, ValueText(v));
  }
  // An absent list prints no line, while an empty one says that only the root applies; the two
  // mean different things and must not be merged.
  if (const auto packs = answer.find("packs"); packs != answer.end() && packs->is_array()) {
    std::vector<std::string> names;
    for (const json& p : *packs) names.push_back(ValueText(&p));
    f.out.Kv("packs", names.empty() ? "(none — the root alone)" : text::Join(names, ","));
  }
  if (const auto rules = answer.find("rules"); rules != answer.end() && rules->is_object()) {
    // items() of an object run in key order.
    for (const auto& [name, rule] : rules->items()) {
      // For a rule with level "high" and ban "4h" the line reads "level=high ban=4h". A rule that
      // is null or no object keeps its line, with nothing behind the name.
      std::vector<std::string> words;
      if (rule.is_object()) {
        for (const char* key : {"level", "thresholds", "state", "ban"}) {
          if (const json* v = Shown(rule, key))
            words.push_back(std::string(key) + "=" + ValueText(v));
        }
      }
      f.out.Kv("rule_" + Printable(name), text::Join(words, " "));
    }
  }
  return {};
}

}  // namespace

// Stands outside the unnamed namespace because it must have external linkage to be used from other
// files. Case does not matter, so "ON" is true; an empty word is an error, not a no. The message
// quotes the word as typed, before lowering.
errors::Result<bool> YesNo(std::string_view word) {
  const std::string w = text::ToLowerASCII(word);
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  return errors::Fail(text::Quote(word) + " is not yes or no");
}

namespace {

// The body of a set: the keys given, "rules" only when a rule was named.
errors::Result<json> Declaration(std::span<const std::string> words) {
  // Made an object at once, because a default json is null and would be sent as null if no key
  // were ever set.
  json body = json::object();
  json rules = json::object();
  bool named_rule = false;
  for (const std::string& word : words) {
    // The split is at the first "=", so "description=a=b" keeps "a=b" as its value. A word
    // starting with "=" has an empty key and falls through to the unknown key error.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return errors::Fail(text::Quote(word) + " is not key=value");
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    // These two go out as JSON booleans, the other plain keys as text. When a key is given twice,
    // the later word wins.
    if (key == "offer" || key == "enforce") {
      auto yes = YesNo(value);
      if (!yes) return errors::Fail(fmt::format("{}: {}", key, yes.error().message()));
      body[key] = *yes;
    } else if (key == "level" || key == "state" || key == "lift" || key == "reporting" ||
               key == "description") {
      body[key] = value;
    } else if (key == "packs") {
      json packs = json::array();
      std::string_view rest = value;
      // Cuts at each comma, trims the part and drops it when empty; without a comma the part is
      // the whole rest, and the loop ends after it. "a, b,," gives ["a","b"], and "packs=" gives
      // [], which is still sent and means no packs.
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view part = text::TrimSpace(rest.substr(0, comma));
        if (!part.empty()) packs.push_back(std::string(part));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      body[key] = std::move(packs);
    } else if (key.starts_with("rules.") && key.size() > 6) {
      named_rule = true;
      const std::string rest = key.substr(6);
      // The rule's name ends at the first dot: "rules.ssh.level" is rule "ssh", field "level". A
      // name with a dot in it cannot be written this way, since "rules.a.b.level" gives the field
      // "b.level" and is refused.
      const size_t dot = rest.find('.');
      const std::string rule = rest.substr(0, dot);
      if (dot != std::string::npos) {
        const std::string field = rest.substr(dot + 1);
        if (field != "level" && field != "state" && field != "threshold" && field != "ban") {
          return errors::Fail(
              fmt::format("rules.{}.{}: fields are level, threshold, state, ban", rule, field));
        }
        // Looking up a new name creates it as null, which is then made an object. If it already is
        // one, the fields from earlier words are kept, so "rules.ssh.level=x rules.ssh.ban=4h"
        // builds one rule with two fields. An earlier "none" for the same rule is replaced.
        if (!rules[rule].is_object()) rules[rule] = json::object();
        rules[rule][field] = value;
      } else if (value == "none" || value.empty()) {
        // "none" travels as JSON null, which is distinct from leaving the rule out. It also throws
        // away fields that earlier words gave this rule.
        rules[rule] = nullptr;
      } else if (value == "add") {
        // An empty object names the rule without setting any field. Like none, it replaces what
        // earlier words gathered for it.
        rules[rule] = json::object();
      } else {
        return errors::Fail(fmt::format(
            "rules.{}: name a field (level, threshold, state, ban), set it to none, or add it as "
            "it is with rules.{}=add",
            rule, rule));
      }
    } else {
      return errors::Fail("unknown key " + text::Quote(key));
    }
  }
  // Left out altogether when no rule was named, so that a set of, say, the level alone says
  // nothing about rules.
  if (named_rule) body["rules"] = std::move(rules);
  return body;
}

Outcome Set(const Fleet& f) {
  if (f.words.size() < 2) return Usage(kSetUsage);
  // The host is the first word, and the size check above guarantees at least one pair after it.
  // All pairs are checked before the request, so a bad last word means none of them is sent.
  auto body = Declaration(f.words.subspan(1));
  if (!body) return Usage(body.error().message());
  const std::string& host = f.words[0];
  json answer;
  if (auto s =
          f.remote.Call("PATCH", "/v1/agents/" + PathWord(host) + "/declaration", &*body, &answer);
      !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  r.Object(answer, "the answer");
  if (!r.ok()) return Failed(r.Fault());
  f.out.Print(fmt::format("{}\tdeclaration written, loaded and pushed\n", Printable(host)));
  // Reads the declaration back with a second request, so what is printed is the controller's copy,
  // not an echo of the words. Agent insists on exactly one word, hence the span cut to the host.
  // If this read fails, the verb fails although the change is already written.
  return Agent(Fleet{f.remote, f.words.subspan(0, 1), f.now, f.out});
}

Outcome Rules(const Fleet& f) {
  json answer;
  if (auto s = f.remote.Call("GET", "/v1/rules", nullptr, &answer); !s) return Failed(s.error());
  AnswerReader r;
  std::vector<std::string> rows;
  for (const json& e : r.List(answer, "the answer")) {
    r.Object(e, "a rule");
    const std::string name = r.Text(e, "name");
    const std::string pack = r.Text(e, "pack");
    std::vector<std::string> match;
    for (const json& m : ListAt(r, e, "match")) {
      r.Object(m, "a match");
      const std::string parser = r.Text(m, "parser");
      const int64_t weight = r.Int(m, "weight");
      (void)r.Flag(m, "inline");
      // The weight is shown only when it says something: 0 and 1 give the bare parser name, 3
      // gives the name followed by ×3.
      match.push_back(weight == 0 || weight == 1 ? parser : fmt::format("{}×{}", parser, weight));
    }
    std::vector<std::string> thresholds;
    // Absent or null thresholds are fine and leave the cell empty; anything else must be an
    // object, or r records a fault. The second is_object test is needed because reading goes on
    // after that fault.
    if (const auto t = e.find("thresholds"); e.is_object() && t != e.end() && !t->is_null()) {
      r.Object(*t, "thresholds");
      if (t->is_object()) {
        for (const auto& [k, v] : t->items()) {
          const std::string value = r.Text(*t, k);
          // The "*" entry is the general threshold and stands without a name. {"*": "5/10m",
          // "ssh": "3/1h"} is shown as "5/10m; ssh: 3/1h".
          thresholds.push_back(k == "*" ? value : Printable(k) + ": " + value);
        }
      }
    }
    const std::string ban = r.Text(e, "ban");
    const std::string alert = r.Text(e, "alert");
    const std::string state = r.Text(e, "state");
    (void)r.Text(e, "report");
    const std::vector<std::string> agents = r.Texts(e, "agents");
    // An alert takes precedence over a ban when a rule has both; with neither, a match is only
    // recorded.
    const std::string outcome = !alert.empty() ? "alert " + alert
                                : !ban.empty() ? "ban " + ban
                                               : "record";
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", name, pack.empty() ? "(root)" : pack,
                               state, text::Join(thresholds, "; "), outcome, text::Join(match, " "),
                               text::Join(agents, ",")));
  }
  if (!r.ok()) return Failed(r.Fault());
  Table(f.out, "RULE\tPACK\tSTATE\tTHRESHOLDS\tOUTCOME\tMATCH\tSERVERS", rows,
        "no rules on the controller");
  return {};
}

Outcome Rule(const Fleet& f) {
  // The same names are written out in the usage text and in the unknown key message below, so a
  // new key has to be added in all three places.
  static constexpr std::string_view kKeys[] = {
      "state", "threshold", "ban", "notify", "report", "count", "share", "category", "description"};
  if (f.words.size() < 2) {
    return Usage(
        "usage: tavrik rule <name> key=value... (state, threshold, ban, notify, report, count, "
        "share, category, description)");
  }
  json body = json::object();
  for (const std::string& word : f.words.subspan(1)) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return Usage(text::Quote(word) + " is not key=value");
    const std::string key = word.substr(0, eq);
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return Usage("unknown key " + text::Quote(key) +
                   " (state, threshold, ban, notify, report, count, share, category, "
                   "description)");
    }
    // Every value is sent as text, "report" and "share" included, without the yes or no check that
    // Set makes for its flags. A key given twice keeps the later value.
    body[key] = word.substr(eq + 1);
  }
  const std::string& name = f.words[0];
  json answer;
  if (auto s = f.remote.Call("PATCH", "/v1/rules/" + PathWord(name), &body, &answer); !s) {
    return Failed(s.error());
  }
  AnswerReader r;
  r.Object(answer, "the answer");
  if (!r.ok()) return Failed(r.Fault());
  f.out.Print(
      fmt::format("{}\tsaved and pushed ({})\n", Printable(name), ValueText(At(answer, "file"))));
  return {};
}

Outcome Version(const Fleet& f) {
  json answer;
  if (auto s = f.remote.Call("GET", "/v1/version", nullptr, &answer); !s) return Failed(s.error());
  AnswerReader r;
  r.Object(answer, "the answer");
  if (answer.is_object()) {
    // Every field is read as text, though only two are printed, so that one of another type is a
    // fault. The guard is needed because r.Object above records its fault but does not end the
    // verb.
    for (const auto& [k, v] : answer.items()) (void)r.Text(answer, k);
  }
  const std::string controller = r.Text(answer, "controller");
  const std::string min_agent = r.Text(answer, "min_agent");
  if (!r.ok()) return Failed(r.Fault());
  f.out.Kv("controller_version", controller);
  f.out.Kv("min_agent", min_agent);
  return {};
}

// Holds the full list of fleet verbs. The words have not been looked at yet; each verb does that
// itself, and "unban" and "lift" are two names for one.
Outcome Dispatch(const Fleet& f, std::string_view verb) {
  if (verb == "agents") return Agents(f);
  if (verb == "why") return Why(f);
  if (verb == "bans") return Bans(f);
  if (verb == "unban" || verb == "lift") return Unban(f);
  if (verb == "exempt") return Exempt(f);
  if (verb == "agent") return Agent(f);
  if (verb == "set") return Set(f);
  if (verb == "rules") return Rules(f);
  if (verb == "rule") return Rule(f);
  if (verb == "reload") return Reload(f, "/v1/config/reload");
  if (verb == "validate") return Reload(f, "/v1/config/validate");
  if (verb == "audit") return Audit(f);
  if (verb == "sources") return Sources(f);
  if (verb == "refresh") return Refresh(f);
  if (verb == "token") return JoinToken(f);
  if (verb == "version") return Version(f);
  // Whatever is not listed above ends here with status 2, a misspelt verb as well as a local one,
  // and no request is made.
  return Usage(
      fmt::format("{} is a local command — it reads this machine's agent, not the controller (drop "
                  "-controller)",
                  text::Quote(verb)));
}

}  // namespace

int RunRemote(const Remote& remote, std::string_view verb, std::span<const std::string> words,
              int64_t now_ns, Output& out) {
  const Outcome done = Dispatch(Fleet{remote, words, now_ns, out}, verb);
  if (done.error.empty()) return done.status;
  out.Error("tavrik: " + done.error + "\n");
  // A message must never go with a status of success, so a 0 that comes with an error text is
  // turned into 1.
  return done.status == 0 ? 1 : done.status;
}

}  // namespace korvantile::tavrik
