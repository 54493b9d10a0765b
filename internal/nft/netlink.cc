#include "internal/nft/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace korvantile::nft {
namespace {

// The receive buffer: a dump's messages come in batches of up to this much.
constexpr size_t kReceiveBytes = 64 * 1024;
// The width of one field of a concatenated key: every field is padded to
// 32 bits.
constexpr size_t kFieldWidth = 4;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

errors::Error SysError(std::string_view what) {
  return errors::Error(fmt::format("netlink: {}: {}", what, std::strerror(errno)));
}

// One request on a socket of its own and the messages that answer it,
// each handed to `each`. A request for one object (no dump) whose object
// does not exist gives kNotFound.
errors::Status Ask(uint16_t type, uint16_t flags, const std::function<void(nlmsghdr*)>& attrs,
                   const std::function<void(const nlmsghdr*)>& each) {
  Socket nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl) return errors::Fail(SysError("opening a socket"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return errors::Fail(SysError("binding the socket"));
  }
  std::vector<char> buf(std::max<size_t>(kReceiveBytes, MNL_SOCKET_BUFFER_SIZE));
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  const uint32_t seq = 1;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = NFPROTO_INET;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  attrs(nlh);
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return errors::Fail(SysError("sending the request"));
  }
  const uint32_t portid = mnl_socket_get_portid(nl.get());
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
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return errors::Fail(SysError("reading the answer"));
    const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, &context);
    if (r == MNL_CB_STOP) break;
    if (r < 0) {
      if (errno == ENOENT) return errors::Fail("netlink: no such object", errors::Code::kNotFound);
      return errors::Fail(SysError("the kernel refused the request"));
    }
  }
  if (context.interrupted) {
    return errors::Fail("netlink: the dump was interrupted by a change; try again");
  }
  return {};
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

void AddAddrs(std::span<const uint8_t> key, size_t width, std::vector<uint8_t>& out) {
  out.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min(width, key.size())));
}

}  // namespace

std::string HeldText(const Held& held) {
  std::string text = held.prefix.IsSingleIP() ? held.prefix.addr().ToString()
                                              : held.prefix.Masked().ToString();
  if (held.port >= 0) text += fmt::format(" . {}", held.port);
  return text;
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
}

errors::Result<News> Netlink::Changed(std::string_view table) {
  std::lock_guard lock(mu_);
  if (news_ == nullptr) {
    Socket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!nl) return errors::Fail(SysError("opening a socket"));
    if (mnl_socket_bind(nl.get(), 1u << (NFNLGRP_NFTABLES - 1), MNL_SOCKET_AUTOPID) < 0) {
      return errors::Fail(SysError("listening to nf_tables"));
    }
    news_ = nl.release();
    return News{true, true};
  }
  News news;
  std::vector<char> buf(kReceiveBytes);
  while (true) {
    const ssize_t n = mnl_socket_recvfrom(news_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // More news than the socket held: something changed.
      if (errno == ENOBUFS) {
        news = News{true, true};
        continue;
      }
      return errors::Fail(SysError("reading nf_tables' news"));
    }
    int len = static_cast<int>(n);
    for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, len);
         m = mnl_nlmsg_next(m, &len)) {
      if ((m->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
      const int type = m->nlmsg_type & 0xff;
      const bool taken = type == NFT_MSG_DELTABLE || type == NFT_MSG_DELCHAIN ||
                         type == NFT_MSG_DELRULE || type == NFT_MSG_DELSET ||
                         type == NFT_MSG_DELSETELEM || type == NFT_MSG_NEWTABLE;
      const bool added = type == NFT_MSG_NEWSETELEM || type == NFT_MSG_NEWSET ||
                         type == NFT_MSG_NEWRULE || type == NFT_MSG_NEWCHAIN;
      if (!taken && !added) continue;
      // Attribute 1 is the table's name in every one of these messages.
      auto a = Attributes<2>(m);
      if (Str(a[1]) != table) continue;
      news.taken = news.taken || taken;
      news.added = news.added || added;
    }
  }
  return news;
}

