// The agent's table against the real nft and kernel, inside network
// namespaces made for each test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/nft/element_testing.h"
#include "internal/nft/probe.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"

namespace korvantile::nft {
namespace {

using namespace std::chrono_literals;

using testing::E;

// When nft cannot be run at all, the error's text is returned in place of the listing, so that it
// shows in the output of a failed check.
std::string ListSet(TestNamespace& ns, const std::string& set) {
  auto out = ns.Run({"nft", "list", "set", "inet", "korvantile", set});
  return out ? out->out : out.error().message();
}

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(KernelTest, ProbeFindsTheAbilitiesAndLeavesNothingBehind) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto caps = Probe(ns.Applier());
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  EXPECT_TRUE(caps->gc_interval);
  auto version = ns.Run({"nft", "--version"});
  ASSERT_TRUE(version.has_value());
  // Only for this release is the answer known beforehand; with another, either value of destroy is
  // accepted.
  if (Has(version->out, "v1.0.6")) {
    EXPECT_FALSE(caps->destroy);
  }
  // The probe tries things out on the live kernel, so an empty ruleset afterwards shows that it
  // removed what it made.
  EXPECT_EQ(ns.Ruleset(), "");
  EXPECT_TRUE(caps->range_ports);
}

TEST(KernelTest, EnsureBuildsTheTableFromNothingAndRebuildsItEmpty) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  // E without a time-out gives one hour, which nft prints as "1h"; a /32 is listed as the bare
  // address.
  ASSERT_TRUE(table.Add(std::vector<Element>{E("198.51.100.7/32")}).has_value());
  EXPECT_TRUE(Has(ListSet(ns, "banned4"), "198.51.100.7 timeout 1h"));
  // A second Ensure does not keep what is there: the element added above must be gone, though the
  // table and its chain are back.
  ASSERT_TRUE(table.Ensure().has_value());
  EXPECT_FALSE(Has(ListSet(ns, "banned4"), "198.51.100.7"));
  EXPECT_TRUE(Has(ns.Ruleset(), "type filter hook prerouting priority mangle; policy accept;"));
}

