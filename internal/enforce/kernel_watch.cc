#include "internal/enforce/kernel_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <unordered_set>

#include "internal/nft/script.h"
#include "internal/store/sanction_value.h"

namespace korvantile::enforce {
namespace {

constexpr std::string_view kTable = "korvantile";
constexpr std::string_view kBanSetPrefix = "banned";
// Bans the audit reads from the state file at a time.
constexpr int kAuditPage = 5000;
// What an element's mark in the audit says: no ban gives it, a ban the
// audit leaves out does, or a ban the kernel must hold does.
enum Mark : uint8_t { kNone = 0, kTolerated = 1, kExpected = 2 };

uint64_t HashOf(std::string_view set, std::string_view text) {
  std::string joined;
  joined.reserve(set.size() + 1 + text.size());
  joined.append(set).push_back('\n');
  joined.append(text);
  return std::hash<std::string>{}(joined);
}

// The prefix a ban set's element stands for: an overflow set and the /64
// set hold a network as its address.
netaddr::Prefix HeldPrefix(std::string_view set, const netaddr::Prefix& held) {
  if (auto overflow = nft::OverflowOf(set)) return netaddr::Prefix::Make(held.addr(), overflow->bits);
  if (set == "banned6_64") return netaddr::Prefix::Make(held.addr(), 64);
  return held;
}

// What an addition is waited for by: the element's written value and its
// port (-1: none), hashed.
uint64_t ExpectedKey(const netaddr::Prefix& prefix, int port) {
  return (WrittenHash(prefix) ^ static_cast<uint64_t>(port + 1)) * 1099511628211ULL;
}

std::vector<std::string> BanSets(const nft::TableShape& shape) {
  std::vector<std::string> sets;
  for (const std::string& set : shape.sets) {
    if (set.starts_with(kBanSetPrefix)) sets.push_back(set);
  }
  return sets;
}

}  // namespace

std::vector<std::string> StoredValues(const netaddr::Prefix& prefix) {
  auto canonical = store::Canonical(prefix);
  if (!canonical) return {};
  std::vector<std::string> values = {canonical->ToString()};
  if (canonical->addr().Is4()) {
    auto mapped = netaddr::Addr::Parse("::ffff:" + canonical->addr().ToString());
    if (mapped) values.push_back(netaddr::Prefix::Make(*mapped, canonical->bits() + 96).ToString());
  }
  return values;
}

std::string Describe(const KernelFinding& found) {
  switch (found.lost) {
    case Lost::kNone:
      return "";
    case Lost::kTable:
      return "the table is gone";
    case Lost::kTableRemade:
      return "the table was made anew by someone else";
    case Lost::kChain:
      return "the inbound chain is gone";
    case Lost::kChainRemade:
      return "the inbound chain was made anew by someone else";
    case Lost::kRules:
      return fmt::format("the inbound chain lost {} of its {} rules", found.lost_rules,
                         found.had_rules);
    case Lost::kSet:
      return "set " + found.lost_set + " is gone";
  }
  return "";
}

bool TakesEveryBan(Lost lost) {
  return lost == Lost::kTable || lost == Lost::kTableRemade || lost == Lost::kChainRemade;
}

KernelWatch::KernelWatch(nft::Reader& reader, store::Store& store, const clock::Clock& clock,
                         nft::Caps caps)
    : reader_(reader), store_(store), clock_(clock), caps_(caps) {
  task_ = std::jthread([this](std::stop_token st) { Loop(st); });
  news_task_ = std::jthread([this](std::stop_token st) { Listen(st); });
}

KernelWatch::~KernelWatch() {
  task_.request_stop();
  news_task_.request_stop();
  wake_.notify_all();
}

std::optional<KernelFinding> KernelWatch::Take(std::vector<uint64_t> unsettled,
                                               int64_t known_through) {
  auto values = std::make_shared<const std::vector<uint64_t>>(std::move(unsettled));
  std::lock_guard lock(mu_);
  unsettled_ = std::move(values);
  known_through_ = known_through;
  taken_ = true;
  std::optional<KernelFinding> found = std::exchange(finding_, std::nullopt);
  if (!gone_.empty() || !emptied_.empty()) {
    if (!found) found.emplace();
    found->gone = std::exchange(gone_, {});
    found->emptied = std::exchange(emptied_, {});
  }
  return found;
}

void KernelWatch::Restoring(bool restoring) {
  generation_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    restoring_ = restoring;
    // What an audit found before is no measure once the sets fill.
    if (finding_ && finding_->held >= 0) finding_.reset();
    taken_ = true;
    // Whatever the news lost while the sets filled, a probe looks at.
    if (!restoring) probe_due_ = true;
  }
  wake_.notify_all();
  reader_.InterruptNews();
}

