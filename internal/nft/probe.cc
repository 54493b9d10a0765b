#include "internal/nft/probe.h"

#include <array>
#include <chrono>

#include "internal/nft/script.h"
#include "internal/nft/table.h"

namespace korvantile::nft {
namespace {

constexpr std::string_view kProbeTable = "korvantile_probe";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One element per kind of ban set, in the ranges kept for documentation.
std::vector<Element> ProbeElements(bool range_ports) {
  using namespace std::chrono_literals;
  auto make = [](std::string_view prefix, std::vector<uint16_t> ports) {
    return Element{*netaddr::Prefix::Parse(prefix), std::move(ports), 1h};
  };
  std::vector<Element> elements = {make("192.0.2.1/32", {}), make("2001:db8::1/128", {}),
                                   make("192.0.2.2/32", {22}), make("2001:db8::2/128", {22})};
  if (range_ports) {
    elements.push_back(make("192.0.2.64/26", {22}));
    elements.push_back(make("2001:db8:1::/64", {22}));
  }
  return elements;
}

errors::Status Attempt(Applier& applier, Caps caps) {
  errors::Status result =
      applier.Apply(TableScript(kProbeTable, false, caps.gc_interval, caps.range_ports));
  if (result) {
    auto script = AddScript(ProbeElements(caps.range_ports), caps.range_ports);
    if (!script) {
      result = errors::Fail(std::move(script.error()));
    } else {
      result = applier.Apply(ReplaceAll(*script, "inet korvantile ", "inet korvantile_probe "));
    }
  }
  if (result && caps.destroy) {
    result = applier.Apply("destroy element inet korvantile_probe banned4 { 192.0.2.9 }\n");
  }
  // A hung nft would hang the clean-up as well; the next probe replaces
  // whatever scratch table is left.
  if (!result && IsTimeout(result.error())) return result;
  auto cleanup = applier.Apply("table inet korvantile_probe\ndelete table inet korvantile_probe\n");
  if (!cleanup && result)
    return errors::FailWrap(std::move(cleanup.error()), "removing the probe table");
  return result;
}

}  // namespace

errors::Result<Caps> Probe(Applier& applier) {
  // The sets of ranges with ports first, as every kernel of recent years
  // takes them; then the same pairs without.
  constexpr std::array<Caps, 8> kOrder = {{{true, true, true},
                                           {true, false, true},
                                           {false, true, true},
                                           {false, false, true},
                                           {true, true, false},
                                           {true, false, false},
                                           {false, true, false},
                                           {false, false, false}}};
  errors::Error first;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    auto st = Attempt(applier, kOrder[i]);
    if (st) return kOrder[i];
    // No other ability would make a hung nft answer.
    if (IsTimeout(st.error())) return errors::FailWrap(std::move(st.error()), "probing nftables");
    if (i == 0) first = std::move(st.error());
  }
  return errors::FailWrap(std::move(first),
                          "nftables on this machine will not take the agent's table");
}

}  // namespace korvantile::nft
