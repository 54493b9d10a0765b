/*
 * Carries sanctions through a chain of bounded queues: Read fills pages_, ApplyPages turns each
 * page into elements and passes the outcome to restored_ or refused_, and Step empties those two
 * on the caller's thread. The end travels the same way: Read closes pages_, the applier drains it
 * and sets done_, and Step reports finished once it has seen that flag. Full queues hold the tasks
 * back, so the caller has to keep calling Step until then or stop the restore.
 */
#include "internal/enforce/restore.h"

#include <utility>

#include "internal/nft/script.h"

namespace korvantile::enforce {
namespace {

int64_t Since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              began)
      .count();
}

}  // namespace

std::unique_ptr<Restorer> StartRestore(store::Store& store, nft::Table table, Moment start,
                                       int page_size, SkipTest skip, std::set<std::string> sets) {
  std::unique_ptr<Restorer> r(new Restorer(store, std::move(table), start, page_size,
                                           std::move(skip), std::move(sets)));
  // The tasks start only once the object is fully built, and hold a plain pointer to it; this is
  // sound because the destructor joins them.
  r->reader_ = std::jthread([p = r.get()](std::stop_token stop) { p->Read(stop); });
  r->applier_ = std::jthread([p = r.get()](std::stop_token stop) { p->ApplyPages(stop); });
  return r;
}

Restorer::Restorer(store::Store& store, nft::Table table, Moment start, int page_size,
                   SkipTest skip, std::set<std::string> sets)
    : store_(store),
      table_(std::move(table)),
      start_(start),
      page_size_(page_size),
      skip_(std::move(skip)),
      sets_(std::move(sets)) {}

bool Restorer::Wanted(const nft::Element& e) const {
  if (sets_.empty()) return true;
  // An element may render into a normal or an overflow set, so both are tried; a failed render
  // counts as no match.
  for (bool overflow : {false, true}) {
    auto r = nft::Render(nft::Entry{e, overflow, table_.caps().range_ports}, false);
    if (r && sets_.contains(r->set)) return true;
  }
  return false;
}

// With four tries the waits are 1 s, 2 s and 4 s. A stop during a wait returns the last refusal,
// so the caller still sees a failure.
errors::Status Restorer::ApplyWithRetries(const std::vector<nft::Element>& elements,
                                          std::stop_token stop) {
  auto wait = kPageRetryFirst;
  errors::Status st;
  for (int attempt = 1;; ++attempt) {
    // Replace, not a plain add: nested ranges go to the sets of their
    // lengths, and elements the kernel holds already are no refusal.
    st = table_.Replace({}, elements);
    if (st || attempt >= kPageTries) return st;
    {
      std::unique_lock lock(wait_mu_);
      // The predicate is constantly false, so a spurious wakeup cannot cut the wait short; only
      // the timeout or a stop ends it.
      wait_cv_.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) return st;
    wait *= 2;
  }
}

void Restorer::Stop() {
  reader_.request_stop();
  applier_.request_stop();
}

Restorer::~Restorer() {
  // Both are asked before either is joined, so they wind down together rather than one after the
  // other.
  reader_.request_stop();
  applier_.request_stop();
  // The tasks wake from any queue wait on the stop; joining happens as the
  // jthreads go, before the queues and the table they use.
}

void Restorer::Read(std::stop_token stop) {
  int64_t cursor = 0;
  const store::Time now = std::chrono::floor<std::chrono::seconds>(start_);
  while (!stop.stop_requested()) {
    auto began = std::chrono::steady_clock::now();
    auto page = store_.ActiveSanctionsAfterPool(now, cursor, page_size_);
    read_ns_ += Since(began);
    if (!page) {
      err_ = std::move(page.error());
      break;
    }
    if (page->empty()) break;
    // Must be read before the page is moved into the queue below.
    cursor = page->back().id;
    if (pages_.Push(std::move(*page), stop) != queue::PushResult::kOk) break;
  }
  // Reached on every way out of the loop, a failed read included; otherwise the applier would wait
  // for pages forever.
  pages_.Close();
  ended_.fetch_add(1, std::memory_order_release);
}

