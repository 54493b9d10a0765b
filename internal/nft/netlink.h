// Netlink reads the agent's table straight from the kernel over a netlink
// socket of nf_tables (NETLINK_NETFILTER): one request for the table, one
// dump each for its sets and the inbound chain's rules, and one dump of a
// set's elements, decoded as they come (a million elements cost a few
// megabytes of socket reads, not a listing held whole); one element looked
// up alone by a request that is no dump (a hash or tree lookup in the
// kernel). The news names each element taken out of a set from the
// DELSETELEM messages, which carry it; the set's kind is asked once a read.
//
// Shape asks on one socket kept for it (checked every few seconds, it
// pays no socket's making), opened by its first call in that caller's
// network namespace and made anew after a fault, behind a lock
// (shape_mu_). Each Elements or Holds call opens its own socket in the
// calling thread's namespace and closes it. Changed listens on one socket
// of its own, subscribed to nf_tables' news (opened by its first call, in
// that caller's namespace), read into one buffer it keeps, behind a lock
// (mu_); AwaitNews waits on that socket, and is called by the one task that
// calls Changed: safe across threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/nft/reader.h"

struct mnl_socket;

namespace korvantile::nft {

struct Requests;

class Netlink : public Reader {
 public:
  Netlink();
  ~Netlink() override;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  errors::Result<TableShape> Shape(std::string_view table) override;
  errors::Status Elements(std::string_view table, std::string_view set,
                          const std::function<void(const Held&)>& each,
                          std::stop_token stop = {}) override;
  errors::Result<bool> Holds(std::string_view table, std::string_view set,
                             const Held& held) override;
  errors::Result<News> Changed(std::string_view table, std::string_view sets) override;
  // Waits on the news socket and on an interrupt of its own (an eventfd);
  // returns at once when it cannot.
  void AwaitNews(std::chrono::milliseconds most) override;
  void InterruptNews() override;

 private:
  std::mutex mu_;
  ::mnl_socket* news_ = nullptr;  // guarded by mu_
  std::vector<char> news_buf_;    // guarded by mu_
  const int interrupt_fd_;        // an eventfd, -1 when none could be made
  std::mutex shape_mu_;
  std::unique_ptr<Requests> shape_;  // guarded by shape_mu_
};

// The prefix that [first, last] spans (big-endian bytes of one width, 4 or
// 16); nullopt when it is no CIDR range. Exposed for tests.
std::optional<netaddr::Prefix> RangePrefix(std::span<const uint8_t> first,
                                           std::span<const uint8_t> last);

}  // namespace korvantile::nft
