#include "internal/nft/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/duration/duration.h"
#include "internal/nft/diagnosis.h"

namespace korvantile::nft {
namespace {

// The most dropping passes Replace makes before it gives up.
constexpr int kMaxDropPasses = 32;
// A counter read slower than this is costly (nftables before 1.0.7 dumps
// every set with it, and a loaded machine is slow too): the next read waits
// kFirstPause, each slow one after it twice as long, up to kLongestPause; a
// fast read ends the pauses.
constexpr int64_t kSlowRead = duration::kSecond;
constexpr int64_t kFirstPause = duration::kMinute;
constexpr int64_t kLongestPause = duration::kHour;

bool Contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}
bool MissingElement(std::string_view text) {
  return Contains(text, "No such file or directory") || Contains(text, "element does not exist");
}
bool ExistingElement(std::string_view text) { return Contains(text, "File exists"); }
bool Overlapping(std::string_view text) {
  return Contains(text, "interval overlaps with an existing one") ||
         Contains(text, "conflicting intervals specified");
}

// Drops the entries the token names; whether any went.
bool Drop(std::vector<Entry>& entries, const Token& token) {
  return std::erase_if(entries, [&](const Entry& e) { return ElementIs(e, token); }) > 0;
}

// Moves the ranges the token names to their overflow sets; whether any moved.
bool Reroute(std::vector<Entry>& entries, const Token& token) {
  bool moved = false;
  for (auto& e : entries) {
    if (!e.overflow && ElementIs(e, token)) {
      auto r = Render(Entry{e.element, true, e.range_ports}, false);
      if (r && r->set.find("_net_") != std::string::npos) {
        e.overflow = true;
        moved = true;
      }
    }
  }
  return moved;
}

// The prefix as the table writes it: masked, an IPv4-mapped one as IPv4.
netaddr::Prefix Written(const netaddr::Prefix& prefix) {
  netaddr::Prefix p = prefix.Masked();
  if (p.addr().Is4In6() && p.bits() >= 96) {
    p = netaddr::Prefix::Make(p.addr().Unmap(), p.bits() - 96);
  }
  return p;
}

// Whether p nests with (holds, or lies in, or is) a prefix of `placed`.
bool Nests(const std::set<netaddr::Prefix>& placed, const netaddr::Prefix& p) {
  if (auto it = placed.lower_bound(p); it != placed.end() && p.Contains(it->addr())) return true;
  for (int bits = 0; bits < p.bits(); ++bits) {
    if (placed.contains(netaddr::Prefix::Make(p.addr(), bits).Masked())) return true;
  }
  return false;
}

// Sends every range that nests with an earlier range of the same additions
// (for ranges limited to ports: one that shares a port) to the overflow set
// of its length: one script cannot put two overlapping ranges into an
// interval set ("conflicting intervals specified", "File exists"). The
// earlier one keeps the interval set, as it would have on the live path.
void PlaceNested(std::vector<Entry>& additions) {
  std::set<netaddr::Prefix> placed;
  std::map<uint16_t, std::set<netaddr::Prefix>> placed_with_port;
  for (Entry& e : additions) {
    if (e.overflow || !e.element.prefix.IsValid()) continue;
    const netaddr::Prefix p = Written(e.element.prefix);
    const bool with_ports = !e.element.ports.empty() && e.range_ports;
    if (p.IsSingleIP() || (!with_ports && p.addr().Is6() && p.bits() == 64)) continue;
    if (!with_ports) {
      if (Nests(placed, p)) {
        e.overflow = true;
      } else {
        placed.insert(p);
      }
      continue;
    }
    const auto& ports = e.element.ports;
    if (std::any_of(ports.begin(), ports.end(),
                    [&](uint16_t port) { return Nests(placed_with_port[port], p); })) {
      e.overflow = true;
    } else {
      for (uint16_t port : ports) placed_with_port[port].insert(p);
    }
  }
}

// The texts the removals write to the sets of ranges limited to ports.
std::set<std::string> RangePortTexts(std::span<const Entry> removals) {
  std::set<std::string> texts;
  for (const Entry& e : removals) {
    auto r = Render(e, false);
    if (r && IsRangePortSet(r->set)) texts.insert(r->texts.begin(), r->texts.end());
  }
  return texts;
}

// Takes out of `additions` those that add to a set of ranges limited to
// ports what the removals delete from it; they go in a script of their own
// after the removals (the kernel refuses both in one).
std::vector<Entry> TakeReadded(std::vector<Entry>& additions, std::span<const Entry> removals) {
  const std::set<std::string> removed = RangePortTexts(removals);
  std::vector<Entry> readded;
  if (removed.empty()) return readded;
  std::erase_if(additions, [&](const Entry& e) {
    auto r = Render(e, false);
    if (!r || !IsRangePortSet(r->set)) return false;
    for (const auto& text : r->texts) {
      if (removed.contains(text)) {
        readded.push_back(e);
        return true;
      }
    }
    return false;
  });
  return readded;
}

}  // namespace

