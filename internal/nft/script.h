// The texts of the agent's nftables scripts: the table script that builds
// the table whole, and the element scripts that add and remove ban elements.
//
// The agent's table "inet korvantile" holds seven ban sets (single IPv4 and
// IPv6 addresses, IPv6 /64 networks, IPv4 and IPv6 ranges in interval sets,
// and address-and-port pairs), the counter "dropped", the chain "inbound"
// that drops what the sets name, and the chain "feeds" that the published
// lists fill. Where the kernel takes interval sets of address and port
// (Caps::range_ports) two more hold ranges limited to ports:
// banned4_net_ports and banned6_net_ports ("2001:db8:1::/64 . 22"). Where
// it does not, a range limited to ports is written to the range sets and
// blocks every port: a ban wider than asked, never one left out.
//
// Ranges normally live in the interval sets banned4_net and banned6_net. An
// interval set cannot hold two ranges that overlap, so a range that nests
// in, or holds, another one that is in force goes to an overflow set of its
// own prefix length instead ("banned4_net_16", a plain set of masked network
// addresses matched through a mask): CIDR ranges of one length never
// overlap, so such a set takes every range of its length. The table decides
// when (table.h); these functions only write the texts. A range limited to
// ports has overflow sets of its own ("banned4_net_25_ports", address and
// port, the address matched through the mask).
//
// Pure functions of their arguments: safe across threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
// range_ports: declare the sets of ranges limited to ports, and their rules.
std::string TableScript(std::string_view name, bool hook, bool gc_interval, bool range_ports);

// A time-out in whole seconds as nft reads it: "3600s", "200d", "115d64000s".
std::string TtlText(int64_t seconds);

// One element with the place it is written to.
struct Entry {
  Element element;
  bool overflow = false;     // a range goes to the overflow set of its length
  bool range_ports = true;   // the table has the sets of ranges limited to ports
};

// Where an element goes and its texts there (one per port).
struct Rendered {
  std::string set;
  std::vector<std::string> texts;
};

// Renders one element; with `timeouts` each text carries its time-out.
// Without range_ports a range limited to ports renders as the range alone.
// Faults: "invalid element prefix"; "element <prefix>: a range across the
// IPv4-mapped space is not enforceable"; "element <text>: TTL must be
// positive".
errors::Result<Rendered> Render(const Element& element, bool timeouts, bool overflow = false,
                                bool range_ports = true);
errors::Result<Rendered> Render(const Entry& entry, bool timeouts);

// Whether a set is one of the interval sets of ranges limited to ports. The
// kernel keeps such a set's elements apart from their deletion within one
// script: it refuses to add an element the same script deletes ("File
// exists"), and takes a partial overlap as the same refusal.
bool IsRangePortSet(std::string_view set);
// Whether a set keeps ranges as intervals (banned4_net, banned6_net and the
// sets of ranges limited to ports); the overflow sets and the others hold
// single keys.
bool IsIntervalSet(std::string_view set);

// An overflow set: its family, the prefix length it holds, and whether its
// elements carry a port.
struct OverflowSet {
  bool v6 = false;
  int bits = 0;
  bool ports = false;
};
using OverflowSets = std::map<std::string, OverflowSet>;

// "<verb> element inet korvantile <set> { <texts> }\n" per set, the sets in
// byte order, each set's texts in input order. A rendering fault fails the
// whole script. The overflow sets written to are added to `overflow` when it
// is given.
errors::Result<std::string> ElementScript(std::span<const Entry> entries, std::string_view verb,
                                          bool timeouts, OverflowSets* overflow = nullptr);

// The elements as entries of the table's main sets.
std::vector<Entry> Entries(std::span<const Element> elements, bool range_ports);

// The element script with verb "add" and time-outs.
errors::Result<std::string> AddScript(std::span<const Element> elements, bool range_ports = true);
// The removal script: no time-outs, verb "destroy" or "delete".
errors::Result<std::string> RemoveScript(std::span<const Element> elements, bool destroy,
                                         bool range_ports = true);

// The declaration of an overflow set ("add set ..."), which succeeds whether
// or not the set exists, and the rule that drops what it holds.
std::string OverflowDeclaration(std::string_view name, const OverflowSet& set, bool gc_interval);
std::string OverflowRule(std::string_view name, const OverflowSet& set);

// The script that mends table `name` in place, deleting no set and no
// element: it declares the table, every ban set (with the overflow sets
// given), the counter and both chains, each of which is no fault when it
// exists, and replaces the inbound chain's rules with the table's own, in
// one transaction. What the kernel still holds stays; what was lost of
// the table's shape is back after it. nft refuses it when a set of one of
// the table's names has another type (a stale layout): only a rebuild
// mends that.
std::string MendScript(std::string_view name, bool gc_interval, bool range_ports,
                       const OverflowSets& overflow);

// What an overflow set's name says of it ("banned4_net_16_ports"); nullopt
// for a name that is none.
std::optional<OverflowSet> OverflowOf(std::string_view name);

}  // namespace korvantile::nft
