/*
 * Runs Convert on small trees written into a temporary directory and compares the files on disk,
 * the notes, the written list and the faults with exact expectations. Single-file rewrites come
 * first as a table, then one whole tree that must also pass Load, then the refusals, and last two
 * trees where some files fail and the rest still convert. Each run builds its own TempDir with the
 * source under old/, so no state passes between cases. Expected texts hold placeholders for the
 * roots, because the temporary path is known only at run time.
 */
#include "config/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/load.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::config {
namespace {

// Replaces every {S} by the source root and {D} by the destination.
std::string Expand(std::string s, const std::string& src, const std::string& dst) {
  // Both marks are three characters long, which is the length the replace below relies on. The
  // search starts again from the front after each replacement, so a root must not contain a mark
  // itself, or the loop would not end.
  for (auto [mark, root] : {std::pair{"{S}", src}, {"{D}", dst}}) {
    for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark))
      s.replace(at, 3, root);
  }
  return s;
}

// The list is taken by value and edited in place, so a case's own notes keep their placeholders.
std::vector<std::string> Expand(std::vector<std::string> list, const std::string& src,
                                const std::string& dst) {
  // Passing a string picks the overload above, so this is no recursion.
  for (std::string& s : list) s = Expand(s, src, dst);
  return list;
}

