#include "internal/journal/reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace korvantile::journal {
namespace {

using ::testing::HasSubstr;

// A stand-in journalctl, first on PATH: records its signal mask, its
// arguments, its environment, its pid and its open descriptors in the
// directory above its own, prints the prepared entries, then exits with the
// prepared status or, when asked, keeps running until it is stopped. The
// mask is read first and by the shell's own built-ins: the shell blocks
// every signal around a fork, so a child reading the shell's status could
// see that passing mask.
constexpr const char* kStandIn = R"SH(#!/bin/sh
STANDIN_DIR=$(cd "$(dirname "$0")/.." && pwd)
while read -r key value; do
  case "$key" in SigBlk:|SigIgn:) printf '%s\t%s\n' "$key" "$value" ;; esac
done < /proc/$$/status > "$STANDIN_DIR/signals"
printf '%s\n' "$@" > "$STANDIN_DIR/args"
env > "$STANDIN_DIR/env"
echo $$ > "$STANDIN_DIR/pid"
ls -l /proc/$$/fd > "$STANDIN_DIR/fds" 2>/dev/null
cat "$STANDIN_DIR/entries"
if [ -e "$STANDIN_DIR/keep" ]; then
  sleep 300 &
  wait
fi
exit "$(cat "$STANDIN_DIR/status" 2>/dev/null || echo 0)"
)SH";

std::string SshEntry(std::string_view cursor, std::string_view message) {
  return R"({"__CURSOR":")" + std::string(cursor) +
         R"(","__REALTIME_TIMESTAMP":"1796454489000000","SYSLOG_IDENTIFIER":"sshd","MESSAGE":")" +
         std::string(message) + "\"}\n";
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    dir_.Write("bin/journalctl", kStandIn);
    ASSERT_EQ(::chmod(dir_.File("bin/journalctl").c_str(), 0755), 0);
    dir_.Write("entries", "");
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.File("bin") + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    std::string text = testutil::TempDir::Read(dir_.File("args"));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  pid_t StandInPid() const { return std::atoi(testutil::TempDir::Read(dir_.File("pid")).c_str()); }

  testutil::TempDir dir_;
  std::string old_path_;
};

TEST_F(StandIn, RunFollowsFromNowOrAfterTheCursor) {
  struct Case {
    const char* name;
    std::string cursor;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"no cursor: nothing of the past", "", {"-n", "0"}},
      {"after the cursor", "s=ab;i=7", {"--after-cursor", "s=ab;i=7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("entries", SshEntry("c1", "one") + "not json\n" + SshEntry("c2", "two"));
    std::vector<std::string> got;
    auto st = Journalctl().Run(std::stop_token(), "nginx.service", c.cursor,
                               [&](Entry&& e) { got.push_back(e.cursor + " " + e.Line()); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "journalctl exited: exit status 0");
    EXPECT_EQ(got, (std::vector<std::string>{"c1 Dec  5 07:08:09 - sshd: one",
                                             "c2 Dec  5 07:08:09 - sshd: two"}));
    std::vector<std::string> want = {"-f", "-o", "json", "--no-pager", "-u", "nginx.service"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Args(), want);
  }
}

// A stand-in that selects its records as journalctl does: "-u UNIT" is
// _SYSTEMD_UNIT=UNIT; FIELD=VALUE terms of one field are alternatives, of
// different fields all required; "+" separates alternatives. Its records
// are lines of unit, identifier, uid and the JSON it prints, joined by "|".
constexpr const char* kSelectingStandIn = R"SH(#!/bin/sh
STANDIN_DIR=$(cd "$(dirname "$0")/.." && pwd)
groups=""; group=""
while [ $# -gt 0 ]; do
  case "$1" in
    -f|--no-pager) ;;
    -o|-n|--after-cursor|--since) shift ;;
    -u) shift; group="$group _SYSTEMD_UNIT=$1" ;;
    +) groups="$groups${groups:+#}$group"; group="" ;;
    *=*) group="$group $1" ;;
    *) echo "journalctl: unknown argument $1" >&2; exit 1 ;;
  esac
  shift
done
groups="$groups${groups:+#}$group"
value() {
  case "$1" in
    _SYSTEMD_UNIT) printf %s "$unit" ;; SYSLOG_IDENTIFIER) printf %s "$ident" ;;
    _UID) printf %s "$uid" ;; *) printf '\001' ;;
  esac
}
selects() {
  for term in $1; do
    hit=0
    for t in $1; do
      [ "${t%%=*}" = "${term%%=*}" ] && [ "${t#*=}" = "$(value "${t%%=*}")" ] && hit=1
    done
    [ $hit = 1 ] || return 1
  done
}
set -f
while IFS='|' read -r unit ident uid json; do
  IFS='#'
  for g in $groups; do
    IFS=' '
    if selects "$g"; then printf '%s\n' "$json"; break; fi
  done
  IFS=' '
