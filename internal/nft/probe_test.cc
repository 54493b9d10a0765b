/*
 * Runs Probe against a FakeApplier, whose callback accepts or refuses each script and which
 * records every script it is handed, refused ones included. The tests then compare the abilities
 * returned and the recorded scripts. The run counts follow from the steps of one attempt: four
 * runs with destroy, three without, and two when the table script is refused, since the clean-up
 * still runs. A change to the order of attempts or to their steps therefore changes the expected
 * numbers here.
 */
#include "internal/nft/probe.h"

#include <gtest/gtest.h>

#include "internal/nft/fake_applier.h"

namespace korvantile::nft {
namespace {

bool Has(std::string_view script, std::string_view part) {
  return script.find(part) != std::string_view::npos;
}

TEST(ProbeTest, FindsTheAbilitiesInOrder) {
  struct Case {
    const char* name;
    bool gc_ok;
    bool destroy_ok;
    Caps want;
    // Scripts applied over all attempts; "neither" makes 11, as its third attempt gets as far as
    // destroy and still cleans up.
    std::size_t runs;
  };
  const Case cases[] = {
      // table, elements, destroy, clean-up
      {"takes everything", true, true, {true, true}, 4},
      // attempt 1 fails at destroy; attempt 2 (gc only) takes table, elements
      {"no destroy", true, false, {true, false}, 4 + 3},
      // attempts 1 and 2 fail at the table; attempt 3 succeeds
      {"no gc-interval", false, true, {false, true}, 2 + 2 + 4},
      {"neither", false, false, {false, false}, 2 + 2 + 4 + 3},
  };
  for (const auto& c : cases) {
    FakeApplier applier([&](std::string_view s) -> errors::Status {
      if (!c.gc_ok && Has(s, "gc-interval")) return errors::Fail(Refusal("syntax error, gc"));
      if (!c.destroy_ok && s.starts_with("destroy")) return errors::Fail(Refusal("syntax error"));
      return {};
    });
    auto caps = Probe(applier);
    ASSERT_TRUE(caps.has_value()) << c.name << ": " << caps.error().message();
    EXPECT_EQ(*caps, c.want) << c.name;
    EXPECT_EQ(applier.scripts.size(), c.runs) << c.name;
    for (const auto& s : applier.scripts) {
      // The space after the name matters: without it the scratch table's own name would match too.
      EXPECT_FALSE(Has(s, "inet korvantile ")) << c.name << ": touched the agent's table: " << s;
      // A chain without a hook sees no packets, so the scratch table cannot drop traffic while it
      // exists.
      EXPECT_FALSE(Has(s, "hook")) << c.name;
    }
  }
}

TEST(ProbeTest, WithoutSetsOfRangesWithPortsAndWithAHungNft) {
  // The kernel refuses interval sets of address and port: the four pairs
  // again without them.
  FakeApplier no_range_ports([](std::string_view s) -> errors::Status {
    // Only the sets of ranges with ports carry this in their names, so attempts 1 to 4 stop at the
    // table script (two runs each) and the fifth takes all four.
    if (Has(s, "_net_ports")) return errors::Fail(Refusal("Error: Could not process rule"));
    return {};
  });
  auto caps = Probe(no_range_ports);
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  EXPECT_EQ(*caps, (Caps{true, true, false}));
  EXPECT_EQ(no_range_ports.scripts.size(), 4u * 2 + 4);

  // An nft that does not answer ends the probe at its first run.
  FakeApplier hung([](std::string_view) -> errors::Status {
    // The timeout code sits on the inner error, so the probe ends early only if IsTimeout looks
    // beneath the outer one.
    return errors::Fail(errors::Error("nft did not answer within 20s — ended it",
                                      errors::Error("deadline passed", errors::Code::kTimeout)));
  });
  auto none = Probe(hung);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "probing nftables: nft did not answer within 20s — ended it");
  // One run means that the clean-up was skipped as well.
  EXPECT_EQ(hung.scripts.size(), 1u);
}

TEST(ProbeTest, ElementsAndCleanUpOfOneAttempt) {
  FakeApplier applier;
  ASSERT_TRUE(Probe(applier).has_value());
  ASSERT_EQ(applier.scripts.size(), 4u);
  EXPECT_TRUE(applier.scripts[0].starts_with(
      "table inet korvantile_probe\ndelete table inet korvantile_probe\n"));
  // The elements come out ordered by set name, not in the order the probe lists them, and the hour
  // is written in seconds.
  EXPECT_EQ(applier.scripts[1],
            "add element inet korvantile_probe banned4 { 192.0.2.1 timeout 3600s }\n"
            "add element inet korvantile_probe banned4_net_ports { 192.0.2.64/26 . 22 timeout "
            "3600s }\n"
            "add element inet korvantile_probe banned4_ports { 192.0.2.2 . 22 timeout 3600s }\n"
            "add element inet korvantile_probe banned6 { 2001:db8::1 timeout 3600s }\n"
            "add element inet korvantile_probe banned6_net_ports { 2001:db8:1::/64 . 22 timeout "
            "3600s }\n"
            "add element inet korvantile_probe banned6_ports { 2001:db8::2 . 22 timeout 3600s }\n");
  // This address was never added: destroy accepts a missing element, where delete would fail.
  EXPECT_EQ(applier.scripts[2], "destroy element inet korvantile_probe banned4 { 192.0.2.9 }\n");
  EXPECT_EQ(applier.scripts[3],
            "table inet korvantile_probe\ndelete table inet korvantile_probe\n");
}

TEST(ProbeTest, FailuresReportTheFirstAttemptAndCleanUpCounts) {
  FakeApplier refuses([](std::string_view s) -> errors::Status {
    // The clean-up is refused with "later", so the message also shows that an attempt's own error
    // wins over its clean-up's.
    return errors::Fail(Refusal(Has(s, "gc-interval") ? "first" : "later"));
  });
  auto caps = Probe(refuses);
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().message(),
            "nftables on this machine will not take the agent's table: nft: exit status 1: first");

  // A clean-up refused after an attempt that worked fails that attempt.
  int cleanups = 0;
  FakeApplier cleanup([&](std::string_view s) -> errors::Status {
    // Compared whole because the table script begins with the same two lines; only the first
    // clean-up is refused.
    if (s == "table inet korvantile_probe\ndelete table inet korvantile_probe\n" &&
        ++cleanups == 1) {
      return errors::Fail(Refusal("busy"));
    }
    return {};
  });
  auto second = Probe(cleanup);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (Caps{true, false}));
}

}  // namespace
}  // namespace korvantile::nft
