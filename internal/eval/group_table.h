// GroupTable holds one internal rule's groups by offender key in one array
// of slots (open addressing, probed in line), so that a group costs no
// allocation of its own and a look-up one hash and mostly one cache line,
// where a table of nodes cost an allocation per offender and a chase of
// pointers per line.
//
// A slot is a bucket of at most one group, and a group keeps its slot until
// the table is rebuilt, which changes layout(): a walk by slot (the sweep, a
// snapshot copied in steps) may erase the groups it passes and go on, and
// starts again when the layout changed under it. An erased slot becomes a
// tombstone that look-ups probe past and inserts reuse. The table is rebuilt
// once groups and tombstones fill 7/8 of it: twice as large when the groups
// alone fill more than half, else at its size without the tombstones.
// Shrink rebuilds it smaller once the groups fill less than a sixteenth, so
// the slots a flood of offenders took go back when they are swept.
//
// Pointers to groups and slots stay valid until the next insert, Reserve,
// Shrink or Clear. The memory is taken with operator new, so the heap count
// sees it. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/eval/group.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::eval {

class GroupTable {
 public:
  struct Slot {
    netaddr::Prefix key;
    Group group;
  };

  class Iterator {
   public:
    Iterator(const GroupTable* t, size_t b) : t_(t), b_(t->NextFull(b)) {}
    Slot& operator*() const { return t_->slots_[b_]; }
    Slot* operator->() const { return &t_->slots_[b_]; }
    Iterator& operator++() {
      b_ = t_->NextFull(b_ + 1);
      return *this;
    }
    bool operator==(const Iterator& o) const { return b_ == o.b_; }
    size_t slot() const { return b_; }

   private:
    const GroupTable* t_;
    size_t b_;
  };

  GroupTable() = default;
  ~GroupTable();
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots, each a bucket of at most one group.
  size_t bucket_count() const { return cap_; }
  // Changes whenever groups move between slots.
  uint64_t layout() const { return layout_; }

  Group* Find(const netaddr::Prefix& key) {
    const size_t b = SlotOf(key);
    return b == kNone ? nullptr : &slots_[b].group;
  }
  const Group* Find(const netaddr::Prefix& key) const {
    const size_t b = SlotOf(key);
    return b == kNone ? nullptr : &slots_[b].group;
  }
  bool contains(const netaddr::Prefix& key) const { return SlotOf(key) != kNone; }

  // The group of key, made empty when there was none (fresh), and its slot.
  struct Placed {
    Group* group;
    size_t slot;
    bool fresh;
  };
  Placed Emplace(const netaddr::Prefix& key);
  // Erases the group of key; false when there is none.
  bool Erase(const netaddr::Prefix& key);
  // Erases the group in slot b, which must hold one.
  void EraseAt(size_t b);
  // Erases the group at it and gives the next one.
  Iterator erase(Iterator it) {
    const size_t b = it.slot();
    EraseAt(b);
    return Iterator(this, b + 1);
  }

  // Whether slot b holds a group, and the slot.
  bool Full(size_t b) const { return (ctrl_[b] & kFull) != 0; }
  Slot& at(size_t b) { return slots_[b]; }
  const Slot& at(size_t b) const { return slots_[b]; }

  // Room for n groups without a rebuild, in the fewest slots that give it.
  void Reserve(size_t n);
  // Rebuilds the table smaller when groups fill less than a sixteenth of it.
  void Shrink();
  void Clear();

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, cap_); }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // A control byte per slot: empty, a tombstone, or full with seven bits
  // of the key's hash, compared before the key.
  static constexpr uint8_t kEmpty = 0;
  static constexpr uint8_t kTomb = 1;
  static constexpr uint8_t kFull = 0x80;
  // The smallest table built: a rule's first offenders.
  static constexpr size_t kMinSlots = 16;

  static size_t Hash(const netaddr::Prefix& key);
  static uint8_t Tag(size_t h) { return static_cast<uint8_t>(kFull | (h >> 57)); }
  size_t SlotOf(const netaddr::Prefix& key) const;
  size_t NextFull(size_t b) const;
  // Slots for n groups: a power of two that n fills at most half of.
  static size_t SlotsFor(size_t n);
  // The fewest slots (a power of two) that hold n groups without a rebuild.
  static size_t RoomFor(size_t n);
  void Rebuild(size_t cap);

  Slot* slots_ = nullptr;     // cap_ of them, constructed where full
  uint8_t* ctrl_ = nullptr;  // cap_ control bytes
  size_t cap_ = 0;
  size_t size_ = 0;
  size_t tombs_ = 0;
  uint64_t layout_ = 0;
};

}  // namespace korvantile::eval
