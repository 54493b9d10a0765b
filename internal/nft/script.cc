/*
 * Turns ban elements and table options into nftables script text; it builds strings and runs
 * nothing. Constant tables hold the main sets' opening lines and drop matches, and the full build
 * and the in-place mend both read them, so the two agree on the layout. Elements take another
 * path: Render picks the set and texts for one entry, ElementScript groups them by set, and
 * AddScript and RemoveScript choose the verb and whether time-outs are written. An overflow set's
 * name carries its family, prefix length and ports, and OverflowOf parses it back.
 */
#include "internal/nft/script.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace korvantile::nft {
namespace {

constexpr int64_t kDay = 86400;
// Below this many seconds a time-out is written in seconds alone.
constexpr int64_t kSecondsOnlyBelow = 10'000'000;

// The opening stops before the closing brace, so that a gc-interval line can still be added.
// MendScript cuts its one-line form out of the same text and needs a "{", a type line and then a
// flags line.
struct BanSet {
  std::string_view name;
  std::string_view opening;
};

constexpr std::array<BanSet, 7> kBanSets = {{
    {"banned4", "\tset banned4 {\n\t\ttype ipv4_addr\n\t\tflags timeout"},
    {"banned6", "\tset banned6 {\n\t\ttype ipv6_addr\n\t\tflags timeout"},
    {"banned6_64", "\tset banned6_64 {\n\t\ttype ipv6_addr\n\t\tflags timeout"},
    {"banned4_net", "\tset banned4_net {\n\t\ttype ipv4_addr\n\t\tflags interval, timeout"},
    {"banned6_net", "\tset banned6_net {\n\t\ttype ipv6_addr\n\t\tflags interval, timeout"},
    {"banned4_ports",
     "\tset banned4_ports {\n\t\ttype ipv4_addr . inet_service\n\t\tflags timeout"},
    {"banned6_ports",
     "\tset banned6_ports {\n\t\ttype ipv6_addr . inet_service\n\t\tflags timeout"},
}};

// The sets of ranges limited to ports, where the kernel takes them.
constexpr std::array<BanSet, 2> kRangePortSets = {{
    {"banned4_net_ports",
     "\tset banned4_net_ports {\n\t\ttype ipv4_addr . inet_service\n\t\tflags interval, timeout"},
    {"banned6_net_ports",
     "\tset banned6_net_ports {\n\t\ttype ipv6_addr . inet_service\n\t\tflags interval, timeout"},
}};

constexpr std::array<std::string_view, 4> kRangePortMatches = {
    "ip saddr . tcp dport @banned4_net_ports",
    "ip saddr . udp dport @banned4_net_ports",
    "ip6 saddr . tcp dport @banned6_net_ports",
    "ip6 saddr . udp dport @banned6_net_ports",
};

// The /64 set stores network addresses, so its match masks the source to 64 bits before the
// lookup. The interval sets need no mask, because the kernel finds the range an address falls in.
constexpr std::array<std::string_view, 9> kDropMatches = {
    "ip saddr @banned4",
    "ip6 saddr @banned6",
    "ip6 saddr & ffff:ffff:ffff:ffff:: @banned6_64",
    "ip saddr @banned4_net",
    "ip6 saddr @banned6_net",
    "ip saddr . tcp dport @banned4_ports",
    "ip saddr . udp dport @banned4_ports",
    "ip6 saddr . tcp dport @banned6_ports",
    "ip6 saddr . udp dport @banned6_ports",
};

// Matching the original direction alone leaves out replies from a banned address to a connection
// opened from this side. The newline at the end closes each rule, and MendScript splits the rules
// at it.
constexpr std::string_view kDropTail = " ct direction original counter name \"dropped\" drop\n";

// The mask of a prefix length as an address: 255.255.0.0, ffff:ffff:ffff::.
std::string MaskText(const OverflowSet& set) {
  std::array<uint8_t, 16> bytes{};
  int width = set.v6 ? 16 : 4;
  for (int i = 0; i < width; ++i) {
    int bits = std::clamp(set.bits - 8 * i, 0, 8);
    // Shifting 0xff00 right and keeping the low byte leaves that many ones at the top. An IPv4 /20
    // gives its third byte 4 bits: 0x0ff0, kept as 0xf0, so the mask reads 255.255.240.0.
    bytes[i] = static_cast<uint8_t>(0xff00 >> bits);
  }
  if (set.v6) return netaddr::Addr::FromV6Bytes(bytes).ToString();
  return netaddr::Addr::FromV4Bytes({bytes[0], bytes[1], bytes[2], bytes[3]}).ToString();
}

std::string OverflowName(bool v6, int bits, bool ports) {
  return fmt::format("banned{}_net_{}{}", v6 ? 6 : 4, bits, ports ? "_ports" : "");
}

void DeclareSets(std::string& s, std::span<const BanSet> sets, bool gc_interval) {
  for (const auto& set : sets) {
    s += set.opening;
    if (gc_interval) s += "\n\t\tgc-interval 1h";
    s += "\n\t}\n";
  }
}

void DropRules(std::string& s, std::span<const std::string_view> matches) {
  for (auto match : matches) {
    // MendScript skips exactly these two tabs when it turns a rule into an "add rule" line.
    s += "\t\t";
    s += match;
    s += kDropTail;
  }
}

}  // namespace

