/*
 * Builds the nft command text for published lists as plain strings; nothing here runs nft. One
 * function declares a list's four sets and its counter, one deletes them, one rewrites the whole
 * chain of rules, and one adds or deletes elements. They are tied together by the naming scheme
 * feed4_, feed4n_, feed6_, feed6n_ and feed_ plus the identifier, so a prefix changed in one must
 * change in all. Declare before adding elements or rules.
 */
#include "internal/feed/script.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <vector>

namespace korvantile::feed {

std::string FeedDeclareScript(std::string_view set) {
  return fmt::format(
      "add set inet korvantile feed4_{0} {{ type ipv4_addr; }}\n"
      "add set inet korvantile feed4n_{0} {{ type ipv4_addr; flags interval; }}\n"
      "add set inet korvantile feed6_{0} {{ type ipv6_addr; }}\n"
      "add set inet korvantile feed6n_{0} {{ type ipv6_addr; flags interval; }}\n"
      "add counter inet korvantile feed_{0}\n",
      set);
}

// nft refuses to delete a set or counter that a rule still uses, so the chain must first be
// rewritten without this identifier.
std::string FeedDropScript(std::string_view set) {
  return fmt::format(
      "delete set inet korvantile feed4_{0}\n"
      "delete set inet korvantile feed4n_{0}\n"
      "delete set inet korvantile feed6_{0}\n"
      "delete set inet korvantile feed6n_{0}\n"
      "delete counter inet korvantile feed_{0}\n",
      set);
}

// The flush and the new rules form one text, so the chain is replaced as a whole; an empty span
// leaves it empty.
std::string FeedRulesScript(std::span<const std::string> sets) {
  std::string s = "flush chain inet korvantile feeds\n";
  for (const auto& id : sets) {
    // "ct direction original" spares replies: a connection opened towards a listed address still
    // gets its answers.
    constexpr std::string_view kRule =
        "add rule inet korvantile feeds {} saddr @{} ct direction original counter name \"{}\" "
        "drop\n";
    // The four rules of a list share one counter, so its packets are summed over both families.
    std::string counter = "feed_" + id;
    s += fmt::format(fmt::runtime(kRule), "ip", "feed4_" + id, counter);
    s += fmt::format(fmt::runtime(kRule), "ip", "feed4n_" + id, counter);
    s += fmt::format(fmt::runtime(kRule), "ip6", "feed6_" + id, counter);
    s += fmt::format(fmt::runtime(kRule), "ip6", "feed6n_" + id, counter);
  }
  return s;
}

errors::Result<std::string> FeedElementsScript(std::string_view set, std::string_view verb,
                                               std::span<const netaddr::Prefix> prefixes) {
  if (verb != "add" && verb != "delete") {
    return errors::Fail(fmt::format("feed elements: verb \"{}\"", verb), errors::Code::kInvalid);
  }
  // Texts are gathered per set first, so each set gets a single command however the families are
  // mixed in the input.
  std::array<std::vector<std::string>, 4> texts;  // feed4, feed4n, feed6, feed6n
  for (const auto& raw : prefixes) {
    if (!raw.IsValid()) {
      return errors::Fail(fmt::format("feed {}: invalid prefix", set), errors::Code::kInvalid);
    }
    netaddr::Prefix p = raw.Masked();
    if (p.addr().Is4In6()) {
      if (p.bits() < 96) {
        return errors::Fail(
            fmt::format("feed {}: {} crosses the IPv4-mapped space", set, p.ToString()),
            errors::Code::kInvalid);
      }
      p = netaddr::Prefix::Make(p.addr().Unmap(), p.bits() - 96);
    }
    bool single = p.bits() == p.addr().BitLen();
    std::size_t slot = (p.addr().Is6() ? 2 : 0) + (single ? 0 : 1);
    texts[slot].push_back(single ? p.addr().ToString() : p.ToString());
  }
  static constexpr std::array<std::string_view, 4> kSets = {"feed4_", "feed4n_", "feed6_",
                                                            "feed6n_"};
  std::string script;
  for (std::size_t i = 0; i < kSets.size(); ++i) {
    // A set without elements gets no line, so no prefixes at all give an empty script.
    if (texts[i].empty()) continue;
    script += fmt::format("{} element inet korvantile {}{} {{ {} }}\n", verb, kSets[i], set,
                          fmt::join(texts[i], ", "));
  }
  return script;
}

}  // namespace korvantile::feed
