/*
 * Carries out the operator's ban lifts and exemptions and phrases the answers to commands,
 * including the outcomes of replays and enrolments. UnbanValue and ExemptValue parse their
 * argument before they change anything, so text that does not parse leaves the state as it was. A
 * lift goes through the enforcer before the decider and evaluator forget; an exemption goes to the
 * decider before the file. For a replay, ParseReplayArgs fills the options beforehand, an
 * OffenderTally gathers one outcome per offender while verdicts are acted on, and ReplayAnswer
 * turns the report and tally into one sentence.
 */
#include "internal/agent/command_verbs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/values.h"
#include "internal/duration/duration.h"
#include "internal/file/file.h"
#include "internal/file/path.h"
#include "internal/store/sanction_value.h"
#include "internal/text/printable.h"
#include "internal/text/quote.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

using duration::kSecond;
// IPv6 offenders are counted by their /64: one host holds a whole one.
constexpr int kV6OffenderBits = 64;
// exemptions-cli.yaml is configuration others read.
constexpr mode_t kExemptionsMode = 0644;
// How much of the pinned fingerprint an enrolment's answer shows.
constexpr size_t kFingerprintShown = 12;

// Division drops the fraction, so two moments within one second compare equal; UnbanValue has to
// allow for that.
store::Time SecondOf(int64_t nanos) { return store::FromUnixSeconds(nanos / kSecond); }

// The argument split at single blanks into at most n parts, the last one
// keeping the rest.
std::vector<std::string_view> SplitBlanks(std::string_view s, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const size_t blank = s.find(' ');
    if (blank == std::string_view::npos) break;
    parts.push_back(s.substr(0, blank));
    s.remove_prefix(blank + 1);
  }
  parts.push_back(s);
  return parts;
}

// The argument split at runs of white space, empty tokens left out.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Trailing white space leaves start equal to i at the end of the text; without this test it
    // would add an empty token.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Appends the entry to exemptions-cli.yaml, the header first when the file
// is empty or missing. One write, synced: the file stays one YAML list that
// the next start reads.
errors::Status RecordExemption(const std::string& path, std::string_view entry) {
  // The error_code overload reports a missing file through ec instead of throwing, and any failure
  // to read the size is treated like an empty file.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::string data;
  if (ec || size == 0) data = kExemptionsCliHeader;
  data += entry;
  return file::Append(path, data, kExemptionsMode, /*sync=*/true);
}

// Characters a note is not to carry as they are: blanks other than the
// ASCII space, and invisible format characters (the bidirectional controls
// among them, which would make the file read otherwise than it parses).
bool Invisible(char32_t c) {
  return c == 0x00a0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202f) || (c >= 0x205f && c <= 0x206f) || c == 0x3000 ||
         (c >= 0xfff9 && c <= 0xfffb);
}