void KernelWatch::Rebuilt() {
  generation_.fetch_add(1);
  rebuilds_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    finding_.reset();
    taken_ = true;
    hurry_ = true;
  }
  wake_.notify_all();
}

void KernelWatch::AuditSoon() {
  {
    std::lock_guard lock(mu_);
    audit_soon_ = true;
  }
  wake_.notify_all();
}

void KernelWatch::Loop(std::stop_token stop) {
  int64_t last_audit = clock_.MonotonicNanos();
  nft::News told;  // what the kernel told of and no audit looked at yet
  while (Pause(stop)) {
    bool news_read = false;
    bool audit = false;
    const int64_t since = clock_.MonotonicNanos() - last_audit;
    {
      std::unique_lock lock(mu_);
      told.added = told.added || std::exchange(told_added_, false);
      told.taken = told.taken || std::exchange(told_taken_, false);
      news_read = news_read_;
      const int64_t spent = std::max(kAuditEvery, kAuditCostFactor * audit_cost_);
      const int64_t quiet = std::max(kAuditQuiet, kQuietCostFactor * audit_cost_);
      const bool due = told.taken                ? since >= kToldCostFactor * audit_cost_
                       : !news_read || told.added ? since >= spent
                                                  : since >= quiet;
      // An audit waits until the main loop took the last one's finding, so
      // that it is the next audit that confirms what one found, and until
      // no restore fills the sets.
      audit = taken_ && !restoring_ && (audit_soon_ || due);
      if (audit) audit_soon_ = false;
    }
    const int64_t began = clock_.MonotonicNanos();
    std::optional<KernelFinding> found = Check(audit, stop);
    if (audit && found) {
      // What the kernel told of, this audit looked at.
      told = {};
      last_audit = clock_.MonotonicNanos();
      audit_cost_ = last_audit - began;
    }
    if (!found) continue;
    std::lock_guard lock(mu_);
    // A lost table stays the news until the loop takes it, and so does an
    // audit that a plain check followed.
    if (finding_ && finding_->lost != Lost::kNone && found->lost == Lost::kNone) continue;
    if (finding_ && finding_->held >= 0 && found->held < 0 && found->lost == Lost::kNone) continue;
    if (found->held >= 0) taken_ = false;
    finding_ = std::move(*found);
  }
}