bool Table::OverflowMade::Contains(const std::string& name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}
bool Table::OverflowMade::Empty() const {
  std::lock_guard lock(mu_);
  return names_.empty();
}
void Table::OverflowMade::Insert(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.insert(name);
}
void Table::OverflowMade::Insert(const OverflowSets& sets, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  for (const auto& [name, set] : sets) names_.insert(name);
}
void Table::OverflowMade::Clear() {
  std::lock_guard lock(mu_);
  names_.clear();
  ++generation_;
}
uint64_t Table::OverflowMade::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

errors::Status Table::Ensure() {
  overflow_made_->Clear();
  return applier_->Apply(TableScript("korvantile", true, caps_.gc_interval, caps_.range_ports));
}

errors::Status Table::EnsureWith(const std::vector<Element>& additions, std::string_view also) {
  // The script deletes the table, so no overflow set stands before it.
  const std::set<std::string> made = overflow_made_->Names();
  overflow_made_->Clear();
  std::vector<Entry> add = Entries(additions, caps_.range_ports);
  PlaceNested(add);
  OverflowSets new_sets;
  auto elements = Build({}, add, &new_sets);
  if (!elements) {
    for (const std::string& name : made) overflow_made_->Insert(name);
    return errors::Fail(std::move(elements.error()));
  }
  std::string script =
      TableScript("korvantile", true, caps_.gc_interval, caps_.range_ports) + *elements;
  script += also;
  errors::Status st = applier_->Apply(script);
  if (!st) {
    for (const std::string& name : made) overflow_made_->Insert(name);
    return st;
  }
  for (const auto& [name, set] : new_sets) overflow_made_->Insert(name);
  return st;
}

std::set<std::string> Table::OverflowMade::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

OverflowSets Table::Overflow() const {
  OverflowSets sets;
  for (const std::string& name : overflow_made_->Names()) {
    if (auto set = OverflowOf(name)) sets[name] = *set;
  }
  return sets;
}

errors::Status Table::Mend() {
  return applier_->Apply(MendScript("korvantile", caps_.gc_interval, caps_.range_ports, Overflow()));
}

errors::Status Table::Add(const std::vector<Element>& elements) {
  auto script = AddScript(elements, caps_.range_ports);
  if (!script) return errors::Fail(std::move(script.error()));
  if (script->empty()) return {};
  return applier_->Apply(*script);
}

void Table::AddRemoval(std::vector<Entry>& entries, const Element& e) const {
  entries.push_back(Entry{e, false, caps_.range_ports});
  if (overflow_made_->Empty()) return;
  Entry overflow{e, true, caps_.range_ports};
  if (auto r = Render(overflow, false); r && overflow_made_->Contains(r->set)) {
    entries.push_back(std::move(overflow));
  }
}

std::vector<Entry> Table::RemovalEntries(const std::vector<Element>& removals,
                                         const std::vector<Element>& additions) const {
  std::vector<Entry> entries;
  entries.reserve(removals.size());
  for (const auto& e : removals) AddRemoval(entries, e);
  for (const auto& e : additions) {
    if (e.replace) AddRemoval(entries, e);
  }
  return entries;
}

errors::Result<std::string> Table::Found(std::span<const Entry> removals) const {
  if (caps_.destroy || removals.empty()) return std::string();
  std::vector<Entry> found;
  for (const Entry& e : removals) {
    auto r = Render(e, false);
    if (!r || IsIntervalSet(r->set)) continue;
    Entry add = e;
    add.element.ttl = std::chrono::seconds(1);  // gone again in the same transaction
    found.push_back(std::move(add));
  }
  return ElementScript(found, "add", true);
}

errors::Result<std::string> Table::Build(std::span<const Entry> removals,
                                         std::span<const Entry> additions,
                                         OverflowSets* new_sets) const {
  auto found = Found(removals);
  if (!found) return errors::Fail(std::move(found.error()));
  auto removal = ElementScript(removals, caps_.destroy ? "destroy" : "delete", false);
  if (!removal) return errors::Fail(std::move(removal.error()));
  OverflowSets used;
  auto addition = ElementScript(additions, "add", true, &used);
  if (!addition) return errors::Fail(std::move(addition.error()));
  std::string script;
  for (const auto& [name, set] : used) {
    if (overflow_made_->Contains(name)) continue;
    script += OverflowDeclaration(name, set, caps_.gc_interval);
    script += OverflowRule(name, set);
    (*new_sets)[name] = set;
  }
  if (script.empty() && removal->empty() && addition->empty()) return std::string();
  return script + *found + *removal + *addition;
}

errors::Status Table::Run(std::span<const Entry> removals, std::span<const Entry> additions) {
  OverflowSets new_sets;
  const uint64_t generation = overflow_made_->Generation();
  auto script = Build(removals, additions, &new_sets);
  if (!script) return errors::Fail(std::move(script.error()));
  if (script->empty()) return {};
  auto st = applier_->Apply(*script);
  if (st) overflow_made_->Insert(new_sets, generation);
  return st;
}