errors::Result<TableShape> Netlink::Shape(std::string_view table) {
  const std::string name(table);
  TableShape shape;
  auto st = Ask(
      NFT_MSG_GETTABLE, 0, [&](nlmsghdr* nlh) { mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str()); },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_TABLE_MAX + 1>(m);
        shape.present = true;
        shape.handle = U64(a[NFTA_TABLE_HANDLE]);
      });
  if (!st) {
    if (st.error().Is(errors::Code::kNotFound)) return TableShape{};
    return errors::Fail(std::move(st.error()));
  }
  st = Ask(
      NFT_MSG_GETSET, NLM_F_DUMP,
      [&](nlmsghdr* nlh) { mnl_attr_put_strz(nlh, NFTA_SET_TABLE, name.c_str()); },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_SET_MAX + 1>(m);
        if (Str(a[NFTA_SET_TABLE]) == table) shape.sets.emplace_back(Str(a[NFTA_SET_NAME]));
      });
  if (!st) return errors::Fail(std::move(st.error()));
  std::sort(shape.sets.begin(), shape.sets.end());
  st = Ask(
      NFT_MSG_GETCHAIN, 0,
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
  st = Ask(
      NFT_MSG_GETRULE, NLM_F_DUMP,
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

errors::Status Netlink::Elements(std::string_view table, std::string_view set,
                                 const std::function<void(const Held&)>& each) {
  const std::string table_name(table), set_name(set);
  // The set's key: its width tells the family and whether a port follows;
  // an interval set keeps ranges.
  uint32_t key_len = 0, flags = 0;
  bool found = false;
  auto st = Ask(
      NFT_MSG_GETSET, 0,
      [&](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, NFTA_SET_TABLE, table_name.c_str());
        mnl_attr_put_strz(nlh, NFTA_SET_NAME, set_name.c_str());
      },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_SET_MAX + 1>(m);
        key_len = U32(a[NFTA_SET_KEY_LEN]);
        flags = U32(a[NFTA_SET_FLAGS]);
        found = true;
      });
  if (!st) return errors::Fail(fmt::format("set {}: {}", set, st.error().message()), st.error().code());
  if (!found) return errors::Fail(fmt::format("set {}: not in the answer", set));
  const size_t addr_width = (key_len == 16 || key_len == 20) ? 16 : 4;
  const bool with_port = key_len == addr_width + kFieldWidth;
  const bool interval = (flags & NFT_SET_INTERVAL) != 0;
  const bool concat = (flags & NFT_SET_CONCAT) != 0;
  if (key_len != addr_width && !with_port) {
    return errors::Fail(fmt::format("set {}: a key of {} bytes is no address", set, key_len));
  }
  // Intervals of a plain interval set come as their starts and their ends
  // (the first key past the range, flagged), in no promised order: they
  // are paired once the dump is read.
  struct Bound {
    std::vector<uint8_t> key;
    bool end;
  };
  std::vector<Bound> bounds;
  std::vector<uint8_t> first, last;
  auto port_of = [&](std::span<const uint8_t> key) {
    return with_port ? (key[addr_width] << 8) | key[addr_width + 1] : -1;
  };
  st = Ask(
      NFT_MSG_GETSETELEM, NLM_F_DUMP,
      [&](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table_name.c_str());
        mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set_name.c_str());
      },
      [&](const nlmsghdr* m) {
        auto a = Attributes<NFTA_SET_ELEM_LIST_MAX + 1>(m);
        const nlattr* list = a[NFTA_SET_ELEM_LIST_ELEMENTS];
        if (list == nullptr) return;
        const char* end = static_cast<const char*>(mnl_attr_get_payload(list)) +
                          mnl_attr_get_payload_len(list);
        for (const nlattr* item = static_cast<const nlattr*>(mnl_attr_get_payload(list));
             mnl_attr_ok(item, static_cast<int>(end - reinterpret_cast<const char*>(item)));
             item = mnl_attr_next(item)) {
          auto e = Nested<NFTA_SET_ELEM_MAX + 1>(item);
          std::span<const uint8_t> key = KeyBytes(e[NFTA_SET_ELEM_KEY]);
          if (key.size() != key_len) continue;
          const bool is_end = (U32(e[NFTA_SET_ELEM_FLAGS]) & NFT_SET_ELEM_INTERVAL_END) != 0;
          if (!interval) {
            each(Held{netaddr::Prefix::Make(AddrOf(key.first(addr_width)), static_cast<int>(addr_width * 8)),
                      port_of(key)});
          } else if (concat || e[NFTA_SET_ELEM_KEY_END] != nullptr) {
            std::span<const uint8_t> end = KeyBytes(e[NFTA_SET_ELEM_KEY_END]);
            if (end.size() != key_len) end = key;
            if (port_of(key) != port_of(end)) continue;  // a span of ports: not the agent's
            auto p = RangePrefix(key.first(addr_width), end.first(addr_width));
            if (p) each(Held{*p, port_of(key)});
          } else {
            bounds.push_back(Bound{std::vector<uint8_t>(key.begin(), key.end()), is_end});
          }
        }
      });
  if (!st) return errors::Fail(fmt::format("set {}: {}", set, st.error().message()), st.error().code());
  if (bounds.empty()) return {};
  // Every key holds key_len bytes, so keys compare as their bytes do; a
  // memcmp of that length says so plainly, where the vectors' own ordering
  // makes GCC 12 at -O3 warn of a read past any object's size.
  std::sort(bounds.begin(), bounds.end(), [key_len](const Bound& x, const Bound& y) {
    const int c = std::memcmp(x.key.data(), y.key.data(), key_len);
    return c != 0 ? c < 0 : (x.end && !y.end);
  });
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (bounds[i].end) continue;
    AddAddrs(bounds[i].key, addr_width, first);
    if (i + 1 < bounds.size() && bounds[i + 1].end) {
      AddAddrs(bounds[i + 1].key, addr_width, last);
      if (!Decrement(last)) continue;
    } else {
      last.assign(addr_width, 0xff);  // runs to the end of the space
    }
    if (auto p = RangePrefix(first, last)) each(Held{*p, -1});
  }
  return {};
}

}  // namespace korvantile::nft
