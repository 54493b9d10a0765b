/*
 * Runs the path helpers over tables of inputs and expected texts, then tries RealPath on real
 * files and links. The table tests touch no files and stand alone. The RealPath test builds its
 * own directory under the system's temporary one and removes it at the end.
 */
#include "internal/file/path.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace korvantile::file {
namespace {

TEST(Path, CleanPath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./conf", "conf"},
      {"conf/", "conf"},
      {"conf//rules///x.yaml", "conf/rules/x.yaml"},
      {"/etc//korvantile/", "/etc/korvantile"},
      {"/etc/./korvantile/.", "/etc/korvantile"},
      {"p/../p", "p"},
      {"a/b/../../c", "c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/..", "/"},
      {"/../etc", "/etc"},
      {"//", "/"},
      {"c[x]/*?", "c[x]/*?"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinPath) {
  struct Case {
    std::string a, b, want;
  };
  // A second part with a leading slash does not restart at the root: "conf" and "/rules/" join to
  // "conf//rules/", which cleans to "conf/rules".
  const Case cases[] = {
      {"/etc/korvantile", "agent.yaml", "/etc/korvantile/agent.yaml"},
      {"./conf/", "rules", "conf/rules"},
      {"conf", "", "conf"},
      {"", "agent.yaml", "agent.yaml"},
      {".", "agent.yaml", "agent.yaml"},
      {"/", "rules", "/rules"},
      {"conf", "/rules/", "conf/rules"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Path, DirName) {
  struct Case {
    std::string in, want;
  };
  // Cutting "conf//agent.yaml" at its last slash leaves "conf/", whose remaining slash is stripped
  // too.
  const Case cases[] = {
      {"/etc/korvantile/machine.yaml", "/etc/korvantile"},
      {"machine.yaml", "."},
      {"/machine.yaml", "/"},
      {"conf//agent.yaml", "conf"},
      {"conf/sub/", "conf"},
      {"/", "/"},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.in), c.want) << c.in;
}

TEST(Path, Within) {
  struct Case {
    std::string path, dir;
    bool want;
  };
  const Case cases[] = {
      {"/var/log/korvantile/agent.log", "/var/log/korvantile", true},
      {"/var/log/korvantile/sub/agent.log", "/var/log/korvantile", true},
      {"/var/log/korvantile", "/var/log/korvantile", false},
      {"/var/log/korvantile2/agent.log", "/var/log/korvantile", false},
      {"/etc/x", "/", true},
      {"/", "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Within(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

// Links resolve to their target; what cannot be resolved gives "".
TEST(Path, RealPath) {
  // The temporary directory is resolved first: were it a link itself, RealPath would return a
  // different spelling than the one expected. The process id keeps concurrent runs apart.
  const std::filesystem::path dir =
      std::filesystem::canonical(std::filesystem::temp_directory_path()) /
      ("path-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "logs");
  { std::FILE* f = std::fopen((dir / "logs/auth.log").c_str(), "w"); std::fclose(f); }
  std::filesystem::create_symlink(dir / "logs/auth.log", dir / "auth.log");
  EXPECT_EQ(RealPath((dir / "auth.log").string()), (dir / "logs/auth.log").string());
  EXPECT_EQ(RealPath((dir / "logs/../logs/auth.log").string()), (dir / "logs/auth.log").string());
  // The missing directory makes the lookup fail, so no partly resolved path comes back.
  EXPECT_EQ(RealPath((dir / "missing/auth.log").string()), "");
  // The checks above are EXPECT, which carries on after a failure, so this cleanup is still
  // reached.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvantile::file