void KernelWatch::Listen(std::stop_token stop) {
  const std::stop_callback interrupt(stop, [this] { reader_.InterruptNews(); });
  // The first read, at once, begins listening: what changed before it,
  // the first audit looks at.
  for (bool first = true;; first = false) {
    if (!first) {
      bool quiet = false;
      {
        std::unique_lock lock(mu_);
        const auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kNewsEvery);
        wake_.wait_until(lock, stop, due, [] { return false; });
        quiet = told_.empty() && !probe_due_;
      }
      // Restoring interrupts the wait when it makes a probe due.
      if (quiet && !stop.stop_requested()) reader_.AwaitNews(kNewsQuietMost);
    }
    if (stop.stop_requested()) return;
    auto news = reader_.Changed(kTable, kBanSetPrefix);
    bool too_many = false;
    if (news) {
      for (nft::InSet& gone : news->gone) {
        const bool known = std::any_of(told_.begin(), told_.end(),
                                       [&](const Told& t) { return t.gone == gone; });
        if (!known) told_.push_back(Told{std::move(gone), 0});
      }
      too_many = told_.size() > nft::kGoneMost;
      if (too_many) told_.clear();
    }
    std::vector<store::Sanction> missing;
    bool unjudged = false;
    std::erase_if(told_, [&](Told& t) {
      switch (Judge(t.gone, missing)) {
        case Verdict::kFine:
        case Verdict::kMissing:
          return true;
        case Verdict::kUnjudged:
          if (++t.tries < kGoneTries) return false;
          unjudged = true;  // too long unsettled: an audit looks
          return true;
      }
      return true;
    });
    // News lost, or unreadable: a sample of the record is looked up, once
    // no restore fills the sets.
    bool probe = false;
    {
      std::lock_guard lock(mu_);
      if (!news || news->lost) probe_due_ = true;
      probe = probe_due_ && !restoring_ && !first;
      if (probe) probe_due_ = false;
    }
    const std::set<std::string> short_sets = probe ? Probe(stop) : std::set<std::string>{};
    // The agent's own additions ask for nothing; any other does.
    const bool added = news && (news->added || !Confirm(news->came));
    Tell(news ? &*news : nullptr, added, too_many, unjudged, missing, short_sets);
  }
}

void KernelWatch::Expect(std::span<const nft::Element> added) {
  std::lock_guard lock(expect_mu_);
  Forget(clock_.MonotonicNanos());
  for (const nft::Element& e : added) {
    if (expected_[0].size() + expected_[1].size() + e.ports.size() >= kExpectMost) return;
    if (e.ports.empty()) ++expected_[0][ExpectedKey(e.prefix, -1)];
    for (uint16_t port : e.ports) ++expected_[0][ExpectedKey(e.prefix, port)];
  }
}

bool KernelWatch::Confirm(const std::vector<nft::InSet>& came) {
  if (came.empty()) return true;
  bool all = true;
  std::lock_guard lock(expect_mu_);
  Forget(clock_.MonotonicNanos());
  for (const nft::InSet& c : came) {
    const uint64_t key = ExpectedKey(HeldPrefix(c.set, c.held.prefix), c.held.port);
    bool met = false;
    for (auto& generation : expected_) {
      auto it = generation.find(key);
      if (it == generation.end()) continue;
      if (--it->second == 0) generation.erase(it);
      met = true;
      break;
    }
    all = all && met;
  }
  return all;
}

void KernelWatch::Forget(int64_t mono) {
  if (mono - expected_since_ < kExpectFor) return;
  if (mono - expected_since_ >= 2 * kExpectFor) {
    expected_[1].clear();
  } else {
    expected_[1] = std::move(expected_[0]);
  }
  expected_[0].clear();
  expected_since_ = mono;
}

void KernelWatch::Tell(const nft::News* news, bool added, bool too_many, bool unjudged,
                       std::vector<store::Sanction>& missing,
                       const std::set<std::string>& short_sets) {
  bool hurry = false;
  {
    std::lock_guard lock(mu_);
    news_read_ = news != nullptr;
    if (news != nullptr) {
      told_added_ = told_added_ || added;
      told_taken_ = told_taken_ || news->taken || too_many || news->lost;
      // Something of the table's shape went: the shape is checked now.
      hurry = news->taken;
      emptied_.insert(news->unnamed.begin(), news->unnamed.end());
    }
    emptied_.insert(short_sets.begin(), short_sets.end());
    told_taken_ = told_taken_ || unjudged;
    for (store::Sanction& s : missing) {
      const bool known = std::any_of(gone_.begin(), gone_.end(),
                                     [&](const store::Sanction& g) { return g.id == s.id; });
      if (known) continue;
      if (gone_.size() >= kFindingSample) {
        told_taken_ = true;  // more than a finding names: an audit finds the rest
        break;
      }
      gone_.push_back(std::move(s));
    }
    hurry_ = hurry_ || hurry;
  }
  if (hurry) wake_.notify_all();
}

