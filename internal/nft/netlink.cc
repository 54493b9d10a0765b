#include "internal/nft/netlink.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <charconv>
#include <chrono>
#include <map>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace korvantile::nft {
namespace {

// The receive buffer: a dump's messages come in batches of up to this much.
constexpr size_t kReceiveBytes = 64 * 1024;
// The width of one field of a concatenated key: every field is padded to
// 32 bits.
constexpr size_t kFieldWidth = 4;
// The news socket's receive buffer. The agent's own additions are news too:
// a flood of 20,000 bans a second writes about 3 MB between two reads (2 s
// apart), and a buffer that overruns loses the news of what was taken out
// with it (then only an audit can tell). The kernel's default (about 200
// KiB) would overrun at a tenth of that; this costs memory only while
// unread news waits.
constexpr int kNewsBufferBytes = 8 * 1024 * 1024;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

errors::Error SysError(std::string_view what) {
  return errors::Error(fmt::format("netlink: {}: {}", what, std::strerror(errno)));
}

}  // namespace

// A socket of nf_tables for requests, bound, with its receive buffer; the
// requests asked on it are numbered, so that an answer to another request
// is no answer.
struct Requests {
  Socket nl;
  std::vector<char> buf;
  uint32_t seq = 0;
};

namespace {

errors::Result<std::unique_ptr<Requests>> OpenRequests() {
  Socket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!nl) return errors::Fail(SysError("opening a socket"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return errors::Fail(SysError("binding the socket"));
  }
  auto r = std::make_unique<Requests>();
  r->nl = std::move(nl);
  r->buf.resize(std::max<size_t>(kReceiveBytes, MNL_SOCKET_BUFFER_SIZE));
  return r;
}

// One request on `r` and the messages that answer it, each handed to
// `each`. A request for one object (no dump) whose object does not exist
// gives kNotFound; then, as after a whole answer, nothing of it is left
// unread. After any other fault the socket may hold the rest of an
// answer: it is fit for no other request.
errors::Status AskOn(Requests& r, uint16_t type, uint16_t flags,
                     const std::function<void(nlmsghdr*)>& attrs,
                     const std::function<void(const nlmsghdr*)>& each, std::stop_token stop = {}) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(r.buf.data());
  nlh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  const uint32_t seq = ++r.seq;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = NFPROTO_INET;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  attrs(nlh);
  if (mnl_socket_sendto(r.nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return errors::Fail(SysError("sending the request"));
  }
  const uint32_t portid = mnl_socket_get_portid(r.nl.get());
  struct Context {
    const std::function<void(const nlmsghdr*)>* each;
    bool interrupted = false;
  } context{&each};
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* c = static_cast<Context*>(data);
    if ((m->nlmsg_flags & NLM_F_DUMP_INTR) != 0) c->interrupted = true;
    (*c->each)(m);
    return MNL_CB_OK;
  };
  while (true) {
    if (stop.stop_requested()) return errors::Fail("netlink: stopped", errors::Code::kCanceled);
    const ssize_t n = mnl_socket_recvfrom(r.nl.get(), r.buf.data(), r.buf.size());
    if (n < 0) return errors::Fail(SysError("reading the answer"));
    const int got = mnl_cb_run(r.buf.data(), static_cast<size_t>(n), seq, portid, cb, &context);
    if (got == MNL_CB_STOP) break;
    if (got < 0) {
      if (errno == ENOENT) return errors::Fail("netlink: no such object", errors::Code::kNotFound);
      return errors::Fail(SysError("the kernel refused the request"));
    }
  }
  if (context.interrupted) {
    return errors::Fail("netlink: the dump was interrupted by a change; try again",
                        errors::Code::kBusy);
  }
  return {};
}

// One request on a socket of its own, closed after it.
errors::Status Ask(uint16_t type, uint16_t flags, const std::function<void(nlmsghdr*)>& attrs,
                   const std::function<void(const nlmsghdr*)>& each, std::stop_token stop = {}) {
  auto r = OpenRequests();
  if (!r) return errors::Fail(std::move(r.error()));
  return AskOn(**r, type, flags, attrs, each, stop);
}