// One old file converted alone: what it becomes and the notes it gives.
TEST(ConvertTest, RewritesOfOneFile) {
  // rel serves twice: it places the input under old/, where the directory decides which rewriting
  // applies, and it names the output expected under new/.
  struct Case {
    std::string name;
    std::string rel;
    std::string source;
    std::string want;
    std::vector<std::string> notes;
  };
  // Each expectation is the whole output file, so comments, order and spacing count as much as the
  // keys. Two old keys can feed one new line: threshold 5 with window 10m gives 5/10m, and
  // report_as wins over report in either order. A rule's category becomes log where match: is
  // still used, but stays where parsers: is already written. A policy's list of scopes shrinks to
  // its first entry, [service, all, all] to service, while [80, 443] stays a list.
  const Case cases[] = {
      {"parser keys, its ports taken out",
       "parsers/p.yaml",
       "# ssh failures\nparser: p\ncategory: ssh  # the log\npattern: 'from (?P<ip>\\S+)'\n"
       "ports: [22, 2222]\nprefilter: from\n",
       "# ssh failures\nparser: p\nlog: ssh  # the log\nregex: 'from (?P<ip>\\S+)'\nprefilter: "
       "from\n",
       {"ports dropped from 1 parsers — they belong to the machine's log inputs now (agent.yaml, "
        "logs: [{path, log, ports}]); by log: ssh [22 2222]"}},
      {"a parser without log loses its ports and still counts",
       "parsers/p.yaml",
       "parser: p\nports: [80]\n",
       "parser: p\n",
       {"ports dropped from 1 parsers — they belong to the machine's log inputs now (agent.yaml, "
        "logs: [{path, log, ports}]); by log: "}},
      {"threshold and window joined",
       "rules/r.yaml",
       "rule: r\nthreshold: 5\nwindow: 10m\n",
       "rule: r\nthreshold: 5/10m\n",
       {}},
      {"report when, then report_as",
       "rules/r.yaml",
       "rule: r\nreport: always\nreport_as: ssh\n",
       "rule: r\nreport: ssh\n",
       {}},
      {"report_as, then report when",
       "rules/r.yaml",
       "rule: r\nreport_as: ssh\nreport: repeat-only\n",
       "rule: r\nreport: ssh\n",
       {}},
      {"report never alone",
       "rules/r.yaml",
       "rule: r\nreport: never\n",
       "rule: r\n",
       {"{S}/rules/r.yaml: rule r: report: never dropped — a rule always reports as a preset "
        "(default when none); repeat-only lives on the preset (when: repeat-only)"}},
      {"group_by ip goes, range:/24 is a network, others stay",
       "rules/r.yaml",
       "rule: r\ngroup_by: ip\n",
       "rule: r\n",
       {}},
      {"group_by range:/24",
       "rules/r.yaml",
       "rule: r\ngroup_by: range:/24\n",
       "rule: r\ncount: network\n",
       {}},
      {"group_by asn",
       "rules/r.yaml",
       "rule: r\ngroup_by: asn\n",
       "rule: r\ncount: asn\n",
       {"{S}/rules/r.yaml: rule r: count: asn kept as written"}},
      {"match, alert, category, placement",
       "rules/r.yaml",
       "rule: r\nmatch: p\nalert: warning\ncategory: ssh\nplacement: edge\n",
       "rule: r\nparsers: p\nnotify: warning\nlog: ssh\n",
       {"{S}/rules/r.yaml: rule r: placement dropped (rules run on the agent)"}},
      {"flow match entries: pattern renamed, ports dropped",
       "rules/r.yaml",
       "rule: r\nmatch: [{parser: p}, {pattern: 'x (?P<ip>\\S+)', prefilter: x, ports: [22]}]\n",
       "rule: r\nparsers: [{parser: p}, {regex: 'x (?P<ip>\\S+)', prefilter: x}]\n",
       {"{S}/rules/r.yaml: ports on an inline pattern dropped"}},
      {"block match entry opening with its ports",
       "rules/r.yaml",
       "rule: r\nmatch:\n  - ports: [22]\n    pattern: x\n    prefilter: x\n",
       "rule: r\nparsers:\n  - regex: x\n    prefilter: x\n",
       {"{S}/rules/r.yaml: ports on an inline pattern dropped"}},
      {"a threshold per level keeps the standard set",
       "rules/r.yaml",
       "rule: r\n# how many\nthresholds:\n  strict: 3/1m\n  standard: [5/10m, 20/1d]\n  lenient: "
       "10/10m\nstate: on\n",
       "rule: r\n# how many\n# levels are the machine's now — strict halves these numbers, lenient "
       "doubles them, instant is the first hit; this rule declared strict: 3/1m; lenient: "
       "10/10m\nthreshold: [5/10m, 20/1d]\nstate: on\n",
       {"{S}/rules/r.yaml: rule r: threshold set per level → the standard set ([5/10m, 20/1d]); "
        "other levels dropped"}},
      {"without standard the first level is taken",
       "rules/r.yaml",
       "rule: r\nthresholds: {strict: 3/1m, lenient: 9/1m}\n",
       "rule: r\n# levels are the machine's now — strict halves these numbers, lenient doubles "
       "them, instant is the first hit; this rule declared strict: 3/1m; lenient: 9/1m\n"
       "threshold: 3/1m\n",
       {"{S}/rules/r.yaml: rule r: threshold set per level → the standard set (3/1m); other "
        "levels dropped"}},
      {"a rule of today keeps its category",
       "rules/r.yaml",
       "rule: r\nparsers: p\ncategory: web\nthreshold: 5/10m\n",
       "rule: r\nparsers: p\ncategory: web\nthreshold: 5/10m\n",
       {}},
      {"policy decay and a port scope per rung",
       "policies/p.yaml",
       "policy: p\ndecay: 30d\nports: [service, all, all]  # per rung\n",
       "policy: p\nmemory: 30d\nports: service  # per rung\n",
       {"{S}/policies/p.yaml: policy p: ports [service all all] → service (one scope for every "
        "rung now)"}},
      {"a block list of scopes",
       "policies/p.yaml",
       "policy: p\nports:  # per rung\n  - all\n  - service\ndurations: 1h\n",
       "policy: p\nports: all  # per rung\ndurations: 1h\n",
       {"{S}/policies/p.yaml: policy p: ports [all service] → all (one scope for every rung "
        "now)"}},
      {"a list of port numbers is a scope of today",
       "policies/p.yaml",
       "policy: p\nports: [80, 443]\n",
       "policy: p\nports: [80, 443]\n",
       {}},
      {"report presets are copied",
       "reports/x.yaml",
       "report: x\ncategory: y\n",
       "report: x\ncategory: y\n",
       {}},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps an earlier case's file out of the written list checked
    // below.
    testutil::TempDir t;
    t.Write("old/" + c.rel, c.source);
    const std::string src = t.File("old"), dst = t.File("new");
    auto got = Convert(src, dst);
    // A refusal of the whole run has no Conversion to look at, so the test must stop here; faults
    // of single files are a separate check on the next line.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_TRUE(got->ok()) << c.name << ": " << got->faults.Text();
    EXPECT_EQ(testutil::TempDir::Read(dst + "/" + c.rel), c.want) << c.name;
    // The whole list is compared, so a case with empty notes also proves that its rewrite is
    // silent.
    EXPECT_EQ(got->notes, Expand(c.notes, src, dst)) << c.name;
    // Exactly one path is expected: a single input must not bring along a pack file or other
    // extras.
    EXPECT_EQ(got->written, std::vector<std::string>{dst + "/" + c.rel}) << c.name;
  }
}