done < "$STANDIN_DIR/records"
)SH";

// The lines sshd's short-lived programs write reach the unit's reader, past
// and live, also when journald could give them no unit; a local user's line
// under the same name never does.
TEST_F(StandIn, AUnitsRecordsIncludeItsShortLivedProgramsWrittenByRoot) {
  dir_.Write("bin/journalctl", kSelectingStandIn);
  struct Record {
    const char* cursor;
    const char* unit;
    const char* ident;
    const char* uid;
  };
  const Record records[] = {
      {"listener", "ssh.service", "sshd", "0"},
      {"session-with-unit", "ssh.service", "sshd-session", "0"},
      {"session-gone", "", "sshd-session", "0"},
      {"auth-gone", "", "sshd-auth", "0"},
      {"logged-in-session", "session-3.scope", "sshd-session", "0"},
      {"user-forgery", "session-5.scope", "sshd-session", "1000"},
      {"user-forgery-gone", "", "sshd", "1000"},
      {"web", "nginx.service", "nginx", "33"},
      {"cron", "cron.service", "CRON", "0"},
  };
  std::string lines;
  for (const Record& r : records) {
    lines += std::string(r.unit) + "|" + r.ident + "|" + r.uid + "|" + SshEntry(r.cursor, "m");
  }
  dir_.Write("records", lines);
  struct Case {
    const char* unit;
    std::vector<std::string> want;
  };
  const std::vector<std::string> ssh = {"listener", "session-with-unit", "session-gone",
                                        "auth-gone", "logged-in-session"};
  const Case cases[] = {
      {"ssh.service", ssh},
      {"ssh", ssh},
      {"sshd.service", ssh},  // the alias, which journald never names: the programs select it
      {"nginx.service", {"web"}},
  };
  for (const Case& c : cases) {
    for (bool follow : {false, true}) {
      SCOPED_TRACE(std::string(c.unit) + (follow ? " followed" : " past"));
      std::vector<std::string> got;
      auto fn = [&](Entry&& e) { got.push_back(e.cursor); };
      auto st = follow ? Journalctl().Run(std::stop_token(), c.unit, "", fn)
                       : Journalctl().Past(std::stop_token(), c.unit, 0, fn);
      if (follow) {
        EXPECT_EQ(st.error().message(), "journalctl exited: exit status 0");
      } else {
        EXPECT_TRUE(st) << st.error().message();
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(StandIn, RunGivesTheExitStatus) {
  dir_.Write("status", "3\n");
  auto st = Journalctl().Run(std::stop_token(), "u", "", [](Entry&&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journalctl exited: exit status 3");
}

TEST_F(StandIn, StopEndsTheChildAndGivesCancelled) {
  dir_.Write("keep", "");
  dir_.Write("entries", SshEntry("c1", "one"));
  std::stop_source stop;
  std::vector<std::string> got;
  auto st = Journalctl().Run(stop.get_token(), "u", "", [&](Entry&& e) {
    got.push_back(e.cursor);
    stop.request_stop();  // as the agent does when it shuts down mid-stream
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errors::Code::kCanceled)) << st.error().message();
  EXPECT_EQ(got, std::vector<std::string>{"c1"});
  // The stand-in and the sleep it started are gone: the whole group was ended.
  EXPECT_EQ(::kill(StandInPid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(StandIn, StopFromAnotherThreadWhileWaiting) {
  dir_.Write("keep", "");
  std::stop_source stop;
  std::jthread stopper([&] {
    while (testutil::TempDir::Read(dir_.File("pid")).empty()) std::this_thread::yield();
    stop.request_stop();
  });
  auto st = Journalctl().Run(stop.get_token(), "u", "", [](Entry&&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errors::Code::kCanceled));
}

TEST_F(StandIn, OversizedEntryIsPassedOverAndReadingGoesOn) {
  dir_.Write("keep", "");
  dir_.Write("entries", SshEntry("c1", "before") + SshEntry("c2", std::string(kMaxLineBytes, 'x')) +
                            SshEntry("c3", "after"));
  std::stop_source stop;
  std::vector<std::string> got;
  auto st = Journalctl().Run(stop.get_token(), "u", "c0", [&](Entry&& e) {
    got.push_back(e.cursor);
    if (e.cursor == "c3") stop.request_stop();
  });
  EXPECT_TRUE(st.error().Is(errors::Code::kCanceled));
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "c3"}));
}

TEST_F(StandIn, ChildInheritsNoDescriptor) {
  const std::string leak = dir_.File("leaked-descriptor");
  const int fd = ::open(leak.c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
  ASSERT_GE(fd, 0);
  (void)Journalctl().Run(std::stop_token(), "u", "", [](Entry&&) {});
  ::close(fd);
  const std::string fds = testutil::TempDir::Read(dir_.File("fds"));
  ASSERT_FALSE(fds.empty());
  EXPECT_THAT(fds, ::testing::Not(HasSubstr("leaked-descriptor")));
}

TEST_F(StandIn, ChildStartsWithEverySignalAtItsDefault) {
  // An agent that ignores SIGPIPE and blocks signals on its reader thread
  // must not hand that to journalctl, which would then outlive a closed pipe.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  (void)Journalctl().Run(std::stop_token(), "u", "", [](Entry&&) {});
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("signals")),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(StandIn, PastAsksForTheSpanInWholeSeconds) {
  struct Case {
    const char* name;
    int64_t span_nanos;
    std::vector<std::string> since;
  };
  const Case cases[] = {
      {"90 minutes", 5400'000'000'000, {"--since", "-5400s"}},
      {"59.9 seconds", 59'900'000'000, {"--since", "-59s"}},
      {"zero: the whole journal", 0, {}},
      {"negative: the whole journal", -5, {}},
  };
  dir_.Write("entries", SshEntry("c1", "one"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    ASSERT_TRUE(
        Journalctl().Past(std::stop_token(), "nginx.service", c.span_nanos, [&](Entry&&) { ++n; }));
    EXPECT_EQ(n, 1);
    std::vector<std::string> want = {"-o", "json", "--no-pager", "-u", "nginx.service"};
    want.insert(want.end(), c.since.begin(), c.since.end());
    EXPECT_EQ(Args(), want);
  }
}

TEST_F(StandIn, PastFailsOnABadExit) {
  dir_.Write("status", "2\n");
  auto st = Journalctl().Past(std::stop_token(), "u", 0, [](Entry&&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journalctl: exit status 2");
}

// journalctl is looked up once, in PATH's absolute directories: a stand-in
// in the working directory, reached through an empty or relative entry, is
// never run, nor one first on PATH only after the lookup. It runs with the
// fixed environment, nothing of this process's.
TEST_F(StandIn, FoundOnceInAbsoluteDirectoriesWithAFixedEnvironment) {
  dir_.Write("other/journalctl", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  ASSERT_EQ(::chmod(dir_.File("other/journalctl").c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ::setenv("KORVANTILE_LEAK", "1", 1);
  struct Case {
    const char* name;
    std::string path;     // PATH when the Journalctl is made
    std::string workdir;  // the working directory meanwhile
    bool runs;            // the stand-in of bin/ runs
  };
  const Case cases[] = {
      {"a relative entry", "bin", dir_.path(), false},
      {"an empty entry", ":/nonexistent", dir_.File("bin"), false},
      {"an absolute entry, then another program first", dir_.File("bin"), dir_.path(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.File("pid").c_str());
    ASSERT_EQ(::chdir(c.workdir.c_str()), 0);
    ::setenv("PATH", c.path.c_str(), 1);
    const Journalctl journalctl;
    ::setenv("PATH", (dir_.File("other") + ":" + dir_.File("bin")).c_str(), 1);
    auto st = journalctl.Past(std::stop_token(), "u", 0, [](Entry&&) {});
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(st.has_value(), c.runs) << (st ? "" : st.error().message());
    EXPECT_EQ(testutil::TempDir::Read(dir_.File("pid")).empty(), !c.runs);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("other/ran")));
    if (!c.runs) {
      EXPECT_EQ(st.error().message(), "journalctl: journalctl: not found on PATH");
      continue;
    }
    const std::string env = testutil::TempDir::Read(dir_.File("env"));
    EXPECT_THAT(env, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
    EXPECT_THAT(env, HasSubstr("LC_ALL=C\n"));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("KORVANTILE_LEAK")));
  }
  ::unsetenv("KORVANTILE_LEAK");
}

TEST_F(StandIn, MissingProgramFailsToStart) {
  ::setenv("PATH", dir_.File("nowhere").c_str(), 1);
  for (bool follow : {true, false}) {
    auto st = follow ? Journalctl().Run(std::stop_token(), "u", "", [](Entry&&) {})
                     : Journalctl().Past(std::stop_token(), "u", 0, [](Entry&&) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "journalctl: journalctl: not found on PATH");
  }
}

}  // namespace
}  // namespace korvantile::journal
