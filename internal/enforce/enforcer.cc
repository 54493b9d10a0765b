/*
 * Carries ban decisions from the store to nftables and keeps hold of whatever has not arrived.
 * Apply, Update and Lift write the store first and then stage by key in add_ and remove_, so a
 * failed write stages nothing. Flush takes in a piece still applying, copies due entries of retry_
 * back into the staging, and cuts pieces that run on the caller's thread through Put or on their
 * own through Launch and Land. Both routes end in Outcome, which settles the keys the kernel took
 * and queues the others with a new due time. Beside this, unstored_ tracks what the state file
 * lacks, and flushing does not shorten it.
 */
#include "internal/enforce/enforcer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "internal/store/sanction_value.h"

namespace korvantile::enforce {
namespace {

// Bisection stops splitting at this depth and sets the piece aside whole.
constexpr int kMaxDepth = 6;
// The most pieces one bisection tries (a full tree of depth 6).
constexpr int kMaxPieces = 127;

// Rounds down, so 10.9 s becomes 10 s and the end that Lift gives the store is not later than the
// moment of the lift.
store::Time Seconds(Moment at) { return std::chrono::floor<std::chrono::seconds>(at); }

// The most entries a flush's reused room keeps between flushes: about what a
// quarter of a second of a flood stages. Room beyond it, left by a flush
// after a stall, goes back at once.
constexpr std::size_t kKeptRoom = 8192;

// Empties room a flush reused, keeping it when it is no larger than kKeptRoom.
template <typename T>
void Release(std::vector<T>& room) {
  if (room.capacity() > kKeptRoom) {
    // clear() would keep the capacity. Swapping with an empty temporary hands it the buffer, which
    // is freed at the end of the statement.
    std::vector<T>().swap(room);
  } else {
    room.clear();
  }
}

}  // namespace

// Ports are appended in the order the element holds them and nothing is sorted or masked here, so
// two elements fold together in the staging just when their prefix text and port order agree.
// Without ports the key is the bare prefix text.
std::string Key(const nft::Element& element) {
  std::string key = element.prefix.ToString();
  for (uint16_t port : element.ports) fmt::format_to(std::back_inserter(key), ",{}", port);
  return key;
}

uint64_t WrittenHash(const netaddr::Prefix& prefix) {
  netaddr::Prefix p = prefix.Masked();
  // Below 96 bits, subtracting 96 would give a negative IPv4 length, so such a prefix stays IPv6.
  if (p.addr().Is4In6() && p.bits() >= 96) {
    p = netaddr::Prefix::Make(p.addr().Unmap(), p.bits() - 96);
  }
  // FNV-1a over the address's 16 bytes, its length and its family.
  constexpr uint64_t kPrime = 1099511628211ULL;
  uint64_t h = 14695981039346656037ULL;
  for (uint8_t b : p.addr().As16()) h = (h ^ b) * kPrime;
  h = (h ^ static_cast<uint64_t>(p.bits())) * kPrime;
  return (h ^ (p.addr().Is4() ? 1U : 0U)) * kPrime;
}

// The time to live is zero or negative when the sanction has ended by `at`; nothing here checks
// it. Apply and Reassert test the end beforehand, Restage deliberately does not.
nft::Element ElementOf(const store::Sanction& sanction, Moment at) {
  return nft::Element{sanction.value, sanction.ports, Moment(sanction.end) - at};
}

// The pointer leads into a list node, so it stays good while other keys come and go, and dies when
// its own entry is erased or popped.
template <typename T>
T* Enforcer::Keyed<T>::Find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

template <typename T>
const T* Enforcer::Keyed<T>::Find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

template <typename T>
T& Enforcer::Keyed<T>::Put(const std::string& key, T value) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(value);
    return it->second->second;
  }
  // The node has to exist first, since the index stores an iterator to it. List iterators survive
  // later insertions and removals of other entries, which is what lets the index keep them.
  order_.emplace_back(key, std::move(value));
  index_.emplace(key, std::prev(order_.end()));
  held_most_ = std::max(held_most_, index_.size());
  return order_.back().second;
}

template <typename T>
void Enforcer::Keyed<T>::Emptied() {
  // Peaks below kReleaseFrom keep their pool, so a small staging that fills and drains on each
  // pass does not go back to the heap each time.
  if (!index_.empty() || held_most_ < kReleaseFrom) return;
  // The index's buckets are the pool's last blocks in use.
  index_ = decltype(index_)(&pool_);
  // release() frees blocks whether or not they are in use, so both containers must hold nothing
  // from the pool by now: the list is empty whenever the index is, and the index has just been
  // replaced.
  pool_.release();
  held_most_ = 0;
}