// A whole old tree with every kind of file: where each goes, the notes in
// order, comments kept, modes, and a new tree that loads.
TEST(ConvertTest, WholeTreeConvertsAndLoads) {
  // The map is keyed by path so that expected content can be looked up again further down. The two
  // ssh parsers carry overlapping ports, [22, 2222] and [2222, 2200], to show them being merged,
  // and packs/empty has a parser but no rule, so that it yields no pack file. One rule and one
  // pack file are already in today's form and must pass through unchanged.
  const std::map<std::string, std::string> old = {
      {"agent.yaml",
       "# the agent\nlog_inputs:\n  - path: /var/log/auth.log\n    category: ssh   # sshd\n"
       "  - path: /var/log/nginx/access.log\n    category: http\n    ports: [80]\n"},
      {"parsers/ssh-auth.yaml",
       "# failed passwords\nparser: ssh-auth-fail\ncategory: ssh\nprefilter: Failed password\n"
       "pattern: 'Failed password for (?P<user>\\S+) from (?P<ip>\\S+)'\nports: [22, 2222]\n"},
      {"parsers/ssh/invalid.yaml",
       "parser: ssh-invalid\ncategory: ssh\nprefilter: Invalid user\n"
       "pattern: 'Invalid user (?P<user>\\S+) from (?P<ip>\\S+)'\nports: [2222, 2200]\n"},
      {"rules/levels.yaml",
       "rule: ssh-levels\nmatch: ssh-invalid\nthresholds:\n  strict: 3/1m\n  standard: [5/10m, "
       "20/1d]\n  lenient: 10/10m\ngroup_by: range:/24\nreport: never\n"},
      {"rules/new.yaml",
       "# a rule of today\nrule: ssh-new\nparsers: ssh-auth-fail\nthreshold: 3/1m\ncategory: "
       "ssh\n"},
      {"rules/ssh/brute.yaml",
       "# brute force\nrule: ssh-brute\nmatch:\n  - parser: ssh-auth-fail\n"
       "  - pattern: 'Invalid user \\S+ from (?P<ip>\\S+)'   # inline\n    prefilter: Invalid "
       "user\n    ports: [22]\ncategory: ssh\nthreshold: 5\nwindow: 10m\nreport_as: ssh-report\n"
       "report: always\ngroup_by: ip\nalert: warning\nplacement: edge\nban: short\n"},
      {"policies/short.yaml",
       "policy: short\ndurations: [10m, 1h]\ndecay: 30d\nports: [service, all]  # per rung\n"},
      {"reports/ssh-report.yaml",
       "report: ssh-report\ncategories: [ssh]\nsays: SSH brute force\ninclude: [user]\n"},
      {"packs/empty/parsers/x.yaml",
       "parser: empty-x\ncategory: mail\nprefilter: x\npattern: '(?P<ip>x)'\n"},
      {"packs/extra.yaml", "pack: extra\nrules: [ssh-brute]\n"},
      {"packs/notes.txt", "not a pack\n"},
      {"packs/web/pack.yaml", "description: 'Web: scanners'\n"},
      {"packs/web/parsers/http.yaml",
       "parser: http-scan\ncategory: http\nprefilter: GET\npattern: '^(?P<ip>\\S+) .*GET'\n"},
      {"packs/web/rules/deep/scan.yaml",
       "rule: web-scan\nmatch: http-scan\nthreshold: 10\nwindow: 1m\n"},
      {"agents/host1.yaml",
       "packs:\n  - web\n  - empty   # trimmed\nlog_inputs: [{path: /var/log/nginx/access.log, "
       "category: http}]\nrules:\n  ssh-brute:\n    thresholds: 3/1m\n"},
      {"trust.yaml", "- origin: FR\n  require: 2x\n"},
      {"exemptions.yaml", "- ip: 203.0.113.1\n"},
      {"exemptions.d/a.yaml", "- country: DE\n"},
      {"secrets.yaml", "# keys\nabuseipdb:\n  key: k\n"},
      {"controller.yaml", "url: https://ctl.example\n"},
  };
  testutil::TempDir t;
  for (const auto& [rel, content] : old) t.Write("old/" + rel, content);
  // The source is made wider than the 0600 expected below, so a plain copy of the permission bits
  // would fail the test.
  ASSERT_EQ(::chmod(t.File("old/secrets.yaml").c_str(), 0644), 0);
  // The opposite case: the source is narrower than the 0644 allowed for a rule, and the copy must
  // not widen it.
  ASSERT_EQ(::chmod(t.File("old/rules/new.yaml").c_str(), 0600), 0);
  const std::string src = t.File("old"), dst = t.File("new");

  auto got = Convert(src, dst);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->ok()) << got->faults.Text();
  // The order is part of the check. The top directories come first, then the packs by name (empty,
  // extra.yaml, web), each pack's parsers and rules ahead of its list, and then the single files.
  // The 20 old files become 19: packs/notes.txt is left out and packs/web/pack.yaml is absorbed
  // into packs/web.yaml. The rule under packs/web/rules/deep/ lands directly in rules/, without
  // its sub-directory.
  EXPECT_EQ(
      got->written,
      Expand(
          std::vector<std::string>{
              "{D}/parsers/ssh-auth.yaml", "{D}/parsers/ssh/invalid.yaml", "{D}/rules/levels.yaml",
              "{D}/rules/new.yaml", "{D}/rules/ssh/brute.yaml", "{D}/policies/short.yaml",
              "{D}/reports/ssh-report.yaml", "{D}/parsers/empty/x.yaml", "{D}/packs/extra.yaml",
              "{D}/parsers/web/http.yaml", "{D}/rules/scan.yaml", "{D}/packs/web.yaml",
              "{D}/agent.yaml", "{D}/agents/host1.yaml", "{D}/trust.yaml", "{D}/exemptions.yaml",
              "{D}/secrets.yaml", "{D}/controller.yaml", "{D}/exemptions.d/a.yaml"},
          src, dst));
  // Notes about single files follow the order in which the files are converted. The sum over
  // dropped parser ports comes last, since it needs all parsers: [22, 2222] and [2222, 2200] merge
  // into 22 2200 2222, sorted and without the duplicate. The 22 on the inline pattern has its own
  // note and does not raise the count of 2 parsers. Plain renames, such as alert to notify, leave
  // no note.
  EXPECT_EQ(
      got->notes,
      Expand(
          std::vector<std::string>{
              "{S}/rules/levels.yaml: rule ssh-levels: threshold set per level → the standard "
              "set ([5/10m, 20/1d]); other levels dropped",
              "{S}/rules/levels.yaml: rule ssh-levels: report: never dropped — a rule always "
              "reports as a preset (default when none); repeat-only lives on the preset (when: "
              "repeat-only)",
              "{S}/rules/ssh/brute.yaml: ports on an inline pattern dropped",
              "{S}/rules/ssh/brute.yaml: rule ssh-brute: placement dropped (rules run on the "
              "agent)",
              "{S}/policies/short.yaml: policy short: ports [service all] → service (one scope "
              "for every rung now)",
              "packs/empty/ held no rule — its parsers moved to parsers/empty/, no pack file "
              "written (declarations naming it are trimmed)",
              "packs/web/ → packs/web.yaml (1 rules) and parsers/web/",
              "ports dropped from 2 parsers — they belong to the machine's log inputs now "
              "(agent.yaml, logs: [{path, log, ports}]); by log: ssh [22 2200 2222]"},
          src, dst));

  auto read = [&](const std::string& rel) { return testutil::TempDir::Read(dst + "/" + rel); };
  // The ports taken from the ssh parsers reappear on the input whose log is ssh, which had none of
  // its own. The http input keeps the [80] it already declared. The new line goes after the one
  // with the trailing comment, and that comment stays where it was.
  EXPECT_EQ(read("agent.yaml"),
            "# the agent\nlogs:\n  - path: /var/log/auth.log\n    log: ssh   # sshd\n    ports: "
            "[22, 2200, 2222]\n  - path: /var/log/nginx/access.log\n    log: http\n    ports: "
            "[80]\n");
  // The block list survives with its inline comment although its last key, ports, is removed. Both
  // window and threshold end up on the line where threshold stood, and report_as on its own line,
  // while group_by: ip and placement vanish.
  EXPECT_EQ(read("rules/ssh/brute.yaml"),
            "# brute force\nrule: ssh-brute\nparsers:\n  - parser: ssh-auth-fail\n"
            "  - regex: 'Invalid user \\S+ from (?P<ip>\\S+)'   # inline\n    prefilter: Invalid "
            "user\nlog: ssh\nthreshold: 5/10m\nreport: ssh-report\nnotify: warning\nban: short\n");
  // The pack named empty has no pack file in the new tree, so a declaration that still named it
  // would point at nothing; its line goes together with its comment. The overrides below rules:
  // are rewritten too, here from thresholds to threshold.
  EXPECT_EQ(read("agents/host1.yaml"),
            "packs:\n  - web\nlogs: [{path: /var/log/nginx/access.log, log: http}]\nrules:\n  "
            "ssh-brute:\n    threshold: 3/1m\n");
  // The pack's name comes from its directory and the description from the old pack.yaml, written
  // again in double quotes. The list holds the rule's declared name, web-scan, and not its file
  // name, scan.
  EXPECT_EQ(read("packs/web.yaml"),
            "# Converted from packs/web/ — the pack is a list of rules now; its parsers sit in "
            "parsers/web/.\npack: web\ndescription: \"Web: scanners\"\nrules:\n  - web-scan\n");
  // Files with nothing to rename must come out byte for byte, whether they were already in today's
  // form or have no old keys at all.
  for (const char* same : {"rules/new.yaml", "packs/extra.yaml", "reports/ssh-report.yaml",
                           "secrets.yaml", "exemptions.d/a.yaml"}) {
    EXPECT_EQ(read(same), old.at(same)) << same;
  }
  // Narrowed from the 0644 set on the source above.
  EXPECT_EQ(testutil::TempDir::ModeOf(dst + "/secrets.yaml"), 0600);
  EXPECT_EQ(testutil::TempDir::ModeOf(dst + "/controller.yaml"), 0600);
  // The agent settings get a limit of their own, between that of the secrets and that of the
  // rules.
  EXPECT_EQ(testutil::TempDir::ModeOf(dst + "/agent.yaml"), 0640);
  // The source's 0600 wins here because it is narrower than the limit for rules.
  EXPECT_EQ(testutil::TempDir::ModeOf(dst + "/rules/new.yaml"), 0600);
  EXPECT_EQ(testutil::TempDir::ModeOf(dst + "/trust.yaml"), 0644);
  // The old tree is as it was.
  for (const auto& [rel, content] : old)
    EXPECT_EQ(testutil::TempDir::Read(src + "/" + rel), content);

  // Matching text alone does not prove that the files fit together, for example that a pack's
  // rules and a rule's parsers can be found under their new names, so the result is loaded as a
  // configuration.
  auto cfg = Load(dst, LoadOptions{""});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // The four are ssh-levels, ssh-new, ssh-brute and web-scan; the last one came out of a pack
  // directory.
  EXPECT_EQ(cfg->rules.size(), 4u);
  // The two are extra and web, since the empty pack left only its parser behind.
  EXPECT_EQ(cfg->packs.size(), 2u);
}

