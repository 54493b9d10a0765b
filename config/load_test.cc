/*
 * Writes small configuration trees into temporary directories, loads them with Load or
 * LoadEnrolled, and compares the records, notes and fault texts that come back with exact expected
 * lists. Expected paths are written with the marks {P}, {C} and {B} for the preset, configuration
 * and bundle roots, and are turned into real paths before the comparison. Tests of a single tree
 * share the fixture's directory; tests that loop over a table build a new directory for each case,
 * so files of one case cannot reach the next. Files have to be in place before the load, and most
 * expectations fix the order of the results as well as their content. The last part feeds mutated,
 * truncated and oversized files to the loader and to ReadMachine.
 */
#include "config/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/machine.h"
#include "internal/testutil/mutator.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::config {

namespace {

// An agent.yaml with one log input and nothing else. Mode, state and level are left out so that
// the tests can see the defaults filled in.
constexpr std::string_view kAgent = "logs:\n  - path: /var/log/auth.log\n    log: ssh\n";
// The parser the rule files refer to as ssh-auth-fail. It has a prefilter because validation
// demands one, and an ip group for rules that count by address. The doubled backslashes give the
// YAML file a plain \S.
constexpr std::string_view kParser =
    "parser: ssh-auth-fail\nlog: ssh\nprefilter: Failed password\n"
    "regex: 'Failed password for (?P<user>\\S+) from (?P<ip>\\S+)'\n";

// A rule file that validates on its own: it writes its own expression, with
// the ip group that counting by address needs. `more` follows the name line.
std::string RuleFile(std::string_view name, std::string_view more = "",
                     std::string_view threshold = "threshold: 5/10m\n") {
  return "rule: " + std::string(name) + "\n" + std::string(more) +
         "log: ssh\nparsers:\n  - regex: 'from (?P<ip>\\S+)'\n    prefilter: from\n" +
         std::string(threshold);
}

// A tree with a preset root p/, a configuration root c/ and a bundle root b/.
class LoadTest : public ::testing::Test {
 protected:
  // Paths are relative to the tree, so the first part of each key picks the root: p/, c/ or b/.
  void Write(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files) tree_.Write(rel, content);
  }
  // Names p/ as the preset root whether or not a test has written anything there; a root that is
  // no directory adds nothing to the load. state_file stays empty.
  LoadOptions Options() const { return LoadOptions{tree_.File("p")}; }
  LoadResult LoadLocal() { return Load(tree_.File("c"), Options()); }
  // Replaces {P}, {C} and {B} by the roots.
  std::string Expand(std::string s) const {
    // A mark is three characters long, which is the 3 given to replace. The search starts again
    // from the front after each replacement and ends when no mark is left, so a root's own path
    // must not contain one. Example: "{C}/a: read {C}/a" gets both of its marks replaced.
    for (auto [mark, rel] : {std::pair{"{P}", "p"}, {"{C}", "c"}, {"{B}", "b"}}) {
      for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark))
        s.replace(at, 3, tree_.File(rel));
    }
    return s;
  }
  // Keeps the order of the list, because the callers compare element by element.
  std::vector<std::string> Expand(const std::vector<std::string>& list) const {
    std::vector<std::string> out;
    for (const std::string& s : list) out.push_back(Expand(s));
    return out;
  }
  static std::vector<std::string> Texts(const Errors& errs) {
    std::vector<std::string> out;
    for (const Error& e : errs.list) out.push_back(e.Text());
    return out;
  }
  // The notes keep the order in which the loader left them, so a comparison also fixes the order
  // of the loading steps.
  static std::vector<std::string> Texts(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const Note& n : notes) out.push_back(n.String());
    return out;
  }
  // Works for the list of any record that has a file field, such as rules, packs or trust entries.
  // The paths come out in load order, so an expected list checks which files were read and in what
  // sequence.
  template <typename T>
  static std::vector<std::string> Files(const std::vector<std::shared_ptr<T>>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r->file);
    return out;
  }

  // Googletest makes a new fixture object for each test, so each test starts with its own tree.
  testutil::TempDir tree_;
};

// One file of several kinds, with the optional keys left out, so the values checked below come
// from ApplyDefaults or from where the file lies.
TEST_F(LoadTest, CleanTreeLoadsWithDefaults) {
  Write({{"c/agent.yaml", std::string(kAgent)},
         {"c/parsers/ssh-auth-fail.yaml", std::string(kParser)},
         {"c/rules/ssh/brute.yaml",
          "# brute force\nrule: ssh-brute\nparsers: ssh-auth-fail\nthreshold: 5/10m\n"},
         {"c/policies/short.yaml", "policy: short\ndurations: [10m, 1h]\n"},
         {"c/reports/brute.yaml", "report: brute\ncategories: [ssh]\nsays: brute force\n"}});
  auto cfg = LoadLocal();
  // Googletest evaluates the streamed message when the assertion fails, not before, so error() is
  // not touched on a result that holds a Config. ASSERT rather than EXPECT, because the lines
  // below read through cfg.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->agent.file, tree_.File("c/agent.yaml"));
  EXPECT_EQ(cfg->agent.line, 1);
  EXPECT_EQ(cfg->agent.mode, "local");
  EXPECT_EQ(cfg->agent.state, "on");
  EXPECT_EQ(cfg->agent.level, "standard");
  ASSERT_EQ(cfg->rules.size(), 1u);
  const Rule& r = *cfg->rules[0];
  EXPECT_EQ(r.file, tree_.File("c/rules/ssh/brute.yaml"));
  EXPECT_EQ(r.line, 2);
  // The directory is the part between rules/ and the file name, empty for a file directly in
  // rules/.
  EXPECT_EQ(r.dir, "ssh");
  EXPECT_EQ(r.category, "ssh");
  EXPECT_EQ(r.state, "on");
  // The rule writes no group_by; this is the default offender key, and the reason a rule's
  // patterns need an ip group.
  EXPECT_EQ(r.group_by, "ip");
  ASSERT_EQ(cfg->policies.size(), 1u);
  EXPECT_EQ(cfg->policies[0]->duration_start, "application");
  EXPECT_EQ(cfg->policies[0]->ports.mode, "all");
  ASSERT_FALSE(cfg->reports.empty());
  EXPECT_EQ(cfg->reports[0]->to, "abuseipdb");
  EXPECT_EQ(cfg->reports[0]->when, "always");
  // The [0] is evaluated if the list is not empty, that is, when the check has failed and there is
  // a first note to show.
  EXPECT_TRUE(cfg->notes.empty()) << Texts(cfg->notes)[0];
}

TEST_F(LoadTest, FaultsOfSeveralFilesComeTogetherSorted) {
  // Each file is wrong in its own way: an unknown key plus a bad value, a missing prefilter, a
  // range given as an ip, and a second YAML document. One load has to report them all instead of
  // stopping at the first.
  Write({{"c/agent.yaml", "level: Strict\nmodee: x\n"},
         {"c/parsers/a.yaml", "parser: a\nlog: ssh\nregex: x\n"},
         {"c/rules/x.yaml", RuleFile("x") + "---\nrule: y\n"},
         {"c/exemptions.yaml", "- ip: 203.0.113.1\n- ip: 198.51.100.0/24\n"}});
  auto cfg = LoadLocal();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(
      Texts(cfg.error()),
      Expand(std::vector<std::string>{
          "{C}/agent.yaml: line 2: unknown key \"modee\"",
          "{C}/agent.yaml:1: level \"Strict\" is not one of: instant, lenient, standard, strict "
          "(instant: the "
          "first hit; strict: half the hits; lenient: twice)",
          "{C}/exemptions.yaml:2: invalid ip \"198.51.100.0/24\"",
          "{C}/parsers/a.yaml:1: parser \"a\" has no prefilter — a literal prefilter (or "
          "prefilter_any for a "
          "list) is mandatory",
          "{C}/rules/x.yaml: line 7: one entity per file — a second YAML document is not allowed",
      }));
}

