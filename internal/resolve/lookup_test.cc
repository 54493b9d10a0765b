/*
 * Tests LookupHost first with the machine's own resolver, then with a shell script named getent
 * placed first on PATH. The script is rewritten to print chosen output, fail or hang, and a file
 * of its arguments shows whether and how it was run.
 */
#include "internal/resolve/lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "internal/testutil/temp_dir.h"

namespace korvantile::resolve {
namespace {

using namespace std::chrono_literals;

// Takes the result unchecked, so the text must be a valid address.
netaddr::Addr A(std::string_view s) { return *netaddr::Addr::Parse(s); }

// Only names the machine answers itself, so no query leaves it.
TEST(LookupHostTest, NamesAndLiterals) {
  const auto local = LookupHost("localhost", 3s);
  EXPECT_FALSE(local.empty());
  for (const auto& a : local) EXPECT_TRUE(a.IsLoopback()) << a.ToString();
  // A set drops repeats, so equal sizes mean no address came twice.
  EXPECT_EQ(local.size(), std::set<netaddr::Addr>(local.begin(), local.end()).size());
  EXPECT_EQ(LookupHost("192.0.2.7", 3s), std::vector<netaddr::Addr>{A("192.0.2.7")});
  EXPECT_EQ(LookupHost("2001:db8::7", 3s), std::vector<netaddr::Addr>{A("2001:db8::7")});
}

// A stand-in resolver first on the search path.
class StandInTest : public ::testing::Test {
 protected:
  // PATH belongs to the whole process, so its old value is copied before setenv changes it, for
  // TearDown to put back.
  void SetUp() override {
    old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  void Resolver(std::string_view script) {
    dir_.Write("getent", "#!/bin/sh\n" + std::string(script));
    ::chmod(dir_.File("getent").c_str(), 0755);
  }

  testutil::TempDir dir_;
  std::string old_path_;
};

TEST_F(StandInTest, WhatTheResolverSays) {
  dir_.Write("args", "");
  Resolver("echo \"$@\" > " + dir_.File("args") +
           "\nprintf '192.0.2.1       STREAM ctl.example\\n192.0.2.1       DGRAM\\n"
           "2001:db8::1     STREAM\\nnot-an-address  RAW\\n'\n");
  EXPECT_EQ(LookupHost("ctl.example", 3s),
            (std::vector<netaddr::Addr>{A("192.0.2.1"), A("2001:db8::1")}));
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("args")), "ahosts -- ctl.example\n");

  // Texts that are no host name never reach the resolver.
  for (const char* bad : {"", "-s", "a b", "ctl.example;true", "x\n"}) {
    // Clears the record of the earlier run; the script is still installed, so running it again
    // would leave text here.
    ASSERT_EQ(::unlink(dir_.File("args").c_str()), 0);
    dir_.Write("args", "");
    EXPECT_TRUE(LookupHost(bad, 3s).empty()) << bad;
    EXPECT_EQ(testutil::TempDir::Read(dir_.File("args")), "") << bad;
  }

  Resolver("exit 2\n");  // the name is unknown
  EXPECT_TRUE(LookupHost("ctl.example", 3s).empty());
}

TEST_F(StandInTest, ALateOrStoppedLookupGivesNothingInTime) {
  // With exec, sleep takes the shell's place, so there is one process to kill.
  Resolver("exec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(LookupHost("ctl.example", 200ms).empty());
  // Far above the 200 ms limit for slow machines, but well below the 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  std::stop_source stop;
  stop.request_stop();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(LookupHost("ctl.example", 3s, stop.get_token()).empty());
  // Below the 3 s limit, so the stop and not the timeout must have ended the lookup.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace korvantile::resolve
