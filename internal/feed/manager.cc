/*
 * Turns loaded lists into nft scripts and records in held_ what each list's kernel sets contain,
 * so that a later Sync sends just the difference. There a list goes through Filter, then Diff
 * against the held entries, then Elements, first for removals and then for additions. A list is
 * skipped when its digest and filter key match the held ones, so clearing the held digest is how a
 * failure or a shortened rebuild makes the next Sync look at it again. Sync, Applied, Rebuild and
 * Stats share held_ under mu_; the private helpers that touch it expect the lock to be held.
 */
#include "internal/feed/manager.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "internal/feed/script.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::feed {
namespace {

// Entries that another entry covers leave: in sorted order a covering
// prefix comes before what it covers, and CIDR prefixes either nest or are
// apart, so the last kept prefix is the only one to compare with.
int64_t DropCovered(std::vector<netaddr::Prefix>& sorted) {
  std::vector<netaddr::Prefix> kept;
  kept.reserve(sorted.size());
  for (const auto& p : sorted) {
    if (!kept.empty()) {
      const auto& last = kept.back();
      // Contains is given just the first address of p, so the lengths are compared too: a /24 can
      // hold the first address of a /16 without covering it.
      if (last.addr().Is4() == p.addr().Is4() && last.bits() <= p.bits() &&
          last.Contains(p.addr())) {
        continue;
      }
    }
    kept.push_back(p);
  }
  int64_t dropped = static_cast<int64_t>(sorted.size() - kept.size());
  sorted = std::move(kept);
  return dropped;
}

// The removals and the additions between two sorted lists.
void Diff(const std::vector<netaddr::Prefix>& held, const std::vector<netaddr::Prefix>& next,
          std::vector<netaddr::Prefix>& removals, std::vector<netaddr::Prefix>& additions) {
  // A merge walk that needs both lists in the order of operator< and free of duplicates. With held
  // {A, B} and next {B, C}, A is smaller than B and becomes a removal, B matches and is passed
  // over, and C is left at the end as an addition.
  std::size_t i = 0, j = 0;
  while (i < held.size() && j < next.size()) {
    if (held[i] == next[j]) {
      ++i;
      ++j;
    } else if (held[i] < next[j]) {
      removals.push_back(held[i++]);
    } else {
      additions.push_back(next[j++]);
    }
  }
  removals.insert(removals.end(), held.begin() + static_cast<std::ptrdiff_t>(i), held.end());
  additions.insert(additions.end(), next.begin() + static_cast<std::ptrdiff_t>(j), next.end());
}

// One script flushes all four sets of a list, so Empty has a single result to act on.
std::string FlushScript(const std::string& set) {
  return fmt::format(
      "flush set inet korvantile feed4_{0}\nflush set inet korvantile feed4n_{0}\n"
      "flush set inet korvantile feed6_{0}\nflush set inet korvantile feed6n_{0}\n",
      set);
}

}  // namespace

std::pair<std::vector<netaddr::Prefix>, int64_t> Manager::Filter(const Feed& feed,
                                                                 const DropTest& drop) const {
  std::vector<netaddr::Prefix> out;
  int64_t changed = 0;
  // A carve function takes precedence: when one is set, the drop test is not consulted.
  if (carve_) {
    for (const auto& e : feed.entries) {
      auto pieces = carve_(e);
      // An entry counts once however many pieces it gives. No pieces means that it was carved away
      // entirely; the size test comes first, so front() is not called on an empty vector.
      if (pieces.size() != 1 || pieces.front() != e) ++changed;
      out.insert(out.end(), pieces.begin(), pieces.end());
    }
  } else if (drop) {
    for (const auto& e : feed.entries) {
      if (drop(e)) {
        ++changed;
      } else {
        out.push_back(e);
      }
    }
  } else {
    out = feed.entries;
  }
  // Carved pieces may come in any order, and both DropCovered and Diff rely on sorted input.
  // Covered pieces add to the count, so an entry split by the carve can contribute more than one.
  SortPrefixes(out);
  changed += DropCovered(out);
  return {std::move(out), changed};
}

std::string Manager::FilterKey(const DropTest& drop) const {
  if (carve_) return carve_key_;
  return drop ? "" : "plain";
}