TEST_F(LoadTest, StrictDecodingOfOneFile) {
  struct Case {
    std::string name;
    std::string rel;
    std::string content;
    // Expected texts in full and in order. Each has the mark {C} once, because the loop below
    // replaces a single occurrence.
    std::vector<std::string> faults;
  };
  const std::string ok = "log: ssh\nprefilter: x\nregex: x\n";
  // The cases fix how far the loader goes after a fault. Unknown keys are all listed and the
  // record is still validated; a file in the old format gives one fault and no more; a value its
  // type refuses hides the unknown keys around it; a file that does not parse leaves an empty
  // record, which then fails validation for each missing field.
  const Case cases[] = {
      {"three unknown keys",
       "c/parsers/p.yaml",
       "parser: p\n" + ok + "foo: 1\nbar: 2\nbaz: 3\n",
       {"{C}/parsers/p.yaml: line 5: unknown key \"foo\"",
        "{C}/parsers/p.yaml: line 6: unknown key \"bar\"",
        "{C}/parsers/p.yaml: line 7: unknown key \"baz\""}},
      // The first document's record is still validated.
      {"second document",
       "c/parsers/p.yaml",
       "parser: P\n" + ok + "---\nb: 1\n",
       {"{C}/parsers/p.yaml: line 5: one entity per file — a second YAML document is not allowed",
        "{C}/parsers/p.yaml:1: parser name \"P\" must be lower-case letters, digits and dashes"}},
      {"old format names its first old key alone",
       "c/parsers/p.yaml",
       "# old\nparser: p\npattern: x\ncategory: ssh\n",
       {"{C}/parsers/p.yaml:2: written in the format of the 0.0.x releases (key \"pattern\") — run "
        "`korvantile-agent -convert` on the tree"}},
      {"a rule's own category is no sign of the old format",
       "c/rules/r.yaml",
       RuleFile("r", "category: web\nwindoww: 1\n"),
       {"{C}/rules/r.yaml: line 3: unknown key \"windoww\""}},
      {"an old key the rule lacks is",
       "c/rules/r.yaml",
       "rule: r\ncategory: web\nwindow: 10m\n",
       {"{C}/rules/r.yaml:1: written in the format of the 0.0.x releases (key \"window\") — run "
        "`korvantile-agent -convert` on the tree"}},
      // The rule's lists are taken out of the file's tree as it is decoded;
      // its keys still tell the old format.
      {"an old key after lists the rule took",
       "c/rules/r.yaml",
       "rule: r\nexcept_paths: ['^/a', '^/b']\ncountries: [FR]\nwindow: 10m\n",
       {"{C}/rules/r.yaml:1: written in the format of the 0.0.x releases (key \"window\") — run "
        "`korvantile-agent -convert` on the tree"}},
      {"a list item that is no word",
       "c/rules/r.yaml",
       RuleFile("r", "except_paths: ['^/a', {b: 1}, '^/c']\n"),
       {"{C}/rules/r.yaml: line 2: a list of words — [FR, MA] or \"FR, MA\""}},
      // Validation then sees the record as far as it was read, but the key
      // the fault left out is not reported again.
      {"a value type's refusal is the file's only decoding fault",
       "c/rules/r.yaml",
       RuleFile("r", "", "foo: 1\nthreshold: 5\nbar: 2\n"),
       {"{C}/rules/r.yaml: line 7: invalid threshold \"5\" (write e.g. 5/10m: five points within "
        "ten minutes)"}},
      // A file that does not parse still gives its empty record to validation.
      {"duplicate keys are refused",
       "c/parsers/p.yaml",
       "parser: p\n" + ok + "parser: q\n",
       {"{C}/parsers/p.yaml: line 5: mapping key \"parser\" already defined at line 1",
        "{C}/parsers/p.yaml: this parser has no name — the \"parser\" key is required",
        "{C}/parsers/p.yaml: parser \"\" has no category",
        "{C}/parsers/p.yaml: parser \"\" has no prefilter — a literal prefilter (or prefilter_any "
        "for a list) is mandatory",
        "{C}/parsers/p.yaml: parser \"\" has no regex"}},
      {"a list is no entity",
       "c/parsers/p.yaml",
       "- parser: p\n",
       {"{C}/parsers/p.yaml: line 1: cannot read a list as a mapping",
        "{C}/parsers/p.yaml:1: this parser has no name — the \"parser\" key is required",
        "{C}/parsers/p.yaml:1: parser \"\" has no category",
        "{C}/parsers/p.yaml:1: parser \"\" has no prefilter — a literal prefilter (or "
        "prefilter_any for a list) is mandatory",
        "{C}/parsers/p.yaml:1: parser \"\" has no regex"}},
      // A second document that does not parse is named at line 0.
      {"second document that does not parse",
       "c/parsers/p.yaml",
       "parser: P\n" + ok + "---\nb: [1\n",
       {"{C}/parsers/p.yaml: line 0: one entity per file — a second YAML document is not allowed",
        "{C}/parsers/p.yaml:1: parser name \"P\" must be lower-case letters, digits and dashes"}},
      // agent.yaml is no entity file: a key of the old format is just unknown.
      {"an old key in agent.yaml is an unknown key",
       "c/agent.yaml",
       "mode: local\nlog_inputs: []\n",
       {"{C}/agent.yaml: line 2: unknown key \"log_inputs\""}},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.Write(c.rel, c.content);
    // The empty preset directory means there is no preset root, so the faults can come from c/
    // alone.
    auto cfg = Load(t.File("c"), LoadOptions{""});
    ASSERT_FALSE(cfg.has_value()) << c.name;
    std::vector<std::string> want;
    // `s` is a copy, since the case is const. A text without {C} would make find return npos, and
    // replace would throw out_of_range.
    for (std::string s : c.faults) want.push_back(s.replace(s.find("{C}"), 3, t.File("c")));
    EXPECT_EQ(Texts(cfg.error()), want) << c.name;
  }
}

TEST_F(LoadTest, SyntaxErrorCarriesItsLineInItsText) {
  Write({{"c/rules/r.yaml", "rule: r\nlog: [ssh\n"}});
  auto cfg = LoadLocal();
  ASSERT_FALSE(cfg.has_value());
  ASSERT_FALSE(cfg.error().list.empty());
  // Just the first fault is examined, because the record left by a file that does not parse adds
  // validation faults after it.
  const Error& first = cfg.error().list[0];
  EXPECT_EQ(first.file, tree_.File("c/rules/r.yaml"));
  EXPECT_EQ(first.line, 0);
  EXPECT_TRUE(first.msg.starts_with("line 3: ")) << cfg.error().Text();
}

TEST_F(LoadTest, EmptyEntityFileIsARecordWithNoFields) {
  // No bytes at all and a lone comment are both documents without a root. Neither is skipped: each
  // becomes a parser with nothing set, and is refused for what it lacks.
  for (std::string content : {"", "# only a comment\n"}) {
    testutil::TempDir t;
    t.Write("c/parsers/empty.yaml", content);
    auto cfg = Load(t.File("c"), LoadOptions{""});
    ASSERT_FALSE(cfg.has_value());
    const std::string f = t.File("c/parsers/empty.yaml");
    // No line number follows the path, since a file without a root node has no line to give the
    // record.
    EXPECT_EQ(Texts(cfg.error()),
              (std::vector<std::string>{
                  f + ": this parser has no name — the \"parser\" key is required",
                  f + ": parser \"\" has no category",
                  f + ": parser \"\" has no prefilter — a literal prefilter (or prefilter_any for "
                      "a list) is mandatory",
                  f + ": parser \"\" has no regex",
              }));
  }
}

TEST_F(LoadTest, SubDirectoriesOneLevelDown) {
  // Every rule has a name of its own, so a file read by mistake would show up as an extra entry in
  // the list rather than replace another or raise a duplicate fault.
  Write({{"c/rules/ssh/brute.yaml", RuleFile("brute")},
         {"c/rules/ssh/old/x.yaml", RuleFile("deeper")},
         {"c/rules/SSH/y.yaml", RuleFile("capital")},
         {"c/rules/.old/z.yaml", RuleFile("dotted")},
         {"c/rules/.draft.yaml", RuleFile("draft")},
         {"c/rules/b.yml", RuleFile("yml")},
         {"c/rules/a.yaml", RuleFile("first")},
         {"c/rules/notes.txt", RuleFile("text")},
         {"c/packs/web.yaml", "pack: web\n"},
         {"c/packs/sub/x.yaml", "pack: nested\n"}});
  auto cfg = LoadLocal();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // Files directly in rules/ come first, sorted by name ('.' sorts before 'a'), then those of the
  // sub-directory. Left out are the second level (ssh/old), the directories SSH and .old, and the
  // .txt file. A leading dot rules out a directory but not a file: .draft.yaml is read.
  EXPECT_EQ(Files(cfg->rules),
            Expand(std::vector<std::string>{"{C}/rules/.draft.yaml", "{C}/rules/a.yaml",
                                            "{C}/rules/b.yml", "{C}/rules/ssh/brute.yaml"}));
  // Index 3 is ssh/brute.yaml and index 0 is .draft.yaml, which lies directly in rules/.
  EXPECT_EQ(cfg->rules[3]->dir, "ssh");
  EXPECT_EQ(cfg->rules[0]->dir, "");
  // Packs are read flat, so packs/sub/x.yaml is passed over although a rule in the same position
  // would be read.
  EXPECT_EQ(Files(cfg->packs), Expand(std::vector<std::string>{"{C}/packs/web.yaml"}));
}