// The attributes of a message, by type, up to `max`.
// Attributes by type, up to N: what a message or a nest holds.
template <size_t N>
using Attrs = std::array<const nlattr*, N>;

template <size_t N>
int Keep(const nlattr* a, void* data) {
  const uint16_t type = mnl_attr_get_type(a);
  if (type < N) (*static_cast<Attrs<N>*>(data))[type] = a;
  return MNL_CB_OK;
}

template <size_t N>
Attrs<N> Attributes(const nlmsghdr* m) {
  Attrs<N> out{};
  mnl_attr_parse(m, sizeof(nfgenmsg), Keep<N>, &out);
  return out;
}

template <size_t N>
Attrs<N> Nested(const nlattr* nest) {
  Attrs<N> out{};
  mnl_attr_parse_nested(nest, Keep<N>, &out);
  return out;
}

uint64_t U64(const nlattr* a) { return a == nullptr ? 0 : be64toh(mnl_attr_get_u64(a)); }
uint32_t U32(const nlattr* a) { return a == nullptr ? 0 : ntohl(mnl_attr_get_u32(a)); }
std::string_view Str(const nlattr* a) {
  return a == nullptr ? std::string_view() : std::string_view(mnl_attr_get_str(a));
}

// The bytes of a key attribute (NFTA_SET_ELEM_KEY{,_END}: a nested
// NFTA_DATA_VALUE).
std::span<const uint8_t> KeyBytes(const nlattr* key) {
  if (key == nullptr) return {};
  auto data = Nested<NFTA_DATA_MAX + 1>(key);
  const nlattr* value = data[NFTA_DATA_VALUE];
  if (value == nullptr) return {};
  return {static_cast<const uint8_t*>(mnl_attr_get_payload(value)),
          mnl_attr_get_payload_len(value)};
}

netaddr::Addr AddrOf(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return netaddr::Addr::FromV4Bytes({bytes[0], bytes[1], bytes[2], bytes[3]});
  std::array<uint8_t, 16> b{};
  std::copy_n(bytes.begin(), 16, b.begin());
  return netaddr::Addr::FromV6Bytes(b);
}

// The key minus one (the end of an interval, which the kernel keeps as
// the first key past it); false when it was zero.
bool Decrement(std::vector<uint8_t>& key) {
  for (size_t i = key.size(); i-- > 0;) {
    if (key[i]-- != 0) return true;
  }
  return false;
}

// The key plus one; false when it was all ones (nothing lies past it).
bool Increment(std::vector<uint8_t>& key) {
  for (size_t i = key.size(); i-- > 0;) {
    if (key[i]++ != 0xff) return true;
  }
  return false;
}

void AddAddrs(std::span<const uint8_t> key, size_t width, std::vector<uint8_t>& out) {
  out.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min(width, key.size())));
}

// What a set's key is: its width, whether a port follows the address,
// whether it keeps ranges (interval) and whether a range is one element
// holding both its ends (concat) or two bounds.
struct SetKind {
  uint32_t key_len = 0;
  size_t addr_width = 4;
  bool with_port = false;
  bool interval = false;
  bool concat = false;

  int PortOf(std::span<const uint8_t> key) const {
    return with_port ? (key[addr_width] << 8) | key[addr_width + 1] : -1;
  }
};

// The kind of the set, asked of the kernel. Fault: the set is gone (its
// code kNotFound), or its key is no address.
errors::Result<SetKind> KindOf(const std::string& table, const std::string& set) {
  SetKind kind;
  uint32_t flags = 0;
  bool found = false;
  auto st = Ask(
      NFT_MSG_GETSET, 0,
      [&](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, NFTA_SET_TABLE, table.c_str());
        mnl_attr_put_strz(nlh, NFTA_SET_NAME, set.c_str());
      },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_SET_MAX + 1>(m);
        kind.key_len = U32(a[NFTA_SET_KEY_LEN]);
        flags = U32(a[NFTA_SET_FLAGS]);
        found = true;
      });
  if (!st) return errors::Fail(fmt::format("set {}: {}", set, st.error().message()), st.error().code());
  if (!found) return errors::Fail(fmt::format("set {}: not in the answer", set));
  kind.addr_width = (kind.key_len == 16 || kind.key_len == 20) ? 16 : 4;
  kind.with_port = kind.key_len == kind.addr_width + kFieldWidth;
  kind.interval = (flags & NFT_SET_INTERVAL) != 0;
  kind.concat = (flags & NFT_SET_CONCAT) != 0;
  if (kind.key_len != kind.addr_width && !kind.with_port) {
    return errors::Fail(fmt::format("set {}: a key of {} bytes is no address", set, kind.key_len));
  }
  return kind;
}