std::string TableScript(std::string_view name, bool hook, bool gc_interval, bool range_ports) {
  std::string s = fmt::format("table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", name);
  DeclareSets(s, kBanSets, gc_interval);
  if (range_ports) DeclareSets(s, kRangePortSets, gc_interval);
  s += "\tcounter dropped {\n\t}\n";
  s += "\tchain inbound {\n";
  // Priority -150 runs after connection tracking at -200, which the ct direction test in the rules
  // needs.
  if (hook) s += "\t\ttype filter hook prerouting priority -150; policy accept;\n";
  DropRules(s, kDropMatches);
  if (range_ports) DropRules(s, kRangePortMatches);
  s += "\t\tjump feeds\n\t}\n";
  s += "\tchain feeds {\n\t}\n";
  s += "}\n";
  return s;
}

std::string MendScript(std::string_view name, bool gc_interval, bool range_ports,
                       const OverflowSets& overflow) {
  std::string s = fmt::format("add table inet {}\n", name);
  auto declare = [&](std::span<const BanSet> sets) {
    for (const auto& set : sets) {
      std::string body(set.opening.substr(set.opening.find('{') + 1));
      std::replace(body.begin(), body.end(), '\n', ' ');
      std::erase(body, '\t');
      // "type ipv4_addr flags timeout" as one line: "type ipv4_addr; flags timeout;"
      const size_t flags = body.find(" flags ");
      // Splitting at " flags " puts a semicolon where the line break was, since nft needs a
      // separator between statements on one line. The space before "flags" stays with the second
      // half.
      body = body.substr(0, flags) + ";" + body.substr(flags) + ";";
      s += fmt::format("add set inet {} {} {{{}{} }}\n", name, set.name, body,
                       gc_interval ? " gc-interval 1h;" : "");
    }
  };
  declare(kBanSets);
  if (range_ports) declare(kRangePortSets);
  for (const auto& [set_name, set] : overflow) s += OverflowDeclaration(set_name, set, gc_interval);
  s += fmt::format("add counter inet {} dropped\n", name);
  s += fmt::format("add chain inet {} feeds\n", name);
  // Adding a rule appends it, so without the flush each mend would leave another copy of the
  // rules. The feeds chain is not flushed and keeps what it holds.
  s += fmt::format(
      "add chain inet {0} inbound {{ type filter hook prerouting priority -150; policy accept; }}\n"
      "flush chain inet {0} inbound\n",
      name);
  std::string rules;
  DropRules(rules, kDropMatches);
  if (range_ports) DropRules(rules, kRangePortMatches);
  for (size_t at = 0; at < rules.size();) {
    const size_t nl = rules.find('\n', at);
    // The start and the length both allow for the two leading tabs. Each rule ends in a newline,
    // so the search always finds one and the loop stops at the end of the text.
    s += fmt::format("add rule inet {} inbound {}\n", name, rules.substr(at + 2, nl - at - 2));
    at = nl + 1;
  }
  for (const auto& [set_name, set] : overflow) s += OverflowRule(set_name, set);
  s += fmt::format("add rule inet {} inbound jump feeds\n", name);
  return s;
}