TEST_F(LoadTest, ReadFaults) {
  struct Case {
    // Opening a directory for reading works on Linux and the read then fails with EISDIR. This
    // gives a read fault that does not depend on permissions, so the test behaves the same when
    // run as root.
    std::string dir;  // made as a directory where a file is expected
    std::string fault;
  };
  const Case cases[] = {
      {"c/agent.yaml", "{C}/agent.yaml: read {C}/agent.yaml: Is a directory"},
      {"c/rules/x.yaml", "{C}/rules/x.yaml: read {C}/rules/x.yaml: Is a directory"},
      {"c/exemptions.d/x.yaml",
       "{C}/exemptions.d/x.yaml: read {C}/exemptions.d/x.yaml: Is a directory"},
      {"p/trust.yaml", "{P}/trust.yaml: read {P}/trust.yaml: Is a directory"},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.MakeDir(c.dir);
    // Needed by the p/trust.yaml case, where nothing else makes the configuration directory.
    t.MakeDir("c");
    auto cfg = Load(t.File("c"), LoadOptions{t.File("p")});
    ASSERT_FALSE(cfg.has_value()) << c.dir;
    std::string want = c.fault;
    for (auto [mark, rel] : {std::pair{"{P}", "p"}, {"{C}", "c"}}) {
      // The path occurs twice in each text, as the fault's file and inside the system's message,
      // so one replacement would not do.
      for (size_t at = want.find(mark); at != std::string::npos; at = want.find(mark))
        want.replace(at, 3, t.File(rel));
    }
    // One fault and no more: a file that could not be read leaves no empty record behind, unlike a
    // file that was read but does not parse.
    EXPECT_EQ(Texts(cfg.error()), std::vector<std::string>{want}) << c.dir;
  }
}

TEST_F(LoadTest, PresetPrecedence) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> rules;
    std::vector<std::string> notes;
    // When this is not empty the load has to fail, and `rules` and `notes` are left unused, as a
    // failed load returns neither.
    std::vector<std::string> faults;  // when any, the configuration is refused with them
  };
  // Refers to a parser by name, so the case that uses it writes kParser too; otherwise the missing
  // parser could add a fault of its own.
  const std::string unnamed = "parsers: ssh-auth-fail\nthreshold: 5/10m\n";
  // A preset gives way to a record of the same kind and name, whatever the two files are called.
  // The survivors keep their order, presets first: q stays from p/ and r follows from c/. One
  // notice is given for each preset replaced, so two presets named r give the same text twice.
  // Records without a name are not matched with each other.
  const Case cases[] = {
      {"yours replaces the preset",
       {{"p/rules/r.yaml", RuleFile("r")},
        {"p/rules/q.yaml", RuleFile("q")},
        {"c/rules/r.yaml", RuleFile("r")}},
       {"{P}/rules/q.yaml", "{C}/rules/r.yaml"},
       {"{C}/rules/r.yaml: rule r: yours replaces the one this package ships"}},
      // Both stay for validation, which refuses the second (and its inline parser).
      {"twice in one root both stay",
       {{"c/rules/a.yaml", RuleFile("r")}, {"c/rules/b.yaml", RuleFile("r")}},
       {},
       {},
       {"{C}/rules/b.yaml:1: parser \"r#1\" is already defined in {C}/rules/a.yaml",
        "{C}/rules/b.yaml:1: rule \"r\" is already defined in {C}/rules/a.yaml"}},
      {"twice in the presets, once yours",
       {{"p/rules/a.yaml", RuleFile("r")},
        {"p/rules/b.yaml", RuleFile("r")},
        {"c/rules/r.yaml", RuleFile("r")}},
       {"{C}/rules/r.yaml"},
       {"{C}/rules/r.yaml: rule r: yours replaces the one this package ships",
        "{C}/rules/r.yaml: rule r: yours replaces the one this package ships"}},
      {"unnamed records stay",
       {{"p/rules/a.yaml", "description: x\n" + unnamed},
        {"c/rules/a.yaml", "description: y\n" + unnamed},
        {"c/parsers/ssh-auth-fail.yaml", std::string(kParser)}},
       {},
       {},
       {"{C}/rules/a.yaml:1: this rule has no name — the \"rule\" key is required",
        "{P}/rules/a.yaml:1: this rule has no name — the \"rule\" key is required"}},
      {"every kind with its word, in the order of the kinds",
       {{"p/packs/web.yaml", "pack: web\n"},
        {"c/packs/web.yaml", "pack: web\n"},
        {"p/reports/x.yaml", "report: brute\ncategories: [ssh]\nsays: brute force\n"},
        {"c/reports/x.yaml", "report: brute\ncategories: [ssh]\nsays: brute force\n"},
        {"p/policies/x.yaml", "policy: short\ndurations: [10m, 1h]\n"},
        {"c/policies/x.yaml", "policy: short\ndurations: [10m, 1h]\n"},
        {"p/rules/r.yaml", RuleFile("r")},
        {"c/rules/r.yaml", RuleFile("r")},
        {"p/parsers/a.yaml", std::string(kParser)},
        {"c/parsers/b.yaml", std::string(kParser)}},
       {"{C}/rules/r.yaml"},
       {"{C}/parsers/b.yaml: parser ssh-auth-fail: yours replaces the one this package ships",
        "{C}/rules/r.yaml: rule r: yours replaces the one this package ships",
        "{C}/policies/x.yaml: policy short: yours replaces the one this package ships",
        "{C}/reports/x.yaml: report preset brute: yours replaces the one this package ships",
        "{C}/packs/web.yaml: pack web: yours replaces the one this package ships"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    for (const auto& [rel, content] : c.files) t.Write(rel, content);
    auto cfg = Load(t.File("c"), LoadOptions{t.File("p")});
    // Takes the list by value, so it can edit the texts in place while the case stays const.
    auto expand = [&](std::vector<std::string> list) {
      for (std::string& s : list) {
        for (auto [mark, rel] : {std::pair{"{P}", "p"}, {"{C}", "c"}}) {
          for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark))
            s.replace(at, 3, t.File(rel));
        }
      }
      return list;
    };
    if (!c.faults.empty()) {
      ASSERT_FALSE(cfg.has_value()) << c.name;
      // The comparison is exact, so a replaced or repeated record may not cause further faults.
      EXPECT_EQ(Texts(cfg.error()), expand(c.faults)) << c.name;
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(Files(cfg->rules), expand(c.rules)) << c.name;
    // Notes are grouped by kind: parsers, rules, policies, reports, packs. The map lists the files
    // in another order, so the expected sequence cannot come from the order of writing.
    EXPECT_EQ(Texts(cfg->notes), expand(c.notes)) << c.name;
  }
}

TEST_F(LoadTest, PresetParserReplacedWithoutDuplicateFault) {
  // The two files have different names but define the same parser, so the match has to be made on
  // the parser's name.
  Write({{"p/parsers/ssh.yaml", std::string(kParser)},
         {"c/parsers/mine.yaml", std::string(kParser)}});
  auto cfg = LoadLocal();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // One parser is left. Had both reached validation, the second would have been refused as already
  // defined, as happens to two of one name in a single root.
  EXPECT_EQ(Files(cfg->parsers), std::vector<std::string>{tree_.File("c/parsers/mine.yaml")});
  EXPECT_EQ(Texts(cfg->notes),
            std::vector<std::string>{tree_.File("c/parsers/mine.yaml") +
                                     ": parser ssh-auth-fail: yours replaces the one this "
                                     "package ships"});
}

// Roots given in another spelling load exactly like their clean form: the
// preset override stays one notice and the configuration loads.
TEST_F(LoadTest, RootsAreComparedClean) {
  Write({{"p/rules/r.yaml", RuleFile("r")}, {"c/rules/r.yaml", RuleFile("r")}});
  // With a null buffer getcwd allocates the result itself, which is why the test ends with free.
  char* old = ::getcwd(nullptr, 0);
  // The working directory belongs to the whole process. Changing it lets the relative roots below
  // resolve inside the tree, and it has to be set back before other tests run.
  ASSERT_EQ(::chdir(tree_.path().c_str()), 0);
  struct Case {
    std::string config, preset;
  };
  // The plain spelling comes first; the others add "./", a trailing "/." or slashes, and a step
  // down and up again with "..". All of them have to lead to the same result.
  const Case cases[] = {
      {"c", "p"}, {"./c", "./p"}, {"c/", "p//"}, {"./c/.", "p/../p"}, {"c//", "p"}};
  for (const Case& c : cases) {
    auto cfg = Load(c.config, LoadOptions{c.preset});
    ASSERT_TRUE(cfg.has_value()) << c.config << ": " << cfg.error().Text();
    // The reported path is the cleaned root joined with the file's place below it. It stays
    // relative when the root was given relative.
    EXPECT_EQ(Files(cfg->rules), std::vector<std::string>{"c/rules/r.yaml"}) << c.config;
    EXPECT_EQ(Texts(cfg->notes),
              std::vector<std::string>{"c/rules/r.yaml: rule r: yours replaces the one this "
                                       "package ships"})
        << c.config;
  }
  // The same for absolute roots, with a doubled slash, a trailing one and a "/./" in the middle.
  auto abs = Load(tree_.path() + "//c/", LoadOptions{tree_.path() + "/./p"});
  ASSERT_TRUE(abs.has_value()) << abs.error().Text();
  EXPECT_EQ(Files(abs->rules), std::vector<std::string>{tree_.File("c/rules/r.yaml")});
  EXPECT_EQ(::chdir(old), 0);
  free(old);
}

