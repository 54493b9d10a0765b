// What another local user controls, end to end: the built agent in a
// namespace, on a tree where an ordinary user (nobody) owns a followed
// log, agent.yaml, or a directory on the way to the log file. The agent
// says who can write lines that ban, and root writes nothing that user
// could point elsewhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "internal/testutil/agent_harness.h"
#include "internal/testutil/occurrences.h"

namespace korvantile::agentmain {
namespace {

// The ordinary user the tree's files are given to.
struct User {
  uid_t uid;
  gid_t gid;
};

std::optional<User> Nobody() {
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return User{pw->pw_uid, pw->pw_gid};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An access log the user owns, and one followed through a link to their
// file: -t warns once per input, naming the file and the user, and so does
// the start; the link's own warning keeps its words beside its target.
TEST(OtherUsersTest, InputsAnotherUserCanWriteAreToldAtTheCheckAndAtStart) {
  KORVANTILE_AGENT_HARNESS(h);
  const std::optional<User> user = Nobody();
  ASSERT_TRUE(user.has_value());
  const std::string own = h.Path("logs/auth.log");
  const std::string link = h.Path("logs/other.log");
  const std::string theirs = h.Path("srv/o.log");
  h.WriteBanningTree("  - path: " + link + "\n    log: ssh\n    ports: [22]\n");
  h.Write("srv/o.log", "");
  ASSERT_EQ(::chown(own.c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(::chown(theirs.c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  const std::string means = " — that user can write lines that ban any address";

  ASSERT_TRUE(h.Start({}, {"-t"}).has_value());
  EXPECT_EQ(h.Wait(), 0) << h.Stderr();
  for (const std::string& want :
       {"  WARNING: log input " + own + ": " + own + " can be written by nobody" + means + "\n",
        "  WARNING: log input " + link + ": " + theirs + " can be written by nobody" + means +
            "\n"}) {
    EXPECT_NE(h.Stderr().find(want), std::string::npos) << want << "\n" << h.Stderr();
  }

  ASSERT_TRUE(h.Start().has_value());
  auto told = h.WaitForLine("log input can be written by a user other than root" + means);
  ASSERT_TRUE(told.has_value()) << h.Stderr();
  EXPECT_NE(told->find(" input=" + own + " file=" + own + " writer=nobody files=1"),
            std::string::npos)
      << *told;
  auto linked = h.WaitForLine("log input links to a file of another owner");
  ASSERT_TRUE(linked.has_value()) << h.Stderr();
  EXPECT_NE(linked->find("another owner — that owner can write lines that ban input=" + link +
                         " target=" + theirs + " owner=" + std::to_string(user->uid)),
            std::string::npos)
      << *linked;
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "log input can be written by a user other than root"),
            2u)
      << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

// agent.yaml given to another user names a log file in a directory root
// alone may write: -t and the start refuse it in one line naming the file,
// the key and the user, and the file is never made.
TEST(OtherUsersTest, AConfigurationAnotherUserCanChangeNeverSendsTheLogElsewhere) {
  KORVANTILE_AGENT_HARNESS(h);
  const std::optional<User> user = Nobody();
  ASSERT_TRUE(user.has_value());
  const std::string root_only = h.Path("root-only");
  ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
  const std::string log_file = root_only + "/profile.sh";
  h.WriteBanningTree("log_file: " + log_file + "\n");
  const std::string yaml = h.Path("conf/agent.yaml");
  ASSERT_EQ(::chown(yaml.c_str(), user->uid, user->gid), 0);
  const std::string refusal = yaml + ":1: log_file \"" + log_file +
                              "\" lies outside /var/log/korvantile while nobody can write " + yaml +
                              " — a configuration another user can change keeps the agent's log "
                              "in /var/log/korvantile\n";

  ASSERT_TRUE(h.Start({}, {"-t"}).has_value());
  EXPECT_EQ(h.Wait(), 1) << h.Stderr();
  EXPECT_NE(h.Stderr().find(refusal + "korvantile-agent: configuration in " + h.ConfigDir() +
                            " is not valid (1 errors)\n"),
            std::string::npos)
      << h.Stderr();

  ASSERT_TRUE(h.Start().has_value());
  EXPECT_EQ(h.Wait(), 1) << h.Stderr();
  EXPECT_NE(h.Stderr().find("agent: configuration refused:\n" + refusal), std::string::npos)
      << h.Stderr();
  EXPECT_FALSE(Exists(log_file));
  EXPECT_EQ(h.Table(), "");
}

// A log file named through a link in another user's directory: the agent
// runs, its log goes to the journal only, says why, and nothing is made
// where the link leads.
TEST(OtherUsersTest, TheLogFileIsNeverOpenedThroughAnotherUsersDirectory) {
  KORVANTILE_AGENT_HARNESS(h);
  const std::optional<User> user = Nobody();
  ASSERT_TRUE(user.has_value());
  const std::string home = h.Path("home");
  const std::string root_only = h.Path("root-only");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(root_only.c_str(), (home + "/logs").c_str()), 0);
  ASSERT_EQ(::lchown(home.c_str(), user->uid, user->gid), 0);
  h.WriteBanningTree("log_file: " + home + "/logs/agent.log\n");

  ASSERT_TRUE(h.Start().has_value());
  auto refused = h.WaitForLine("could not open log_file");
  ASSERT_TRUE(refused.has_value()) << h.Stderr();
  EXPECT_NE(refused->find(home + " can be written by nobody"), std::string::npos) << *refused;
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_FALSE(Exists(root_only + "/agent.log"));
}

}  // namespace
}  // namespace korvantile::agentmain