std::optional<OverflowSet> OverflowOf(std::string_view name) {
  OverflowSet set;
  if (name.starts_with("banned4_net_")) {
    set.v6 = false;
  } else if (name.starts_with("banned6_net_")) {
    set.v6 = true;
  } else {
    return std::nullopt;
  }
  name.remove_prefix(12);
  set.ports = name.ends_with("_ports");
  if (set.ports) name.remove_suffix(6);
  // The main set "banned4_net_ports" is turned away here, as its remainder "ports" is five
  // characters long. The limit of three digits also keeps the sum below from overflowing.
  if (name.empty() || name.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits < 1 || bits > (set.v6 ? 128 : 32)) return std::nullopt;
  set.bits = bits;
  return set;
}

std::string TtlText(int64_t seconds) {
  if (seconds < kSecondsOnlyBelow) return fmt::format("{}s", seconds);
  if (seconds % kDay == 0) return fmt::format("{}d", seconds / kDay);
  return fmt::format("{}d{}s", seconds / kDay, seconds % kDay);
}

bool IsRangePortSet(std::string_view set) {
  return set == kRangePortSets[0].name || set == kRangePortSets[1].name;
}

bool IsIntervalSet(std::string_view set) {
  return set == "banned4_net" || set == "banned6_net" || IsRangePortSet(set);
}

errors::Result<Rendered> Render(const Entry& entry, bool timeouts) {
  return Render(entry.element, timeouts, entry.overflow, entry.range_ports);
}

errors::Result<Rendered> Render(const Element& element, bool timeouts, bool overflow,
                                bool range_ports) {
  netaddr::Prefix p = element.prefix;
  if (!p.IsValid()) return errors::Fail("invalid element prefix", errors::Code::kInvalid);
  if (p.addr().Is4In6()) {
    // A mapped IPv4 address sits behind a fixed 96 bits, so a shorter prefix would also cover
    // addresses that are not IPv4.
    if (p.bits() < 96) {
      return errors::Fail(
          fmt::format("element {}: a range across the IPv4-mapped space is not enforceable",
                      p.ToString()),
          errors::Code::kInvalid);
    }
    // A mapped /120 becomes an IPv4 /24, so both spellings of a network get the same set and text.
    p = netaddr::Prefix::Make(p.addr().Unmap(), p.bits() - 96);
  }
  const bool v6 = p.addr().Is6();
  const bool single = p.bits() == p.addr().BitLen();
  std::string text = single ? p.addr().ToString() : p.Masked().ToString();

  std::string suffix;
  // A removal passes false, so a TTL of zero or less is refused only when the text would carry it.
  if (timeouts) {
    if (element.ttl <= std::chrono::nanoseconds(0)) {
      return errors::Fail(fmt::format("element {}: TTL must be positive", text),
                          errors::Code::kInvalid);
    }
    // A fraction of a second counts as a whole one, so no element is ever
    // written with the time-out 0s (which nft takes as "never expires").
    auto seconds = std::chrono::ceil<std::chrono::seconds>(element.ttl).count();
    suffix = " timeout " + TtlText(seconds);
  }

  Rendered r;
  // A range with ports but without range_ports skips this block and is placed below by its
  // address, the ports ignored.
  if (!element.ports.empty() && (single || range_ports)) {
    if (single) {
      r.set = v6 ? "banned6_ports" : "banned4_ports";
    } else if (overflow) {
      r.set = OverflowName(v6, p.bits(), true);
      // An overflow set is no interval set, so its key is the network address alone; the mask in
      // its rule supplies the length.
      text = p.Masked().addr().ToString();
    } else {
      // Index 0 is the IPv4 set and index 1 the IPv6 one, so the order of kRangePortSets matters.
      r.set = v6 ? kRangePortSets[1].name : kRangePortSets[0].name;
    }
    for (uint16_t port : element.ports) {
      r.texts.push_back(fmt::format("{} . {}{}", text, port, suffix));
    }
    return r;
  }
  if (single) {
    r.set = v6 ? "banned6" : "banned4";
  } else if (overflow) {
    r.set = OverflowName(v6, p.bits(), false);
    text = p.Masked().addr().ToString();
  } else if (v6 && p.bits() == 64) {
    // Reached only without overflow: an overflowing /64 goes to "banned6_net_64" instead.
    r.set = "banned6_64";
    text = p.Masked().addr().ToString();
  } else {
    r.set = v6 ? "banned6_net" : "banned4_net";
  }
  r.texts.push_back(text + suffix);
  return r;
}

