/*
 * Turns the command line into one call. Main registers the options on a flag set, parses the
 * words, then tests the modes in a fixed order; the chosen run function gets the option values and
 * its result becomes the exit status. The option values are read after Parse has succeeded, so a
 * bad command line starts no mode.
 */
#include "cmd/korvantile-agent/entry.h"

#include <string_view>

#include "cmd/korvantile-agent/oneshot.h"
#include "cmd/korvantile-agent/service.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/duration/duration.h"
#include "internal/flags/flags.h"

namespace korvantile::agentmain {
namespace {

// A standard duration text ("1h30m", "-5m", "0"); a negative one means the
// option is off, and so it is shown.
class DurationValue : public flags::Value {
 public:
  explicit DurationValue(int64_t def) : ns_(def) {}
  // Text that does not parse leaves the earlier value in place, as ns_ is assigned after the
  // check.
  errors::Status Set(std::string_view text) override {
    auto ns = duration::Parse(text);
    if (!ns) return errors::Fail(ns.error());
    ns_ = *ns;
    return {};
  }
  std::string String() const override { return ns_ < 0 ? "off" : duration::Format(ns_); }
  std::string_view Kind() const override { return "duration"; }
  int64_t ns() const { return ns_; }

 private:
  int64_t ns_;
};

// The value of -dry-run that means no dry run.
constexpr int64_t kNoDryRun = -1;

}  // namespace

int Main(std::span<const std::string> words, const Env& env) {
  flags::Set set(kProgram, [&env](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), env.err);
  });
  bool* version = set.Bool("version", false, "print version information and exit");
  std::string* config_dir = set.String("config", "/etc/korvantile", "configuration directory");
  std::string* state = set.String("state", "/var/lib/korvantile/agent.db", "durable state file");
  bool* test = set.Bool("t", false, "validate the configuration and exit");
  // Starting from the off value makes the option list show "off" as the default.
  DurationValue dry_run(kNoDryRun);
  set.Var(dry_run, "dry-run",
          "read the logs' past and report what the rules make of it, without enforcing "
          "anything; 0 reads everything");
  std::string* rule = set.String("rule", "", "with -dry-run, judge only this rule");
  std::string* convert = set.String(
      "convert", "",
      "rewrite the configuration under -config, written in the 0.0.x format, into this new "
      "directory (the source is left alone) and exit");
  // Parse also reports failure when help was asked for, so HelpRequested is what separates status
  // 0 from status 2.
  if (auto st = set.Parse(words); !st) return set.HelpRequested() ? 0 : 2;

  if (!convert->empty()) return RunConvert(*config_dir, *convert, env);
  if (*version) {
    std::fputs(buildinfo::VersionText(kProgram).c_str(), env.out);
    return 0;
  }
  // Zero is a real window, hence >= 0; "-dry-run=-5m" is accepted by the parser but falls through
  // to the modes below.
  if (dry_run.ns() >= 0) return RunDryRun(*config_dir, *state, dry_run.ns(), *rule, env);
  if (*test) return RunConfigTest(*config_dir, *state, env);
  return RunService(*config_dir, *state, env);
}

}  // namespace korvantile::agentmain