// One bound of a range of a plain interval set: its start, or its end (the
// first key past the range, flagged).
struct Bound {
  std::vector<uint8_t> key;
  bool end;
};

// One element (an NFTA_LIST_ELEM nest) of a set of this kind: handed to
// `each` when whole, kept in `bounds` when it is one bound of a plain
// interval set's range (Pair makes the ranges). False when it is none the
// agent writes: a key of another width, a span of ports, an interval that
// is no CIDR range.
bool Decode(const nlattr* item, const SetKind& kind, const std::function<void(const Held&)>& each,
            std::vector<Bound>& bounds) {
  auto e = Nested<NFTA_SET_ELEM_MAX + 1>(item);
  std::span<const uint8_t> key = KeyBytes(e[NFTA_SET_ELEM_KEY]);
  if (key.size() != kind.key_len) return false;
  const size_t width = kind.addr_width;
  if (!kind.interval) {
    each(Held{netaddr::Prefix::Make(AddrOf(key.first(width)), static_cast<int>(width * 8)),
              kind.PortOf(key)});
    return true;
  }
  if (kind.concat || e[NFTA_SET_ELEM_KEY_END] != nullptr) {
    std::span<const uint8_t> end = KeyBytes(e[NFTA_SET_ELEM_KEY_END]);
    if (end.size() != kind.key_len) end = key;
    if (kind.PortOf(key) != kind.PortOf(end)) return false;  // a span of ports: not the agent's
    auto p = RangePrefix(key.first(width), end.first(width));
    if (p) each(Held{*p, kind.PortOf(key)});
    return p.has_value();
  }
  const bool is_end = (U32(e[NFTA_SET_ELEM_FLAGS]) & NFT_SET_ELEM_INTERVAL_END) != 0;
  bounds.push_back(Bound{std::vector<uint8_t>(key.begin(), key.end()), is_end});
  return true;
}

// The ranges the bounds of a plain interval set make (in no promised
// order), each to `each`: a start and the end that follows it, or the last
// start alone, which runs to the end of the space. Returns how many bounds
// made no CIDR range (an end with no start before it, a start another
// start follows, a range that is no CIDR range).
size_t Pair(std::vector<Bound>& bounds, size_t key_len, size_t width,
            const std::function<void(const Held&)>& each) {
  // Every key holds key_len bytes, so keys compare as their bytes do; a
  // memcmp of that length says so plainly, where the vectors' own ordering
  // makes GCC 12 at -O3 warn of a read past any object's size.
  std::sort(bounds.begin(), bounds.end(), [key_len](const Bound& x, const Bound& y) {
    const int c = std::memcmp(x.key.data(), y.key.data(), key_len);
    return c != 0 ? c < 0 : (x.end && !y.end);
  });
  size_t unpaired = 0;
  std::vector<uint8_t> first, last;
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (bounds[i].end) {
      if (i == 0 || bounds[i - 1].end) ++unpaired;
      continue;
    }
    AddAddrs(bounds[i].key, width, first);
    if (i + 1 < bounds.size() && bounds[i + 1].end) {
      AddAddrs(bounds[i + 1].key, width, last);
      if (!Decrement(last)) {
        ++unpaired;
        continue;
      }
    } else if (i + 1 == bounds.size()) {
      last.assign(width, 0xff);  // runs to the end of the space
    } else {
      ++unpaired;
      continue;
    }
    if (auto p = RangePrefix(first, last)) {
      each(Held{*p, -1});
    } else {
      ++unpaired;
    }
  }
  return unpaired;
}

