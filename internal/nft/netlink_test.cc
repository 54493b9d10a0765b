// What the netlink reader reads of the agent's table against the real
// kernel, in a network namespace made for each test, and the table mended
// in place after the faults a firewall reload or a hand makes.
#include "internal/nft/netlink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/nft/element_testing.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"

namespace korvantile::nft {
namespace {

using testing::E;

// Runs fn on a thread of its own inside the namespace (a netlink socket
// belongs to the namespace of the thread that opens it).
void InNamespace(const TestNamespace& ns, const std::function<void()>& fn) {
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  }).join();
}

TableShape ShapeIn(const TestNamespace& ns, Netlink& netlink) {
  TableShape shape;
  InNamespace(ns, [&] {
    auto got = netlink.Shape("korvantile");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    shape = *got;
  });
  return shape;
}

std::set<std::string> TextsIn(const TestNamespace& ns, const std::string& set) {
  std::set<std::string> texts;
  InNamespace(ns, [&] {
    auto st = Netlink().Elements("korvantile", set,
                                 [&](const Held& h) { texts.insert(HeldText(h)); });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  });
  return texts;
}

void NftIn(TestNamespace& ns, const std::string& command) {
  auto out = ns.Run({"sh", "-c", "nft " + command});
  ASSERT_TRUE(out.has_value() && out->exit.Ok()) << command << (out ? out->err : "");
}

TEST(NetlinkTest, ReadsEveryKindOfElementAsTheScriptsWriteIt) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  struct Case {
    Element element;
    std::string set;
    std::set<std::string> texts;
  };
  const std::vector<Case> cases = {
      {E("198.51.100.7/32"), "banned4", {"198.51.100.7"}},
      {E("2001:db8::7/128"), "banned6", {"2001:db8::7"}},
      {E("2001:db8:1::/64"), "banned6_64", {"2001:db8:1::"}},
      {E("10.0.0.0/24"), "banned4_net", {"10.0.0.0/24"}},
      {E("10.2.0.0/16"), "banned4_net", {"10.0.0.0/24", "10.2.0.0/16"}},
      {E("255.255.255.0/24"), "banned4_net", {"10.0.0.0/24", "10.2.0.0/16", "255.255.255.0/24"}},
      {E("2001:db8:2::/48"), "banned6_net", {"2001:db8:2::/48"}},
      {E("198.51.100.8/32", {22, 80}), "banned4_ports", {"198.51.100.8 . 22", "198.51.100.8 . 80"}},
      {E("2001:db8::8/128", {22}), "banned6_ports", {"2001:db8::8 . 22"}},
      {E("192.0.2.0/24", {22}), "banned4_net_ports", {"192.0.2.0/24 . 22"}},
      {E("2001:db8:3::/64", {443}), "banned6_net_ports", {"2001:db8:3::/64 . 443"}},
      // Nested in 10.2.0.0/16: the overflow set of its length.
      {E("10.2.3.0/24"), "banned4_net_24", {"10.2.3.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element.prefix.ToString());
    ASSERT_TRUE(table.Replace({}, {c.element}).has_value());
    EXPECT_EQ(TextsIn(ns, c.set), c.texts);
    auto rendered = Render(Entry{c.element, c.set.find("_net_2") != std::string::npos, true}, false);
    ASSERT_TRUE(rendered.has_value());
    for (const std::string& text : rendered->texts) EXPECT_TRUE(c.texts.contains(text)) << text;
  }
  InNamespace(ns, [] {
    auto st = Netlink().Elements("korvantile", "nosuchset", [](const Held&) {});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(errors::Code::kNotFound)) << st.error().message();
    // A stop asked for ends the dump before anything is handed on.
    std::stop_source stopped;
    stopped.request_stop();
    int handed = 0;
    st = Netlink().Elements("korvantile", "banned4", [&](const Held&) { ++handed; },
                            stopped.get_token());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(errors::Code::kCanceled)) << st.error().message();
    EXPECT_EQ(handed, 0);
  });
}

// The netlink sockets of nf_tables this process holds, by descriptor.
std::set<int> NetfilterSockets() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int domain = 0, protocol = 0;
    socklen_t len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) continue;
    if (domain == AF_NETLINK && protocol == NETLINK_NETFILTER) fds.insert(fd);
  }
  return fds;
}