std::optional<KernelWatch::Places> KernelWatch::PlacesOf(const store::Sanction& s,
                                                         Moment now) const {
  const nft::Element e = ElementOf(s, now);
  auto main = nft::Render(nft::Entry{e, false, caps_.range_ports}, false);
  if (!main) return std::nullopt;
  auto overflow = nft::Render(nft::Entry{e, true, caps_.range_ports}, false);
  Places places;
  for (std::size_t i = 0; i < main->texts.size(); ++i) {
    places.main.emplace_back(main->set, main->texts[i]);
    if (overflow && overflow->set != main->set && i < overflow->texts.size()) {
      places.overflow.emplace_back(overflow->set, overflow->texts[i]);
    } else {
      places.overflow.emplace_back();
    }
  }
  return places;
}

std::optional<bool> KernelWatch::HeldAt(const std::string& set, const std::string& text) {
  auto parsed = nft::ParseHeld(text);
  if (!parsed) return false;
  auto holds = reader_.Holds(kTable, set, *parsed);
  if (holds) return *holds;
  // A set that is not there (an overflow set not made) holds nothing;
  // anything else is no answer.
  if (holds.error().Is(errors::Code::kNotFound)) return false;
  return std::nullopt;
}

std::optional<bool> KernelWatch::Holds(const store::Sanction& s, Moment now) {
  auto places = PlacesOf(s, now);
  if (!places) return true;  // never in the kernel: nothing lacks
  for (std::size_t i = 0; i < places->main.size(); ++i) {
    bool held = false;
    for (const auto& [set, text] : {places->main[i], places->overflow[i]}) {
      if (set.empty() || held) continue;
      const std::optional<bool> at = HeldAt(set, text);
      if (!at) return std::nullopt;
      held = *at;
    }
    if (!held) return false;
  }
  return true;
}

