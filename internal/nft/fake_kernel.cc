/*
 * Reads a script line by line and plays its element changes on a copy of the sets, which takes the
 * place of the held ones only when the last line has passed. A refusal returns before that point,
 * so the sets and the recorded rules stay as they were. Element lines are split at commas into
 * text and time-out, then checked by the kind of set, which is told from the end of its name. Set,
 * Holds and TimeoutOf read the state that the last successful script left.
 */
#include "internal/nft/fake_kernel.h"

#include <fmt/format.h>

#include "internal/netaddr/prefix.h"

namespace korvantile::nft {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

errors::Error Refused(int line, std::size_t first, std::size_t last, std::string_view what) {
  std::string text = line > 0
                         ? fmt::format("/dev/stdin:{}:{}-{}: Error: {}", line, first, last, what)
                         : fmt::format("Error: {}", what);
  return errors::Error("nft: exit status 1: " + text, errors::Error("exit status 1"));
}

// The word at `index` (from 0) of a line of blank-separated words.
std::string Word(std::string_view line, int index) {
  // Index 4 of "add element inet korvantile banned4 { ... }" gives "banned4"; a line with too few
  // words gives an empty string.
  for (int i = 0; i < index; ++i) {
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
  }
  return std::string(line.substr(0, line.find(' ')));
}

netaddr::Prefix RangeOf(std::string_view text) {
  auto p = netaddr::Prefix::Parse(text);
  if (p) return *p;
  auto a = netaddr::Addr::Parse(text);
  return a ? netaddr::Prefix::Make(*a, a->BitLen()) : netaddr::Prefix();
}

// "198.51.100.0/24 . 22" as its range and port.
std::pair<netaddr::Prefix, std::string> RangeAndPort(std::string_view text) {
  auto dot = text.find(" . ");
  if (dot == std::string_view::npos) return {RangeOf(text), ""};
  return {RangeOf(text.substr(0, dot)), std::string(text.substr(dot + 3))};
}

// Whether a range with a port lies in one that `held` has for that port.
bool InsideHeld(const std::map<std::string, std::string>& held, std::string_view text) {
  auto [p, port] = RangeAndPort(text);
  for (const auto& [other, _] : held) {
    auto [q, other_port] = RangeAndPort(other);
    if (other != text && port == other_port && q.Contains(p.addr()) && q.bits() <= p.bits()) {
      return true;
    }
  }
  return false;
}

}  // namespace

errors::Status FakeKernel::Apply(std::string_view script) {
  scripts.emplace_back(script);
  if (hung) {
    return errors::Fail(errors::Error("nft did not answer within 20s — ended it",
                                      errors::Error("nft: deadline passed", errors::Code::kTimeout)));
  }
  if (down) return errors::Fail(Refused(0, 0, 0, "Could not process rule: Operation not permitted"));
  auto next = sets_;
  std::set<std::string> deleted;  // "set|element" deleted by this script
  std::vector<std::string> new_rules;
  int line_no = 0;
  std::string_view rest = script;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_no;
    if (line == "delete table inet korvantile") {
      next.clear();
      continue;
    }
    if (line.starts_with("add set ")) {
      std::string name = Word(line, 3);
      next[name];
      continue;
    }
    // Taken before the search for braces, so that a rule with braces is not read as a list of
    // elements.
    if (line.starts_with("add rule ")) {
      new_rules.emplace_back(line);
      continue;
    }
    auto open = line.find('{'), close = line.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    std::string_view verb = line.substr(0, line.find(' '));
    std::string set = Word(line, 4);
    if (verb == "destroy" && !destroy) return errors::Fail(Refused(line_no, 1, 7, "syntax error"));
    auto& held = next[set];
    // Ranges added by this line alone. They are checked before the held ones, which already
    // include them, so a clash within a line gets its own error text.
    std::vector<netaddr::Prefix> in_line;
    std::size_t at = open + 1;
    while (at < close) {
      std::size_t end = line.find(',', at);
      if (end == std::string_view::npos || end > close) end = close;
      std::string_view raw = line.substr(at, end - at);
      std::size_t lead = raw.find_first_not_of(' ');
      std::string_view item = Trim(raw);
      std::size_t first = at + lead + 1, last = first + item.size() - 1;
      auto timeout_at = item.find(" timeout ");
      std::string text(item.substr(0, timeout_at));
      std::string timeout =
          timeout_at == std::string_view::npos ? "" : std::string(item.substr(timeout_at + 9));
      // Checked before the verb is looked at, so removing a poisoned element is refused too.
      if (poisoned.contains(text))
        return errors::Fail(Refused(0, 0, 0, "Could not process rule: Invalid argument"));
      if (verb == "add") {
        if (set.ends_with("_net")) {
          netaddr::Prefix p = RangeOf(text);
          for (const auto& q : in_line) {
            if (p.Overlaps(q)) {
              return errors::Fail(Refused(line_no, first, last, "conflicting intervals specified"));
            }
          }
          for (const auto& [other, _] : held) {
            if (other != text && p.Overlaps(RangeOf(other))) {
              return errors::Fail(
                  Refused(line_no, first, last, "interval overlaps with an existing one"));
            }
          }
          in_line.push_back(p);
        }
        if (set.ends_with("_net_ports") &&
            (deleted.contains(set + "|" + text) || InsideHeld(held, text))) {
          return errors::Fail(Refused(line_no, first, last, "Could not process rule: File exists"));
        }
        held.emplace(text, timeout);  // an element already there keeps its time-out
      } else if (held.erase(text)) {
        deleted.insert(set + "|" + text);
      } else if (verb == "delete") {
        // Only "delete" insists that the element is there; a "destroy" of an absent one passes
        // without effect.
        return errors::Fail(Refused(line_no, first, last, "element does not exist"));
      }
      at = end + 1;
    }
  }
  sets_ = std::move(next);
  rules.insert(rules.end(), new_rules.begin(), new_rules.end());
  return {};
}

std::set<std::string> FakeKernel::Set(const std::string& name) const {
  std::set<std::string> out;
  if (auto it = sets_.find(name); it != sets_.end()) {
    for (const auto& [text, _] : it->second) out.insert(text);
  }
  return out;
}

bool FakeKernel::Holds(const std::string& set, const std::string& text) const {
  return Set(set).contains(text);
}

// An element held without a time-out gives "" as well.
std::string FakeKernel::TimeoutOf(const std::string& set, const std::string& text) const {
  auto it = sets_.find(set);
  if (it == sets_.end()) return "";
  auto e = it->second.find(text);
  return e == it->second.end() ? "" : e->second;
}

}  // namespace korvantile::nft