// A configuration directory whose own path holds pattern characters reads
// exactly its own files, never those of siblings the pattern would match.
TEST_F(LoadTest, RootPathIsNeverAPattern) {
  // Each name is legal for a directory but has a meaning in a glob pattern. "c[" is also an
  // unfinished bracket, which a matcher may treat in its own way.
  for (std::string dir : {"c*", "c?", "c[", "c[x]"}) {
    testutil::TempDir t;
    t.Write(dir + "/rules/mine.yaml", RuleFile("mine"));
    // Read as patterns, "c*", "c?" and "c[x]" would all match the sibling cx, and "c*" would match
    // c[x]x as well. The rules there have other names, so reading one would lengthen the list of
    // files.
    t.Write("cx/rules/other.yaml", RuleFile("other"));
    t.Write("c[x]x/rules/third.yaml", RuleFile("third"));
    auto cfg = Load(t.File(dir), LoadOptions{""});
    ASSERT_TRUE(cfg.has_value()) << dir << ": " << cfg.error().Text();
    EXPECT_EQ(Files(cfg->rules), std::vector<std::string>{t.File(dir + "/rules/mine.yaml")}) << dir;
  }
}

// Entity files are read through links; a linked directory is no
// sub-directory; a link to nowhere is a fault of the link's own path.
TEST_F(LoadTest, SymbolicLinksInKindDirectories) {
  // The links are made separately from the files, because a case may point one at a target that
  // does not exist.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::vector<std::string> rules;
    std::vector<std::string> faults;
  };
  // The file behind the first link is reported under the link's path. The linked directory gives
  // neither rules nor faults, while the dangling link is a fault rather than a file left out, so a
  // rule cannot go missing in silence.
  const Case cases[] = {
      {"a link to a file is read under its own name",
       {{"elsewhere/r.yaml", RuleFile("through")}},
       {{"c/rules/link.yaml", "elsewhere/r.yaml"}},
       {"{C}/rules/link.yaml"},
       {}},
      {"a link to a directory is passed over",
       {{"elsewhere/ssh/x.yaml", RuleFile("linked")}},
       {{"c/rules/ssh", "elsewhere/ssh"}},
       {},
       {}},
      {"a link to nowhere",
       {},
       {{"c/rules/gone.yaml", "nowhere.yaml"}},
       {},
       {"{C}/rules/gone.yaml: open {C}/rules/gone.yaml: No such file or directory"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    // symlink does not create parent directories, and no case writes a file under c/rules.
    t.MakeDir("c/rules");
    for (const auto& [rel, content] : c.files) t.Write(rel, content);
    for (const auto& [link, target] : c.links) {
      // The target is made absolute, so it does not depend on where the link lies. symlink does
      // not check that it exists, which is how the link to nowhere is made.
      ASSERT_EQ(::symlink(t.File(target).c_str(), t.File(link).c_str()), 0) << c.name;
    }
    auto cfg = Load(t.File("c"), LoadOptions{""});
    auto expand = [&](std::vector<std::string> list) {
      for (std::string& s : list) {
        // A loop, because the fault for a missing file holds its path twice.
        for (size_t at = s.find("{C}"); at != std::string::npos; at = s.find("{C}"))
          s.replace(at, 3, t.File("c"));
      }
      return list;
    };
    if (!c.faults.empty()) {
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(Texts(cfg.error()), expand(c.faults)) << c.name;
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(Files(cfg->rules), expand(c.rules)) << c.name;
  }
}

// Which root each file is taken from: a bundle alone for the entities and
// trust.yaml, agent.yaml and secrets.yaml always from the configuration
// directory, a preset directory only when it is a directory of its own.
TEST_F(LoadTest, RootsOfEachFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    // Decides whether b/ is handed to the loader; its files are written in both cases, so a local
    // load also shows that it leaves them alone.
    bool bundle;
    std::string preset;  // relative to the tree
    std::vector<std::string> rules;
    std::vector<std::string> trust;
    std::string agent, secrets;  // the files the records name, empty: none
  };
  const std::string trust = "- origin: FR\n  require: 2x\n";
  // All three roots hold a rule of their own, so the list of rule files shows which roots were
  // read. The bundle's agent.yaml has a level that validation refuses: if it were read instead of
  // the one in c/, the load would fail.
  const std::map<std::string, std::string> three = {
      {"p/rules/p.yaml", RuleFile("p")}, {"c/rules/c.yaml", RuleFile("c")},
      {"b/rules/b.yaml", RuleFile("b")}, {"p/trust.yaml", trust},
      {"c/trust.yaml", trust},           {"c/agent.yaml", "level: standard\n"},
      {"c/secrets.yaml", "# none\n"},    {"b/secrets.yaml", "# none\n"},
      {"b/agent.yaml", "level: bogus\n"}};
  std::map<std::string, std::string> with_bundle_trust = three;
  with_bundle_trust["b/trust.yaml"] = trust;
  // A bundle without trust.yaml gives no trust entries at all, although p/ and c/ both have the
  // file; there is no falling back. In the last case the preset root is c/ itself. Read twice, its
  // rule would take the place of itself and leave a notice, which the check on the notes would
  // catch.
  const Case cases[] = {
      {"a bundle alone, trust.yaml of none",
       three,
       true,
       "p",
       {"{B}/rules/b.yaml"},
       {},
       "{C}/agent.yaml",
       "{C}/secrets.yaml"},
      {"a bundle alone, its trust.yaml",
       with_bundle_trust,
       true,
       "p",
       {"{B}/rules/b.yaml"},
       {"{B}/trust.yaml"},
       "{C}/agent.yaml",
       "{C}/secrets.yaml"},
      {"presets, then yours",
       three,
       false,
       "p",
       {"{P}/rules/p.yaml", "{C}/rules/c.yaml"},
       {"{C}/trust.yaml"},
       "{C}/agent.yaml",
       "{C}/secrets.yaml"},
      {"a preset path that is a file is no root",
       {{"p", "not a directory\n"}, {"c/rules/c.yaml", RuleFile("c")}},
       false,
       "p",
       {"{C}/rules/c.yaml"},
       {},
       "",
       ""},
      {"a preset directory that is yours is read once",
       {{"c/rules/c.yaml", RuleFile("c")}},
       false,
       "c",
       {"{C}/rules/c.yaml"},
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.MakeDir("c");
    for (const auto& [rel, content] : c.files) t.Write(rel, content);
    // Secrets are for the agent alone (a file others may read gets a notice).
    if (c.files.contains("c/secrets.yaml")) ::chmod(t.File("c/secrets.yaml").c_str(), 0600);
    // An empty bundle path means no bundle, so this one call covers the local cases as well. The
    // state is empty too, leaving the one from agent.yaml or the default.
    auto cfg =
        LoadEnrolled(t.File("c"), c.bundle ? t.File("b") : "", "", LoadOptions{t.File(c.preset)});
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    auto expand = [&](std::string s) {
      for (auto [mark, rel] : {std::pair{"{P}", "p"}, {"{C}", "c"}, {"{B}", "b"}}) {
        for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark))
          s.replace(at, 3, t.File(rel));
      }
      return s;
    };
    auto expand_all = [&](std::vector<std::string> list) {
      for (std::string& s : list) s = expand(s);
      return list;
    };
    EXPECT_EQ(Files(cfg->rules), expand_all(c.rules)) << c.name;
    EXPECT_EQ(Files(cfg->trust), expand_all(c.trust)) << c.name;
    EXPECT_EQ(cfg->agent.file, expand(c.agent)) << c.name;
    EXPECT_EQ(cfg->secrets.file, expand(c.secrets)) << c.name;
    // With a bundle the notice about unread rule files in c/ is expected, so the notes are left to
    // other tests. Without one there must be none, which is why secrets.yaml was given mode 0600
    // above.
    if (!c.bundle) {
      EXPECT_EQ(Texts(cfg->notes), std::vector<std::string>{}) << c.name;
    }
  }
}

