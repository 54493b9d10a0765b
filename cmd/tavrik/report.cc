// The report verb: sends the abuse reports that did not leave at the moment
// of their ban, for a window the operator names, freshest first, and
// records each outcome in the state file. It works alone: the running agent
// is neither asked nor needed.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/output.h"
#include "cmd/tavrik/verbs.h"
#include "config/load.h"
#include "config/values.h"
#include "internal/duration/duration.h"
#include "internal/flags/flags.h"
#include "internal/netaddr/routable.h"
#include "internal/text/strings.h"
#include "report/abuseipdb.h"
#include "report/category.h"

namespace korvantile::tavrik {
namespace {

constexpr int64_t kSecondNs = duration::kSecond;
// Rows read per query.
constexpr int64_t kDrainPage = 200;
// A progress line after every this many sent reports.
constexpr int64_t kProgressEvery = 50;
// This many "unavailable" answers in a row stop the run.
constexpr int kUnavailableStop = 3;
// The longest answer line read at the confirmation.
constexpr int kAnswerMax = 256;

constexpr std::string_view kNotRoutable = "address is not publicly routable — nothing to report";

// The -last option: a span and the word typed, which the messages repeat.
class WordedDur : public flags::Value {
 public:
  // The grammar has no zero span; a zero ("0", "0s") is taken as written so
  // that the verb can say the window must be named.
  errors::Status Set(std::string_view text) override {
    auto d = config::ParseDuration(text);
    if (!d) {
      if (auto ns = duration::Parse(text); !ns || *ns != 0)
        return std::unexpected(std::move(d.error()));
    }
    ns_ = d ? d->ns : 0;
    word_ = std::string(text);
    return {};
  }
  std::string String() const override { return word_; }
  std::string_view Kind() const override { return "duration"; }

  int64_t ns() const { return ns_; }