// The elements of a set-element message, each to `decode`.
void ForEachItem(const nlmsghdr* m, const std::function<void(const nlattr*)>& decode) {
  auto a = Attributes<NFTA_SET_ELEM_LIST_MAX + 1>(m);
  const nlattr* list = a[NFTA_SET_ELEM_LIST_ELEMENTS];
  if (list == nullptr) return;
  const char* end =
      static_cast<const char*>(mnl_attr_get_payload(list)) + mnl_attr_get_payload_len(list);
  for (const nlattr* item = static_cast<const nlattr*>(mnl_attr_get_payload(list));
       mnl_attr_ok(item, static_cast<int>(end - reinterpret_cast<const char*>(item)));
       item = mnl_attr_next(item)) {
    decode(item);
  }
}

// The bytes of an address, as wide as the set's field (an IPv4 address in
// an IPv6 set is none of its elements: nullopt).
std::optional<std::vector<uint8_t>> AddrBytes(const netaddr::Addr& addr, size_t width) {
  if ((width == 4) != addr.Is4()) return std::nullopt;
  const std::array<uint8_t, 16> b = addr.As16();
  return std::vector<uint8_t>(b.end() - static_cast<std::ptrdiff_t>(width), b.end());
}

void AddPort(std::vector<uint8_t>& key, int port) {
  key.push_back(static_cast<uint8_t>(port >> 8));
  key.push_back(static_cast<uint8_t>(port & 0xff));
  key.resize(key.size() + kFieldWidth - 2, 0);
}

void PutKey(nlmsghdr* nlh, uint16_t type, const std::vector<uint8_t>& key) {
  nlattr* nest = mnl_attr_nest_start(nlh, type);
  mnl_attr_put(nlh, NFTA_DATA_VALUE, key.size(), key.data());
  mnl_attr_nest_end(nlh, nest);
}

// The element the kernel answers a lookup of (key, key_end, flags) with:
// the element holding that key (an interval set answers with the range
// around it, not only one of these very bounds), or nullopt when none.
struct Found {
  std::vector<uint8_t> key, key_end;
  uint32_t flags = 0;
};
errors::Result<std::optional<Found>> LookUp(const std::string& table, const std::string& set,
                                            const std::vector<uint8_t>& key,
                                            const std::vector<uint8_t>& key_end, uint32_t flags) {
  std::optional<Found> found;
  auto st = Ask(
      NFT_MSG_GETSETELEM, 0,
      [&](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
        mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set.c_str());
        nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
        nlattr* item = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
        PutKey(nlh, NFTA_SET_ELEM_KEY, key);
        if (!key_end.empty()) PutKey(nlh, NFTA_SET_ELEM_KEY_END, key_end);
        if (flags != 0) mnl_attr_put_u32(nlh, NFTA_SET_ELEM_FLAGS, htonl(flags));
        mnl_attr_nest_end(nlh, item);
        mnl_attr_nest_end(nlh, list);
      },
      [&](const nlmsghdr* m) {
        if ((m->nlmsg_type & 0xff) != NFT_MSG_NEWSETELEM) return;
        ForEachItem(m, [&](const nlattr* item) {
          if (found) return;
          auto e = Nested<NFTA_SET_ELEM_MAX + 1>(item);
          std::span<const uint8_t> k = KeyBytes(e[NFTA_SET_ELEM_KEY]);
          std::span<const uint8_t> k_end = KeyBytes(e[NFTA_SET_ELEM_KEY_END]);
          found = Found{{k.begin(), k.end()}, {k_end.begin(), k_end.end()}, U32(e[NFTA_SET_ELEM_FLAGS])};
        });
      });
  if (!st) {
    if (st.error().Is(errors::Code::kNotFound)) return std::optional<Found>();
    return errors::Fail(fmt::format("set {}: {}", set, st.error().message()), st.error().code());
  }
  return found;
}