TEST_F(LoadTest, TrustComesFromTheLastRootThatHasIt) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    // One pair for each entry expected, in order. A trust.yaml holds a list, so the records of one
    // file differ by their line.
    std::vector<std::pair<std::string, int>> entries;  // file and line
  };
  const std::string two = "- origin: FR\n  require: 2x\n- origin: AS3215\n  range_ban: never\n";
  // The choice is made for the whole file and entries are not merged: the single DE entry of c/
  // removes both preset entries. Being present is enough, so an empty file in c/ takes over and
  // leaves the list empty.
  const Case cases[] = {
      {"preset only", {{"p/trust.yaml", two}}, {{"{P}/trust.yaml", 1}, {"{P}/trust.yaml", 3}}},
      {"yours replaces all",
       {{"p/trust.yaml", two}, {"c/trust.yaml", "- origin: DE\n  require: 2x\n"}},
       {{"{C}/trust.yaml", 1}}},
      {"an empty file of yours empties it", {{"p/trust.yaml", two}, {"c/trust.yaml", ""}}, {}},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    // The preset-only case writes nothing under c/, and the loader still needs a configuration
    // directory.
    t.MakeDir("c");
    for (const auto& [rel, content] : c.files) t.Write(rel, content);
    auto cfg = Load(t.File("c"), LoadOptions{t.File("p")});
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    std::vector<std::pair<std::string, int>> got, want;
    for (const auto& e : cfg->trust) got.emplace_back(e->file, e->line);
    for (auto [f, line] : c.entries) {
      // The second character tells the mark: P stands for the preset root, anything else for c/.
      // The first three characters, the mark itself, are then replaced by the path.
      f.replace(0, 3, t.File(f[1] == 'P' ? "p" : "c"));
      want.emplace_back(f, line);
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_F(LoadTest, ExemptionsInOrderBundleFirst) {
  Write({{"b/exemptions.yaml", "- ip: 192.0.2.1\n"},
         {"b/exemptions.d/b.yaml", "- ip: 192.0.2.2\n"},
         {"b/exemptions.d/a.yml", "# first\n- ip: 192.0.2.3\n  note: x\n- range: 192.0.2.0/24\n"},
         {"b/exemptions.d/skip.txt", "- ip: 192.0.2.9\n"},
         {"b/exemptions-cli.yaml", "- ip: 192.0.2.4\n"},
         {"c/exemptions.yaml", "- ip: 192.0.2.1\n"},
         {"c/exemptions-cli.yaml",
          "# written by the agent\n- ip: 192.0.2.5\n  until: 2026-08-14T18:00:00Z\n"},
         {"p/exemptions.yaml", "- ip: 192.0.2.6\n"}});
  auto cfg = LoadEnrolled(tree_.File("c"), tree_.File("b"), "", Options());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  std::vector<std::string> got;
  // Each entry here sets either ip or range and leaves the other empty, so joining them prints the
  // one that is set.
  for (const auto& e : cfg->exemptions)
    got.push_back(e->file + ":" + std::to_string(e->line) + " " + e->ip + e->range);
  EXPECT_EQ(got, Expand(std::vector<std::string>{
                     "{B}/exemptions.yaml:1 192.0.2.1", "{B}/exemptions.d/a.yml:2 192.0.2.3",
                     "{B}/exemptions.d/a.yml:4 192.0.2.0/24", "{B}/exemptions.d/b.yaml:1 192.0.2.2",
                     "{B}/exemptions-cli.yaml:1 192.0.2.4", "{C}/exemptions.yaml:1 192.0.2.1",
                     "{C}/exemptions-cli.yaml:2 192.0.2.5"}));
}

// Each exemption file is read strictly on its own: a fault names its file,
// an empty or absent one holds nothing.
TEST_F(LoadTest, ExemptionFileFaults) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> links;  // exemptions.d entries made as links to nowhere
    // Compared when `faults` is empty; a case that expects faults gets no Config to count in.
    size_t entries;                  // when the configuration loads
    std::vector<std::string> faults;
  };
  // In the case with two bad files both are reported: the unknown key in a.yaml does not keep
  // b.yaml from being read and validated. The case with three documents holds a bad ip, an unknown
  // key and broken YAML after the first separator, and still loads with one entry, unlike an
  // entity file, where a second document is a fault.
  const Case cases[] = {
      {"empty exemptions.yaml, no exemptions.d", {{"c/exemptions.yaml", ""}}, {}, 0, {}},
      {"comments only, empty cli file",
       {{"c/exemptions.yaml", "# none yet\n"}, {"c/exemptions-cli.yaml", ""}},
       {},
       0,
       {}},
      {"a key outside the record",
       {{"c/exemptions.yaml", "- ip: 192.0.2.1\n  expires: 2026-01-01\n"}},
       {},
       0,
       {"{C}/exemptions.yaml: line 2: unknown key \"expires\""}},
      {"a faulty file drops only its own entries",
       {{"c/exemptions.d/a.yaml", "- ip: 192.0.2.1\n  bogus: 1\n"},
        {"c/exemptions.d/b.yaml", "- ip: bad\n"}},
       {},
       0,
       {"{C}/exemptions.d/a.yaml: line 2: unknown key \"bogus\"",
        "{C}/exemptions.d/b.yaml:1: invalid ip \"bad\""}},
      {"a mapping is no list",
       {{"c/exemptions-cli.yaml", "ip: 192.0.2.1\n"}},
       {},
       0,
       {"{C}/exemptions-cli.yaml: line 1: cannot read a mapping as a list"}},
      {"a listed file that cannot be read",
       {{"c/exemptions.d/a.yaml", "- ip: 192.0.2.1\n"}},
       {"c/exemptions.d/gone.yaml"},
       0,
       {"{C}/exemptions.d/gone.yaml: open {C}/exemptions.d/gone.yaml: No such file or directory"}},
      {"only the first document of a list file is read",
       {{"c/exemptions.yaml", "- ip: 192.0.2.1\n---\n- ip: bad\n  bogus: 1\n---\n- [\n"}},
       {},
       1,
       {}},
      {"exemptions.d is read flat",
       {{"c/exemptions.d/sub/x.yaml", "- ip: 192.0.2.1\n"},
        {"c/exemptions.d/a.yml", "- ip: 192.0.2.2\n"}},
       {},
       1,
       {}},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.MakeDir("c");
    for (const auto& [rel, content] : c.files) t.Write(rel, content);
    for (const std::string& rel : c.links) {
      // The directory has to exist before the link is placed in it, whatever files the case wrote.
      t.MakeDir("c/exemptions.d");
      ASSERT_EQ(::symlink(t.File("nowhere").c_str(), t.File(rel).c_str()), 0) << c.name;
    }
    auto cfg = Load(t.File("c"), LoadOptions{""});
    if (c.faults.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
      EXPECT_EQ(cfg->exemptions.size(), c.entries) << c.name;
      continue;
    }
    ASSERT_FALSE(cfg.has_value()) << c.name;
    std::vector<std::string> want;
    for (std::string s : c.faults) {
      for (size_t at = s.find("{C}"); at != std::string::npos; at = s.find("{C}"))
        s.replace(at, 3, t.File("c"));
      want.push_back(s);
    }
    // The good entry of a.yaml in the dangling link case does not save the load: a listed file
    // that cannot be read refuses the configuration.
    EXPECT_EQ(Texts(cfg.error()), want) << c.name;
  }
}

// Enrolled, the local entity files go unread; the notice counts the
// "*.yaml" names directly in the kind directories, nothing else.
TEST_F(LoadTest, UnreadLocalFilesAreCounted) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string note;  // empty: no notice
  };
  // The five are a.yaml, p.yaml, q.yaml, r.yaml and k.yaml, one in each kind directory. The .yml
  // name, the file in a sub-directory, the .txt file and the two files outside the kind
  // directories add nothing. In the second case the count is 0 and no notice is given, even though
  // files go unread.
  const Case cases[] = {
      {"one of each kind, other names left out",
       {"rules/a.yaml", "parsers/p.yaml", "policies/q.yaml", "reports/r.yaml", "packs/k.yaml",
        "rules/b.yml", "rules/ssh/c.yaml", "rules/notes.txt", "exemptions.yaml", "trust.yaml"},
       "5 rule file(s) here are NOT read: enrolled, this machine runs only what its controller "
       "assembles for it. "
       "To keep them, add them to the controller's library."},
      {"only names that do not count", {"rules/b.yml", "rules/ssh/c.yaml", "exemptions.yaml"}, ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    // The files hold a comment and nothing else. As entities they would be refused for having no
    // name, so a load that succeeds shows that they were not read.
    for (const std::string& f : c.files) t.Write("c/" + f, "# local\n");
    // An empty directory is enough: its existence, not its content, is what turns the loader away
    // from the local entity files.
    t.MakeDir("b");
    auto cfg = LoadEnrolled(t.File("c"), t.File("b"), "on", LoadOptions{""});
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    std::vector<std::string> want;
    if (!c.note.empty()) want.push_back(t.File("c") + ": " + c.note);
    EXPECT_EQ(Texts(cfg->notes), want) << c.name;
    EXPECT_TRUE(cfg->rules.empty()) << c.name;
  }
}

// Within one root a name defined twice stays twice, for validation to report
// at the second; inline parsers of two rules of one name collide the same way.
TEST_F(LoadTest, NamesTwiceInOneRootReachValidation) {
  // Both pairs are in the same root, so neither file replaces the other. The rules have different
  // patterns, yet the name of an inline parser comes from the rule's name and a number, and both
  // become ssh#1.
  Write({{"c/parsers/a.yaml", std::string(kParser)},
         {"c/parsers/b.yaml", std::string(kParser)},
         {"c/rules/a.yaml", "rule: ssh\nlog: ssh\nparsers:\n  - regex: 'x'\n    prefilter: x\n"},
         {"c/rules/b.yaml", "rule: ssh\nlog: ssh\nparsers:\n  - regex: 'y'\n    prefilter: y\n"}});
  auto cfg = LoadLocal();
  ASSERT_FALSE(cfg.has_value());
  const std::vector<std::string> want = Expand(std::vector<std::string>{
      "{C}/parsers/b.yaml:1: parser \"ssh-auth-fail\" is already defined in {C}/parsers/a.yaml",
      "{C}/rules/b.yaml:1: parser \"ssh#1\" is already defined in {C}/rules/a.yaml",
      "{C}/rules/b.yaml:1: rule \"ssh\" is already defined in {C}/rules/a.yaml"});
  // These rules have no threshold and their patterns no ip group, so other faults may come along.
  // Keeping just the duplicate faults leaves the test to its subject.
  std::vector<std::string> twice;
  for (const std::string& f : Texts(cfg.error())) {
    if (f.find("is already defined") != std::string::npos) twice.push_back(f);
  }
  EXPECT_EQ(twice, want) << cfg.error().Text();
}