errors::Result<std::string> ElementScript(std::span<const Entry> entries, std::string_view verb,
                                          bool timeouts, OverflowSets* overflow) {
  std::map<std::string, std::vector<std::string>> per_set;
  for (const auto& entry : entries) {
    auto r = Render(entry, timeouts);
    if (!r) return errors::Fail(std::move(r.error()));
    auto& texts = per_set[r->set];
    texts.insert(texts.end(), std::make_move_iterator(r->texts.begin()),
                 std::make_move_iterator(r->texts.end()));
    // "_net_" also occurs in "banned4_net_ports", but Render does not choose that name for an
    // overflow entry. Single addresses go to names without it, so they are not recorded even when
    // flagged.
    if (overflow != nullptr && entry.overflow && r->set.find("_net_") != std::string::npos) {
      const netaddr::Prefix& p = entry.element.prefix;
      // The entry still holds the prefix as given, so the mapped form is translated again here.
      // Render has already refused mapped prefixes shorter than 96, so the subtraction cannot go
      // negative.
      bool mapped = p.addr().Is4In6();
      (*overflow)[r->set] = OverflowSet{p.addr().Is6() && !mapped,
                                        mapped ? p.bits() - 96 : p.bits(), r->set.ends_with("_ports")};
    }
  }
  std::string script;
  for (const auto& [set, texts] : per_set) {
    script +=
        fmt::format("{} element inet korvantile {} {{ {} }}\n", verb, set, fmt::join(texts, ", "));
  }
  return script;
}

std::vector<Entry> Entries(std::span<const Element> elements, bool range_ports) {
  std::vector<Entry> entries;
  entries.reserve(elements.size());
  for (const auto& e : elements) entries.push_back(Entry{e, false, range_ports});
  return entries;
}

errors::Result<std::string> AddScript(std::span<const Element> elements, bool range_ports) {
  return ElementScript(Entries(elements, range_ports), "add", true);
}

errors::Result<std::string> RemoveScript(std::span<const Element> elements, bool destroy,
                                         bool range_ports) {
  // With "delete", nft fails the script when an element is absent, while "destroy" tolerates that.
  // The key alone identifies an element, so no time-out is needed.
  return ElementScript(Entries(elements, range_ports), destroy ? "destroy" : "delete", false);
}

std::string OverflowDeclaration(std::string_view name, const OverflowSet& set, bool gc_interval) {
  return fmt::format("add set inet korvantile {} {{ type {}{}; flags timeout;{} }}\n", name,
                     set.v6 ? "ipv6_addr" : "ipv4_addr", set.ports ? " . inet_service" : "",
                     gc_interval ? " gc-interval 1h;" : "");
}

std::string OverflowRule(std::string_view name, const OverflowSet& set) {
  const std::string_view family = set.v6 ? "ip6" : "ip";
  if (!set.ports) {
    return fmt::format("add rule inet korvantile inbound {} saddr & {} @{}{}", family,
                       MaskText(set), name, kDropTail);
  }
  std::string rules;
  // The port in the key is read from a named protocol, so each protocol needs a rule of its own.
  for (std::string_view proto : {"tcp", "udp"}) {
    rules += fmt::format("add rule inet korvantile inbound {} saddr & {} . {} dport @{}{}", family,
                         MaskText(set), proto, name, kDropTail);
  }
  return rules;
}

}  // namespace korvantile::nft