errors::Status Manager::Elements(const std::string& set, std::string_view verb,
                                 const std::vector<netaddr::Prefix>& prefixes) {
  // Rounds up: 120,000 prefixes make 3 chunks, the last with 20,000. No prefixes make no chunks,
  // so nothing is applied and the call succeeds.
  const std::size_t chunks = (prefixes.size() + kChunk - 1) / kChunk;
  std::atomic<std::size_t> next{0};
  std::mutex failed_mu;
  std::optional<errors::Error> failed;  // guarded by failed_mu: the first failure
  std::atomic<bool> stop{false};
  auto run = [&] {
    // Each worker claims the next chunk number from the shared counter, so no chunk is applied
    // twice. After a failure no new chunk is started, but runs already under way on other threads
    // finish.
    for (std::size_t c = next++; c < chunks && !stop; c = next++) {
      const std::size_t at = c * kChunk;
      const std::size_t n = std::min(kChunk, prefixes.size() - at);
      auto script =
          FeedElementsScript(set, verb, std::span<const netaddr::Prefix>(prefixes.data() + at, n));
      errors::Status st = script ? applier_->Apply(*script) : errors::Fail(std::move(script.error()));
      if (!st) {
        stop = true;
        std::lock_guard lock(failed_mu);
        if (!failed) failed = std::move(st.error());
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t extra = std::min<std::size_t>(static_cast<std::size_t>(parallel_), chunks);
    // Starts at 1 because the calling thread works too; with one run allowed no helper is started
    // and the chunks go in order.
    for (std::size_t i = 1; i < extra; ++i) helpers.emplace_back(run);
    run();
  }  // the helpers are joined here
  // Read without failed_mu, which is sound because the helpers have ended by now.
  if (failed) return errors::Fail(std::move(*failed));
  return {};
}

bool Manager::Empty(Held& held) {
  // On failure the entries stay as they were and the list is marked unsure, which makes Sync try
  // the flush again before it trusts a difference. The digest is left to the caller, which clears
  // it after a failed apply.
  if (!applier_->Apply(FlushScript(held.feed.set))) {
    held.unsure = true;
    return false;
  }
  held.entries.clear();
  held.unsure = false;
  return true;
}

errors::Status Manager::Sync(const std::vector<Feed>& feeds, const DropTest& drop,
                             std::chrono::system_clock::time_point now) {
  // Held through every nft run of this call, which is why Rebuild tries the lock and does not wait
  // for it.
  std::lock_guard lock(mu_);
  std::optional<errors::Error> first;
  auto record = [&](errors::Error err) {
    if (!first) first = std::move(err);
  };
  std::map<std::string, const Feed*> given;
  // Keyed by identifier, and emplace keeps the first: of two lists with the same set, the later
  // one is ignored. The pointers refer into feeds, which outlives this call.
  for (const auto& f : feeds) given.emplace(f.set, &f);
  std::vector<std::string> to_drop;
  for (const auto& [set, _] : held_) {
    if (!given.contains(set)) to_drop.push_back(set);
  }
  bool rewrite = !to_drop.empty();

  const std::string filter_key = FilterKey(drop);
  for (const auto& [set, feed] : given) {
    auto it = held_.find(set);
    // An empty filter key or digest proves nothing about sameness, so neither can lead to a skip.
    if (it != held_.end() && !filter_key.empty() && it->second.filter_key == filter_key &&
        !it->second.unsure && !it->second.feed.hash.empty() && it->second.feed.hash == feed->hash) {
      continue;  // the same list through the same filter: nothing to do
    }
    auto [entries, changed] = Filter(*feed, drop);
    if (it == held_.end()) {
      // The sets must exist before elements can be added. If declaring fails, the list does not
      // enter held_, so no rule is written for it below.
      if (auto st = applier_->Apply(FeedDeclareScript(set)); !st) {
        record(errors::Error(
            fmt::format("feed {}: declaring: {}", feed->name, st.error().message()), st.error()));
        continue;
      }
      // Starts with no entries, so Diff makes the whole list additions. It stays held even if
      // adding them fails, and the next Sync then does not declare it again.
      it = held_.emplace(set, Held{*feed, {}, Stat{feed->name}, false}).first;
      rewrite = true;
    }
    Held& held = it->second;
    if (held.unsure && !Empty(held)) {
      record(errors::Error(
          fmt::format("feed {}: emptying its sets: the sets could not be flushed", feed->name)));
      continue;
    }
    std::vector<netaddr::Prefix> removals, additions;
    Diff(held.entries, entries, removals, additions);
    if (removals.empty() && additions.empty() && held.feed.hash == feed->hash &&
        !held.feed.hash.empty()) {
      // Storing the key lets the next Sync skip this list before filtering. If only the digest
      // differs, the code goes on instead: Elements has nothing to run, and the Stat and digest
      // are renewed.
      held.filter_key = filter_key;
      continue;  // unchanged: no nft run
    }
    if (auto st = Elements(set, "delete", removals); !st) {
      record(errors::Error(fmt::format("feed {}: removing {}: {}", feed->name, removals.size(),
                                       st.error().message()),
                           st.error()));
      // Some chunks may have been applied, so the held entries no longer describe the sets.
      // Emptying them gives a known start, and the cleared digest rules out a skip next time.
      Empty(held);
      held.feed.hash.clear();
      continue;
    }
    if (auto st = Elements(set, "add", additions); !st) {
      record(errors::Error(
          fmt::format("feed {}: adding {}: {}", feed->name, additions.size(), st.error().message()),
          st.error()));
      Empty(held);
      held.feed.hash.clear();
      continue;
    }
    // Built before entries is moved away and the old Stat replaced: it needs the size of the one
    // and the running packet and byte totals of the other.
    Stat stat{feed->name,
              static_cast<int64_t>(entries.size()),
              changed,
              held.stat.packets,
              held.stat.bytes,
              timefmt::FormatRFC3339(
                  std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count()),
              feed->hash};
    held.feed = *feed;
    held.entries = std::move(entries);
    held.stat = std::move(stat);
    held.filter_key = filter_key;
    log_.Info("feed applied", {{"list", feed->name},
                               {"entries", held.stat.entries},
                               {"added", additions.size()},
                               {"removed", removals.size()},
                               {"left_out", changed}});
  }

  if (rewrite) {
    std::vector<std::string> keep;
    for (const auto& [set, _] : held_) {
      if (given.contains(set)) keep.push_back(set);
    }
    // The rules come before the drops because nftables refuses to delete a set that a rule still
    // refers to.
    if (auto st = applier_->Apply(FeedRulesScript(keep)); !st) {
      record(errors::Error(fmt::format("feeds: rewriting the rules: {}", st.error().message()),
                           st.error()));
      // Ends before the drops, as the old rules may still use those sets. The error returned may
      // be an earlier one, since record keeps the first.
      return errors::Fail(std::move(*first));
    }
    for (const auto& set : to_drop) {
      auto it = held_.find(set);
      if (auto st = applier_->Apply(FeedDropScript(set)); !st) {
        record(errors::Error(fmt::format("feed {}: dropping its sets: {}", it->second.feed.name,
                                         st.error().message()),
                             st.error()));
        // The list stays in held_, so the next Sync without it finds it again and retries the
        // drop.
        continue;
      }
      log_.Info("feed dropped", {{"list", it->second.feed.name}});
      held_.erase(it);
    }
  }
  if (first) return errors::Fail(std::move(*first));
  return {};
}

std::optional<Feed> Manager::Applied(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = held_.find(FeedSet(name));
  // Different names can share an identifier: asking for "a.b" finds the set a_b, which may belong
  // to "a-b".
  if (it == held_.end() || it->second.feed.name != name) return std::nullopt;
  return it->second.feed;
}

std::optional<errors::Status> Manager::Rebuild(std::size_t budget, const RebuildFn& rebuild) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  std::string script;
  std::vector<std::string> sets;
  for (const auto& [set, held] : held_) {
    script += FeedDeclareScript(set);
    sets.push_back(set);
  }
  std::map<std::string, std::size_t> put;  // by set: the first entries the script adds
  for (const auto& [set, held] : held_) {
    // The budget is shared in set order. With 60,000 and lists of 50,000 and 30,000 entries, the
    // first goes in whole and the second gets 10,000.
    std::size_t n = std::min(budget, held.entries.size());
    auto elements =
        FeedElementsScript(set, "add", std::span<const netaddr::Prefix>(held.entries.data(), n));
    if (!elements) n = 0;  // not written: the next Sync adds them
    if (n > 0) script += *elements;
    budget -= n;
    put[set] = n;
  }
  script += FeedRulesScript(sets);
  errors::Status st = rebuild(script);
  // A failed rebuild leaves the held state as it was.
  if (!st) return st;
  for (auto& [set, held] : held_) {
    // The sets hold what the script added, no more.
    held.unsure = false;
    if (put[set] == held.entries.size()) continue;
    // Keeps the front of the sorted entries, exactly what the script added, so Diff later finds
    // the rest as additions.
    held.entries.resize(put[set]);
    held.feed.hash.clear();
  }
  return st;
}

std::vector<Stat> Manager::Stats(nft::Querier* querier) {
  std::lock_guard lock(mu_);
  std::vector<Stat> out;
  for (auto& [set, held] : held_) {
    if (querier != nullptr) {
      // Reading also sets the kernel's counter to zero, so each result is an increment to add to
      // the totals.
      std::vector<std::string> args = {"-j",   "reset",      "counter",
                                       "inet", "korvantile", "feed_" + set};
      auto text = querier->Query(args);
      if (text) {
        // With exceptions turned off here, text that is not JSON gives a discarded value, which
        // the next test catches.
        auto doc = nlohmann::json::parse(*text, nullptr, false);
        if (!doc.is_discarded() && doc.is_object() && doc.contains("nftables") &&
            doc["nftables"].is_array()) {
          // Summed in locals first, so a field of the wrong type part-way through leaves the
          // totals untouched.
          int64_t packets = 0, bytes = 0;
          bool ok = true;
          try {
            for (const auto& item : doc["nftables"]) {
              if (!item.is_object() || !item.contains("counter")) continue;
              packets += item["counter"].value("packets", int64_t{0});
              bytes += item["counter"].value("bytes", int64_t{0});
            }
          } catch (const nlohmann::json::exception&) {
            ok = false;
          }
          if (ok) {
            held.stat.packets += packets;
            held.stat.bytes += bytes;
          }
        }
      }
    }
    out.push_back(held.stat);
  }
  // Set order can differ from name order: "a-b" sorts before "a0b", but its set a_b comes after
  // a0b.
  std::sort(out.begin(), out.end(), [](const Stat& a, const Stat& b) { return a.name < b.name; });
  return out;
}

}  // namespace korvantile::feed