TEST_F(LoadTest, EnrolledSteps) {
  struct Case {
    std::string name;
    std::string agent;
    bool bundle;
    std::string state;
    // Two results that can differ: the agent may be "on" while its rules do no more than record.
    std::string want_state, want_level;
    std::vector<std::string> rule_states;  // rules a (no state), b (off), c (test)
    std::vector<std::string> notes;
  };
  const std::string enrolled = "mode: enrolled\ncontroller: https://ctl.example\n";
  // Each state is normalised, "test" becoming "detect-only". Rule a follows the agent, b keeps its
  // own "off" and c becomes "detect-only". Traced for the first case: enrolled with no state
  // passed, the agent's state defaults to "on", but a is held at "detect-only" until the
  // controller speaks. Passing "on" turns a to "on" and leaves b and c as they are. With a bundle
  // the level is "standard" even if agent.yaml says strict.
  const Case cases[] = {
      {"enrolled, no bundle, no state",
       enrolled + "level: strict\n",
       false,
       "",
       "on",
       "strict",
       {"detect-only", "off", "detect-only"},
       {"{C}/agent.yaml:1: enrolled and nothing heard from the controller yet — every rule records "
        "until it speaks"}},
      {"enrolled, bundle, state and level in agent.yaml",
       enrolled + "state: on\nlevel: strict\n",
       true,
       "",
       "on",
       "standard",
       {"detect-only", "off", "detect-only"},
       {"{C}: 3 rule file(s) here are NOT read: enrolled, this machine runs only what its "
        "controller assembles for "
        "it. To keep them, add them to the controller's library.",
        "{C}/agent.yaml:1: state: on in agent.yaml does not apply — enrolled, the controller "
        "decides this "
        "machine's state; tavrik status says what applies",
        "{C}/agent.yaml:1: enrolled and nothing heard from the controller yet — every rule records "
        "until it speaks",
        "{C}/agent.yaml:1: level strict applies to the local files only — enrolled, the "
        "controller's declaration "
        "sets this machine's level"}},
      {"the controller's test state",
       enrolled,
       true,
       "test",
       "detect-only",
       "standard",
       {"detect-only", "off", "detect-only"},
       {"{C}: 3 rule file(s) here are NOT read: enrolled, this machine runs only what its "
        "controller assembles for "
        "it. To keep them, add them to the controller's library."}},
      {"the controller's on state",
       enrolled,
       true,
       "on",
       "on",
       "standard",
       {"on", "off", "detect-only"},
       {"{C}: 3 rule file(s) here are NOT read: enrolled, this machine runs only what its "
        "controller assembles for "
        "it. To keep them, add them to the controller's library."}},
      {"a state passed to a local machine replaces agent.yaml's",
       "state: on\n",
       false,
       "detect-only",
       "detect-only",
       "standard",
       {"detect-only", "off", "detect-only"},
       {}},
      {"local, nothing passed",
       "state: test\n",
       false,
       "",
       "detect-only",
       "standard",
       {"detect-only", "off", "detect-only"},
       {}},
      // The warning is about agent.yaml alone; a passed state arms nothing.
      {"a passed state and a state in agent.yaml",
       enrolled + "state: off\n",
       true,
       "on",
       "on",
       "standard",
       {"on", "off", "detect-only"},
       {"{C}: 3 rule file(s) here are NOT read: enrolled, this machine runs only what its "
        "controller assembles for "
        "it. To keep them, add them to the controller's library.",
        "{C}/agent.yaml:1: state: off in agent.yaml does not apply — enrolled, the controller "
        "decides this "
        "machine's state; tavrik status says what applies"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.Write("c/agent.yaml", c.agent);
    for (std::string root : {"c", "b"}) {
      // Without a bundle nothing is written under b/, so the directory does not exist and the
      // loader falls back to the local rules.
      if (root == "b" && !c.bundle) continue;
      t.Write(root + "/rules/a.yaml", RuleFile("a"));
      t.Write(root + "/rules/b.yaml", RuleFile("b", "state: off\n"));
      t.Write(root + "/rules/c.yaml", RuleFile("c", "state: test\n"));
    }
    // The bundle path is passed in every case; whether it applies depends on the directory being
    // there.
    auto cfg = LoadEnrolled(t.File("c"), t.File("b"), c.state, LoadOptions{t.File("p")});
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->agent.state, c.want_state) << c.name;
    EXPECT_EQ(cfg->agent.level, c.want_level) << c.name;
    std::vector<std::string> states;
    for (const auto& r : cfg->rules) states.push_back(r->state);
    EXPECT_EQ(states, c.rule_states) << c.name;
    if (c.bundle) {
      // Both roots hold the same three rules, so the states alone would not show which set was
      // loaded. The file does.
      EXPECT_EQ(cfg->rules[0]->file, t.File("b/rules/a.yaml")) << c.name;
    }
    std::vector<std::string> want;
    for (std::string s : c.notes) want.push_back(s.replace(s.find("{C}"), 3, t.File("c")));
    // The order follows the loading steps: unread files, then agent.yaml's state, then the wait
    // for the controller, then the level.
    EXPECT_EQ(Texts(cfg->notes), want) << c.name;
  }
}

TEST_F(LoadTest, EnrolledWithoutBundleReadsPresetsAndConfiguration) {
  // p/ and c/ hold rules of different names, so neither replaces the other and both roots show in
  // the list.
  Write({{"c/agent.yaml", "mode: enrolled\ncontroller: https://ctl.example\n"},
         {"p/rules/p.yaml", RuleFile("p")},
         {"c/rules/c.yaml", RuleFile("c")}});
  // The path is set but leads nowhere, as on a machine that has enrolled and not yet received its
  // bundle. Such a machine runs on its local files rather than on none.
  auto cfg = LoadEnrolled(tree_.File("c"), tree_.File("no-such-bundle"), "", Options());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(Files(cfg->rules),
            Expand(std::vector<std::string>{"{P}/rules/p.yaml", "{C}/rules/c.yaml"}));
}

TEST_F(LoadTest, BundleLogInputs) {
  struct Case {
    std::string name;
    std::string logs;
    std::vector<std::string> want_paths;
    // Notes when `ok` is true, faults when it is false.
    std::vector<std::string> notes_or_faults;
    bool ok;
  };
  // A list with inputs replaces agent.yaml's as a whole, and the 2 in the notice is its length. An
  // empty list replaces nothing, so /var/log/auth.log stays and no notice is given. A file that
  // cannot be decoded refuses the load instead of falling back to agent.yaml's inputs.
  const Case cases[] = {
      {"the bundle's inputs replace agent.yaml's",
       "logs:\n  - path: /var/log/nginx/access.log\n    log: http\n  - unit: sshd.service\n    "
       "log: ssh\n",
       {"/var/log/nginx/access.log", "journald:sshd.service"},
       {"{B}/logs.yaml: log inputs come from the controller (2), not agent.yaml"},
       true},
      {"an empty list keeps them", "logs: []\n", {"/var/log/auth.log"}, {}, true},
      {"a decoding fault refuses the configuration",
       "logs:\n  - path: /x\n    bogus: 1\n",
       {},
       {"{B}/logs.yaml: line 3: unknown key \"bogus\""},
       false},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.Write("c/agent.yaml", std::string(kAgent));
    t.Write("b/logs.yaml", c.logs);
    auto cfg = LoadEnrolled(t.File("c"), t.File("b"), "on", LoadOptions{""});
    std::vector<std::string> want;
    for (std::string s : c.notes_or_faults)
      want.push_back(s.replace(s.find("{B}"), 3, t.File("b")));
    // ASSERT, because the wrong outcome would make the lines below read a value or an error that
    // is not there.
    ASSERT_EQ(cfg.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(Texts(cfg.error()), want) << c.name;
      continue;
    }
    std::vector<std::string> names;
    // Name() gives a file input by its path and a unit as "journald:" followed by the unit, so one
    // list covers both sorts.
    for (const LogInput& in : cfg->agent.log_inputs) names.push_back(in.Name());
    EXPECT_EQ(names, c.want_paths) << c.name;
    EXPECT_EQ(Texts(cfg->notes), want) << c.name;
  }
}

TEST_F(LoadTest, FleetComesFromTheBundleOnly) {
  // The two values differ, so the number read back tells which file it came from.
  Write({{"c/fleet.yaml", "ipv6_widen_to: 48\n"}, {"b/fleet.yaml", "ipv6_widen_to: 56\n"}});
  auto local = Load(tree_.File("c"), LoadOptions{""});
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  // 0 is the value of a field nobody set: the 48 of the local fleet.yaml is not read.
  EXPECT_EQ(local->fleet.ipv6_widen_to, 0);
  auto enrolled = LoadEnrolled(tree_.File("c"), tree_.File("b"), "on", LoadOptions{""});
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().Text();
  EXPECT_EQ(enrolled->fleet.ipv6_widen_to, 56);
}

TEST_F(LoadTest, InlineParsersFollowParserFiles) {
  // The rule mixes a parser given by name with two written in place. The time settings stand on
  // the rule, not on the patterns, so that their hand-over to the inline parsers can be checked.
  Write({{"c/parsers/ssh-auth-fail.yaml", std::string(kParser)},
         {"c/rules/ssh/common-user.yaml",
          "rule: ssh-common-user\nlog: ssh\ntime_field: t\ntime_format: rfc3339\nparsers:\n"
          "  - ssh-auth-fail\n"
          "  - regex: 'Invalid user (?P<user>\\S+) from (?P<ip>\\S+) (?P<t>\\S+)'\n    prefilter: "
          "Invalid user\n"
          "  - regex: 'user (?P<user>root) from (?P<ip>\\S+) (?P<t>\\S+)'\n    prefilter_any: "
          "[root, admin]\n"
          "threshold: 5/10m\n"}});
  auto cfg = LoadLocal();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // One from the parser file and two made from the rule. The made ones are added after those read
  // from files.
  ASSERT_EQ(cfg->parsers.size(), 3u);
  const Parser& first = *cfg->parsers[1];
  // The number counts the inline entries, not the places in the list: this is the second entry of
  // the rule and still gets #1.
  EXPECT_EQ(first.name, "ssh-common-user#1");
  EXPECT_TRUE(first.inline_);
  EXPECT_EQ(first.file, tree_.File("c/rules/ssh/common-user.yaml"));
  // The line of the rule, not that of the pattern inside it, so a fault of an inline parser points
  // at the start of its rule.
  EXPECT_EQ(first.line, 1);
  // The parser entry writes neither directory, category nor time settings; it takes all of them
  // from the rule it was written in.
  EXPECT_EQ(first.dir, "ssh");
  EXPECT_EQ(first.category, "ssh");
  EXPECT_EQ(first.prefilter, "Invalid user");
  EXPECT_EQ(first.time_field, "t");
  EXPECT_EQ(first.time_format, "rfc3339");
  const Parser& second = *cfg->parsers[2];
  EXPECT_EQ(second.name, "ssh-common-user#2");
  EXPECT_EQ(second.prefilter_any, (std::vector<std::string>{"root", "admin"}));
  std::vector<std::string> entry_parsers;
  // In the rule's match the inline patterns now stand as the names of the parsers made from them,
  // in the order written. From here on they look like parsers given by name.
  for (const MatchEntry& m : cfg->rules[0]->match.items) entry_parsers.push_back(m.parser);
  EXPECT_EQ(entry_parsers,
            (std::vector<std::string>{"ssh-auth-fail", "ssh-common-user#1", "ssh-common-user#2"}));
}

// Inline parsers are made after the preset rules gave way: a replaced rule
// leaves no parser behind.
TEST_F(LoadTest, InlineParsersComeFromTheSurvivingRule) {
  const std::string rule =
      "rule: r\nlog: ssh\nparsers:\n  - regex: '%s (?P<ip>\\S+)'\n    prefilter: %s\n"
      "threshold: 5/10m\n";
  // Fills the same word into the pattern and the prefilter. The loop ends because neither word
  // contains "%s" itself.
  auto with = [&](const std::string& word) {
    std::string s = rule;
    for (size_t at = s.find("%s"); at != std::string::npos; at = s.find("%s"))
      s.replace(at, 2, word);
    return s;
  };
  // Both rules would produce a parser named r#1, so making parsers before the preset gives way
  // would leave two of one name.
  Write({{"p/rules/r.yaml", with("preset")}, {"c/rules/r.yaml", with("mine")}});
  auto cfg = LoadLocal();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ASSERT_EQ(cfg->parsers.size(), 1u);
  EXPECT_EQ(cfg->parsers[0]->name, "r#1");
  EXPECT_EQ(cfg->parsers[0]->file, tree_.File("c/rules/r.yaml"));
  // The prefilter tells the two texts apart and confirms that the content, not just the path, is
  // that of the surviving rule.
  EXPECT_EQ(cfg->parsers[0]->prefilter, "mine");
}

TEST_F(LoadTest, SecretsRecordWhereTheyCameFrom) {
  // The file starts with an empty line, so the record's line is 2.
  Write({{"c/secrets.yaml", "\nabuseipdb:\n  key: k\n  daily_limit: auto\n"}});
  auto cfg = LoadLocal();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->secrets.file, tree_.File("c/secrets.yaml"));
  EXPECT_EQ(cfg->secrets.line, 2);
  EXPECT_EQ(cfg->secrets.abuseipdb.key, "k");
  // On() holds with a key and no "enabled" written: giving the key is enough.
  EXPECT_TRUE(cfg->secrets.abuseipdb.On());
}

