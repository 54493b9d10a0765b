#include "internal/attrib/index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvantile::attrib {
namespace {

constexpr int64_t kT = 1760097336;

struct Add {
  std::string ip;
  int64_t at;
  int port;
  std::string request;
  std::string host;
};

struct Ask {
  std::string ip;
  int64_t at;
  std::string method, path, query;
};

TEST(IndexTest, Lookup) {
  struct Case {
    std::string name;
    std::vector<Add> adds;
    Ask ask;
    std::optional<Index::Found> want;
  };
  const std::string req = "GET /a?b=1 HTTP/1.1";
  const std::vector<Add> one = {{"198.51.100.1", kT, 4001, req, "shop"}};
  const Case cases[] = {
      {"request, method and query",
       one,
       {"198.51.100.1", kT, "GET", "/a", "b=1"},
       Index::Found{4001, "shop"}},
      {"no method, no query", one, {"198.51.100.1", kT, "", "/a", ""}, Index::Found{4001, "shop"}},
      {"empty path matches any request",
       one,
       {"198.51.100.1", kT, "POST", "", ""},
       Index::Found{4001, "shop"}},
      {"path with its query is not the path",
       one,
       {"198.51.100.1", kT, "GET", "/a?b=1", ""},
       std::nullopt},
      {"other query", one, {"198.51.100.1", kT, "GET", "/a", "b=2"}, std::nullopt},
      {"other method", one, {"198.51.100.1", kT, "POST", "/a", "b=1"}, std::nullopt},
      {"query asked of a target without one",
       {{"198.51.100.1", kT, 4001, "GET /a HTTP/1.1", ""}},
       {"198.51.100.1", kT, "GET", "/a", "b=1"},
       std::nullopt},
      {"request of one word never matches a path",
       {{"198.51.100.1", kT, 4001, "GET", ""}},
       {"198.51.100.1", kT, "GET", "/a", ""},
       std::nullopt},
      {"entry without request matches any path",
       {{"198.51.100.1", kT, 4001, "", "h"}},
       {"198.51.100.1", kT, "GET", "/x", "y"},
       Index::Found{4001, "h"}},
      {"two forms of one address are two keys",
       {{"::ffff:198.51.100.1", kT, 4001, "", ""}},
       {"198.51.100.1", kT, "", "", ""},
       std::nullopt},
      {"second before",
       {{"198.51.100.1", kT - 1, 4001, "", ""}},
       {"198.51.100.1", kT, "", "", ""},
       Index::Found{4001, ""}},
      {"second after, once the second before was tried",
       {{"198.51.100.1", kT + 1, 4002, "", ""},
        {"198.51.100.1", kT - 1, 4001, "GET /other HTTP/1.1", ""}},
       {"198.51.100.1", kT, "GET", "/a", ""},
       Index::Found{4002, ""}},
      {"two seconds away is too far",
       {{"198.51.100.1", kT + 2, 4001, "", ""}},
       {"198.51.100.1", kT, "", "", ""},
       std::nullopt},
      {"same port twice gives the first host",
       {{"198.51.100.1", kT, 4001, "", "first"}, {"198.51.100.1", kT, 4001, "", "second"}},
       {"198.51.100.1", kT, "", "", ""},
       Index::Found{4001, "first"}},
      {"different ports: not found, neighbours not tried",
       {{"198.51.100.1", kT, 4001, "", ""},
        {"198.51.100.1", kT, 4002, "", ""},
        {"198.51.100.1", kT - 1, 4003, "", ""}},
       {"198.51.100.1", kT, "", "", ""},
       std::nullopt},
      {"the request picks one of two ports",
       {{"198.51.100.1", kT, 4001, "GET /a HTTP/1.1", ""},
        {"198.51.100.1", kT, 4002, "GET /b HTTP/1.1", ""}},
       {"198.51.100.1", kT, "GET", "/b", ""},
       Index::Found{4002, ""}},
      {"empty index", {}, {"198.51.100.1", kT, "", "", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    Index idx;
    for (const Add& a : c.adds) idx.Add(a.ip, a.at, a.port, a.request, a.host);
    auto got = idx.Lookup(c.ask.ip, c.ask.at, c.ask.method, c.ask.path, c.ask.query);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(IndexTest, KeyCapEvictsTheOldestTenth) {
  struct Case {
    size_t max_keys;
    int added;
    size_t want_keys;
    int first_kept;  // index of the first key still held
  };
  const Case cases[] = {
      {10, 11, 10, 1},     // the eleventh key evicts the first only
      {100, 101, 91, 10},  // the hundred-and-first evicts the first ten
      {100, 100, 100, 0},
  };
  for (const Case& c : cases) {
    Index idx(Index::Limits{.max_keys = c.max_keys});
    for (int i = 0; i < c.added; ++i) idx.Add("198.51.100.1", kT + i, 1000 + i, "", "");
    EXPECT_EQ(idx.Keys(), c.want_keys) << c.max_keys;
    // Neighbouring seconds are tried, so ask two away from the evicted one.
    if (c.first_kept > 0) {
      EXPECT_FALSE(idx.Lookup("198.51.100.1", kT + c.first_kept - 2, "", "", "")) << c.max_keys;
    }
    auto kept = idx.Lookup("198.51.100.1", kT + c.first_kept, "", "", "");
    ASSERT_TRUE(kept) << c.max_keys;
    EXPECT_EQ(kept->port, 1000 + c.first_kept) << c.max_keys;
  }
}

TEST(IndexTest, PruneStopsAtTheFirstYoungKey) {
  Index idx(Index::Limits{.max_age_seconds = 300});
  idx.Add("a", kT, 1, "", "");
  idx.Add("b", kT + 100, 2, "", "");
  idx.Add("c", kT - 1000, 3, "", "");  // old, but behind a younger key
  idx.Prune(kT + 350);                 // a goes; b is young; c stays behind it
  EXPECT_FALSE(idx.Lookup("a", kT, "", "", ""));
  EXPECT_TRUE(idx.Lookup("c", kT - 1000, "", "", ""));
  EXPECT_EQ(idx.Keys(), 2u);
  idx.Prune(kT + 401);  // b ages out, and c with it
  EXPECT_EQ(idx.Keys(), 0u);
  EXPECT_EQ(idx.Entries(), 0u);
}

TEST(IndexTest, PruneKeepsTheKeyAtTheCutoff) {
  Index idx(Index::Limits{.max_age_seconds = 300});
  idx.Add("a", kT, 1, "", "");
  idx.Prune(kT + 300);
  EXPECT_EQ(idx.Keys(), 1u);
  idx.Prune(kT + 301);
  EXPECT_EQ(idx.Keys(), 0u);
}

// One address sending thousands of requests in one second keeps a bounded
// number of entries, a lookup never answers for a request it forgot, and
// never answers a port that one of the forgotten requests could contradict.
TEST(IndexTest, EntriesUnderOneKeyAreBounded) {
  struct Case {
    std::string name;
    bool mixed_ports;      // the flood comes from two ports
    bool differ_beyond;    // only a forgotten request carries another port
    std::string ask_path;  // "" asks for any request
    std::optional<int> want_port;
  };
  const Case cases[] = {
      {"one port, kept request", false, false, "/p/3", 5000},
      // A dropped request is not known: the lookup goes on to the neighbouring
      // seconds, which hold nothing here.
      {"one port, forgotten request", false, false, "/p/9000", std::nullopt},
      {"one port, any request", false, false, "", 5000},
      {"two ports, kept request", true, false, "/p/3", std::nullopt},
      {"two ports, any request", true, false, "", std::nullopt},
      {"kept requests agree, a forgotten one differs", false, true, "/p/3", std::nullopt},
  };
  const size_t cap = 16;
  for (const Case& c : cases) {
    Index idx(Index::Limits{.max_per_key = cap});
    for (int i = 0; i < 10000; ++i) {
      int port = 5000;
      if (c.mixed_ports && i % 2 == 1) port = 5001;
      if (c.differ_beyond && i == 9999) port = 6000;
      idx.Add("198.51.100.1", kT, port, "GET /p/" + std::to_string(i) + " HTTP/2.0", "shop");
    }
    EXPECT_EQ(idx.Keys(), 1u) << c.name;
    EXPECT_EQ(idx.Entries(), cap) << c.name;
    auto got = idx.Lookup("198.51.100.1", kT, "GET", c.ask_path, "");
    ASSERT_EQ(got.has_value(), c.want_port.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->port, *c.want_port) << c.name;
      EXPECT_EQ(got->host, "shop") << c.name;
    }
  }
}

// Past the cap of entries under one key, what was dropped answers nothing: a
// lookup for a request the key never kept goes on to the neighbouring
// seconds, unless a dropped entry could have been it and carried another
// port.
TEST(IndexTest, DroppedEntriesAnswerOnlyWhatWasKept) {
  struct Case {
    std::string name;
    std::vector<Add> beyond;  // added to a full key at kT after its 4 entries
    std::vector<Add> around;  // other seconds
    Ask ask;
    std::optional<Index::Found> want;
  };
  const std::string ip = "198.51.100.1";
  const Case cases[] = {
      {"a request seen only beyond the cap: the next second answers",
       {{ip, kT, 7000, "GET /b HTTP/1.1", "b"}},
       {{ip, kT + 1, 7001, "GET /c HTTP/1.1", "c"}},
       {ip, kT, "GET", "/c", ""},
       Index::Found{7001, "c"}},
      {"the dropped request itself is not answered from its second",
       {{ip, kT, 7000, "GET /b HTTP/1.1", "b"}},
       {},
       {ip, kT, "GET", "/b", ""},
       std::nullopt},
      {"a kept request whose port a dropped entry contradicts",
       {{ip, kT, 7000, "GET /a HTTP/1.1", "a"}},
       {},
       {ip, kT, "GET", "/a", "q=1"},
       std::nullopt},
      {"a kept request, the dropped entries on its port",
       {{ip, kT, 5002, "GET /b HTTP/1.1", "a"}},
       {},
       {ip, kT, "GET", "/a", "q=2"},
       Index::Found{5002, "a"}},
      {"a dropped entry without request matches anything: no neighbour is tried",
       {{ip, kT, 7000, "", ""}},
       {{ip, kT + 1, 7001, "GET /c HTTP/1.1", "c"}},
       {ip, kT, "GET", "/c", ""},
       std::nullopt},
      {"a copy of a kept entry is no dropped entry",
       {{ip, kT, 5000, "GET /a?q=0 HTTP/1.1", "a"}},
       {},
       {ip, kT, "GET", "/a", "q=0"},
       Index::Found{5000, "a"}},
  };
  for (const Case& c : cases) {
    Index idx(Index::Limits{.max_per_key = 4});
    for (int i = 0; i < 4; ++i)
      idx.Add(ip, kT, 5000 + i, "GET /a?q=" + std::to_string(i) + " HTTP/1.1", "a");
    for (const Add& a : c.beyond) idx.Add(a.ip, a.at, a.port, a.request, a.host);
    for (const Add& a : c.around) idx.Add(a.ip, a.at, a.port, a.request, a.host);
    EXPECT_EQ(idx.Entries(), 4u + c.around.size()) << c.name;
    auto got = idx.Lookup(c.ask.ip, c.ask.at, c.ask.method, c.ask.path, c.ask.query);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The flood of one request over one connection, the usual shape of a
// password-guessing run, keeps one entry and stays answerable.
TEST(IndexTest, RepeatedEntriesAreKeptOnce) {
  Index idx(Index::Limits{.max_per_key = 4});
  for (int i = 0; i < 1000; ++i) idx.Add("198.51.100.1", kT, 5000, "POST /login HTTP/1.1", "h");
  idx.Add("198.51.100.1", kT, 5001, "GET /b HTTP/1.1", "h");
  EXPECT_EQ(idx.Entries(), 2u);
  EXPECT_EQ(idx.Lookup("198.51.100.1", kT, "POST", "/login", ""), (Index::Found{5000, "h"}));
  EXPECT_EQ(idx.Lookup("198.51.100.1", kT, "GET", "/b", ""), (Index::Found{5001, "h"}));
}

TEST(IndexTest, EvictionAndPruneReleaseEntries) {
  Index idx(Index::Limits{.max_keys = 10, .max_per_key = 4});
  for (int i = 0; i < 11; ++i) {
    for (int j = 0; j < 6; ++j) idx.Add("198.51.100.1", kT + i, 1 + j, "", "");
  }
  EXPECT_EQ(idx.Keys(), 10u);
  EXPECT_EQ(idx.Entries(), 40u);
}

// Adds and prunes on one thread, lookups on others, as the agent's main loop
// and the controller link do; run under ThreadSanitizer.
TEST(IndexTest, ConcurrentUse) {
  Index idx(Index::Limits{.max_keys = 1000, .max_age_seconds = 5});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load()) {
        auto got =
            idx.Lookup("198.51.100." + std::to_string(n % 50), kT + n % 2000, "GET", "/x", "");
        if (got) {
          EXPECT_GT(got->port, 0);
        }
        ++n;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    idx.Add("198.51.100." + std::to_string(i % 50), kT + i / 10, 1 + i % 60000, "GET /x HTTP/1.1",
            "h");
    if (i % 100 == 0) idx.Prune(kT + i / 10);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LE(idx.Keys(), 1000u);
}

}  // namespace
}  // namespace korvantile::attrib