// The table's shape, asked on `r`: the table, its sets, the inbound
// chain and its rules.
errors::Result<TableShape> ShapeOn(Requests& r, std::string_view table) {
  const std::string name(table);
  TableShape shape;
  auto st = AskOn(
      r, NFT_MSG_GETTABLE, 0, [&](nlmsghdr* nlh) { mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str()); },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_TABLE_MAX + 1>(m);
        shape.present = true;
        shape.handle = U64(a[NFTA_TABLE_HANDLE]);
      });
  if (!st) {
    if (st.error().Is(errors::Code::kNotFound)) return TableShape{};
    return errors::Fail(std::move(st.error()));
  }
  st = AskOn(
      r, NFT_MSG_GETSET, NLM_F_DUMP,
      [&](nlmsghdr* nlh) { mnl_attr_put_strz(nlh, NFTA_SET_TABLE, name.c_str()); },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_SET_MAX + 1>(m);
        if (Str(a[NFTA_SET_TABLE]) == table) shape.sets.emplace_back(Str(a[NFTA_SET_NAME]));
      });
  if (!st) return errors::Fail(std::move(st.error()));
  std::sort(shape.sets.begin(), shape.sets.end());
  st = AskOn(
      r, NFT_MSG_GETCHAIN, 0,
      [&](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, name.c_str());
        mnl_attr_put_strz(nlh, NFTA_CHAIN_NAME, "inbound");
      },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_CHAIN_MAX + 1>(m);
        shape.inbound = true;
        shape.inbound_handle = U64(a[NFTA_CHAIN_HANDLE]);
      });
  if (!st && !st.error().Is(errors::Code::kNotFound)) return errors::Fail(std::move(st.error()));
  if (!shape.inbound) return shape;
  st = AskOn(
      r, NFT_MSG_GETRULE, NLM_F_DUMP,
      [&](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, name.c_str());
        mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, "inbound");
      },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_RULE_MAX + 1>(m);
        if (Str(a[NFTA_RULE_TABLE]) == table && Str(a[NFTA_RULE_CHAIN]) == "inbound") {
          ++shape.inbound_rules;
        }
      });
  if (!st) return errors::Fail(std::move(st.error()));
  return shape;
}

}  // namespace

std::string HeldText(const Held& held) {
  std::string text = held.prefix.IsSingleIP() ? held.prefix.addr().ToString()
                                              : held.prefix.Masked().ToString();
  if (held.port >= 0) text += fmt::format(" . {}", held.port);
  return text;
}

std::optional<Held> ParseHeld(std::string_view text) {
  Held held;
  if (const size_t dot = text.find(" . "); dot != std::string_view::npos) {
    std::string_view port = text.substr(dot + 3);
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
      return std::nullopt;
    }
    held.port = p;
    text = text.substr(0, dot);
  }
  if (text.find('/') != std::string_view::npos) {
    auto prefix = netaddr::Prefix::Parse(text);
    if (!prefix) return std::nullopt;
    held.prefix = *prefix;
  } else {
    auto addr = netaddr::Addr::Parse(text);
    if (!addr) return std::nullopt;
    held.prefix = netaddr::Prefix::Make(*addr, addr->BitLen());
  }
  return held;
}

std::optional<netaddr::Prefix> RangePrefix(std::span<const uint8_t> first,
                                           std::span<const uint8_t> last) {
  if (first.size() != last.size() || (first.size() != 4 && first.size() != 16)) return std::nullopt;
  const int width = static_cast<int>(first.size()) * 8;
  int bits = width;
  for (int i = 0; i < width; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((first[byte] >> bit) & 1) != ((last[byte] >> bit) & 1)) {
      bits = i;
      break;
    }
  }
  for (int i = bits; i < width; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((first[byte] >> bit) & 1) != 0 || ((last[byte] >> bit) & 1) != 1) return std::nullopt;
  }
  return netaddr::Prefix::Make(AddrOf(first), bits);
}

Netlink::~Netlink() {
  if (news_ != nullptr) mnl_socket_close(news_);
  if (interrupt_fd_ >= 0) ::close(interrupt_fd_);
}