// secrets.yaml holds keys: a fault of it names the line and what was wrong,
// never the text it refused, wherever the key was written by mistake.
TEST_F(LoadTest, SecretsFaultsNeverShowTheirValues) {
  struct Case {
    std::string content;
    std::string fault;
  };
  // The same made-up key is put where a mapping, a boolean, a key name and a piece of text belong.
  // Three refusals would normally quote it and say "(not shown)" instead. The last one names the
  // kind of node, a list, so it has nothing to hide.
  const Case cases[] = {
      {"abuseipdb: sk-live-1\n", "line 1: cannot read (not shown) as a mapping"},
      {"abuseipdb:\n  enabled: sk-live-1\n",
       "line 2: cannot read (not shown) as a boolean (true or false)"},
      {"abuseipdb:\n  sk-live-1: x\n", "line 2: unknown key (not shown)"},
      {"abuseipdb:\n  key: [sk-live-1]\n", "line 2: cannot read a list as text"},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    t.Write("c/secrets.yaml", c.content);
    auto cfg = Load(t.File("c"), LoadOptions{""});
    ASSERT_FALSE(cfg.has_value()) << c.content;
    // Comparing the whole list shows that no second fault gives the text away either.
    EXPECT_EQ(Texts(cfg.error()),
              std::vector<std::string>{t.File("c/secrets.yaml") + ": " + c.fault})
        << c.content;
  }
}

}  // namespace

// Mutated configuration files: ReadMachine and Load give a value or their
// faults for every variation of every file, never a crash.