errors::Status Table::Replace(const std::vector<Element>& removals,
                              const std::vector<Element>& additions) {
  std::vector<Entry> rem = RemovalEntries(removals, additions);
  std::vector<Entry> add = Entries(additions, caps_.range_ports);
  PlaceNested(add);
  std::vector<Entry> readded = TakeReadded(add, rem);
  if (auto st = Transact(std::move(rem), std::move(add)); !st) return st;
  if (readded.empty()) return {};
  return Transact({}, std::move(readded));
}

errors::Status Table::Transact(std::vector<Entry> rem, std::vector<Entry> add) {
  OverflowSets new_sets;
  const uint64_t generation = overflow_made_->Generation();
  auto script = Build(rem, add, &new_sets);
  if (!script) return errors::Fail(std::move(script.error()));
  if (script->empty()) return {};
  errors::Status last = applier_->Apply(*script);

  for (int pass = 0; pass < kMaxDropPasses && !last; ++pass) {
    const std::string& text = last.error().message();
    const bool overlap = Overlapping(text);
    if (!MissingElement(text) && !ExistingElement(text) && !overlap) break;
    Token token;
    if (auto found = OffendingToken(text, *script)) {
      token = std::move(*found);
      if (token.container && MissingElement(text)) {
        return errors::Fail(errors::Error("nft: the table or a set it writes to is gone: " + text,
                                          errors::Code::kNotFound));
      }
    } else {
      token.text = MissingElementIn(text);
    }
    if (token.text.empty()) break;
    bool changed;
    // In a set of ranges limited to ports the kernel says "File exists" of
    // a range that overlaps one it holds.
    if (token.additions && (overlap || (ExistingElement(text) && IsRangePortSet(token.set)))) {
      changed = Reroute(add, token);
    } else {
      changed = Drop(token.additions ? add : rem, token);
    }
    if (!changed) break;
    overflow_made_->drop_passes.fetch_add(1);
    new_sets.clear();
    script = Build(rem, add, &new_sets);
    if (!script) return errors::Fail(std::move(script.error()));
    if (script->empty()) return {};
    last = applier_->Apply(*script);
  }
  if (last) {
    overflow_made_->Insert(new_sets, generation);
    return last;
  }
  if (!MissingElement(last.error().message())) return last;
  // Removals nft still cannot find: apply the additions alone.
  return Run({}, add);
}

errors::Result<nft::Blocked> Table::Blocked() {
  auto* querier = dynamic_cast<Querier*>(applier_);
  if (querier == nullptr) return blocked_;
  const clock::Clock& clock = clock_ != nullptr ? *clock_ : clock::SystemClock();
  const int64_t began = clock.MonotonicNanos();
  if (pause_ > 0 && began < next_read_) return blocked_;
  static const std::string kArgs[] = {"-j", "reset", "counter", "inet", "korvantile", "dropped"};
  auto out = querier->Query(kArgs);
  const int64_t took = clock.MonotonicNanos() - began;
  // A hung nft is no slow read: its time-out says what happened.
  if (!out && IsTimeout(out.error())) return errors::Fail(std::move(out.error()));
  if (took <= kSlowRead) {
    pause_ = 0;
    if (!out) return nft::Blocked{};
    return Tally(*out);
  }
  pause_ = pause_ == 0 ? kFirstPause : std::min(2 * pause_, kLongestPause);
  next_read_ = began + took + pause_;
  // What the slow read reset is counted all the same.
  if (out) {
    if (auto tally = Tally(*out); !tally) return tally;
  }
  const int64_t ms = (took + duration::kMillisecond / 2) / duration::kMillisecond;
  return errors::Fail(fmt::format(
      "nft: reading the drop counter took {} — the next read waits {}, longer while reads stay "
      "slow",
      duration::Format(ms * duration::kMillisecond), duration::Format(pause_)));
}

errors::Result<nft::Blocked> Table::Tally(const std::string& out) {
  nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded()) {
    return errors::Fail("nft: reading counters: the output is not JSON", errors::Code::kInvalid);
  }
  int64_t packets = 0, bytes = 0;
  try {
    if (doc.is_object() && doc.contains("nftables") && doc["nftables"].is_array()) {
      for (const auto& item : doc["nftables"]) {
        if (!item.is_object() || !item.contains("counter")) continue;
        const auto& counter = item["counter"];
        if (counter.value("name", std::string()) != "dropped") continue;
        packets += counter.value("packets", int64_t{0});
        bytes += counter.value("bytes", int64_t{0});
      }
    } else {
      return errors::Fail("nft: reading counters: no \"nftables\" list", errors::Code::kInvalid);
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(fmt::format("nft: reading counters: {}", e.what()), errors::Code::kInvalid);
  }
  blocked_.present = true;
  blocked_.packets += packets;
  blocked_.bytes += bytes;
  return blocked_;
}

}  // namespace korvantile::nft