void ElementsByKey::Add(nft::Element e) {
  // The place is the size before the push: for keys A, B, A with times 10, 5, 20, A sits at 0, B
  // at 1, and the third call only raises A to 20.
  auto [it, added] = at_.try_emplace(Key(e), elements_.size());
  if (added) {
    elements_.push_back(std::move(e));
  } else if (e.ttl > elements_[it->second].ttl) {
    elements_[it->second].ttl = e.ttl;
  }
}

std::vector<nft::Element> ElementsByKey::Take() {
  at_.clear();
  return std::exchange(elements_, {});
}

void Restorer::ApplyPages(std::stop_token stop) {
  ElementsByKey by_key;
  while (auto page = pages_.TakeUntil(std::chrono::steady_clock::time_point::max(), stop)) {
    std::vector<store::Sanction> kept;
    // The page's moment: the restore's start and the time it has run.
    const Moment at = start_ + (std::chrono::steady_clock::now() - began_);
    for (auto& s : *page) {
      if (skip_ && skip_(s.value)) continue;
      if (!(Moment(s.end) > at)) continue;
      nft::Element e = ElementOf(s, at);
      if (!Wanted(e)) continue;
      by_key.Add(std::move(e));
      // Sanctions that share a key are each kept, though they yield one element.
      kept.push_back(std::move(s));
    }
    std::vector<nft::Element> elements = by_key.Take();
    if (elements.empty()) continue;
    auto began = std::chrono::steady_clock::now();
    auto st = ApplyWithRetries(elements, stop);
    nft_ns_ += Since(began);
    if (!st) {
      if (refused_.Push(Refusal{std::move(elements), at}, stop) != queue::PushResult::kOk) break;
      continue;
    }
    began = std::chrono::steady_clock::now();
    bool pushed = restored_.Push(std::move(kept), stop) == queue::PushResult::kOk;
    wait_ns_ += Since(began);
    if (!pushed) break;
  }
  // A stop may leave the reader waiting for room: closing the page queue
  // lets it end as well.
  pages_.Close();
  // Set after the last push, with release order, so that whoever sees it true also finds every
  // result queued.
  done_.store(true, std::memory_order_release);
  refused_.Close();
  restored_.Close();
  ended_.fetch_add(1, std::memory_order_release);
}

int Restorer::Drain(const RestoredFn& restored, const RefusedFn& refused) {
  int count = 0;
  for (bool more = true; more;) {
    more = false;
    if (auto list = refused_.TryTake()) {
      // Counts elements, not pages, and does so even without a callback.
      failures_ += static_cast<uint32_t>(list->elements.size());
      if (refused) refused(list->elements, list->at);
      more = true;
    }
    if (auto page = restored_.TryTake()) {
      if (restored) {
        for (const auto& s : *page) restored(s);
      }
      count += static_cast<int>(page->size());
      more = true;
    }
  }
  return count;
}

Restorer::StepResult Restorer::Step(const RestoredFn& restored, const RefusedFn& refused) {
  StepResult result;
  result.count = Drain(restored, refused);
  if (!done_.load(std::memory_order_acquire)) return result;
  // The applier may have queued results between the first drain and the load of done_; nothing is
  // pushed after the flag, so this second drain misses none.
  result.count += Drain(restored, refused);
  result.finished = true;
  // The reader wrote err_ before it closed the page queue, which the
  // applier saw closed before it signalled its end.
  result.error = err_;
  return result;
}

Restorer::Times Restorer::Profile() const {
  // A read or nft run still under way is not included, as each counter grows only when its step
  // ends.
  return Times{std::chrono::nanoseconds(read_ns_.load()), std::chrono::nanoseconds(nft_ns_.load()),
               std::chrono::nanoseconds(wait_ns_.load())};
}

}  // namespace korvantile::enforce