Netlink::Netlink() : interrupt_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Netlink::AwaitNews(std::chrono::milliseconds most) {
  int news_fd = -1;
  {
    std::lock_guard lock(mu_);
    if (news_ != nullptr) news_fd = mnl_socket_get_fd(news_);
  }
  // Changed alone closes the socket, on the same task: it stays open
  // through the wait.
  if (news_fd < 0 || interrupt_fd_ < 0) return;
  std::array<pollfd, 2> fds = {pollfd{news_fd, POLLIN, 0}, pollfd{interrupt_fd_, POLLIN, 0}};
  const auto until = std::chrono::steady_clock::now() + most;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int ready = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready >= 0 || errno != EINTR) break;
  }
  // An interrupt ends this wait alone.
  uint64_t count = 0;
  if ((fds[1].revents & POLLIN) != 0) (void)!::read(interrupt_fd_, &count, sizeof(count));
}

void Netlink::InterruptNews() {
  if (interrupt_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(interrupt_fd_, &one, sizeof(one));
}

errors::Result<News> Netlink::Changed(std::string_view table, std::string_view sets) {
  std::lock_guard lock(mu_);
  if (news_ == nullptr) {
    Socket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!nl) return errors::Fail(SysError("opening a socket"));
    // As root the buffer may pass the system's bound; otherwise it is held
    // to it, which only makes an overrun likelier.
    const int bytes = kNewsBufferBytes;
    const int fd = mnl_socket_get_fd(nl.get());
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    if (mnl_socket_bind(nl.get(), 1u << (NFNLGRP_NFTABLES - 1), MNL_SOCKET_AUTOPID) < 0) {
      return errors::Fail(SysError("listening to nf_tables"));
    }
    news_ = nl.release();
    news_buf_.resize(kReceiveBytes);
    return News{.added = true, .taken = true, .lost = true};
  }
  const std::string table_name(table);
  News news;
  // The kinds of the sets whose elements came and went, asked once a call.
  std::map<std::string, std::optional<SetKind>, std::less<>> kinds;
  auto kind_of = [&](std::string_view set) -> const std::optional<SetKind>& {
    auto it = kinds.find(set);
    if (it == kinds.end()) {
      auto kind = KindOf(table_name, std::string(set));
      it = kinds.emplace(std::string(set), kind ? std::optional<SetKind>(*kind) : std::nullopt).first;
    }
    return it->second;
  };
  // The elements taken out so far, in order, each with whether it was
  // added again after (then it is no loss), found by set and text; the
  // bounds of plain interval sets' ranges, paired once everything is read
  // (such a range is named, never matched with its addition).
  struct Taken {
    InSet gone;
    bool back = false;
  };
  std::vector<Taken> taken;
  std::unordered_map<std::string, size_t> at;  // "set\ntext" -> index in taken
  std::map<std::string, std::vector<Bound>, std::less<>> bounds;
  auto key_of = [](std::string_view set, const Held& h) {
    std::string key(set);
    key += '\n';
    key += HeldText(h);
    return key;
  };
  // Elements named at most, bounds of ranges included; past it a set's
  // removals are only counted as unnamed.
  const size_t most = 4 * kGoneMost;
  size_t items = 0;
  auto name_gone = [&](const nlmsghdr* m, std::string_view set) {
    if (news.unnamed.contains(std::string(set))) return;
    const std::optional<SetKind>& kind = kind_of(set);
    bool named = false, readable = kind.has_value();
    if (kind) {
      ForEachItem(m, [&](const nlattr* item) {
        named = true;
        if (++items > most) return;
        readable = Decode(item, *kind, [&](const Held& h) {
          std::string key = key_of(set, h);
          if (auto found = at.find(key); found != at.end()) {
            taken[found->second].back = false;  // taken out again
            return;
          }
          at.emplace(std::move(key), taken.size());
          taken.push_back(Taken{InSet{std::string(set), h}});
        }, bounds[std::string(set)]) && readable;
      });
    }
    if (!readable || !named || items > most) news.unnamed.insert(std::string(set));
  };
  auto name_back = [&](const nlmsghdr* m, std::string_view set) {
    const std::optional<SetKind>& kind = kind_of(set);
    if (!kind || (kind->interval && !kind->concat)) return;
    std::vector<Bound> unused;
    ForEachItem(m, [&](const nlattr* item) {
      auto put_back = [&](const Held& h) {
        if (auto found = at.find(key_of(set, h)); found != at.end()) taken[found->second].back = true;
      };
      Decode(item, *kind, put_back, unused);
    });
  };
  // The elements added, in order, up to kCameMost; the bounds of plain
  // interval sets' ranges added, paired once everything is read. What
  // cannot be named (past the bound, a set that cannot be read, an element
  // the agent never writes) says only that something was added.
  std::map<std::string, std::vector<Bound>, std::less<>> came_bounds;
  size_t came = 0;
  auto name_came = [&](const nlmsghdr* m, std::string_view set) {
    const std::optional<SetKind>& kind = kind_of(set);
    if (!kind) {
      news.added = true;
      return;
    }
    std::vector<Bound>& set_bounds = came_bounds[std::string(set)];
    ForEachItem(m, [&](const nlattr* item) {
      if (++came > kCameMost) {
        news.added = true;
        return;
      }
      auto name = [&](const Held& h) { news.came.push_back(InSet{std::string(set), h}); };
      if (!Decode(item, *kind, name, set_bounds)) news.added = true;
    });
  };
  std::vector<char>& buf = news_buf_;
  while (true) {
    const ssize_t n = mnl_socket_recvfrom(news_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // More news than the socket held: something changed, and what was
      // taken out may be among what was lost.
      if (errno == ENOBUFS) {
        news.added = news.taken = news.lost = true;
        continue;
      }
      // A socket that fails is listened on afresh at the next call.
      errors::Error err = SysError("reading nf_tables' news");
      mnl_socket_close(news_);
      news_ = nullptr;
      return errors::Fail(std::move(err));
    }
    int len = static_cast<int>(n);
    for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, len);
         m = mnl_nlmsg_next(m, &len)) {
      if ((m->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
      const int type = m->nlmsg_type & 0xff;
      const bool removed = type == NFT_MSG_DELTABLE || type == NFT_MSG_DELCHAIN ||
                           type == NFT_MSG_DELRULE || type == NFT_MSG_DELSET ||
                           type == NFT_MSG_DELSETELEM || type == NFT_MSG_NEWTABLE;
      if (!removed && type != NFT_MSG_NEWSETELEM) continue;
      // Attribute 1 is the table's name in every one of these messages, and
      // 2 the set's in those of elements.
      auto a = Attributes<3>(m);
      if (Str(a[1]) != table) continue;
      const bool element = type == NFT_MSG_DELSETELEM || type == NFT_MSG_NEWSETELEM;
      if (element && !Str(a[2]).starts_with(sets)) continue;
      if (type == NFT_MSG_DELSETELEM) {
        name_gone(m, Str(a[2]));
      } else if (type == NFT_MSG_NEWSETELEM) {
        if (!at.empty()) name_back(m, Str(a[2]));
        name_came(m, Str(a[2]));
      } else {
        news.taken = news.taken || removed;
      }
    }
  }
  for (Taken& t : taken) {
    if (!t.back && !news.unnamed.contains(t.gone.set)) news.gone.push_back(std::move(t.gone));
  }
  // The ranges of plain interval sets, once every bound is read (none of
  // a set that lost more than the news names).
  auto ranges = [&](std::map<std::string, std::vector<Bound>, std::less<>>& by_set,
                    std::vector<InSet>& out, bool named_only,
                    const std::function<void(const std::string&)>& unpaired) {
    for (auto& [set, set_bounds] : by_set) {
      if (set_bounds.empty() || (named_only && news.unnamed.contains(set))) continue;
      const SetKind& kind = *kinds.at(set);
      const std::string& name = set;
      auto name_range = [&](const Held& h) { out.push_back(InSet{name, h}); };
      if (Pair(set_bounds, kind.key_len, kind.addr_width, name_range) > 0) unpaired(set);
    }
  };
  ranges(bounds, news.gone, true, [&](const std::string& set) { news.unnamed.insert(set); });
  // The end nft writes at zero, below the first range of an interval set,
  // ends no range: it bans nothing.
  for (auto& [set, set_bounds] : came_bounds) {
    std::erase_if(set_bounds, [](const Bound& b) {
      return b.end && std::all_of(b.key.begin(), b.key.end(), [](uint8_t byte) { return byte == 0; });
    });
  }
  ranges(came_bounds, news.came, false, [&](const std::string&) { news.added = true; });
  if (news.gone.size() > kGoneMost) {
    // Too many to name: a flush or a mass removal, whose sets are refilled.
    for (const InSet& g : news.gone) news.unnamed.insert(g.set);
    news.gone.clear();
  }
  return news;
}