std::set<std::string> KernelWatch::Probe(std::stop_token& stop) {
  std::shared_ptr<const std::vector<uint64_t>> unsettled;
  int64_t known_through = 0;
  {
    std::lock_guard lock(mu_);
    unsettled = unsettled_;
    known_through = known_through_;
  }
  std::set<std::string> short_sets;
  if (known_through <= 0) return short_sets;
  const int64_t now_ns = clock_.NowUnixNanos();
  const Moment now{std::chrono::nanoseconds(now_ns)};
  const int64_t slack = kAuditSlack + drift_.load();
  const store::Time listed = store::FromUnixSeconds(now_ns / 1'000'000'000 - 1);
  std::mt19937_64 random(static_cast<uint64_t>(clock_.MonotonicNanos()));
  std::uniform_int_distribution<int64_t> spot(0, known_through - 1);
  for (int i = 0; i < kProbeSpots && !stop.stop_requested(); ++i) {
    auto page = store_.ActiveSanctionsAfterPool(store::FromUnixSeconds(now_ns / 1'000'000'000),
                                                spot(random), kProbeEach);
    if (!page) continue;
    for (const store::Sanction& s : *page) {
      const bool certain = ElementOf(s, now).ttl > std::chrono::nanoseconds(slack) &&
                           s.start < listed && s.id <= known_through &&
                           !std::binary_search(unsettled->begin(), unsettled->end(),
                                               WrittenHash(s.value));
      if (!certain) continue;
      const std::optional<bool> held = Holds(s, now);
      if (!held || *held) continue;
      if (auto places = PlacesOf(s, now); places && !places->main.empty()) {
        short_sets.insert(places->main.front().first);
      }
    }
  }
  return short_sets;
}

KernelWatch::Verdict KernelWatch::Judge(const nft::InSet& gone,
                                        std::vector<store::Sanction>& missing) {
  const std::string text = nft::HeldText(gone.held);
  const int64_t now_ns = clock_.NowUnixNanos();
  const Moment now{std::chrono::nanoseconds(now_ns)};
  const int64_t slack = kAuditSlack + drift_.load();
  std::shared_ptr<const std::vector<uint64_t>> unsettled;
  int64_t known_through = 0;
  {
    std::lock_guard lock(mu_);
    unsettled = unsettled_;
    known_through = known_through_;
  }
  // The places (set and text) where the bans that give the element may hold
  // it, and those bans.
  std::set<std::pair<std::string, std::string>> places;
  std::vector<store::Sanction> bans;
  bool unjudged = false;
  for (const std::string& value : StoredValues(HeldPrefix(gone.set, gone.held.prefix))) {
    auto active = store_.ActiveSanctionsForPool(value, store::FromUnixSeconds(now_ns / 1'000'000'000));
    if (!active) return Verdict::kUnjudged;
    for (const store::Sanction& s : *active) {
      const nft::Element e = ElementOf(s, now);
      auto main = nft::Render(nft::Entry{e, false, caps_.range_ports}, false);
      if (!main) continue;
      auto overflow = nft::Render(nft::Entry{e, true, caps_.range_ports}, false);
      // Which of the ban's texts the element is, in its main set or its
      // overflow set.
      std::optional<std::size_t> at;
      for (std::size_t i = 0; i < main->texts.size() && !at; ++i) {
        if ((main->set == gone.set && main->texts[i] == text) ||
            (overflow && overflow->set == gone.set && i < overflow->texts.size() &&
             overflow->texts[i] == text)) {
          at = i;
        }
      }
      if (!at) continue;  // the ban gives another element
      if (e.ttl <= std::chrono::nanoseconds(slack)) continue;  // may have ended in the kernel
      if (s.id > known_through ||
          std::binary_search(unsettled->begin(), unsettled->end(), WrittenHash(s.value))) {
        unjudged = true;  // a change under way: judged at the next read
        continue;
      }
      places.emplace(main->set, main->texts[*at]);
      if (overflow && *at < overflow->texts.size()) places.emplace(overflow->set, overflow->texts[*at]);
      bans.push_back(s);
    }
  }
  if (bans.empty()) return unjudged ? Verdict::kUnjudged : Verdict::kFine;
  // The kernel now, whatever order the news came in: put back by the agent
  // itself, or still in the ban's other place, it is held.
  for (const auto& [set, place] : places) {
    const std::optional<bool> held = HeldAt(set, place);
    if (!held) return Verdict::kUnjudged;
    if (*held) return Verdict::kFine;
  }
  for (store::Sanction& s : bans) missing.push_back(std::move(s));
  return Verdict::kMissing;
}

bool KernelWatch::Pause(std::stop_token& stop) {
  std::unique_lock lock(mu_);
  const auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kCheckEvery);
  wake_.wait_until(lock, stop, due,
                   [this] { return hurry_ || (audit_soon_ && taken_ && !restoring_); });
  hurry_ = false;
  return !stop.stop_requested();
}

void KernelWatch::LostAgainst(const nft::TableShape& now, KernelFinding& found) const {
  if (!now.present) {
    found.lost = Lost::kTable;
  } else if (seen_ && now.handle != seen_->handle) {
    found.lost = Lost::kTableRemade;
  } else if (!now.inbound) {
    found.lost = Lost::kChain;
  } else if (!seen_) {
    return;
  } else if (now.inbound_handle != seen_->inbound_handle) {
    found.lost = Lost::kChainRemade;
  } else {
    // Only the ban sets: a published list's sets go when it is withdrawn.
    for (const std::string& set : BanSets(*seen_)) {
      if (!std::binary_search(now.sets.begin(), now.sets.end(), set)) {
        found.lost = Lost::kSet;
        found.lost_set = set;
        return;
      }
    }
    if (now.inbound_rules < seen_->inbound_rules) {
      found.lost = Lost::kRules;
      found.lost_rules = seen_->inbound_rules - now.inbound_rules;
      found.had_rules = seen_->inbound_rules;
    }
  }
}

std::optional<KernelFinding> KernelWatch::Check(bool audit, std::stop_token& stop) {
  const uint64_t generation = generation_.load();
  if (const uint64_t rebuilds = rebuilds_.load(); rebuilds != seen_rebuilds_) {
    seen_rebuilds_ = rebuilds;
    seen_.reset();
  }
  auto shape = reader_.Shape(kTable);
  if (!shape) return std::nullopt;
  KernelFinding found;
  LostAgainst(*shape, found);
  if (found.lost == Lost::kNone && audit && !Audit(*shape, found, stop)) return std::nullopt;
  // A rebuild, or a restore's start or end, came meanwhile.
  if (generation_.load() != generation) return std::nullopt;
  if (found.lost != Lost::kNone) {
    found.held = found.expected = -1;
    return found;
  }
  // What the shape must keep grows with the agent's own overflow sets and
  // their rules; it shrinks only by a rebuild.
  if (!seen_) {
    seen_ = *shape;
  } else {
    std::vector<std::string> sets;
    std::set_union(seen_->sets.begin(), seen_->sets.end(), shape->sets.begin(), shape->sets.end(),
                   std::back_inserter(sets));
    seen_->sets = std::move(sets);
    seen_->inbound_rules = std::max(seen_->inbound_rules, shape->inbound_rules);
  }
  return found;
}

bool KernelWatch::Dump(const std::string& set, std::vector<uint64_t>& held,
                       std::stop_token& stop) {
  const std::size_t before = held.size();
  for (int attempt = 1;; ++attempt) {
    held.resize(before);
    auto st = reader_.Elements(
        kTable, set, [&](const nft::Held& h) { held.push_back(HashOf(set, nft::HeldText(h))); },
        stop);
    if (st) return true;
    // A listing a change interrupted is no listing: read again.
    if (!st.error().Is(errors::Code::kBusy) || attempt >= kDumpTries) return false;
  }
}

bool KernelWatch::Audit(const nft::TableShape& shape, KernelFinding& found,
                        std::stop_token& stop) {
  const int64_t now_ns = clock_.NowUnixNanos();
  const std::vector<std::string> sets = BanSets(shape);
  // What the kernel holds, a set at a time: the hash of each element's set
  // and text.
  std::vector<uint64_t> held;
  for (const std::string& set : sets) {
    if (!Dump(set, held, stop)) return false;
  }
  std::sort(held.begin(), held.end());
  std::vector<uint8_t> marks(held.size(), kNone);
  std::shared_ptr<const std::vector<uint64_t>> unsettled;
  int64_t known_through = 0;
  {
    std::lock_guard lock(mu_);
    unsettled = unsettled_;
    known_through = known_through_;
  }
  const Moment now{std::chrono::nanoseconds(now_ns)};
  const int64_t slack = kAuditSlack + drift_.load();
  // Bans decided after the listing began (to the whole second of their
  // start) may have reached the kernel after their sets were read.
  const store::Time listed = store::FromUnixSeconds(now_ns / 1'000'000'000 - 1);
  std::unordered_set<uint64_t> missing_texts;
  auto find = [&](std::string_view set, std::string_view text) -> int64_t {
    const uint64_t h = HashOf(set, text);
    auto it = std::lower_bound(held.begin(), held.end(), h);
    return it != held.end() && *it == h ? it - held.begin() : -1;
  };
  for (int64_t after = 0;;) {
    if (stop.stop_requested()) return false;
    auto page = store_.ActiveSanctionsAfterPool(store::FromUnixSeconds(now_ns / 1'000'000'000),
                                                after, kAuditPage);
    if (!page) return false;
    if (page->empty()) break;
    after = page->back().id;
    for (const store::Sanction& s : *page) {
      const nft::Element e = ElementOf(s, now);
      const bool lasting = e.ttl > std::chrono::nanoseconds(slack);
      const bool certain = lasting && s.start < listed && s.id <= known_through &&
                           !std::binary_search(unsettled->begin(), unsettled->end(),
                                               WrittenHash(s.value));
      if (lasting && !certain) ++found.unjudged;
      auto main = nft::Render(nft::Entry{e, false, caps_.range_ports}, false);
      if (!main) continue;  // not expressible here: never in the kernel
      auto overflow = nft::Render(nft::Entry{e, true, caps_.range_ports}, false);
      bool lacks = false;
      // A ban's element may stand in its main set, its overflow set, or
      // both (two bans of one range whose ports the table merges): each
      // found is the ban's.
      for (std::size_t i = 0; i < main->texts.size(); ++i) {
        bool any = false;
        auto mark = [&](int64_t at) {
          if (at < 0) return;
          any = true;
          uint8_t& m = marks[static_cast<std::size_t>(at)];
          m = std::max<uint8_t>(m, certain ? kExpected : kTolerated);
        };
        mark(find(main->set, main->texts[i]));
        if (overflow && overflow->set != main->set && i < overflow->texts.size()) {
          mark(find(overflow->set, overflow->texts[i]));
        }
        if (!any && certain && missing_texts.insert(HashOf(main->set, main->texts[i])).second) {
          lacks = true;
          found.short_sets.insert(main->set);
        }
      }
      if (lacks) {
        ++found.missing;
        if (found.missing_bans.size() < kFindingSample) found.missing_bans.push_back(s);
      }
    }
  }
  int64_t matched = 0, unmarked = 0;
  for (uint8_t m : marks) {
    matched += m == kExpected ? 1 : 0;
    unmarked += m == kNone ? 1 : 0;
  }
  found.held = static_cast<int64_t>(held.size());
  found.expected = matched + static_cast<int64_t>(missing_texts.size());
  // What the listing lacks, the kernel is asked of one at a time: a dump
  // that ended early (cut by a change, or missing what a resizing set
  // moved) is no measure of what the kernel holds.
  const std::size_t step = std::max<std::size_t>(1, found.missing_bans.size() / kVerifyMissing);
  for (std::size_t i = 0; i < found.missing_bans.size(); i += step) {
    if (stop.stop_requested()) return false;
    const std::optional<bool> holds = Holds(found.missing_bans[i], now);
    if (!holds) return false;
    if (*holds) {
      short_audits_.fetch_add(1);
      std::lock_guard lock(mu_);
      audit_soon_ = true;
      return false;
    }
  }
  if (unmarked == 0) return true;
  // The strays: read again, the sets give what the unmarked hashes stand for.
  for (const std::string& set : sets) {
    auto st = reader_.Elements(kTable, set, [&](const nft::Held& h) {
      const std::string text = nft::HeldText(h);
      const int64_t at = find(set, text);
      if (at < 0 || marks[static_cast<std::size_t>(at)] != kNone) return;
      marks[static_cast<std::size_t>(at)] = kTolerated;  // once, whatever the sets read now
      const netaddr::Prefix prefix = HeldPrefix(set, h.prefix);
      if (std::binary_search(unsettled->begin(), unsettled->end(), WrittenHash(prefix))) return;
      ++found.strays;
      if (found.stray_elements.size() >= kFindingSample) return;
      nft::Element element{prefix, {}, {}};
      if (h.port >= 0) element.ports.push_back(static_cast<uint16_t>(h.port));
      found.stray_elements.push_back(Stray{set, std::move(element), text});
    }, stop);
    if (!st) return false;
  }
  return true;
}

}  // namespace korvantile::enforce
