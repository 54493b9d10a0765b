// Reader is what the agent reads of its table in the kernel, without the
// nft program (whose listings read every set's elements, minutes at a
// million bans): the table's shape (TableShape) cheaply, the elements of
// one set at a time, one element looked up alone, and nf_tables' news of
// the table (what was added, what taken out, naming the elements).
//
// Netlink (netlink.h) serves it by asking the kernel over netlink; tests put
// a stand-in behind the same interface. Implementations say whether they
// are safe across threads; Netlink is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::nft {

// The table's shape: whether it is there, its handle (which the kernel
// numbers anew for every table made, so a table deleted and made again by
// someone else differs), its sets, and its inbound chain's handle and rules.
struct TableShape {
  bool present = false;
  uint64_t handle = 0;
  std::vector<std::string> sets;  // sorted
  bool inbound = false;
  uint64_t inbound_handle = 0;
  int inbound_rules = 0;

  friend bool operator==(const TableShape&, const TableShape&) = default;
};

// One element of a ban set as the kernel holds it: the prefix (a single
// address at full length, a masked network otherwise) and its port, when
// the set's key has one.
struct Held {
  netaddr::Prefix prefix;
  int port = -1;  // -1: no port

  friend bool operator==(const Held&, const Held&) = default;
};

// An element of one of the table's sets that nf_tables' news named, as
// added or as taken out.
struct InSet {
  std::string set;
  Held held;

  friend bool operator==(const InSet&, const InSet&) = default;
};

// The most elements one read of the news names; past it the news names
// only the sets they came from (News::unnamed). A few thousand point
// checks cost a fraction of a second; more than that is a flush or a mass
// removal, for which a refill of the sets is the cheaper answer.
inline constexpr std::size_t kGoneMost = 4096;
// The most additions one read of the news names; past it the news says
// only that something was added (News::added). A flood adds some 5,000
// elements between two reads of the watch, a restore some 20,000.
inline constexpr std::size_t kCameMost = 65'536;

// What nf_tables told of a table: elements added to its sets, each named
// (came, in the order told), and whether elements were added that the
// news does not name (added: more than kCameMost, or one that could not be
// read; a set, chain or rule added is no news of elements); elements taken
// out of its sets and not put back later in the same news, each named
// (gone: an element deleted and added again, as a replacement does, is
// none); sets that lost elements the news does not name (unnamed: more
// than kGoneMost, or one that could not be read); something else taken
// out (taken: a set, a rule, a chain, the table itself or the table made
// anew); and news lost (lost: the socket overran, or was opened again
// after a fault), which may have told of anything.
struct News {
  bool added = false;
  std::vector<InSet> came;
  bool taken = false;
  std::vector<InSet> gone;
  std::set<std::string> unnamed;
  bool lost = false;
};

// The element as the table's scripts write it ("198.51.100.7 . 22",
// "10.0.0.0/24"; an overflow set's network as its address), without a
// time-out: what Render gives for the element it came from.
std::string HeldText(const Held& held);
// The element a text of HeldText's (or Render's, without time-outs) names;
// nullopt when it names none.
std::optional<Held> ParseHeld(std::string_view text);

class Reader {
 public:
  virtual ~Reader() = default;
  // The shape of table `table` of the inet family; present false when the
  // kernel has no such table.
  virtual errors::Result<TableShape> Shape(std::string_view table) = 0;
  // Hands every element of the set to `each`, one at a time (nothing of
  // the set is kept whole). An interval that is no CIDR range (made by
  // someone else) is passed over. Fault: the set is gone (kNotFound), the
  // kernel's dump was interrupted by a change (kBusy: what `each` was
  // handed is no whole listing; try again), or stop was requested
  // (kCanceled; at once, between two reads of the socket).
  virtual errors::Status Elements(std::string_view table, std::string_view set,
                                  const std::function<void(const Held&)>& each,
                                  std::stop_token stop = {}) = 0;
  // Whether the set holds exactly this element now (a range with exactly
  // these bounds): a lookup of the one element, no dump. Fault: the set is
  // gone, or the kernel's answer cannot be read.
  virtual errors::Result<bool> Holds(std::string_view table, std::string_view set,
                                     const Held& held) = 0;
  // What the kernel told of the table since the last call, read without
  // waiting; the first call begins listening and says added, taken and
  // lost. Elements added to or taken out of sets whose names do not begin
  // with `sets` are no news. Whoever made the change, the agent too: the
  // caller looks. Fault: the kernel's news cannot be read (the caller
  // looks on a timer instead; the next call listens afresh, saying lost).
  virtual errors::Result<News> Changed(std::string_view table, std::string_view sets) = 0;
  // Waits until the news may hold something to read, InterruptNews is
  // called or `most` has passed; at once when nothing listens (before the
  // first Changed, or after its fault) or the reader cannot tell, as this
  // default does. Called by the task that reads the news, so that a quiet
  // table costs it no reads.
  virtual void AwaitNews(std::chrono::milliseconds most) { (void)most; }
  // Ends the AwaitNews under way, or else the next one. Safe from any
  // thread.
  virtual void InterruptNews() {}
};

}  // namespace korvantile::nft