namespace {

// Pieces that can break the structure of a file (brackets, quotes, anchors, a new indented line)
// next to pieces that are valid values in the wrong place (30d, AS1, off), so both parsing and
// decoding get disturbed.
const std::vector<std::string> kTokens = {
    ": ",  "- ",    "[",    "]",      "{",  "}",  ",",       "'",    "\"",    "~", "null",
    "&a ", "*a",    "\n  ", "!!str ", "|",  "#",  "(?P<ip>", ")",    "\\",    "*", "?",
    "30d", "5/10m", "AS1",  "::",     "/0", "on", "off",     "test", "strict"};

// A valid tree with one file of every kind the loader reads.
const std::map<std::string, std::string> kTree = {
    {"c/agent.yaml",
     "state: on\nlevel: standard\nlogs:\n  - path: /var/log/auth.log\n    log: ssh\n"},
    {"c/secrets.yaml", "# no secrets\n"},
    {"c/trust.yaml", "- origin: FR\n  require: 2x\n- origin: AS3215\n  range_ban: never\n"},
    {"c/exemptions.yaml", "- ip: 203.0.113.1\n- ip: 198.51.100.7\n"},
    {"c/parsers/ssh-auth-fail.yaml",
     "parser: ssh-auth-fail\nlog: ssh\nprefilter: Failed password\n"
     "regex: 'Failed password for (?P<user>\\S+) from (?P<ip>\\S+)'\n"},
    {"c/rules/ssh/brute.yaml", "rule: ssh-brute\nparsers: ssh-auth-fail\nthreshold: 5/10m\n"},
    {"c/policies/short.yaml", "policy: short\ndurations: [10m, 1h, 30d]\n"},
    {"c/reports/brute.yaml", "report: brute\ncategories: [ssh]\nsays: brute force\n"},
    {"c/packs/web.yaml", "pack: web\n"},
};

// Every fault names a file of the tree.
void ExpectFaultsNameTheirFile(const LoadResult& got) {
  // A Config has no faults to look at, and error() must not be called on it.
  if (got) return;
  EXPECT_FALSE(got.error().empty());
  for (const Error& e : got.error().list) {
    EXPECT_FALSE(e.file.empty()) << e.Text();
    EXPECT_FALSE(e.msg.empty()) << e.Text();
  }
}

// Without this check a fault in kTree itself would make the tests below pass for the wrong reason.
TEST(LoadRobust, TheTreeLoads) {
  testutil::TempDir t;
  for (const auto& [rel, content] : kTree) t.Write(rel, content);
  auto got = Load(t.File("c"), LoadOptions{t.File("p")});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
}

TEST(LoadRobust, OneMutatedFileAtATime) {
  // One Mutator serves all rounds, so the same file gets a new change in each of them.
  testutil::Mutator mut(201, kTokens);
  testutil::TempDir t;
  for (const auto& [rel, content] : kTree) t.Write(rel, content);
  int loaded = 0;
  for (int round = 0; round < 60; ++round) {
    for (const auto& [rel, content] : kTree) {
      // `content` is the entry of the constant map, so each change is made to the valid text and
      // not to an earlier mutation.
      const std::string changed = mut.Mutate(content);
      SCOPED_TRACE(rel + " " + ::testing::PrintToString(changed));
      t.Write(rel, changed);
      auto got = Load(t.File("c"), LoadOptions{t.File("p")});
      loaded += got.has_value();
      ExpectFaultsNameTheirFile(got);
      // Puts the valid text back, so that each load sees eight good files and one changed one.
      t.Write(rel, content);
    }
  }
  // A loader that refused everything would satisfy the check on faults; this one needs a changed
  // tree that still loads.
  EXPECT_GT(loaded, 0);
}

TEST(LoadRobust, EveryTruncationOfTheAgentFile) {
  testutil::TempDir t;
  for (const auto& [rel, content] : kTree) t.Write(rel, content);
  const std::string& agent = kTree.at("c/agent.yaml");
  // Cuts fall inside keys, values and indentation, and both the empty and the complete file are
  // included. Some cuts leave valid YAML, so success and failure are both accepted.
  for (size_t len = 0; len <= agent.size(); ++len) {
    SCOPED_TRACE(agent.substr(0, len));
    t.Write("c/agent.yaml", agent.substr(0, len));
    ExpectFaultsNameTheirFile(Load(t.File("c"), LoadOptions{t.File("p")}));
  }
}

TEST(LoadRobust, HostileFilesAreFaultsOfTheirFile) {
  struct Case {
    std::string name;
    std::string rel;
    std::string content;
  };
  std::string laughs = "rule: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line refers ten times to the anchor of the line before: b holds ten times a, c ten times
  // b. Expanding the aliases would multiply the size by ten on every line, up to 10^10 items at j.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("k") + c + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // The tree stays valid but for the file named here. Sizes are chosen against recursion (4000
  // open brackets, 2000 open groups) and against overflow (numbers with more than 19 digits do not
  // fit in 64 bits). The length 11 in the last case keeps the text after the NUL.
  const Case cases[] = {
      {"deep nesting", "c/rules/ssh/brute.yaml", "rule: " + std::string(4000, '[')},
      {"alias bomb", "c/policies/short.yaml", laughs},
      {"invalid UTF-8", "c/parsers/ssh-auth-fail.yaml", "parser: \xc3\x28\nlog: ssh\n"},
      {"huge numbers", "c/policies/short.yaml",
       "policy: short\ndurations: [99999999999999999999999d, 1e999s]\n"},
      {"huge threshold", "c/rules/ssh/brute.yaml",
       "rule: ssh-brute\nparsers: ssh-auth-fail\nthreshold: "
       "99999999999999999999/99999999999999999w\n"},
      {"regex bomb", "c/parsers/ssh-auth-fail.yaml",
       "parser: p\nlog: ssh\nregex: '" + std::string(2000, '(') + "'\n"},
      {"list for the tree root", "c/trust.yaml", "{origin: FR}\n"},
      {"NUL in a key", "c/agent.yaml", std::string("sta\0te: on\n", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir t;
    for (const auto& [rel, content] : kTree) t.Write(rel, content);
    t.Write(c.rel, c.content);
    auto got = Load(t.File("c"), LoadOptions{t.File("p")});
    // Unlike the mutation tests, these inputs are not allowed to load; a fault is the one accepted
    // result.
    ASSERT_FALSE(got.has_value());
    ExpectFaultsNameTheirFile(got);
    // The first fault has to name the damaged file, so the reader is led to the cause before any
    // fault that follows from it.
    EXPECT_EQ(got.error().list[0].file, t.File(c.rel)) << got.error().Text();
  }
}

TEST(ReadMachineRobust, MutatedFilesReadOrFault) {
  // The first seed sets known keys with ordinary values. The second has an empty state, the
  // largest signed 64-bit number, a key with nested content and a second document, so changes also
  // start from the edges.
  const std::vector<std::string> seeds = {
      "state: on\nlevel: strict\noffer_fleet: true\nenforce_fleet: false\nreporting: "
      "off\nsync_every: 5m\n"
      "fleet_batch: 500\nheard_at: \"2026-08-14T18:00:00Z\"\n",
      "# header\nstate: \"\"\nfleet_batch: 9223372036854775807\nfuture_key: [1, {a: "
      "b}]\n---\nstate: off\n",
  };
  testutil::Mutator mut(202, kTokens);
  testutil::TempDir t;
  const std::string path = t.File("machine.yaml");
  for (int i = 0; i < 2000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    t.Write("machine.yaml", text);
    // Made anew in each round, since a failed read may leave the record partly filled.
    Machine m;
    errors::Status st = ReadMachine(path, &m);
    if (!st) {
      // A match at position 0 is required, so the path opens the message instead of merely
      // appearing in it.
      EXPECT_EQ(st.error().message().rfind(path + ": ", 0), 0u) << st.error().message();
    }
  }
}

// Faults that fuzzing the loader found, each with the file it must name
// and a cost that stays linear in the input.
TEST_F(LoadTest, FaultsFoundByFuzzing) {
  std::string many_keys = "parser: p\nlog: ssh\nprefilter: x\nregex: x\n";
  for (int i = 0; i < 1000; ++i) many_keys += "k" + std::to_string(i) + ": 1\n";
  std::string long_path = "logs:\n  - path: /";
  // "{target}" has 8 characters, and 125000 of them make 1,000,000. A check that went back to the
  // start for each placeholder would take quadratic time here.
  for (int i = 0; i < 125000; ++i) long_path += "{target}";  // 1 MB
  long_path += "\n    log: ssh\n";
  std::vector<std::string> bounded;
  for (int i = 0; i < 100; ++i)
    bounded.push_back("{C}/parsers/p.yaml: line " + std::to_string(i + 5) + ": unknown key \"k" +
                      std::to_string(i) + "\"");
  // 1000 unknown keys less the 100 of kMaxFileFaults leave 900 for the closing line.
  bounded.push_back("{C}/parsers/p.yaml: and 900 more faults in this file, not listed");
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string state;  // handed to the loader, from machine.yaml
    std::vector<std::string> want;
  };
  // The inputs of the bundle and the state have their own files, and a fault has to name the one
  // the bad value came from: logs.yaml for the relative path, machine.yaml for the state
  // "sleeping", even when there is no agent.yaml to point at.
  const Case cases[] = {
      {"faults of one file are bounded, the rest counted in one line",
       {{"c/parsers/p.yaml", many_keys}},
       "",
       bounded},
      {"a bad log input of the bundle names logs.yaml",
       {{"c/agent.yaml", "mode: enrolled\ncontroller: https://ctl.example\n"},
        {"b/logs.yaml", "logs:\n  - path: var/log/auth.log\n    log: ssh\n"}},
       "on",
       {"{B}/logs.yaml:1: log input path \"var/log/auth.log\" must be absolute"}},
      {"a bad machine state without agent.yaml names machine.yaml",
       {{"b/fleet.yaml", ""}},
       "sleeping",
       {"{B}/machine.yaml: state \"sleeping\" is not one of: detect-only, on, test"}},
      {"a long path of placeholders is checked in one pass", {{"c/agent.yaml", long_path}}, "", {}},
      {"an inline regex without log is told to set log",
       {{"c/rules/r.yaml",
         "rule: r\ncategory: ssh\nparsers: [{regex: '(?P<ip>x)', prefilter: x}]\nthreshold: "
         "5/10m\n"}},
       "",
       {"{C}/rules/r.yaml:1: rule \"r\" writes patterns in its match but has no log — say which "
        "log lines they read (log: ssh, http…)"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    // Creates c/ for the case that writes nothing under it. The name is not one the loader reads.
    t.Write("c/.keep", "");
    for (const auto& [rel, content] : c.files) t.Write(rel, content);
    LoadOptions opts{""};
    // Set in every case, but a fault names it when the state itself is at fault and not otherwise.
    opts.state_file = t.File("b/machine.yaml");
    // The plain Load is for cases that pass neither a state nor a bundle logs.yaml; the other
    // cases go through the enrolled path.
    auto cfg = c.state.empty() && !c.files.contains("b/logs.yaml")
                   ? Load(t.File("c"), opts)
                   : LoadEnrolled(t.File("c"), t.File("b"), c.state, opts);
    std::vector<std::string> got;
    // If the load succeeds the list stays empty and the comparison below fails against the
    // expected faults.
    if (!cfg) got = Texts(cfg.error());
    if (c.name.starts_with("a long path")) {
      // Only the one fault about the placeholders counts here.
      ASSERT_FALSE(cfg.has_value()) << c.name;
      bool twice = false;
      // Any one matching fault is enough. The message is searched for a part of its text, as the
      // full one may carry the megabyte of path.
      for (const std::string& m : got) twice |= m.find("names {target} twice") != std::string::npos;
      EXPECT_TRUE(twice) << c.name;
      continue;
    }
    for (std::string& m : got) {
      // The reverse of the other tests: the real roots are turned into marks. Doing this at the
      // start of the text is enough, because these faults name their file there. Once a text
      // starts with "{C}", the second root can no longer match it.
      for (auto [root, mark] : {std::pair{t.File("c"), "{C}"}, {t.File("b"), "{B}"}}) {
        if (m.starts_with(root)) m = mark + m.substr(root.size());
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace

}  // namespace korvantile::config