errors::Result<TableShape> Netlink::Shape(std::string_view table) {
  std::lock_guard lock(shape_mu_);
  if (shape_ == nullptr) {
    auto opened = OpenRequests();
    if (!opened) return errors::Fail(std::move(opened.error()));
    shape_ = std::move(*opened);
  }
  auto shape = ShapeOn(*shape_, table);
  // A socket that failed may hold the rest of an answer: the next check
  // asks on a new one.
  if (!shape) shape_.reset();
  return shape;
}

errors::Status Netlink::Elements(std::string_view table, std::string_view set,
                                 const std::function<void(const Held&)>& each,
                                 std::stop_token stop) {
  const std::string table_name(table), set_name(set);
  auto kind = KindOf(table_name, set_name);
  if (!kind) return errors::Fail(std::move(kind.error()));
  // Intervals of a plain interval set come as their starts and their ends,
  // in no promised order: they are paired once the dump is read.
  std::vector<Bound> bounds;
  auto st = Ask(
      NFT_MSG_GETSETELEM, NLM_F_DUMP,
      [&](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table_name.c_str());
        mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set_name.c_str());
      },
      [&](const nlmsghdr* m) {
        ForEachItem(m, [&](const nlattr* item) { Decode(item, *kind, each, bounds); });
      },
      stop);
  if (!st) return errors::Fail(fmt::format("set {}: {}", set, st.error().message()), st.error().code());
  Pair(bounds, kind->key_len, kind->addr_width, each);
  return {};
}