// One reader asked again and again, as the kernel watch asks it, on the
// socket it keeps: a table made, gone, made anew and flushed.
TEST(NetlinkTest, TheShapeTellsATableMadeAnewAndWhatItLost) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  Netlink netlink;
  const TableShape built = ShapeIn(ns, netlink);
  EXPECT_TRUE(built.present);
  EXPECT_TRUE(built.inbound);
  EXPECT_EQ(built.sets.size(), 9u);
  EXPECT_EQ(built.inbound_rules, 14);  // 13 drop rules and the jump
  NftIn(ns, "delete table inet korvantile");
  EXPECT_FALSE(ShapeIn(ns, netlink).present);
  ASSERT_TRUE(table.Ensure().has_value());
  const TableShape again = ShapeIn(ns, netlink);
  EXPECT_NE(again.handle, built.handle);
  EXPECT_EQ(again.sets, built.sets);
  NftIn(ns, "flush chain inet korvantile inbound");
  const TableShape flushed = ShapeIn(ns, netlink);
  EXPECT_EQ(flushed.inbound_rules, 0);
  EXPECT_EQ(flushed.inbound_handle, again.inbound_handle);
}

// The socket a reader keeps for the shape, broken under it (its
// descriptor made /dev/null): that check fails, the next one asks on a
// socket of its own and reads the shape whole again.
TEST(NetlinkTest, AShapeCheckAfterABrokenSocketAsksOnANewOne) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  Netlink netlink;
  const std::set<int> before = NetfilterSockets();
  const TableShape built = ShapeIn(ns, netlink);
  std::vector<int> kept;
  std::ranges::set_difference(NetfilterSockets(), before, std::back_inserter(kept));
  ASSERT_EQ(kept.size(), 1u) << "the shape keeps one socket";
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, kept[0]), kept[0]);
  ::close(null_fd);
  InNamespace(ns, [&] { EXPECT_FALSE(netlink.Shape("korvantile").has_value()); });
  const TableShape again = ShapeIn(ns, netlink);
  EXPECT_TRUE(again.present);
  EXPECT_EQ(again.handle, built.handle);
  EXPECT_EQ(again.sets, built.sets);
  EXPECT_EQ(again.inbound_rules, built.inbound_rules);
}

