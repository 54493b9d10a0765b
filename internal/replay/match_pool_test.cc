#include "internal/replay/match_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/timefmt/timefmt.h"

namespace korvantile::replay {
namespace {

std::shared_ptr<config::Parser> P(std::string name, std::string category, std::string pattern) {
  auto p = std::make_shared<config::Parser>();
  p->name = std::move(name);
  p->category = std::move(category);
  p->pattern = std::move(pattern);
  return p;
}

// What the drain was handed, in order: each batch's source and line count,
// and every hit as its parser and line.
struct Drained {
  std::vector<std::string> batches;
  std::vector<std::string> hits;
  size_t lines = 0;
};

// Lines of two files by turns, in runs of different lengths, so that
// batches end both on a change of file and on a full batch; a third of
// them hit, some twice (both auth parsers).
struct Fed {
  const Source* src;
  std::string line;
};

std::vector<Fed> Lines(const Source& auth, const Source& web) {
  std::vector<Fed> out;
  for (int run = 0; run < 12; ++run) {
    const Source& src = run % 2 == 0 ? auth : web;
    for (int i = 0; i < 50 + run * 37; ++i) {
      std::string line = "line " + std::to_string(out.size());
      if (i % 3 == 0) line += " fail from 192.0.2." + std::to_string(i % 250);
      if (i % 9 == 0) line += " probe";
      out.push_back(Fed{&src, std::move(line)});
    }
  }
  return out;
}

Drained Drive(int threads, size_t batch_bytes, size_t stop_after = SIZE_MAX) {
  const std::vector<std::shared_ptr<config::Parser>> parsers = {
      P("fail", "auth", R"(fail from (?P<host>\S+))"),
      P("probe", "auth", R"(probe$)"),
      P("web-fail", "web", R"(fail from (?P<host>\S+))"),
  };
  const Source auth{.path = "/var/log/auth.log", .category = "auth"};
  const Source web{.path = "/var/log/web.log", .category = "web"};
  std::stop_source stop;
  Drained d;
  // The drain runs on the pool's drainer: what it gathers is read once
  // Flush returns.
  auto pool = MatchPool::New(
      parsers, threads, batch_bytes, timefmt::InLocalZone(0),
      [&](Batch& b) {
        d.batches.push_back(b.src->path + " " + std::to_string(b.lines()));
        d.lines += b.lines();
        for (const Found& f : b.found) {
          d.hits.push_back(std::to_string(f.parser) + " " +
                           std::string(f.fields.raw.get(), f.fields.raw_size));
        }
      },
      stop.get_token());
  EXPECT_TRUE(pool) << pool.error().message();
  if (!pool) return d;
  const std::vector<Fed> lines = Lines(auth, web);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == stop_after) stop.request_stop();
    (*pool)->Line(*lines[i].src, lines[i].line);
  }
  (*pool)->Flush();
  // Taken while the pool lives: everything drained is in by now.
  Drained seen = d;
  return seen;
}

TEST(MatchPoolTest, DrainsInFillingOrderAsOneThreadFinds) {
  const Drained alone = Drive(1, 512);
  ASSERT_FALSE(alone.hits.empty());
  ASSERT_GT(alone.batches.size(), 24u);  // more than one batch per run of lines
  struct Case {
    int threads;
    size_t batch_bytes;
  };
  const Case cases[] = {{2, 512}, {4, 512}, {3, 64}, {4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", batch " +
                 std::to_string(c.batch_bytes));
    const Drained d = Drive(c.threads, c.batch_bytes);
    EXPECT_EQ(d.lines, alone.lines);
    EXPECT_EQ(d.hits, alone.hits);
    if (c.batch_bytes == 512) {
      EXPECT_EQ(d.batches, alone.batches);
    }
  }
}

TEST(MatchPoolTest, StopDrainsTheRestUnmatched) {
  const Drained whole = Drive(1, 512);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Drained d = Drive(threads, 512, /*stop_after=*/1000);
    // Every line still reaches the drain, in batches as before, and Flush
    // is not held by the work no one reads.
    EXPECT_EQ(d.lines, whole.lines);
    EXPECT_EQ(d.batches, whole.batches);
    EXPECT_LT(d.hits.size(), whole.hits.size());
  }
}

}  // namespace
}  // namespace korvantile::replay