errors::Result<bool> Netlink::Holds(std::string_view table, std::string_view set,
                                    const Held& held) {
  const std::string table_name(table), set_name(set);
  auto kind = KindOf(table_name, set_name);
  if (!kind) return errors::Fail(std::move(kind.error()));
  if (kind->with_port != (held.port >= 0)) return false;
  const netaddr::Prefix range = held.prefix.Masked();
  auto first = AddrBytes(range.addr(), kind->addr_width);
  auto last = AddrBytes(range.Last(), kind->addr_width);
  if (!first || !last) return false;
  if (!kind->interval || kind->concat) {
    std::vector<uint8_t> key = kind->interval ? *first : *AddrBytes(held.prefix.addr(), kind->addr_width);
    std::vector<uint8_t> key_end;
    if (kind->with_port) AddPort(key, held.port);
    if (kind->concat) {
      key_end = *last;
      if (kind->with_port) AddPort(key_end, held.port);
    }
    auto found = LookUp(table_name, set_name, key, key_end, 0);
    if (!found) return errors::Fail(std::move(found.error()));
    return found->has_value() && (*found)->key == key &&
           (key_end.empty() || (*found)->key_end == key_end);
  }
  // A plain interval set: the range's start, and its end (the first key
  // past it) unless it runs to the end of the space.
  auto start = LookUp(table_name, set_name, *first, {}, 0);
  if (!start) return errors::Fail(std::move(start.error()));
  if (!start->has_value() || (*start)->key != *first ||
      ((*start)->flags & NFT_SET_ELEM_INTERVAL_END) != 0) {
    return false;
  }
  std::vector<uint8_t> past = *last;
  if (!Increment(past)) return true;
  auto end = LookUp(table_name, set_name, past, {}, NFT_SET_ELEM_INTERVAL_END);
  if (!end) return errors::Fail(std::move(end.error()));
  return end->has_value() && (*end)->key == past &&
         ((*end)->flags & NFT_SET_ELEM_INTERVAL_END) != 0;
}

}  // namespace korvantile::nft