TEST(KernelTest, EveryKindOfElementGoesIn) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  auto caps = Probe(ns.Applier());
  ASSERT_TRUE(caps.has_value());
  table.SetCaps(*caps);
  ASSERT_TRUE(table.Ensure().has_value());
  // Chosen so that each takes another path into the sets. 2001:db8:1:2::5/64 loses its host part
  // and is listed as 2001:db8:1:2::, and the IPv4 address mapped into IPv6 lands in banned4. An
  // element with several ports becomes one entry for each port, so these ten elements make the
  // twelve entries checked below.
  std::vector<Element> elements = {
      E("198.51.100.7/32"),
      E("198.51.100.0/24", {}, 120s),
      E("2001:db8::1/128", {}, 20'000'000s),
      E("2001:db8:1:2::5/64"),
      E("2001:db8:2::/48"),
      E("198.51.100.8/32", {22, 80}),
      E("2001:db8::2/128", {443}),
      E("::ffff:203.0.113.9/128"),
      E("2001:db8:1::/64", {22}),
      E("198.51.100.64/26", {22, 443}),
  };
  auto st = table.Replace({}, elements);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  struct Case {
    const char* set;
    const char* text;
  };
  // The texts are in nft's own notation: 120s is printed as 2m, and 20,000,000s as 231d11h33m20s
  // (19,958,400 + 39,600 + 1,980 + 20). Each is looked for as a part of the listing, since nft
  // prints the remaining time after the time-out.
  const Case cases[] = {
      {"banned4", "198.51.100.7 timeout 1h"},
      {"banned4", "203.0.113.9 timeout 1h"},
      {"banned4_net", "198.51.100.0/24 timeout 2m"},
      {"banned6", "2001:db8::1 timeout 231d11h33m20s"},
      {"banned6_64", "2001:db8:1:2:: timeout 1h"},
      {"banned6_net", "2001:db8:2::/48 timeout 1h"},
      {"banned4_ports", "198.51.100.8 . 22 timeout 1h"},
      {"banned4_ports", "198.51.100.8 . 80 timeout 1h"},
      {"banned6_ports", "2001:db8::2 . 443 timeout 1h"},
      {"banned6_net_ports", "2001:db8:1::/64 . 22 timeout 1h"},
      {"banned4_net_ports", "198.51.100.64/26 . 22 timeout 1h"},
      {"banned4_net_ports", "198.51.100.64/26 . 443 timeout 1h"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Has(ListSet(ns, c.set), c.text)) << c.set << " lacks " << c.text << ":\n"
                                                 << ListSet(ns, c.set);
  }

  // Removing what is there and what is not: the absent ones are dropped.
  st = table.Replace({E("198.51.100.7/32"), E("192.0.2.200/32"), E("198.51.100.8/32", {22})},
                     {E("192.0.2.1/32")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(Has(ListSet(ns, "banned4"), "198.51.100.7"));
  EXPECT_TRUE(Has(ListSet(ns, "banned4"), "192.0.2.1 timeout 1h"));
  // The blank at the end keeps a longer port that starts with 22 from matching. Only port 22 was
  // lifted, so the entry for port 80 must still be there.
  EXPECT_FALSE(Has(ListSet(ns, "banned4_ports"), "198.51.100.8 . 22 "));
  EXPECT_TRUE(Has(ListSet(ns, "banned4_ports"), "198.51.100.8 . 80 "));
}

TEST(KernelTest, RemovalsTheKernelLacksAreDroppedWithoutDestroy) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  // Capabilities set by hand instead of probed, so that the path without "destroy" is tested even
  // where nft has that verb.
  table.SetCaps({true, false});
  ASSERT_TRUE(table.Ensure().has_value());
  ASSERT_TRUE(
      table.Add(std::vector<Element>{E("198.51.100.2/32"), E("2001:db8::/48")}).has_value());
  auto st = table.Replace({E("198.51.100.1/32"), E("198.51.100.2/32"), E("198.51.100.3/32"),
                           E("2001:db8::/48"), E("2001:db8:1::/48")},
                          {E("203.0.113.9/32")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(Has(ListSet(ns, "banned4"), "198.51.100.2"));
  EXPECT_FALSE(Has(ListSet(ns, "banned6_net"), "2001:db8::/48"));
  EXPECT_TRUE(Has(ListSet(ns, "banned4"), "203.0.113.9"));
}

// A layout under the table's name that is not the agent's (a set of one of
// its names with another type, a chain of someone else's) is replaced in one
// script by the table with the elements given, nested ranges in their
// overflow sets, which later removals reach.
TEST(KernelTest, EnsureWithReplacesAStaleLayoutByTheTableWithItsElements) {
  KORVANTILE_TEST_NAMESPACE(ns);
  auto stale = ns.Run({"nft", "-f", "-"},
                      "table inet korvantile {\n"
                      "\tset banned4 { type ipv4_addr; }\n"
                      "\tchain input { type filter hook input priority 0; policy accept; }\n"
                      "}\n");
  // Run can succeed while nft itself exits with an error, so both are checked; otherwise the test
  // might start without the stale table.
  ASSERT_TRUE(stale.has_value() && stale->exit.Ok());
  Table table(&ns.Applier());
  table.SetCaps({true, false});
  // Mend must fail on this layout, which shows that the rebuild below is really needed.
  ASSERT_FALSE(table.Mend().has_value());
  auto st = table.EnsureWith({E("198.51.100.7/32"), E("192.0.2.1/32", {22}), E("10.0.0.0/8"),
                              E("10.1.0.0/16")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string ruleset = ns.Ruleset();
  EXPECT_FALSE(Has(ruleset, "chain input")) << ruleset;
  // The stale banned4 had a type and no flags, so this text can only come from a set made anew.
  EXPECT_TRUE(Has(ListSet(ns, "banned4"), "flags timeout")) << ruleset;
  EXPECT_TRUE(Has(ListSet(ns, "banned4"), "198.51.100.7 timeout 1h")) << ruleset;
  EXPECT_TRUE(Has(ListSet(ns, "banned4_ports"), "192.0.2.1 . 22 timeout 1h")) << ruleset;
  EXPECT_TRUE(Has(ListSet(ns, "banned4_net"), "10.0.0.0/8 timeout 1h")) << ruleset;
  EXPECT_TRUE(Has(ListSet(ns, "banned4_net_16"), "10.1.0.0 timeout 1h")) << ruleset;
  // The caller names only the range; finding the set that holds it is left to the table.
  ASSERT_TRUE(table.Replace({E("10.1.0.0/16")}, {}).has_value());
  EXPECT_FALSE(Has(ListSet(ns, "banned4_net_16"), "10.1.0.0")) << ns.Ruleset();
}

TEST(KernelTest, NestedRangesAreAllBlocked) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  table.SetCaps({true, false});
  ASSERT_TRUE(table.Ensure().has_value());
  // Goes in by a call of its own, so the ranges in the next call meet one the kernel already
  // holds.
  ASSERT_TRUE(table.Add(std::vector<Element>{E("10.0.0.0/8", {}, 100s)}).has_value());
  // Inside the /8 and ending later; around it; nested within one batch; in
  // IPv6 as well. Without the overflow sets nft refuses each of these.
  auto st = table.Replace({}, {E("10.1.0.0/16", {}, 200s), E("0.0.0.0/4", {}, 300s),
                               E("172.16.0.0/12", {}, 60s), E("172.16.1.0/24", {}, 90s),
                               E("2001:db8::/32", {}, 60s), E("2001:db8:5::/48", {}, 90s)});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  struct Case {
    const char* set;
    const char* text;
  };
  const Case cases[] = {
      {"banned4_net", "10.0.0.0/8 timeout 1m40s"},      {"banned4_net", "172.16.0.0/12 timeout 1m"},
      {"banned4_net_16", "10.1.0.0 timeout 3m20s"},     {"banned4_net_4", "0.0.0.0 timeout 5m"},
      {"banned4_net_24", "172.16.1.0 timeout 1m30s"},   {"banned6_net", "2001:db8::/32 timeout 1m"},
      {"banned6_net_48", "2001:db8:5:: timeout 1m30s"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Has(ListSet(ns, c.set), c.text)) << c.set << " lacks " << c.text << ":\n"
                                                 << ns.Ruleset();
  }
  EXPECT_TRUE(Has(ns.Ruleset(),
                  "ip saddr & 255.255.0.0 == @banned4_net_16 ct direction original "
                  "counter name \"dropped\" drop"));

  // Lifting the nested range takes it out of its overflow set.
  ASSERT_TRUE(table.Replace({E("10.1.0.0/16")}, {}).has_value());
  EXPECT_FALSE(Has(ListSet(ns, "banned4_net_16"), "10.1.0.0"));
  // The surrounding /8 must survive the removal of the range nested in it.
  EXPECT_TRUE(Has(ListSet(ns, "banned4_net"), "10.0.0.0/8"));
}

// A UDP socket bound inside the namespace `ns` (made on a thread that
// joins the namespace; the socket stays there).
int UdpSocketIn(const std::string& ns, uint16_t port) {
  // Stays -1 when any step fails. setns moves only the calling thread, so the work is done on a
  // short-lived one and the test's own thread keeps its namespace; the join comes before fd is
  // read.
  int fd = -1;
  std::thread([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The address stays zero, which is INADDR_ANY, so the socket receives on whatever address the
    // namespace is given.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// Sends one datagram from the client namespace and reports whether the
// server's socket received it.
bool Delivered(TestNamespace& client, int server) {
  // /dev/udp is a redirection of bash's own, not a file, so a plain sh would not do.
  auto sent = client.Run({"bash", "-c", "echo ping > /dev/udp/198.51.100.2/9999"});
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
  pollfd p{server, POLLIN, 0};
  // Silence for 300 ms counts as a drop, so each check that expects one takes at least that long.
  if (::poll(&p, 1, 300) != 1) return false;
  char buf[64];
  // Receiving also empties the socket, so that this datagram is not taken for the next one.
  return ::recv(server, buf, sizeof buf, 0) > 0;
}

// Links the client (198.51.100.1) and the server (198.51.100.2) with a
// veth pair and waits until a datagram to the server's socket on port 9999
// (*sock) arrives.
void Link(TestNamespace& client, TestNamespace& server, int* sock) {
  // An ASSERT needs a function that returns void, which is why the socket goes out through a
  // pointer.
  proc::Spec spec;
  spec.program = "ip";
  spec.args = {"link", "add", "kv0", "netns", client.name(), "type", "veth",
               "peer", "name", "kv1", "netns", server.name()};
  auto out = proc::Run(spec);
  ASSERT_TRUE(out.has_value() && out->exit.Ok()) << (out ? out->err : out.error().message());
  // Both addresses lie in one /24, so the two ends reach each other without any further route.
  for (auto [ns, dev, addr] : {std::tuple{&client, "kv0", "198.51.100.1/24"},
                               std::tuple{&server, "kv1", "198.51.100.2/24"}}) {
    ASSERT_TRUE(ns->Run({"ip", "addr", "add", addr, "dev", dev}).has_value());
    ASSERT_TRUE(ns->Run({"ip", "link", "set", dev, "up"}).has_value());
  }
  *sock = UdpSocketIn(server.name(), 9999);
  ASSERT_GE(*sock, 0);
  bool up = false;
  // The first datagrams may be lost while the link comes up, so up to 20 are sent; with 300 ms of
  // waiting each, a dead link is given up after some six seconds.
  for (int i = 0; i < 20 && !up; ++i) up = Delivered(client, *sock);
  ASSERT_TRUE(up);
}

// A range ban limited to a port drops the range's packets to that port and
// lets those to other ports through.
TEST(KernelTest, ARangeBannedOnAPortIsDroppedThereOnly) {
  KORVANTILE_TEST_NAMESPACE(client);
  KORVANTILE_TEST_NAMESPACE(server);
  int sock = -1;
  Link(client, server, &sock);
  Table table(&server.Applier());
  auto caps = Probe(server.Applier());
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  // Without this ability the kernel cannot hold a range together with a port, and the bans below
  // would mean nothing.
  ASSERT_TRUE(caps->range_ports);
  table.SetCaps(*caps);
  ASSERT_TRUE(table.Ensure().has_value());
  // Shows that the empty table lets traffic through, so that a later loss can be put down to the
  // ban.
  EXPECT_TRUE(Delivered(client, sock));

  ASSERT_TRUE(table.Replace({}, {E("198.51.100.0/24", {9998})}).has_value());
  EXPECT_TRUE(Delivered(client, sock));
  // The /25 runs from .0 to .127 and includes the client. It lies inside the /24 banned above,
  // which stays in place, but the ports differ, so both fit in one set.
  ASSERT_TRUE(table.Replace({}, {E("198.51.100.0/25", {9999})}).has_value());
  EXPECT_TRUE(Has(ListSet(server, "banned4_net_ports"), "198.51.100.0/25 . 9999 timeout 1h"))
      << ListSet(server, "banned4_net_ports");
  EXPECT_FALSE(Delivered(client, sock));
  ::close(sock);
}

TEST(KernelTest, BannedAddressIsDroppedAndCountedAndPassesAfterItsTimeout) {
  KORVANTILE_TEST_NAMESPACE(client);
  KORVANTILE_TEST_NAMESPACE(server);
  int sock = -1;
  Link(client, server, &sock);
  Table table(&server.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  EXPECT_TRUE(Delivered(client, sock));

  ASSERT_TRUE(table.Replace({}, std::vector<Element>{E("198.51.100.1/32", {}, 2s)}).has_value());
  // Taken once the ban is in the kernel, so the time measured from here is a little shorter than
  // the ban's real age.
  auto banned_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(Delivered(client, sock));
  auto blocked = table.Blocked();
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message();
  EXPECT_TRUE(blocked->present);
  // A lower bound only, as the counter takes in whatever the rules drop, not just this test's
  // datagram.
  EXPECT_GE(blocked->packets, 1);
  EXPECT_GT(blocked->bytes, 0);

  bool after = false;
  // Tries until a datagram gets through; the limit of 10s, well above the ban's 2s, keeps a ban
  // that never ends from hanging the test.
  while (!after && std::chrono::steady_clock::now() - banned_at < 10s) {
    after = Delivered(client, sock);
  }
  EXPECT_TRUE(after);
  // Asks for 1s instead of the full 2s, since the clock was started after the ban began; it still
  // catches a ban that ends at once.
  EXPECT_GE(std::chrono::steady_clock::now() - banned_at, 1s);
  ::close(sock);

  // With the table gone the counter cannot be read: zeros, not present.
  ASSERT_TRUE(server.Run({"nft", "delete", "table", "inet", "korvantile"}).has_value());
  auto gone = table.Blocked();
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->present);
}

}  // namespace
}  // namespace korvantile::nft
