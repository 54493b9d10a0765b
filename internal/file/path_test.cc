#include "internal/file/path.h"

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

}  // namespace
}  // namespace korvantile::file
