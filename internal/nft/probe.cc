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
std::vector<Element> ProbeElements() {
  using namespace std::chrono_literals;
  auto make = [](std::string_view prefix, std::vector<uint16_t> ports) {
    return Element{*netaddr::Prefix::Parse(prefix), std::move(ports), 1h};
  };
  return {make("192.0.2.1/32", {}), make("2001:db8::1/128", {}), make("192.0.2.2/32", {22}),
          make("2001:db8::2/128", {22})};
}

errors::Status Attempt(Applier& applier, Caps caps) {
  errors::Status result = applier.Apply(TableScript(kProbeTable, false, caps.gc_interval));
  if (result) {
    auto script = AddScript(ProbeElements());
    if (!script) {
      result = errors::Fail(std::move(script.error()));
    } else {
      result = applier.Apply(ReplaceAll(*script, "inet korvantile ", "inet korvantile_probe "));
    }
  }
  if (result && caps.destroy) {
    result = applier.Apply("destroy element inet korvantile_probe banned4 { 192.0.2.9 }\n");
  }
  auto cleanup = applier.Apply("table inet korvantile_probe\ndelete table inet korvantile_probe\n");
  if (!cleanup && result)
    return errors::FailWrap(std::move(cleanup.error()), "removing the probe table");
  return result;
}

}  // namespace

errors::Result<Caps> Probe(Applier& applier) {
  constexpr std::array<Caps, 4> kOrder = {
      {{true, true}, {true, false}, {false, true}, {false, false}}};
  errors::Error first;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    auto st = Attempt(applier, kOrder[i]);
    if (st) return kOrder[i];
    if (i == 0) first = std::move(st.error());
  }
  return errors::FailWrap(std::move(first),
                          "nftables on this machine will not take the agent's table");
}

}  // namespace korvantile::nft