// The table mended after each fault holds its whole shape again, and
// every element the fault left is still there: nothing is deleted to mend.
TEST(NetlinkTest, AMendPutsTheShapeBackAndKeepsEveryElement) {
  struct Case {
    std::string name;
    std::string fault;  // an nft command
    bool kept;          // the element left by the fault is still there
  };
  const std::vector<Case> cases = {
      {"the ruleset flushed", "flush ruleset", false},
      {"the inbound chain deleted", "delete chain inet korvantile inbound", true},
      {"a set deleted with its rules", "flush chain inet korvantile inbound \\; delete set inet korvantile banned6", true},
      {"an element deleted", "delete element inet korvantile banned4 { 198.51.100.9 }", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KORVANTILE_TEST_NAMESPACE(ns);
    Table table(&ns.Applier());
    ASSERT_TRUE(table.Ensure().has_value());
    ASSERT_TRUE(table.Replace({}, {E("198.51.100.7/32"), E("198.51.100.9/32"), E("10.2.0.0/16"),
                                   E("10.2.3.0/24")})
                    .has_value());
    Netlink netlink;
    const TableShape built = ShapeIn(ns, netlink);
    NftIn(ns, c.fault);
    ASSERT_TRUE(table.Mend().has_value());
    const TableShape mended = ShapeIn(ns, netlink);
    EXPECT_EQ(mended.sets, built.sets);
    EXPECT_EQ(mended.inbound_rules, built.inbound_rules);
    EXPECT_EQ(TextsIn(ns, "banned4").contains("198.51.100.7"), c.kept);
    EXPECT_EQ(TextsIn(ns, "banned4_net_24").contains("10.2.3.0"), c.kept);
    // The mend again on a whole table changes nothing it holds.
    ASSERT_TRUE(table.Mend().has_value());
    EXPECT_EQ(ShapeIn(ns, netlink), mended);
  }
}

TEST(NetlinkTest, AStaleLayoutUnderTheTablesNameIsNoMend) {
  KORVANTILE_TEST_NAMESPACE(ns);
  NftIn(ns, "add table inet korvantile \\; add set inet korvantile banned4 { type ipv6_addr \\; }");
  Table table(&ns.Applier());
  EXPECT_FALSE(table.Mend().has_value());
}

// nf_tables' news of the table, whoever changed it: the elements added
// (named), the elements taken out (named) unless added again after (a
// replacement), and what else was taken out; nothing of another table's
// changes, of the elements of its sets of other names, or of a set added.
TEST(NetlinkTest, TheNewsTellsWhatWasAddedAndWhatTakenOut) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  struct Case {
    std::string command;  // "" nothing
    size_t came = 0;
    bool taken = false;
    size_t gone = 0;
  };
  const std::vector<Case> cases = {
      {""},
      {"add element inet korvantile banned4 { 192.0.2.1, 192.0.2.2 }", 2},
      {"delete element inet korvantile banned4 { 192.0.2.1 }", 0, false, 1},
      // A replacement, in one transaction and in two: no loss.
      {"delete element inet korvantile banned4 { 192.0.2.2 } \\; "
       "add element inet korvantile banned4 { 192.0.2.2 timeout 1h }",
       1},
      {"delete element inet korvantile banned4 { 192.0.2.2 }", 0, false, 1},
      {"add element inet korvantile banned4 { 192.0.2.2 timeout 1h }", 1},
      // Added, then taken out: gone.
      {"add element inet korvantile banned4 { 192.0.2.3 } \\; "
       "delete element inet korvantile banned4 { 192.0.2.3 }",
       1, false, 1},
      {"flush set inet korvantile banned4", 0, false, 1},
      {"add table inet other \\; add set inet other s { type ipv4_addr \\; } \\; delete table inet other"},
      // A set of another name (the published lists') and its elements.
      {"add set inet korvantile feed4_t { type ipv4_addr \\; }"},
      {"add element inet korvantile feed4_t { 192.0.2.9 } \\; delete element inet korvantile feed4_t { 192.0.2.9 }"},
      {"flush ruleset", 0, true},
  };
  InNamespace(ns, [&] {
    Netlink netlink;
    auto first = netlink.Changed("korvantile", "banned");
    ASSERT_TRUE(first.has_value());
    // Nothing known before it listened.
    EXPECT_TRUE(first->added && first->taken && first->lost);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      if (!c.command.empty()) NftIn(ns, c.command);
      auto news = netlink.Changed("korvantile", "banned");
      ASSERT_TRUE(news.has_value()) << news.error().message();
      EXPECT_FALSE(news->added);
      EXPECT_EQ(news->came.size(), c.came);
      EXPECT_EQ(news->taken, c.taken);
      EXPECT_EQ(news->gone.size(), c.gone);
      EXPECT_TRUE(news->unnamed.empty());
      EXPECT_FALSE(news->lost);
    }
  });
}

