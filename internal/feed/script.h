// The nftables scripts of a published list with set identifier S, all in
// the agent's table "inet korvantile": four sets (feed4_S single IPv4
// addresses, feed4n_S IPv4 ranges, feed6_S, feed6n_S likewise for IPv6) and
// a counter feed_S; the rules of the table's "feeds" chain that drop and
// count what the lists hold. List elements carry no time-outs.
//
// Pure functions: safe across threads.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::feed {

std::string FeedDeclareScript(std::string_view set);
std::string FeedDropScript(std::string_view set);
// Flushes the feeds chain, then four rules per identifier, in order.
std::string FeedRulesScript(std::span<const std::string> sets);
// "<verb> element inet korvantile <set> { ... }\n" per set that receives
// elements. Faults: "feed elements: verb \"x\"" for a verb other than add
// or delete; "feed S: invalid prefix"; "feed S: P crosses the IPv4-mapped
// space".
errors::Result<std::string> FeedElementsScript(std::string_view set, std::string_view verb,
                                               std::span<const netaddr::Prefix> prefixes);

}  // namespace korvantile::feed