// The note double-quoted: the system's quoting, with the invisible
// characters it keeps written as \u escapes too.
std::string QuoteNote(std::string_view note) {
  const std::string quoted = text::Quote(note);  // valid UTF-8
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size();) {
    const auto lead = static_cast<unsigned char>(quoted[i]);
    const size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (0x7f >> n);
    for (size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(quoted[i + k]) & 0x3f);
    if (Invisible(c)) {
      // Four hex digits are enough because every range in Invisible lies below 0x10000; a higher
      // one would need the eight-digit \U form.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      out.append(quoted, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string OffenderKey(const netaddr::Prefix& value) {
  if (value.addr().Is4() && value.bits() == 32) return value.addr().ToString();
  if (value.addr().Is6() && value.bits() >= kV6OffenderBits) {
    // Masking clears the host bits, so all addresses of one /64 share a key: 2001:db8:1:2::5/128
    // gives 2001:db8:1:2::/64.
    return netaddr::Prefix::Make(value.addr(), kV6OffenderBits).Masked().ToString();
  }
  return value.ToString();
}

std::string UnbanValue(store::Store& store, sanction::Decider& decider, enforce::Enforcer& enforcer,
                       eval::Evaluator* evaluator, std::string_view value, std::string_view by,
                       std::string_view reason, int64_t now) {
  auto parsed = store::ParseValue(value);
  if (!parsed) return parsed.error().message();
  // The store and the decider are asked by this canonical text, not by the operator's spelling.
  const std::string canonical = parsed->ToString();
  auto active = store.ActiveSanctionFor(canonical, SecondOf(now));
  if (!active) return "could not be read: " + active.error().message();
  // A ban lifted in this very second still ends "at or after now"; it is
  // over all the same, and a second lift must not say it lifted it.
  if (*active && (*active)->lifted_by.empty()) {
    const store::Sanction& ban = **active;
    const enforce::Moment at{std::chrono::nanoseconds(now)};
    // The lift comes first: if it fails, the function returns with the decider and evaluator
    // untouched, so they do not forget a ban that was not lifted.
    if (auto lifted = enforcer.Lift(ban, at, by, reason); !lifted) {
      return "failed: " + lifted.error().message();
    }
    decider.Forget(canonical);
    decider.Forgive(canonical);
    // The key may be wider than the value: lifting a single IPv6 address drops the hits counted
    // for its whole /64.
    if (evaluator != nullptr) evaluator->Forget(OffenderKey(*parsed), now);
    // Agent::AnswerCommand looks for the opening words "unbanned, was until " to decide whether to
    // flush the enforcer, so change both texts together.
    return "unbanned, was until " + timefmt::FormatRFC3339(store::UnixSeconds(ban.end));
  }
  // Covering ranges are looked up for single addresses only; a range inside a wider banned range
  // is just reported as not banned.
  if (!parsed->IsSingleIP()) return "was not banned";
  auto covering = store.RangesCovering(parsed->addr(), SecondOf(now));
  if (!covering || covering->empty()) return "was not banned";
  const store::Sanction& range = covering->front();
  return fmt::format(
      "not banned itself, but covered by the active range ban on {} (rule {}) — unban the range "
      "to lift it",
      range.value.ToString(), range.origin);
}

std::string ExemptEntry(const netaddr::Prefix& value, std::optional<int64_t> until_unix,
                        std::string_view note) {
  std::string entry = "\n";
  // The dash opens a list item, and the two-space indent of the lines below keeps until and note
  // in that same item.
  entry += value.IsSingleIP() ? "- ip: " + value.addr().ToString() : "- range: " + value.ToString();
  if (until_unix) entry += "\n  until: " + timefmt::FormatRFC3339(*until_unix);
  if (!note.empty()) entry += "\n  note: " + QuoteNote(note);
  entry += "\n";
  return entry;
}

std::string ExemptValue(const std::string& config_dir, sanction::Decider& decider,
                        std::string_view argument) {
  const std::vector<std::string_view> parts = SplitBlanks(argument, 3);
  auto value = store::ParseValue(parts[0]);
  if (!value) return value.error().message();
  std::optional<int64_t> until;
  if (parts.size() > 1 && parts[1] != "-") {
    auto end = timefmt::ParseRFC3339Seconds(parts[1]);
    if (!end) return text::Quote(parts[1]) + " is not an RFC3339 time";
    until = *end;
  }
  const std::string_view note = parts.size() > 2 ? parts[2] : std::string_view();
  const std::string entry = ExemptEntry(*value, until, note);
  // Both the value and the end have parsed by now. The exemption takes effect before it is
  // recorded, and a failed write does not undo it; the answer then says it lasts only until a
  // restart.
  decider.Exempt(*value, until, std::string(note));
  const std::string base =
      until ? "exempted until " + timefmt::FormatRFC3339(*until) : "exempted, permanently";
  const std::string path = file::JoinPath(config_dir, std::string(kExemptionsCliFile));
  if (auto recorded = RecordExemption(path, entry); !recorded) {
    return base + " — until the agent restarts only: could not be recorded in " +
           std::string(kExemptionsCliFile) + ": " + recorded.error().message();
  }
  return base + ", in " + std::string(kExemptionsCliFile);
}

ReplayArgs ParseReplayArgs(std::string_view argument) {
  ReplayArgs out;
  for (std::string_view token : Fields(argument)) {
    // This form is tested before the duration. "rule=" alone gives an empty name, which clears a
    // rule set by an earlier token.
    if (token.size() >= 5 && token.starts_with("rule=")) {
      out.options.rule = std::string(token.substr(5));
    } else if (token == "rotated") {
      out.options.rotated = true;
    } else if (auto window = config::ParseDuration(token)) {
      out.options.since_nanos = window->ns;
    } else {
      out.error =
          text::Quote(token) + " is neither a duration (30m, 2h, 7d), rule=<name> nor rotated";
      // The first unreadable token ends the parse. Options set by earlier tokens remain in out, so
      // callers must check error before using them, as AskReplay does.
      return out;
    }
  }
  return out;
}

void OffenderTally::Add(std::string_view offender, Handled handled) {
  auto [it, fresh] = outcome_.try_emplace(std::string(offender), handled);
  // The smaller enumerator wins, so the result does not depend on the order of the calls: withheld
  // then banned, or the reverse, both end as banned. Reordering Handled would change which outcome
  // is kept.
  if (!fresh && handled < it->second) it->second = handled;
}

int64_t OffenderTally::Count(Handled handled) const {
  return std::count_if(outcome_.begin(), outcome_.end(),
                       [handled](const auto& o) { return o.second == handled; });
}

std::string ReplayAnswer(const replay::Report& report, const OffenderTally& tally) {
  // FinishReplay comes here only once no verdict in force is left to act on, so in_force can stand
  // for the number acted on.
  std::string answer = fmt::format("read {} lines, acted on {}, {} too old to matter", report.lines,
                                   report.in_force, report.lapsed);
  if (tally.Offenders() > 0) {
    // In the order the tally ranks them.
    constexpr std::pair<Handled, std::string_view> kOutcomes[] = {
        {Handled::kBanned, "banned"},           {Handled::kExtended, "extended"},
        {Handled::kAnswered, "already banned"}, {Handled::kWithheld, "withheld"},
        {Handled::kRecorded, "recorded only"},  {Handled::kFailed, "failed"},
    };
    std::string outcomes;
    // Each offender has exactly one outcome, so the counts add up to the total as long as this
    // table names every Handled value; one left out would be in the total but not in the words.
    for (const auto& [handled, word] : kOutcomes) {
      if (const int64_t n = tally.Count(handled); n > 0) {
        outcomes += fmt::format("{}{} {}", outcomes.empty() ? "" : ", ", n, word);
      }
    }
    answer += fmt::format(" — {} {}: {}", tally.Offenders(),
                          tally.Offenders() == 1 ? "offender" : "offenders", outcomes);
  }
  if (report.capped > 0) {
    answer += fmt::format(
        " (memory budget: judged the newest evidence only, {} older hits dropped)", report.capped);
  }
  if (report.trimmed > 0) {
    answer += fmt::format(
        " (memory budget: {} remembered lines dropped, the verdicts they would have given are "
        "missing)",
        report.trimmed);
  }
  if (!report.skipped.empty()) {
    answer += "; not read, as no regular file:";
    for (size_t i = 0; i < report.skipped.size(); ++i) {
      answer += (i == 0 ? " " : ", ") + text::Printable(report.skipped[i].path);
    }
  }
  return answer;
}

std::optional<std::string> EnrolRefusal(const config::Agent& settings) {
  // Both conditions must hold; nullopt lets AskEnrol go ahead, while any text becomes the
  // command's answer.
  if (settings.mode == "enrolled" && !settings.controller.empty()) return std::nullopt;
  return "this agent started without a controller — tavrik enrol -controller https://host:17453 "
         "names one in agent.yaml and restarts the agent";
}

std::string EnrolledAnswer(std::string_view controller, std::string_view controller_version,
                           std::string_view fingerprint) {
  // An empty fingerprint means that no certificate was pinned. substr stops at the end of the
  // text, so a fingerprint shorter than kFingerprintShown is shown whole.
  const std::string how = fingerprint.empty()
                              ? std::string("verifying its certificate against the system roots")
                              : "pinned to its certificate " +
                                    std::string(fingerprint.substr(0, kFingerprintShown)) + "…";
  return fmt::format("enrolled with {} (controller {}), {}", controller, controller_version, how);
}

}  // namespace korvantile::agent