 private:
  int64_t ns_ = 0;
  std::string word_;
};

struct Drained {
  int64_t sent = 0;
  int64_t already = 0;  // the service had it already
  int64_t refused = 0;  // settled "malformed", whoever refused it
  int64_t Total() const { return sent + already + refused; }
};

store::Time NowOf(const Env& env) { return store::FromUnixSeconds(env.clock.NowUnixSeconds()); }

// Records one outcome; a failure is told and the run goes on (the report
// then stays owed).
void Settle(store::Store& view, int64_t id, std::string_view state, const report::Result& answer,
            const Env& env, const Output& out) {
  if (auto s = view.SettleReport(id, state, answer.detail, answer.score, NowOf(env)); !s) {
    out.Error(fmt::format("tavrik: recording an outcome: {}\n", s.error().message()));
  }
}

// Sends the owed reports of the window, newest first, until limit are
// settled or a stop: a read failure, a request that cannot be built, the
// allowance spent, the key refused, the service unreachable three times in
// a row, or a batch in which nothing could be recorded.
Drained Drain(store::Store& view, const report::Provider& provider, store::Time since,
              int64_t limit, const Env& env, const Output& out) {
  Drained d;
  int unavailable = 0;
  while (d.Total() < limit) {
    auto rows =
        view.UnreportedSince(since, static_cast<int>(std::min(kDrainPage, limit - d.Total())));
    if (!rows) {
      out.Error(fmt::format("tavrik: {}\n", rows.error().message()));
      return d;
    }
    if (rows->empty()) return d;
    bool recorded = false;
    for (const store::Reportable& row : *rows) {
      if (d.Total() >= limit) return d;
      const netaddr::Addr ip = row.value.addr().Unmap();
      if (!netaddr::IsPubliclyRoutable(ip)) {
        Settle(view, row.id, "malformed", report::Result{.detail = std::string(kNotRoutable)}, env,
               out);
        ++d.refused;
        recorded = true;
        continue;
      }
      auto categories = report::ParseCategoryList(row.report_categories);
      if (!categories) {
        (void)view.SettleReport(row.id, "malformed",
                                "stored categories unreadable: " + categories.error().message(), 0,
                                NowOf(env));
        ++d.refused;
        recorded = true;
        continue;
      }
      auto answer = provider.Report(
          report::Submission{ip, std::move(*categories), row.report_comment, row.start}, {});
      if (!answer) {
        out.Error(
            fmt::format("tavrik: {}: {}\n", ip.ToString(), Printable(answer.error().message())));
        return d;
      }
      // The service's words reach a terminal: controls are made visible.
      const std::string detail = Printable(answer->detail);
      const report::Outcome& outcome = answer->outcome;
      if (outcome == "accepted") {
        Settle(view, row.id, "sent", *answer, env, out);
        ++d.sent;
        unavailable = 0;
        recorded = true;
        if (d.sent % kProgressEvery == 0) {
          out.Print(
              fmt::format("  {} sent, {} remaining on the account\n", d.sent, answer->remaining));
        }
      } else if (outcome == "duplicate") {
        Settle(view, row.id, "duplicate", *answer, env, out);
        ++d.already;
        unavailable = 0;
        recorded = true;
      } else if (outcome == "exhausted") {
        out.Print(
            fmt::format("the allowance is spent ({}) — stopped; the rest stays owed\n", detail));
        return d;
      } else if (outcome == "malformed") {
        Settle(view, row.id, "malformed", *answer, env, out);
        out.Error(fmt::format("tavrik: {} refused as invalid: {}\n", ip.ToString(), detail));
        ++d.refused;
        unavailable = 0;
        recorded = true;
      } else if (outcome == "unauthorized") {
        out.Error(fmt::format("tavrik: the provider refused the key: {}\n", detail));
        return d;
      } else if (++unavailable >= kUnavailableStop) {
        out.Error(fmt::format(
            "tavrik: the provider cannot be reached ({}) — stopped; the rest stays owed\n",
            detail));
        return d;
      }
    }
    // Rows left owed are read again by the next batch; a batch of nothing
    // but unanswered sends ends the run.
    if (!recorded) return d;
  }
  return d;
}

// One line of standard input, trimmed and lower-cased: "y" or "yes" agree.
bool Confirmed(std::FILE* in) {
  char line[kAnswerMax];
  if (std::fgets(line, sizeof line, in) == nullptr) return false;
  const std::string answer = text::ToLowerASCII(text::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

}  // namespace

bool ReportsOffenders(const std::optional<store::Health>& health, const std::string& root) {
  if (health && health->reporting) return *health->reporting;
  config::LoadOptions load;
  load.preset_dir = root + std::string(config::kDefaultPresetDir);
  auto cfg = config::Load(root + std::string(kConfigDir), load);
  return !cfg || !cfg->agent.reporting.provider.empty();
}

int CmdReport(const std::string& state_path, int64_t now_ns, std::span<const std::string> words,
              const Env& env, Output& out) {
  flags::Set set("report", [&out](std::string_view s) { out.Error(s); });
  WordedDur last;
  set.Var(last, "last", "the window to send: offenders sanctioned in the last 6h, 2d, …");
  int64_t* n = set.Int("n", 0, "at most this many (default: the whole window)");
  bool* yes = set.Bool("y", false, "send without asking");
  std::string* dir = set.String("config", "/etc/korvantile",
                                "agent configuration to read the provider and key from");
  if (!flags::ParseMixed(set, words)) return 2;
  if (last.ns() <= 0) {
    out.Error(
        "usage: tavrik report -last <duration> [-n N] [-y]\n\nName the window yourself: how far "
        "back is a decision, not a default.\n");
    return 2;
  }

  config::LoadOptions load;
  load.preset_dir = env.root + std::string(config::kDefaultPresetDir);
  auto cfg = config::Load(*dir, load);
  if (!cfg) {
    out.Error(fmt::format("tavrik: {}\n", cfg.error().Text()));
    return 1;
  }
  const config::Reporting& reporting = cfg->agent.reporting;
  const config::ProviderSecret& secret = cfg->secrets.abuseipdb;
  if (reporting.provider.empty()) {
    out.Error(
        "tavrik: reporting.provider is not set in agent.yaml — reporting has not been armed on "
        "this machine, and this command must not be the thing that arms it\n");
    return 1;
  }
  if (secret.key.empty()) {
    out.Error(fmt::format("tavrik: no {} key in {}/secrets.yaml\n", reporting.provider, *dir));
    return 1;
  }
  if (!secret.On()) {
    out.Error(fmt::format("tavrik: reporting is switched off in {}/secrets.yaml (enabled: false)\n",
                          *dir));
    return 1;
  }

  auto view = store::Store::OpenReadWriteNoMigrate(state_path);
  if (!view) {
    out.Error(fmt::format("tavrik: {}\n", view.error().message()));
    return 1;
  }
  const store::Time since = store::FromUnixSeconds((now_ns - last.ns()) / kSecondNs);
  auto count = view->UnreportedCount(since);
  if (!count) {
    out.Error(fmt::format("tavrik: {}\n", count.error().message()));
    return 1;
  }
  if (*count == 0) {
    out.Print(fmt::format("nothing owed a report in the last {}\n", last.String()));
    return 0;
  }
  const int64_t limit = *n < 1 || *n >= *count ? *count : *n;
  std::string line =
      *count == 1 ? fmt::format("1 offender owed a report in the last {}", last.String())
                  : fmt::format("{} offenders owed a report in the last {}", *count, last.String());
  if (limit < *count) line += fmt::format(" — sending the {} freshest", limit);
  out.Print(line + "\n");
  if (!*yes) {
    out.Print("send? [y/N] ");
    std::fflush(out.out());
    if (!Confirmed(stdin)) {
      out.Print("nothing sent\n");
      return 0;
    }
  }

  report::AbuseIPDB client;
  client.key = secret.key;
  client.endpoint = reporting.endpoint;
  client.clock = &env.clock;
  const Drained d = Drain(*view, client, since, limit, env, out);
  out.Print(fmt::format("sent {}, already reported {}, refused {}, still owed {}\n", d.sent,
                        d.already, d.refused, *count - d.Total()));
  return 0;
}

}  // namespace korvantile::tavrik