// `out` is written only when the key is found; otherwise it keeps what the caller put there.
template <typename T>
bool Enforcer::Keyed<T>::Erase(const std::string& key, T* out) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  if (out != nullptr) *out = std::move(it->second->second);
  order_.erase(it->second);
  index_.erase(it);
  Emptied();
  return true;
}

template <typename T>
void Enforcer::Keyed<T>::EraseIf(const std::function<bool(const T&)>& test,
                                 const std::function<void(const std::string&, const T&)>& gone) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (test(it->second)) {
      if (gone) gone(it->first, it->second);
      // The index entry goes first because the key passed here lives in the list node that the
      // next line destroys. Emptied waits until the loop is over, as it may take the pool away.
      index_.erase(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  Emptied();
}

template <typename T>
std::pair<std::string, T> Enforcer::Keyed<T>::PopFront() {
  // The key must leave the index before the pair is moved out, while the node still holds its
  // text.
  index_.erase(order_.front().first);
  std::pair<std::string, T> front = std::move(order_.front());
  order_.pop_front();
  Emptied();
  return front;
}

template <typename T>
void Enforcer::Keyed<T>::TakeFront(std::size_t n, std::vector<std::pair<std::string, T>>& out) {
  // Room made once: a piece launched takes its room along, so the next one
  // would grow from nothing, a dozen moves of every entry taken.
  out.reserve(out.size() + std::min(n, order_.size()));
  for (; n > 0 && !order_.empty(); --n) out.push_back(PopFront());
}

// Oldest means first put: a key put again keeps its old place, so it can be dropped although its
// value is recent.
template <typename T>
void Enforcer::Keyed<T>::TrimTo(std::size_t limit,
                                const std::function<void(const std::string&, const T&)>& gone) {
  while (index_.size() > limit) {
    // `gone` receives references into the node, so it has to run before the node is removed.
    gone(order_.front().first, order_.front().second);
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  Emptied();
}

// The count goes on after the sample is full: 25 notes give a count of 25 and the first 10 keys.
void Losses::Kind::Note(const std::string& key) {
  ++count;
  if (keys.size() < kLossSample) keys.push_back(key);
}

// A staged removal of the same key is left in remove_; TakePiece or WaitQuiet later folds the pair
// into one replacing addition. `replace` is sticky: once a change of the key may meet an element
// in the kernel, later additions folded into it keep replacing.
void Enforcer::StageAdd(nft::Element element, Moment now, bool fresh, bool replace) {
  std::string key = Key(element);
  // What waited for this key is superseded; the kernel may hold an element
  // of it (a removal never taken, an older addition), so it is replaced.
  if (Waiting w; retry_.Erase(key, &w)) replace = replace || !w.add || w.element.replace;
  // The end is fixed as an absolute moment, because the time to live counts from now and would be
  // out of date if the element had to wait in the queue.
  const Moment end = now + element.ttl;
  if (Item* item = add_.Find(key)) {
    element.replace = replace || item->element.replace;
    item->element = std::move(element);
    item->end = end;
    // An addition stays fresh only while all additions folded into it are. Apply followed by
    // Reassert gives false, so a later StageRemove stages a real removal instead of just
    // cancelling.
    item->fresh = item->fresh && fresh;
    return;
  }
  element.replace = replace;
  add_.Put(key, Item{std::move(element), end, fresh});
}

bool Enforcer::StageRemove(nft::Element element, Moment at) {
  std::string key = Key(element);
  retry_.Erase(key);
  // Only an addition of an element the kernel never had cancels outright;
  // after any other the kernel may hold the element, so it is removed.
  Item added;
  if (add_.Erase(key, &added) && added.fresh) return true;
  // For a removal, the end is when the kernel would expire the element by itself; TakeDue drops
  // the removal after that.
  const Moment end = at + element.ttl;
  element.ttl = {};
  element.replace = false;
  remove_.Put(key, Item{std::move(element), end, false});
  return false;
}

// Gives 1, 2, 4, 8 and 16 s for refusals 1 to 5; the sixth doubles to 32 and is cut to 20. The
// loop stops once the cap is reached, so a large count cannot overflow the wait.
int64_t Enforcer::Backoff(uint32_t refusals) const {
  const int64_t first = std::chrono::nanoseconds(kRetryFirst).count();
  const int64_t cap = std::chrono::nanoseconds(kRetryCap).count();
  int64_t wait = first;
  for (uint32_t i = 1; i < refusals && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

void Enforcer::Queue(const std::string& key, const Item& item, bool add, bool refused, int64_t mono,
                     int64_t due, bool tell) {
  // An entry already here was taken by TakeDue and has failed again. It keeps its place and its
  // refusal count, and is not noted as a first refusal a second time.
  Waiting* w = retry_.Find(key);
  if (w == nullptr) {
    if (refused && tell) (add ? losses_.refused : losses_.unremoved).Note(key);
    w = &retry_.Put(key, Waiting{item.element, item.end, add, 0, 0});
  } else {
    w->element = item.element;
    w->end = item.end;
    w->add = add;
  }
  // Time to live is worked out afresh from `end` when TakeDue takes the entry, so none is kept.
  w->element.ttl = {};
  if (refused) {
    ++w->refusals;
    w->due = mono + Backoff(w->refusals);
  } else {
    // Taking the later of the two means that waiting never shortens a back-off already earned. A
    // new entry starts at 0, so it gets `due` as given.
    w->due = std::max(w->due, due);
  }
  // Just a new key can push the queue past its limit, and a new key goes last, so what is dropped
  // is not the entry written above.
  retry_.TrimTo(kMaxRetry, [this](const std::string& gone, const Waiting&) {
    ++abandoned_;
    losses_.abandoned.Note(gone);
  });
}

// A change that went in at the first try has no entry here, so `late` counts those that had to
// wait.
void Enforcer::Settle(const std::string& key) {
  if (retry_.empty()) return;
  Waiting w;
  if (retry_.Erase(key, &w)) losses_.late.Note(key);
}

void Enforcer::Refused(const std::vector<nft::Element>& elements, Moment at) {
  // The piece in flight may settle or queue the same keys, so its outcome has to be in before the
  // queue is touched.
  LandNow();
  const int64_t mono = clock_->MonotonicNanos();
  for (const auto& e : elements) {
    std::string key = Key(e);
    if (add_.Contains(key) || remove_.Contains(key)) continue;  // staged since: that stands
    Queue(key, Item{e, at + e.ttl, false}, true, true, mono, 0, false);
  }
}

// Clearing the time to live makes the removal's end `at` itself, so a stray's removal that ends up
// in the queue is dropped by a later TakeDue instead of being tried again.
void Enforcer::RemoveStray(const nft::Element& element, Moment at) {
  nft::Element e = element;
  e.ttl = {};
  StageRemove(std::move(e), at);
}

void Enforcer::RetryNow() {
  LandNow();
  // Opens the gate a timeout closed as well, or the entries made due below would still wait.
  // Landing comes before this because its outcome may close the gate. Refusal counts stay, so
  // another refusal continues the back-off where it was.
  quiet_until_ = 0;
  for (const auto& [key, w] : retry_.entries()) {
    if (Waiting* found = retry_.Find(key)) found->due = 0;
  }
}

void Enforcer::Remember(const nft::Element& element, Moment end, bool add) {
  nft::Element e = element;
  e.ttl = {};
  e.replace = false;
  std::string key = Key(e);
  // A second change of a key overwrites the first, and with it any to_end mark: the newer write
  // has its own chance to reach the file.
  unstored_.Put(key, Change{std::move(e), end, add, false});
  unstored_.TrimTo(kMaxUnstored, [this](const std::string&, const Change& forgotten) {
    // Once a change is forgotten, its element looks like one nobody asked for. Holding off until
    // the latest end among the forgotten covers all of them.
    strays_off_until_ = std::max(strays_off_until_, forgotten.end);
  });
}

void Enforcer::Stored() {
  if (unstored_.empty()) {
    lost_ = false;
    return;
  }
  const Moment now = Now();
  if (std::exchange(lost_, false)) {
    // Which of them the file lacks is not known: each stays to its end.
    for (const auto& [key, u] : unstored_.entries()) {
      if (Change* found = unstored_.Find(key)) found->to_end = true;
    }
  }
  // Without a loss this empties the list. Entries marked to_end by an earlier loss outlive later
  // calls until their end has passed.
  unstored_.EraseIf([&](const Change& u) { return !u.to_end || !(u.end > now); });
}

// Remembered lifts are skipped, as they have no element to put back. StageAdd does not touch
// unstored_, so staging inside the loop is sound.
void Enforcer::ReassertUnstored(Moment now) {
  for (const auto& [key, u] : unstored_.entries()) {
    if (!u.add || !(u.end > now)) continue;
    nft::Element e = u.element;
    e.ttl = u.end - now;
    StageAdd(std::move(e), now, false, false);
  }
}

std::unordered_set<std::string> Enforcer::UnstoredValues() const {
  std::unordered_set<std::string> values;
  values.reserve(unstored_.size());
  for (const auto& [key, u] : unstored_.entries()) values.insert(u.element.prefix.ToString());
  return values;
}

// Walks the whole queue. A retried addition stays counted while it is staged or applying, since
// TakeDue copies it and its entry leaves only when settled, superseded or expired.
std::size_t Enforcer::Unenforced() const {
  std::size_t n = 0;
  for (const auto& [key, w] : retry_.entries()) n += w.add ? 1 : 0;
  return n;
}

// A key may appear more than once, for instance both in unstored_ and in add_ right after Apply.
std::vector<std::string> Enforcer::UnsettledKeys() const {
  std::vector<std::string> keys;
  keys.reserve(remove_.size() + add_.size() + retry_.size() + unstored_.size());
  for (const auto& [key, u] : unstored_.entries()) keys.push_back(key);
  for (const auto& [key, item] : remove_.entries()) keys.push_back(key);
  for (const auto& [key, item] : add_.entries()) keys.push_back(key);
  for (const auto& [key, waiting] : retry_.entries()) keys.push_back(key);
  if (flight_) {
    for (const auto& [key, item] : flight_->removals) keys.push_back(key);
    for (const auto& [key, item] : flight_->added) keys.push_back(key);
  }
  return keys;
}

std::vector<uint64_t> Enforcer::UnsettledValues() const {
  std::vector<uint64_t> values;
  values.reserve(remove_.size() + add_.size() + retry_.size() + unstored_.size());
  for (const auto& [key, u] : unstored_.entries()) values.push_back(WrittenHash(u.element.prefix));
  for (const auto& [key, item] : remove_.entries()) values.push_back(WrittenHash(item.element.prefix));
  for (const auto& [key, item] : add_.entries()) values.push_back(WrittenHash(item.element.prefix));
  for (const auto& [key, w] : retry_.entries()) values.push_back(WrittenHash(w.element.prefix));
  if (flight_) {
    for (const auto& [key, item] : flight_->removals) values.push_back(WrittenHash(item.element.prefix));
    for (const auto& [key, item] : flight_->added) values.push_back(WrittenHash(item.element.prefix));
  }
  // One value can come from several lists and under several port sets. std::unique drops only
  // neighbours that are equal, hence the sort before it.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::size_t Enforcer::Unremoved() const { return retry_.size() - Unenforced(); }

bool Enforcer::RemovalWaits(const netaddr::Prefix& value) const {
  for (const auto& [key, item] : remove_.entries()) {
    if (item.element.prefix == value) return true;
  }
  for (const auto& [key, w] : retry_.entries()) {
    if (!w.add && w.element.prefix == value) return true;
  }
  if (flight_) {
    for (const auto& [key, item] : flight_->removals) {
      if (item.element.prefix == value) return true;
    }
  }
  return false;
}

errors::Result<int64_t> Enforcer::Apply(store::Sanction sanction, Moment now) {
  // An ended ban would give an element without time left to live, so it is turned away before
  // anything is written.
  if (!(Moment(sanction.end) > now)) {
    return errors::Fail(
        fmt::format("enforce: sanction on {} already expired", sanction.value.ToString()));
  }
  sanction.enforced = true;
  auto id = store_->AddSanction(sanction);
  if (!id) return errors::Fail(std::move(id.error()));
  // An element left from an earlier ban of the value (a clock step ended
  // that ban early in the record) is replaced where nft removes without
  // fault; a plain "delete" of what is absent would fail the batch.
  nft::Element e = ElementOf(sanction, now);
  Remember(e, Moment(sanction.end), true);
  StageAdd(std::move(e), now, true, table_->caps().destroy);
  return *id;
}

errors::Status Enforcer::Update(const store::Sanction& old, const store::Sanction& updated,
                                Moment now) {
  auto st = store_->UpdateSanction(updated.id, updated.end, updated.ports, updated.origin);
  if (!st) return st;
  const nft::Element gone = ElementOf(old, now), added = ElementOf(updated, now);
  // When the ports change, the old key needs a record of its own as lifted, because the file may
  // still give that ban. With an unchanged key, the next line would overwrite it anyway.
  if (Key(gone) != Key(added)) Remember(gone, Moment(old.end), false);
  Remember(added, Moment(updated.end), true);
  // A ban extended in the pass that decided it (one attacker, two rules)
  // is still new to the kernel: it is added, not replaced, so that no
  // removal of an element the kernel lacks holds its script up.
  const bool fresh = StageRemove(gone, now) && Key(gone) == Key(added);
  // StageRemove is the left operand above, so the old element's removal is handled even when the
  // keys differ. In that case the new key counts as not fresh and its addition replaces.
  StageAdd(added, now, fresh, fresh ? table_->caps().destroy : true);
  return {};
}

errors::Status Enforcer::Lift(const store::Sanction& sanction, Moment at,
                              std::string_view lifted_by, std::string_view reason) {
  auto st = store_->EndSanction(sanction.id, Seconds(at), lifted_by, reason);
  if (!st) return st;
  Remember(ElementOf(sanction, at), Moment(sanction.end), false);
  return Withdraw(sanction, at);
}

// The survivor is looked up before anything is staged, so a failed read leaves the kernel's
// element and the staging as they were.
errors::Status Enforcer::Withdraw(const store::Sanction& sanction, Moment at) {
  auto survivor = SurvivorOf(sanction, at);
  if (!survivor) return errors::Fail(std::move(survivor.error()));
  StageRemove(ElementOf(sanction, at), at);
  if (*survivor) StageAdd(ElementOf(**survivor, at), at, false, true);
  return {};
}

// A lifted ban and another ban of the same value and ports share one kernel element, so removing
// it would also end the other one. Returns an empty optional when no such ban is left.
errors::Result<std::optional<store::Sanction>> Enforcer::SurvivorOf(const store::Sanction& lifted,
                                                                    Moment at) {
  auto canonical = store::Canonical(lifted.value);
  if (!canonical) return std::optional<store::Sanction>();
  std::vector<std::string> texts = {canonical->ToString()};
  if (canonical->addr().Is4()) {
    auto mapped = netaddr::Addr::Parse("::ffff:" + canonical->addr().ToString());
    if (mapped) texts.push_back(netaddr::Prefix::Make(*mapped, canonical->bits() + 96).ToString());
  }
  std::optional<store::Sanction> best;
  for (const auto& text : texts) {
    auto active = store_->ActiveSanctionsFor(text, Seconds(at));
    if (!active) return errors::Fail(std::move(active.error()));
    for (auto& s : *active) {
      // A sanction ending at the moment (another one lifted then) is no
      // survivor: its element would have no time left to live.
      if (s.id == lifted.id || s.ports != lifted.ports || !(Moment(s.end) > at)) continue;
      if (!best || s.end > best->end) best = std::move(s);
    }
  }
  return best;
}

void Enforcer::Reassert(const store::Sanction& sanction, Moment now, bool replace) {
  if (Moment(sanction.end) > now) StageAdd(ElementOf(sanction, now), now, false, replace);
}

void Enforcer::Restage(const store::Sanction& sanction, Moment now) {
  StageAdd(ElementOf(sanction, now), now, false, true);
}

// Tries the additions whole, then in halves. Up to 64 additions can be split down to single
// elements. From 20,000, depth 6 leaves pieces of about 313, so one bad element sets its
// neighbours aside with it, and they wait in the queue too.
std::optional<errors::Error> Enforcer::Bisect(const std::vector<nft::Element>& additions,
                                              std::vector<nft::Element>& aside, bool* stopped) {
  struct Piece {
    std::size_t begin, end;
    int depth;
  };
  std::optional<errors::Error> first;
  std::vector<Piece> todo = {{0, additions.size(), 0}};  // a stack: first halves first
  int tried = 0;
  while (!todo.empty()) {
    Piece piece = todo.back();
    todo.pop_back();
    std::vector<nft::Element> elements(additions.begin() + static_cast<std::ptrdiff_t>(piece.begin),
                                       additions.begin() + static_cast<std::ptrdiff_t>(piece.end));
    // Past the limit, or once stopped, the pieces left on the stack are set aside without running
    // nft, so no addition is lost from both outcomes.
    if (tried >= kMaxPieces || *stopped) {
      aside.insert(aside.end(), elements.begin(), elements.end());
      continue;
    }
    ++tried;
    auto st = table_->Replace({}, elements);
    if (st) continue;
    if (!first) first = st.error();
    std::size_t n = elements.size();
    if (nft::IsTimeout(st.error()) || nft::IsGone(st.error())) {
      *stopped = true;
      // Replaces an earlier refusal, because Outcome reads this error to tell a missing table from
      // a timeout.
      first = st.error();
    }
    if (n <= 1 || piece.depth >= kMaxDepth || *stopped) {
      aside.insert(aside.end(), elements.begin(), elements.end());
      continue;
    }
    std::size_t mid = piece.begin + n / 2;
    todo.push_back({mid, piece.end, piece.depth + 1});
    todo.push_back({piece.begin, mid, piece.depth + 1});
  }
  return first;
}

void Enforcer::TakeDue(Moment now, int64_t mono) {
  // An addition whose ban has ended, and a removal whose element the
  // kernel has expired by itself, no longer matter.
  retry_.EraseIf([&](const Waiting& w) { return !(w.end > now); },
                 [&](const std::string& key, const Waiting& w) {
                   if (w.add) losses_.lapsed.Note(key);
                 });
  // Expiry above runs even during the quiet; the gate holds back just the retries.
  if (mono < quiet_until_) return;
  // Due entries are copied, not moved, so the refusal count survives until the outcome is known.
  // Put is used directly because StageAdd would erase the queue entry. It cannot overwrite a newer
  // change, since staging a key takes it out of the queue and GiveWay does so for keys that were
  // in flight.
  for (const auto& [key, w] : retry_.entries()) {
    if (w.due > mono) continue;
    nft::Element e = w.element;
    if (w.add) {
      e.ttl = w.end - now;
      add_.Put(key, Item{std::move(e), w.end, false});
    } else {
      remove_.Put(key, Item{std::move(e), w.end, false});
    }
    ++retried_;
  }
}

void Enforcer::WaitForTable(std::span<const std::pair<std::string, Item>> removals,
                            std::span<const std::pair<std::string, Item>> additions,
                            int64_t mono) {
  table_gone_ = true;
  // Queued with refused false and due 0: the back-off does not grow, and the next flush may take
  // them.
  for (const auto& [key, item] : removals) Queue(key, item, false, false, mono, 0);
  for (const auto& [key, item] : additions) Queue(key, item, true, false, mono, 0);
}

void Enforcer::WaitOutTimeout(std::span<const std::pair<std::string, Item>> removals,
                              std::span<const std::pair<std::string, Item>> additions,
                              int64_t mono) {
  // Counted from the end of the run that timed out, not from its start.
  quiet_until_ = clock_->MonotonicNanos() + std::chrono::nanoseconds(kRetryCap).count();
  for (const auto& [key, item] : removals) Queue(key, item, false, false, mono, quiet_until_);
  for (const auto& [key, item] : additions) Queue(key, item, true, false, mono, quiet_until_);
}

errors::Status Enforcer::Restart() {
  LandNow();
  return table_->Ensure();
}

void Enforcer::LandNow() {
  errors::Status st = Land(true);
  // Keeps the first failure until Flush reports it; a later one does not replace it.
  if (!st && landed_) landed_ = std::move(st);
}

bool Enforcer::Unsettled(const std::string& key) const {
  if (add_.Contains(key) || remove_.Contains(key) || retry_.Contains(key)) return true;
  if (!flight_) return false;
  auto of = [&](const Taken& changes) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const auto& c) { return c.first == key; });
  };
  return of(flight_->removals) || of(flight_->added);
}

errors::Status Enforcer::Flush(std::chrono::nanoseconds budget, bool ahead) {
  errors::Status landed = std::exchange(landed_, errors::Status{});
  if (errors::Status now = Land(true); !now && landed) landed = std::move(now);
  // Read after landing, which may have blocked for as long as nft ran and may have set
  // quiet_until_.
  const Moment now = Now();
  const int64_t mono = clock_->MonotonicNanos();
  if (!retry_.empty()) TakeDue(now, mono);
  if (remove_.empty() && add_.empty()) return landed;
  if (mono < quiet_until_) {
    // nft did not answer a batch a moment ago: this one waits with the rest.
    WaitQuiet(mono);
    return landed;
  }
  errors::Status st = FlushPieces(mono, budget, ahead);
  Release(taken_removals_);
  Release(taken_additions_);
  // A piece's room is bounded by the largest piece; it stays.
  piece_removals_.clear();
  piece_additions_.clear();
  // A failure from an earlier piece is returned in preference to this flush's own, whose changes
  // are already queued either way.
  return landed ? st : landed;
}

errors::Status Enforcer::Land(bool wait) {
  if (!flight_) return {};
  if (!wait && flight_->applied.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return {};
  }
  Flight flight = std::move(*flight_);
  // Emptied before the outcome is taken in, so the keys are not counted both as applying and as
  // queued.
  flight_.reset();
  Applied applied = flight.applied.get();
  Resize(applied.took);
  std::vector<nft::Element> rem, add;
  if (!applied.status) {  // taken apart: the elements again
    ElementsOf(flight.removals, rem);
    ElementsOf(flight.added, add);
  }
  errors::Status st =
      Outcome(flight.removals, flight.added, rem, add, flight.mono, std::move(applied.status));
  // Has to follow Outcome, which may just have queued these keys behind changes staged while the
  // piece was applying.
  for (const auto& [key, item] : flight.removals) GiveWay(key);
  for (const auto& [key, item] : flight.added) GiveWay(key);
  return st;
}

void Enforcer::GiveWay(const std::string& key) {
  if (retry_.empty() || (!add_.Contains(key) && !remove_.Contains(key))) return;
  Waiting w;
  if (!retry_.Erase(key, &w)) return;
  // As StageAdd folds in what waited; a staged removal cancels it outright.
  if (Item* item = add_.Find(key)) {
    // Say the piece carried a removal that was refused, and Apply staged the same key meanwhile.
    // The kernel still holds the old element, so the new addition must replace it.
    item->element.replace = item->element.replace || !w.add || w.element.replace;
  }
}

void Enforcer::ElementsOf(std::span<const std::pair<std::string, Item>> changes,
                          std::vector<nft::Element>& out) {
  out.clear();
  out.reserve(changes.size());
  for (const auto& [key, item] : changes) out.push_back(item.element);
}

void Enforcer::Launch(Taken removals, Taken added, int64_t mono) {
  // A copy of the table: it shares the overflow sets made, behind their lock.
  struct Piece {
    nft::Table table;
    std::vector<nft::Element> rem, add;
  };
  // Shared ownership keeps the piece alive for the thread without copying it along with the
  // callable. The lambda captures the clock and not `this`, so the thread reads none of the
  // enforcer's members.
  auto piece = std::make_shared<Piece>(Piece{*table_, {}, {}});
  ElementsOf(removals, piece->rem);
  ElementsOf(added, piece->add);
  // Called here, before the thread starts, so the listener hears of the additions ahead of the
  // kernel's news and on the caller's thread.
  if (adding_ && !piece->add.empty()) adding_(piece->add);
  auto apply = [piece, clock = clock_] {
    const int64_t began = clock->MonotonicNanos();
    errors::Status st = piece->table.Replace(piece->rem, piece->add);
    return Applied{std::move(st), clock->MonotonicNanos() - began};
  };
  std::future<Applied> applied;
  try {
    applied = std::async(std::launch::async, apply);
  } catch (const std::system_error&) {
    // No thread to be had: applied here and now.
    std::promise<Applied> now;
    // The future is ready at once, so Land treats this case like any other piece.
    now.set_value(apply());
    applied = now.get_future();
  }
  flight_.emplace(Flight{std::move(removals), std::move(added), mono, std::move(applied)});
}

void Enforcer::WaitQuiet(int64_t mono) {
  // The room is checked before each move because Queue would otherwise push out the oldest entry
  // to fit the new one.
  while (!remove_.empty() && retry_.size() < kMaxRetry) {
    auto [key, item] = remove_.PopFront();
    if (Item* added = add_.Find(key)) {
      // The removal is folded into the addition; the flag travels with the element into the queue,
      // or stays with it in the staging if there is no room.
      added->element.replace = true;
      continue;
    }
    Queue(key, item, false, false, mono, quiet_until_);
  }
  while (!add_.empty() && retry_.size() < kMaxRetry) {
    auto [key, item] = add_.PopFront();
    Queue(key, item, true, false, mono, quiet_until_);
  }
}

void Enforcer::TakePiece() {
  taken_removals_.clear();
  taken_additions_.clear();
  while (taken_removals_.size() < piece_ && !remove_.empty()) {
    auto [key, item] = remove_.PopFront();
    // A removal and an addition of one key become one replacing addition,
    // so that no piece of a taken-apart batch ever removes without
    // re-adding.
    if (Item* added = add_.Find(key)) {
      added->element.replace = true;
      continue;
    }
    taken_removals_.emplace_back(std::move(key), std::move(item));
  }
  // Additions fill what removals left: with a piece of 500 and 120 removals taken, up to 380
  // follow. The loop stops at piece_, so the subtraction cannot wrap.
  add_.TakeFront(piece_ - taken_removals_.size(), taken_additions_);
}

errors::Status Enforcer::FlushPieces(int64_t mono, std::chrono::nanoseconds budget, bool ahead) {
  std::optional<errors::Error> first;
  for (bool started = false; !remove_.empty() || !add_.empty(); started = true) {
    // The budget is spent: the rest waits staged for the next flush.
    if (started && clock_->MonotonicNanos() - mono >= budget.count()) break;
    TakePiece();
    const std::size_t n = taken_removals_.size() + taken_additions_.size();
    // Just the last piece may be left applying. Otherwise the next one would run beside it, and
    // changes meant to follow each other could reach the kernel in either order.
    if (ahead && n >= kAheadFrom && remove_.empty() && add_.empty()) {
      Launch(std::move(taken_removals_), std::move(taken_additions_), mono);
      break;
    }
    const int64_t began = clock_->MonotonicNanos();
    auto st = Put(taken_removals_, taken_additions_, mono);
    // The time includes any bisection inside Put, so a piece that had to be taken apart tends to
    // shrink the next one.
    Resize(clock_->MonotonicNanos() - began);
    // A piece nft did not answer, or refused for the table's want, was
    // queued by Put; what is still staged waits there: for the time-out's
    // quiet, or for the table's mend.
    if (!st && (nft::IsTimeout(st.error()) || nft::IsGone(st.error()))) return st;
    // An ordinary refusal does not end the flush: the later pieces still run, and the first error
    // is kept for the return.
    if (!st && !first) first = std::move(st.error());
  }
  if (first) return errors::Fail(std::move(*first));
  return {};
}

// From 20,000, slow pieces give 10,000, 5,000, 2,500, 1,250, 625 and then 500, the floor. Anything
// from 125 to 500 ms leaves the size alone, which keeps it from swinging back and forth.
void Enforcer::Resize(int64_t took) {
  if (took > std::chrono::nanoseconds(kSlowPiece).count()) {
    piece_ = std::max(kPieceMin, piece_ / 2);
  } else if (took < std::chrono::nanoseconds(kQuickPiece).count()) {
    piece_ = std::min(kPieceMax, piece_ * 2);
  }
}

errors::Status Enforcer::Put(std::span<const std::pair<std::string, Item>> removals,
                             std::span<const std::pair<std::string, Item>> added, int64_t mono) {
  ElementsOf(removals, piece_removals_);
  ElementsOf(added, piece_additions_);
  if (adding_ && !piece_additions_.empty()) adding_(piece_additions_);
  return Outcome(removals, added, piece_removals_, piece_additions_, mono,
                 table_->Replace(piece_removals_, piece_additions_));
}

// Each change ends up either settled or in the queue on every path, since the staging has already
// let go of it. Timeouts and a missing table are sorted out first, because neither is a verdict on
// the elements.
errors::Status Enforcer::Outcome(std::span<const std::pair<std::string, Item>> removals,
                                 std::span<const std::pair<std::string, Item>> added,
                                 const std::vector<nft::Element>& rem,
                                 const std::vector<nft::Element>& add, int64_t mono,
                                 errors::Status st) {
  if (st) {
    for (const auto& [key, item] : removals) Settle(key);
    for (const auto& [key, item] : added) Settle(key);
    return {};
  }
  if (nft::IsTimeout(st.error())) {
    WaitOutTimeout(removals, added, mono);
    return st;
  }
  if (nft::IsGone(st.error())) {
    WaitForTable(removals, added, mono);
    return st;
  }
  last_refusal_ = st.error().message();
  ++bisections_;
  if (!rem.empty()) {
    // The script is one transaction, so its refusal left the removals unapplied too. Run alone
    // they can go in even when an addition was at fault; refused again, they are queued together
    // and not split.
    auto alone = table_->Replace(rem, {});
    if (alone) {
      for (const auto& [key, item] : removals) Settle(key);
    } else if (nft::IsTimeout(alone.error())) {
      WaitOutTimeout(removals, added, mono);
      return alone;
    } else if (nft::IsGone(alone.error())) {
      WaitForTable(removals, added, mono);
      return alone;
    } else {
      removes_dropped_ += static_cast<int64_t>(rem.size());
      for (const auto& [key, item] : removals) Queue(key, item, false, true, mono);
    }
  }
  // Bisect is not entered without additions. A refusal of removals alone is reported through the
  // losses and last_refusal_, not through the status.
  if (add.empty()) return {};
  std::vector<nft::Element> aside;
  bool stopped = false;
  auto first = Bisect(add, aside, &stopped);
  std::unordered_set<std::string> refused;
  for (const auto& e : aside) refused.insert(Key(e));
  const bool gone = stopped && first && nft::IsGone(*first);
  if (stopped && !gone) {
    quiet_until_ = clock_->MonotonicNanos() + std::chrono::nanoseconds(kRetryCap).count();
  }
  table_gone_ = table_gone_ || gone;
  for (const auto& [key, item] : added) {
    if (!refused.contains(key)) {
      Settle(key);
    } else {
      // After a stop, the elements set aside were not all judged, so none has its back-off raised.
      // They are due at once when the table is gone, or when the quiet ends after a timeout; for
      // true refusals, Queue ignores this due time and uses the back-off.
      Queue(key, item, true, !stopped, mono, gone ? 0 : quiet_until_);
    }
  }
  if (first) return errors::Fail(std::move(*first));
  return {};
}

}  // namespace korvantile::enforce
