/*
 * Watches the nftables table from a background task and leaves one pending finding for the main
 * loop. Loop paces the checks; each Check parses a listing into a TableShape, compares it with the
 * shape remembered in seen_, and on an audit also counts the elements the store says must be
 * there. The pending finding, the wake flag and the unsettled hashes are shared under mu_, while
 * seen_ belongs to the watch task alone and needs no lock. The atomic generation ties a check to
 * one build of the table: when it moves, Check forgets seen_ and starts a new baseline.
 */
#include "internal/agent/kernel_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <vector>

#include "internal/nft/script.h"

namespace korvantile::agent {
namespace {

constexpr std::string_view kTable = "korvantile";
constexpr std::string_view kBanSetPrefix = "banned";
// Bans the audit reads from the state file at a time.
constexpr int kAuditPage = 5000;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// from_chars leaves n alone when no digits follow, so -1 means both a missing and an unreadable
// handle. "chain inbound { # handle 12" gives 12.
int64_t HandleOf(std::string_view line) {
  const size_t at = line.find("# handle ");
  if (at == std::string_view::npos) return -1;
  std::string_view digits = line.substr(at + 9);
  int64_t n = -1;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

std::vector<std::string> Args(std::initializer_list<std::string_view> words) {
  return std::vector<std::string>(words.begin(), words.end());
}

}  // namespace

TableShape ParseShape(std::string_view listing) {
  TableShape shape;
  // The trailing space keeps out a table whose name merely begins the same way, such as
  // "korvantile2".
  const std::string ours = fmt::format("table inet {} ", kTable);
  bool in_table = false, in_inbound = false, in_ban_set = false;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string_view line = Trim(listing.substr(0, nl));
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (line.starts_with("table ")) {
      in_table = line.starts_with(ours);
      if (in_table) {
        shape.present = true;
        shape.handle = HandleOf(line);
      }
      continue;
    }
    if (!in_table) continue;
    if (line.starts_with("set ")) {
      std::string_view name = line.substr(4);
      name = name.substr(0, name.find(' '));
      in_ban_set = name.starts_with(kBanSetPrefix);
      if (in_ban_set) shape.ban_sets.emplace(name);
    } else if (line.starts_with("chain ")) {
      in_inbound = line.starts_with("chain inbound ");
      if (in_inbound) shape.inbound_handle = HandleOf(line);
    } else if (line == "}") {
      // Only a brace alone on its line ends a set or chain; the one closing an element list shares
      // the last element's line and does not match.
      in_inbound = in_ban_set = false;
    } else if (in_ban_set) {
      shape.elements += CountElements(line);
    } else if (in_inbound && !line.starts_with("type ") && HandleOf(line) >= 0) {
      ++shape.inbound_rules;
    }
  }
  return shape;
}

int64_t CountElements(std::string_view listing) {
  int64_t n = 0;
  for (size_t at = listing.find(" expires "); at != std::string_view::npos;
       at = listing.find(" expires ", at + 1)) {
    ++n;
  }
  return n;
}

std::string LostAgainst(const TableShape& seen, const TableShape& now, bool whole) {
  if (!now.present) return "the table is gone";
  if (now.inbound_handle < 0) return "the inbound chain is gone";
  if (seen.inbound_handle >= 0 && now.inbound_handle != seen.inbound_handle) {
    return "the table was made anew by someone else";
  }
  // A chains listing has no sets or rules, so going on with one would report every remembered ban
  // set as gone.
  if (!whole) return "";
  if (seen.handle >= 0 && now.handle != seen.handle)
    return "the table was made anew by someone else";
  for (const std::string& set : seen.ban_sets) {
    if (!now.ban_sets.contains(set)) return "set " + set + " is gone";
  }
  if (now.inbound_rules < seen.inbound_rules) {
    return fmt::format("the inbound chain lost {} of its {} rules",
                       seen.inbound_rules - now.inbound_rules, seen.inbound_rules);
  }
  return "";
}

KernelWatch::KernelWatch(nft::Querier& nft, store::Store& store, const clock::Clock& clock,
                         nft::Caps caps)
    : nft_(nft), store_(store), clock_(clock), caps_(caps) {
  // Started in the body, once every member is built, since Loop may use them at once.
  task_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

KernelWatch::~KernelWatch() {
  // The stop request also ends the timed wait in Loop. A check already running is finished first,
  // so destruction can last as long as its queries.
  task_.request_stop();
  wake_.notify_all();
}

std::optional<KernelFinding> KernelWatch::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(finding_, std::nullopt);
}

void KernelWatch::Rebuilt() {
  generation_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    finding_.reset();
    hurry_ = true;
  }
  wake_.notify_all();
}

void KernelWatch::Loop(std::stop_token stop) {
  int64_t next_audit = clock_.MonotonicNanos() + kAuditEvery;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      const auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kCheckEvery);
      wake_.wait_until(lock, stop, due, [this] { return hurry_; });
      // Cleared before the check, so a Rebuilt that arrives during it makes the next one run
      // without waiting.
      hurry_ = false;
    }
    if (stop.stop_requested()) return;
    const int64_t began = clock_.MonotonicNanos();
    const bool audit = audit_soon_.exchange(false) || began >= next_audit;
    std::optional<KernelFinding> found = Check(audit);
    if (audit) {
      audit_cost_ = clock_.MonotonicNanos() - began;
      // An audit that cost 1 s puts the next one 10 s off; one that cost 0.1 s would give 1 s, so
      // the 4 s minimum holds.
      next_audit = clock_.MonotonicNanos() + std::max(kAuditEvery, kAuditCostFactor * audit_cost_);
    }
    if (!found) continue;
    std::lock_guard lock(mu_);
    // A lost table stays the news until the loop takes it, and so does an
    // audit that a plain check followed.
    if (finding_ && !finding_->lost.empty() && found->lost.empty()) continue;
    // Only a plain check that found the table standing takes over the older counts: a loss comes
    // with held at 0.
    if (finding_ && found->held < 0) {
      found->held = finding_->held;
      found->expected = finding_->expected;
      found->unsettled = finding_->unsettled;
    }
    finding_ = std::move(*found);
  }
}