// Each case must fail as a whole, with the exact message, and leave the source with the same
// entries and the same rule text. A destination spelled in another way, or reached through the
// link, has to be recognized as the same place on disk, because comparing the strings would let it
// through.
TEST(ConvertTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string source, destination;  // relative to the test's directory
    std::string error;                // with {T} for the test's directory
  };
  // The messages quote the destination as the caller spelled it, so old/./x/ and link/new appear
  // unresolved while the source is named as old. In the last case the destination's parent is a
  // plain file, so the failure comes from creating directories and names file, not file/new.
  const Case cases[] = {
      {"the same text", "old", "old", "convert writes a new tree: give another destination"},
      {"the same directory spelled otherwise", "old", "old/",
       "convert writes a new tree: give "
       "another destination"},
      {"the same directory through a link", "old", "link",
       "convert writes a new tree: give another destination"},
      {"inside the source", "old", "old/new",
       "convert writes a new tree: {T}/old/new lies inside {T}/old — give a destination outside "
       "the old tree"},
      {"inside the source, spelled with ./", "old", "old/./x/",
       "convert writes a new tree: {T}/old/./x/ lies inside {T}/old — give a destination outside "
       "the old tree"},
      {"inside the source through a link", "old", "link/new",
       "convert writes a new tree: {T}/link/new lies inside {T}/old — give a destination outside "
       "the old tree"},
      {"no source", "missing", "new", "convert: {T}/missing: No such file or directory"},
      {"a destination under a file", "old", "file/new", "mkdir {T}/file: Not a directory"},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.Write("old/rules/r.yaml", "rule: r\nmatch: p\n");
    t.Write("file", "x");
    ASSERT_EQ(::symlink(t.File("old").c_str(), t.File("link").c_str()), 0);
    // Counted before the call, so that a destination directory created inside the source and then
    // refused would show up as an extra entry.
    const int before = t.Entries("old");
    // When both texts are equal they are passed bare, without the test's directory. The refusal
    // must then come from the text alone, before the source is looked up on disk. The other cases
    // get full paths.
    auto got = Convert(c.source == c.destination ? c.source : t.File(c.source),
                       c.source == c.destination ? c.destination : t.File(c.destination));
    ASSERT_FALSE(got.has_value()) << c.name;
    std::string want = c.error;
    // The lies-inside messages name the directory twice, so one replacement would not be enough.
    for (size_t at = want.find("{T}"); at != std::string::npos; at = want.find("{T}"))
      want.replace(at, 3, t.path());
    EXPECT_EQ(got.error().message(), want) << c.name;
    EXPECT_EQ(t.Entries("old"), before) << c.name;
    EXPECT_EQ(testutil::TempDir::Read(t.File("old/rules/r.yaml")), "rule: r\nmatch: p\n");
  }
}

