// The texts of the agent's nftables scripts: the table script that builds
// the table whole, and the element scripts that add and remove ban elements.
//
// The agent's table "inet korvantile" holds seven ban sets (single IPv4 and
// IPv6 addresses, IPv6 /64 networks, IPv4 and IPv6 ranges in interval sets,
// and address-and-port pairs), the counter "dropped", the chain "inbound"
// that drops what the sets name, and the chain "feeds" that the published
// lists fill.
//
// Ranges normally live in the interval sets banned4_net and banned6_net. An
// interval set cannot hold two ranges that overlap, so a range that nests
// in, or holds, another one that is in force goes to an overflow set of its
// own prefix length instead ("banned4_net_16", a plain set of masked network
// addresses matched through a mask): CIDR ranges of one length never
// overlap, so such a set takes every range of its length. The table decides
// when (table.h); these functions only write the texts.
//
// Pure functions of their arguments (apart from calling OnNotExpressible):
// safe across threads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/nft/element.h"

namespace korvantile::nft {

// The table script for table `name`: declare and delete the table (so the
// rebuild works whether or not it exists), then build it. hook: the inbound
// chain hooks into prerouting; without it its chains see no packet.
std::string TableScript(std::string_view name, bool hook, bool gc_interval);

// A time-out in whole seconds as nft reads it: "3600s", "200d", "115d64000s".
std::string TtlText(int64_t seconds);

// One element with the place it is written to.
struct Entry {
  Element element;
  bool overflow = false;  // a range goes to the overflow set of its length
};

// Where an element goes and its texts there (one per port).
struct Rendered {
  std::string set;
  std::vector<std::string> texts;
};

// Renders one element; with `timeouts` each text carries its time-out.
// Faults: "invalid element prefix"; "element <prefix>: a range across the
// IPv4-mapped space is not enforceable"; "element <text>: TTL must be
// positive"; "not expressible in this data plane: element <prefix>: a range
// ban cannot be port-scoped" (IsNotExpressible).
errors::Result<Rendered> Render(const Element& element, bool timeouts, bool overflow = false);

// An overflow set: its family and the prefix length it holds.
struct OverflowSet {
  bool v6 = false;
  int bits = 0;
};
using OverflowSets = std::map<std::string, OverflowSet>;

// "<verb> element inet korvantile <set> { <texts> }\n" per set, the sets in
// byte order, each set's texts in input order. Elements the table cannot
// hold go to OnNotExpressible and are left out; any other rendering fault
// fails the whole script. The overflow sets written to are added to
// `overflow` when it is given.
errors::Result<std::string> ElementScript(std::span<const Entry> entries, std::string_view verb,
                                          bool timeouts, OverflowSets* overflow = nullptr);

// The element script with verb "add" and time-outs.
errors::Result<std::string> AddScript(std::span<const Element> elements);
// The removal script: no time-outs, verb "destroy" or "delete".
errors::Result<std::string> RemoveScript(std::span<const Element> elements, bool destroy);

// The declaration of an overflow set ("add set ..."), which succeeds whether
// or not the set exists, and the rule that drops what it holds.
std::string OverflowDeclaration(std::string_view name, const OverflowSet& set, bool gc_interval);
std::string OverflowRule(std::string_view name, const OverflowSet& set);

}  // namespace korvantile::nft