std::optional<KernelFinding> KernelWatch::Check(bool audit) {
  // Read before the first query, so the comparison after the listings covers all of them.
  const uint64_t generation = generation_.load();
  if (generation != seen_generation_) {
    seen_generation_ = generation;
    seen_.reset();
  }
  // The chains alone: nft lists them without the sets' elements, which it
  // reads for nearly every other listing (before 1.0.7 even for "list
  // tables"), at a cost that grows with the bans.
  auto chains = nft_.Query(Args({"-a", "list", "chains"}));
  if (!chains) return std::nullopt;
  TableShape shape = ParseShape(*chains);
  KernelFinding found;
  bool whole = false;
  if (audit && shape.present) {
    // Counted before the table is listed: a ban arriving between the two can add to held but not
    // to expected, so it cannot look like a shortfall.
    found.expected = Expected(found.unsettled);
    auto listing = nft_.Query(Args({"-a", "list", "table", "inet", kTable}));
    // A listing cut short (past the output bound) ends before the table's
    // closing brace: no measure.
    if (found.expected >= 0 && listing && listing->ends_with("}\n")) {
      shape = ParseShape(*listing);
      whole = shape.present;
      found.held = shape.elements;
    } else {
      found.expected = -1;
    }
  }
  if (generation_.load() != generation) return std::nullopt;  // a rebuild began meanwhile
  if (seen_) {
    found.lost = LostAgainst(*seen_, shape, whole);
  } else if (!shape.present) {
    found.lost = "the table is gone";
  }
  if (!found.lost.empty()) {
    // seen_ stays as it was, so a loss that lasts is found again at each check until a rebuild
    // resets it.
    found.held = 0;
    return found;
  }
  // What the shape must keep grows with the agent's own overflow sets and
  // their rules; it shrinks only by a rebuild.
  if (!seen_) {
    seen_ = shape;
    // At -1 LostAgainst skips the table's handle, and the next whole listing fills it in.
    if (!whole) seen_->handle = -1;
  }
  if (whole) {
    if (seen_->handle < 0) seen_->handle = shape.handle;
    seen_->ban_sets.insert(shape.ban_sets.begin(), shape.ban_sets.end());
    seen_->inbound_rules = std::max(seen_->inbound_rules, shape.inbound_rules);
  }
  return found;
}

ExpectedElements::ExpectedElements(bool range_ports,
                                   std::shared_ptr<const std::vector<uint64_t>> unsettled)
    : range_ports_(range_ports), unsettled_(std::move(unsettled)) {}

uint64_t ExpectedElements::KeyHash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

void ExpectedElements::Add(const store::Sanction& sanction, enforce::Moment now) {
  const nft::Element e = enforce::ElementOf(sanction, now);
  // With 3 s left a ban is passed over, with 6 s it is counted; exactly 5 s is passed over too.
  if (e.ttl <= std::chrono::nanoseconds(kAuditSlack)) return;
  if (std::binary_search(unsettled_->begin(), unsettled_->end(), KeyHash(enforce::Key(e)))) return;
  auto r = nft::Render(nft::Entry{e, false, range_ports_}, false);
  if (!r) return;  // not expressible here: never in the kernel
  const std::hash<std::string> hash;
  // The set's name is part of the hash, so one text in two sets counts twice. Should two hashes
  // collide, the count only drops, which cannot feign a shortfall.
  for (const std::string& text : r->texts) texts_.push_back(hash(r->set + '\n' + text));
}

int64_t ExpectedElements::Count() {
  // unique drops only neighbouring duplicates, hence the sort. One address banned on ports 22 and
  // 80, and again on 22, gives three texts and a count of 2.
  std::sort(texts_.begin(), texts_.end());
  texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
  return static_cast<int64_t>(texts_.size());
}

void KernelWatch::SetUnsettled(const std::vector<std::string>& keys) {
  auto hashes = std::make_shared<std::vector<uint64_t>>();
  hashes->reserve(keys.size());
  for (const std::string& key : keys) hashes->push_back(ExpectedElements::KeyHash(key));
  // Add searches this list by bisection, so it must be sorted. A new vector replaces the old one,
  // and an audit under way keeps the list it started with.
  std::sort(hashes->begin(), hashes->end());
  std::lock_guard lock(mu_);
  unsettled_ = std::move(hashes);
}

int64_t KernelWatch::Expected(std::shared_ptr<const std::vector<uint64_t>>& unsettled) {
  const int64_t now_ns = clock_.NowUnixNanos();
  const enforce::Moment now{std::chrono::nanoseconds(now_ns)};
  const store::Time at = store::FromUnixSeconds(now_ns / 1'000'000'000);
  {
    std::lock_guard lock(mu_);
    unsettled = unsettled_;
  }
  ExpectedElements expected(caps_.range_ports, unsettled);
  for (int64_t after = 0;;) {
    auto page = store_.ActiveSanctionsAfterPool(at, after, kAuditPage);
    // A partial count would hide a shortfall, so a failed page voids the whole audit.
    if (!page) return -1;
    if (page->empty()) break;
    // Each page resumes after the last id read, until an empty one: 12,000 bans take pages of
    // 5,000, 5,000 and 2,000, then the empty page.
    after = page->back().id;
    for (const store::Sanction& s : *page) expected.Add(s, now);
  }
  return expected.Count();
}

}  // namespace korvantile::agent