// A destination that already holds a link into the source: the files that
// would land there are faults of their own, and the source stays whole.
TEST(ConvertTest, NeverWritesThroughALinkIntoTheSource) {
  // The destination is a directory of its own, so the check made before the walk has no reason to
  // refuse it. Only a check at each file's target can notice that a path below it leads back into
  // the source.
  testutil::TempDir t;
  t.Write("old/rules/r.yaml", "rule: r\nmatch: p\n");
  t.Write("old/trust.yaml", "- origin: FR\n  require: 2x\n");
  t.MakeDir("new");
  // Here the link is a parent directory: new/rules/r.yaml would really be old/rules/r.yaml.
  ASSERT_EQ(::symlink(t.File("old/rules").c_str(), t.File("new/rules").c_str()), 0);
  // Here the link sits at the file's own path, so it can be replaced without touching what it
  // points to.
  ASSERT_EQ(::symlink(t.File("old/trust.yaml").c_str(), t.File("new/trust.yaml").c_str()), 0);
  auto got = Convert(t.File("old"), t.File("new"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Comparing the whole text also proves that this is the only fault, so the linked trust.yaml
  // caused none.
  EXPECT_EQ(got->faults.Text(), t.File("new/rules/r.yaml") +
                                    ": not written: it would land inside the source tree " +
                                    t.File("old"));
  // The rule still says match:, a key that conversion renames to parsers:, so a write through the
  // link would be visible here.
  EXPECT_EQ(testutil::TempDir::Read(t.File("old/rules/r.yaml")), "rule: r\nmatch: p\n");
  // A link at a file's own path is replaced by the new file, never followed.
  EXPECT_EQ(got->written, std::vector<std::string>{t.File("new/trust.yaml")});
  struct stat st {};
  // lstat examines the path itself. With stat a surviving link would pass too, since its target is
  // also a regular file.
  ASSERT_EQ(::lstat(t.File("new/trust.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Files that cannot be read or parsed are faults of their own path; the
// rest of the tree is still converted.
TEST(ConvertTest, FaultsOfSingleFilesLetTheRunGoOn) {
  testutil::TempDir t;
  // The bracket is never closed, so the file can be read but not parsed.
  t.Write("old/rules/bad.yaml", "rule: [x\n");
  // A directory whose name ends in .yaml is picked up by the walk like a rule file, but cannot be
  // read as one.
  t.MakeDir("old/rules/dir.yaml");
  t.Write("old/rules/good.yaml", "rule: g\nalert: info\n");
  auto got = Convert(t.File("old"), t.File("new"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // This must stop the test on a mismatch, because the next lines index the list.
  ASSERT_EQ(got->faults.size(), 2u) << got->faults.Text();
  EXPECT_EQ(got->faults.list[0].file, t.File("old/rules/bad.yaml"));
  EXPECT_EQ(got->faults.list[1].file, t.File("old/rules/dir.yaml"));
  // The file that does not parse is not copied over unchanged either; only the good one is
  // written.
  EXPECT_EQ(got->written, std::vector<std::string>{t.File("new/rules/good.yaml")});
  EXPECT_EQ(testutil::TempDir::Read(t.File("new/rules/good.yaml")), "rule: g\nnotify: info\n");
}

}  // namespace
}  // namespace korvantile::config
