/*
 * Keeps groups by key in a power-of-two array of slots, beside an array of control bytes that
 * tells which slots hold a constructed object. SlotOf and Emplace step forward from the key's
 * hash, wrapping at the end, until they find the key or an empty byte, so the load limit is what
 * lets a search for an absent key stop. Rebuild moves the groups to new arrays and drops the
 * tombstones.
 */
#include "internal/eval/group_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace korvantile::eval {
namespace {

// Groups and tombstones fill at most kLoadNum/kLoadDen of the slots.
constexpr size_t kLoadNum = 7;
constexpr size_t kLoadDen = 8;

}  // namespace

GroupTable::~GroupTable() { Clear(); }

size_t GroupTable::Hash(const netaddr::Prefix& key) { return std::hash<netaddr::Prefix>()(key); }

size_t GroupTable::SlotOf(const netaddr::Prefix& key) const {
  // Also covers a table without arrays, where the mask would wrap and ctrl_ is null.
  if (size_ == 0) return kNone;
  const size_t h = Hash(key);
  const uint8_t tag = Tag(h);
  const size_t mask = cap_ - 1;
  for (size_t b = h & mask;; b = (b + 1) & mask) {
    const uint8_t c = ctrl_[b];
    if (c == kEmpty) return kNone;
    if (c == tag && slots_[b].key == key) return b;
  }
}

size_t GroupTable::NextFull(size_t b) const {
  while (b < cap_ && (ctrl_[b] & kFull) == 0) ++b;
  return b;
}

size_t GroupTable::SlotsFor(size_t n) {
  return std::max(kMinSlots, std::bit_ceil(std::max<size_t>(1, 2 * n)));
}

GroupTable::Placed GroupTable::Emplace(const netaddr::Prefix& key) {
  // With 16 slots and no tombstones the 14th group fits (14*8 = 16*7) and the 15th rebuilds to
  // SlotsFor(15) = 32. The check precedes the search, so even a key already present can move the
  // groups.
  if (cap_ == 0 || (size_ + tombs_ + 1) * kLoadDen > cap_ * kLoadNum) {
    Rebuild(2 * (size_ + 1) > cap_ ? SlotsFor(size_ + 1) : cap_);
  }
  const size_t h = Hash(key);
  const uint8_t tag = Tag(h);
  const size_t mask = cap_ - 1;
  size_t free = kNone;
  size_t b = h & mask;
  for (;; b = (b + 1) & mask) {
    const uint8_t c = ctrl_[b];
    if (c == kEmpty) break;
    if (c == kTomb) {
      // The first tombstone is only remembered: the key may still sit further on, and taking the
      // slot now would store it twice.
      if (free == kNone) free = b;
    } else if (c == tag && slots_[b].key == key) {
      return Placed{&slots_[b].group, b, false};
    }
  }
  if (free != kNone) {
    b = free;
    --tombs_;
  }
  new (&slots_[b]) Slot{key, Group()};
  ctrl_[b] = tag;
  ++size_;
  return Placed{&slots_[b].group, b, true};
}

bool GroupTable::Erase(const netaddr::Prefix& key) {
  const size_t b = SlotOf(key);
  if (b == kNone) return false;
  EraseAt(b);
  return true;
}

void GroupTable::EraseAt(size_t b) {
  slots_[b].~Slot();
  --size_;
  // A slot before an empty one ends every probe that reaches it: it can be
  // empty again, and so can the tombstones just before it.
  const size_t mask = cap_ - 1;
  if (ctrl_[(b + 1) & mask] == kEmpty) {
    ctrl_[b] = kEmpty;
    // Stops at the latest at the empty slot after b. With tombstones in 4 and 5, erasing 6 before
    // an empty 7 empties all three.
    for (size_t p = (b - 1) & mask; ctrl_[p] == kTomb; p = (p - 1) & mask) {
      ctrl_[p] = kEmpty;
      --tombs_;
    }
  } else {
    ctrl_[b] = kTomb;
    ++tombs_;
  }
}

size_t GroupTable::RoomFor(size_t n) {
  size_t cap = kMinSlots;
  while (n * kLoadDen > cap * kLoadNum) cap *= 2;
  return cap;
}

void GroupTable::Reserve(size_t n) {
  // Sized as growing to n would leave it, not twice that: a restore of what
  // a run held takes the memory that run took.
  if ((n + tombs_) * kLoadDen > cap_ * kLoadNum) Rebuild(std::max(cap_, RoomFor(n)));
}

void GroupTable::Shrink() {
  // Of 1024 slots, 64 groups keep them all, while 63 shrink the table to SlotsFor(63) = 128.
  if (cap_ <= kMinSlots || size_ * 16 >= cap_) return;
  if (size_ == 0) {
    Clear();
    return;
  }
  Rebuild(SlotsFor(size_));
}

void GroupTable::Rebuild(size_t cap) {
  Slot* old_slots = slots_;
  uint8_t* old_ctrl = ctrl_;
  const size_t old_cap = cap_;
  slots_ = static_cast<Slot*>(::operator new(cap * sizeof(Slot)));
  ctrl_ = static_cast<uint8_t*>(::operator new(cap));
  std::memset(ctrl_, kEmpty, cap);
  cap_ = cap;
  tombs_ = 0;
  ++layout_;
  const size_t mask = cap - 1;
  for (size_t i = 0; i < old_cap; ++i) {
    if ((old_ctrl[i] & kFull) == 0) continue;
    Slot& s = old_slots[i];
    // The keys are distinct and the new array has no tombstones, so the first empty slot will do
    // without comparing keys.
    size_t b = Hash(s.key) & mask;
    while (ctrl_[b] != kEmpty) b = (b + 1) & mask;
    new (&slots_[b]) Slot{s.key, std::move(s.group)};
    ctrl_[b] = old_ctrl[i];
    s.~Slot();
  }
  ::operator delete(old_slots);
  ::operator delete(old_ctrl);
}

void GroupTable::Clear() {
  for (size_t b = 0; b < cap_; ++b) {
    if ((ctrl_[b] & kFull) != 0) slots_[b].~Slot();
  }
  ::operator delete(slots_);
  ::operator delete(ctrl_);
  slots_ = nullptr;
  ctrl_ = nullptr;
  cap_ = size_ = tombs_ = 0;
  ++layout_;
}

}  // namespace korvantile::eval