// The wait for news: at once before anything listens; once listening,
// until news of the table comes, an interrupt (made before the wait or
// during it, from another thread) or its bound; an interrupt ends one wait
// alone, so the last wait runs to its bound. No case may take the long one.
TEST(NetlinkTest, TheWaitForNewsEndsWithNewsAnInterruptOrItsBound) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  constexpr std::chrono::seconds kLong(120);
  InNamespace(ns, [&] {
    Netlink netlink;
    auto took = [&](std::chrono::milliseconds most, const std::function<void()>& meanwhile) {
      const auto began = std::chrono::steady_clock::now();
      std::jthread beside(meanwhile);
      netlink.AwaitNews(most);
      return std::chrono::steady_clock::now() - began;
    };
    EXPECT_LT(took(kLong, [] {}), kLong / 2) << "nothing listens yet";
    ASSERT_TRUE(netlink.Changed("korvantile", "banned").has_value());
    struct Case {
      const char* name;
      std::chrono::milliseconds most;
      std::function<void()> before, meanwhile;
    };
    const std::vector<Case> cases = {
        {"news", kLong, [] {},
         [&] { NftIn(ns, "add element inet korvantile banned4 { 192.0.2.1 }"); }},
        {"an interrupt before", kLong, [&] { netlink.InterruptNews(); }, [] {}},
        {"an interrupt during", kLong, [] {},
         [&] {
           std::this_thread::yield();
           netlink.InterruptNews();
         }},
        {"the bound", std::chrono::milliseconds(50), [] {}, [] {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.before();
      const auto spent = took(c.most, c.meanwhile);
      EXPECT_LT(spent, kLong / 2);
      // Nothing left by a case before (an interrupt, news) ends it early.
      if (c.most < kLong) {
        EXPECT_GE(spent, c.most);
      }
      // The news read, nothing is left for the next wait but its bound.
      ASSERT_TRUE(netlink.Changed("korvantile", "banned").has_value());
    }
  });
}

TEST(NetlinkTest, RangePrefixTakesOnlyCidrRanges) {
  struct Case {
    std::vector<uint8_t> first, last;
    std::string want;  // "" none
  };
  const std::vector<Case> cases = {
      {{10, 0, 0, 0}, {10, 0, 0, 255}, "10.0.0.0/24"},
      {{10, 0, 0, 7}, {10, 0, 0, 7}, "10.0.0.7/32"},
      {{0, 0, 0, 0}, {255, 255, 255, 255}, "0.0.0.0/0"},
      {{10, 0, 0, 1}, {10, 0, 0, 255}, ""},
      {{10, 0, 0, 0}, {10, 0, 1, 254}, ""},
      {{10, 0, 0, 0}, {10, 0, 0}, ""},
  };
  for (const Case& c : cases) {
    auto p = RangePrefix(c.first, c.last);
    EXPECT_EQ(p ? p->ToString() : "", c.want);
  }
}

// Every kind of element the agent writes is named by the news as added,
// as the set holds it, and taken out by hand, as taken out; the lookup of
// that one element says the kernel holds it before and not after; a flush
// of a few elements names them too, elements past kGoneMost are too many
// to name (their set is), a set added is no news of elements, one deleted
// is named by no element, and additions past kCameMost are only said.
TEST(NetlinkTest, TheNewsNamesEachElementTakenOutAndALookUpSaysWhetherItIsHeld) {
  KORVANTILE_TEST_NAMESPACE(ns);
  Table table(&ns.Applier());
  ASSERT_TRUE(table.Ensure().has_value());
  struct Case {
    Element element;
    std::vector<Element> beside;  // written with it (a range it nests in)
    std::string set;
    std::string text;  // one of the element's texts, taken out by hand
    std::vector<std::string> neighbours = {};  // held beside it, not the same element
  };
  const std::vector<Case> cases = {
      {E("198.51.100.7/32"), {}, "banned4", "198.51.100.7"},
      {E("2001:db8::7/128"), {}, "banned6", "2001:db8::7"},
      {E("2001:db8:1::/64"), {}, "banned6_64", "2001:db8:1::"},
      {E("10.0.0.0/24"), {}, "banned4_net", "10.0.0.0/24", {"10.0.0.0/25", "10.0.0.0/23"}},
      {E("255.255.255.0/24"), {}, "banned4_net", "255.255.255.0/24", {"255.255.255.0/25"}},
      {E("2001:db8:2::/48"), {}, "banned6_net", "2001:db8:2::/48", {"2001:db8:2::/49"}},
      {E("198.51.100.8/32", {22, 80}), {}, "banned4_ports", "198.51.100.8 . 80",
       {"198.51.100.8 . 81"}},
      {E("2001:db8::8/128", {22}), {}, "banned6_ports", "2001:db8::8 . 22"},
      {E("192.0.2.0/24", {22}), {}, "banned4_net_ports", "192.0.2.0/24 . 22",
       {"192.0.2.0/25 . 22", "192.0.2.0/24 . 23"}},
      {E("2001:db8:3::/64", {443}), {}, "banned6_net_ports", "2001:db8:3::/64 . 443"},
      {E("10.2.3.0/24"), {E("10.2.0.0/16")}, "banned4_net_24", "10.2.3.0"},
  };
  InNamespace(ns, [&] {
    Netlink netlink;
    ASSERT_TRUE(netlink.Changed("korvantile", "banned").has_value());  // begins listening
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      std::vector<Element> written = c.beside;
      written.push_back(c.element);
      ASSERT_TRUE(table.Replace({}, written).has_value());
      auto held = ParseHeld(c.text);
      ASSERT_TRUE(held.has_value());
      auto came = netlink.Changed("korvantile", "banned");
      ASSERT_TRUE(came.has_value()) << came.error().message();
      EXPECT_FALSE(came->added);
      EXPECT_NE(std::find(came->came.begin(), came->came.end(), InSet{c.set, *held}),
                came->came.end());
      EXPECT_EQ(HeldText(*held), c.text);
      auto before = netlink.Holds("korvantile", c.set, *held);
      ASSERT_TRUE(before.has_value()) << before.error().message();
      EXPECT_TRUE(*before);
      for (const std::string& other : c.neighbours) {
        auto held_other = netlink.Holds("korvantile", c.set, *ParseHeld(other));
        ASSERT_TRUE(held_other.has_value()) << held_other.error().message();
        EXPECT_FALSE(*held_other) << other;
      }
      NftIn(ns, "delete element inet korvantile " + c.set + " { " + c.text + " }");
      auto news = netlink.Changed("korvantile", "banned");
      ASSERT_TRUE(news.has_value()) << news.error().message();
      EXPECT_FALSE(news->taken);
      EXPECT_EQ(news->gone, (std::vector<InSet>{{c.set, *held}}));
      auto after = netlink.Holds("korvantile", c.set, *held);
      ASSERT_TRUE(after.has_value()) << after.error().message();
      EXPECT_FALSE(*after);
    }
    // A flush of a few elements names each.
    ASSERT_TRUE(table.Replace({}, {E("198.51.100.1/32"), E("198.51.100.2/32")}).has_value());
    ASSERT_TRUE(netlink.Changed("korvantile", "banned").has_value());
    NftIn(ns, "flush set inet korvantile banned4");
    auto flushed = netlink.Changed("korvantile", "banned");
    ASSERT_TRUE(flushed.has_value());
    std::set<std::string> texts;
    for (const InSet& g : flushed->gone) texts.insert(g.set + " " + HeldText(g.held));
    EXPECT_EQ(texts, (std::set<std::string>{"banned4 198.51.100.1", "banned4 198.51.100.2"}));
    // Too many to name, and a set deleted.
    std::vector<Element> many;
    for (size_t i = 0; i <= kGoneMost; ++i) {
      many.push_back(E(fmt::format("10.9.{}.{}/32", i >> 8, i & 255)));
    }
    ASSERT_TRUE(table.Replace({}, many).has_value());
    ASSERT_TRUE(netlink.Changed("korvantile", "banned").has_value());
    NftIn(ns, "flush set inet korvantile banned4");
    auto too_many = netlink.Changed("korvantile", "banned");
    ASSERT_TRUE(too_many.has_value());
    EXPECT_FALSE(too_many->taken);
    EXPECT_TRUE(too_many->gone.empty());
    EXPECT_EQ(too_many->unnamed, std::set<std::string>{"banned4"});
    NftIn(ns, "add set inet korvantile banned4_other { type ipv4_addr \\; }");
    auto set_added = netlink.Changed("korvantile", "banned");
    ASSERT_TRUE(set_added.has_value());
    EXPECT_FALSE(set_added->added || set_added->taken);
    EXPECT_TRUE(set_added->came.empty());
    NftIn(ns, "flush chain inet korvantile inbound \\; delete set inet korvantile banned6");
    auto set_gone = netlink.Changed("korvantile", "banned");
    ASSERT_TRUE(set_gone.has_value());
    EXPECT_TRUE(set_gone->taken);
    EXPECT_TRUE(set_gone->gone.empty());
    EXPECT_FALSE(netlink.Holds("korvantile", "banned6", *ParseHeld("2001:db8::7")).has_value());
    std::vector<Element> more;
    for (size_t i = 0; i <= kCameMost; ++i) {
      more.push_back(E(fmt::format("10.{}.{}.{}/32", 10 + (i >> 16), (i >> 8) & 255, i & 255)));
    }
    ASSERT_TRUE(table.Replace({}, more).has_value());
    auto past = netlink.Changed("korvantile", "banned");
    ASSERT_TRUE(past.has_value());
    EXPECT_TRUE(past->added);
    EXPECT_EQ(past->came.size(), kCameMost);
  });
}

}  // namespace
}  // namespace korvantile::nft
