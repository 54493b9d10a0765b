// Index keeps recent attribution entries by (client address text, Unix
// second) so that the agent can tell which client port and virtual host
// stood behind a logged request.
//
// Bounded three ways: at most max_keys keys (when one more appears, the
// oldest tenth of max_keys go at once, so eviction does not run on every
// Add); keys older than max_age are dropped by Prune, which walks from the
// oldest key and stops at the first young one; and at most max_per_key
// distinct entries under one key (an entry equal to one already held adds
// nothing a lookup could use, so it is not stored again). Entries beyond that
// last bound are dropped, and the key keeps only the ports they carried: a
// lookup never answers for a request it did not see, and never answers a
// port that a dropped entry could contradict.
//
// Thread safety: every operation takes the index's one lock (mu_) for its
// whole run; Add, Prune and Lookup may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/attrib/entry.h"

namespace korvantile::attrib {

class Index {
 public:
  // What the agent runs with: 100000 keys, five minutes.
  static constexpr size_t kDefaultMaxKeys = 100000;
  static constexpr int64_t kDefaultMaxAgeSeconds = 300;
  // Entries kept whole under one key: a page load from one address in one
  // second (dozens of assets over a few connections) fits.
  static constexpr size_t kDefaultMaxPerKey = 64;

  struct Limits {
    size_t max_keys = kDefaultMaxKeys;  // must be positive
    int64_t max_age_seconds = kDefaultMaxAgeSeconds;
    size_t max_per_key = kDefaultMaxPerKey;  // must be positive
  };

  // What Lookup finds: the client port and the virtual host of the request.
  struct Found {
    int port = 0;
    std::string host;
    bool operator==(const Found&) const = default;
  };

  Index() = default;
  explicit Index(Limits limits);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Records one request of `ip` at Unix second `at`.
  void Add(std::string_view ip, int64_t at, int port, std::string_view request,
           std::string_view host);
  void Add(const Entry& e) { Add(e.ip, e.at, e.port, e.request, e.host); }

  // Drops, from the oldest key on, every key whose second is below
  // now - max_age, stopping at the first key that is young enough.
  void Prune(int64_t now_unix_seconds);

  // The port and host of the request of `ip` at second `at` (then the second
  // before, then the second after) whose request line matches method, path
  // and query; an empty path matches any request, an empty method or query
  // any method or query. Not found when nothing matches or when the matching
  // entries of the first second that has any carry different ports.
  std::optional<Found> Lookup(std::string_view ip, int64_t at, std::string_view method,
                              std::string_view path, std::string_view query) const;

  // Number of keys held, and of distinct entries kept under them, for tests
  // and health figures.
  size_t Keys() const;
  size_t Entries() const;

 private:
  struct Key {
    std::string ip;
    int64_t at = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  // The entries of one key; beyond max_per_key, only what the dropped ones
  // could change in an answer.
  struct Stored {
    int port = 0;
    std::string request;
    std::string host;
  };
  struct Bucket {
    std::vector<Stored> entries;
    bool dropped = false;              // entries beyond max_per_key were not kept
    bool dropped_mixed = false;        // they carried different ports
    int dropped_port = 0;              // the port of the first of them
    bool dropped_any_request = false;  // one of them had no request: it matches any
  };
  enum class Outcome { kNone, kFound, kAmbiguous };

  void EvictLocked();
  Outcome LookupSecond(const Bucket& b, std::string_view method, std::string_view path,
                       std::string_view query, Found* out) const;

  void EraseFrontLocked();

  Limits limits_;
  mutable std::mutex mu_;
  size_t entries_ = 0;                           // guarded by mu_
  std::unordered_map<Key, Bucket, KeyHash> by_;  // guarded by mu_
  // Every key of by_, once, in the order it first appeared; points at the
  // key inside by_'s node, which stays put until the key is erased.
  std::deque<const Key*> order_;  // guarded by mu_
};

}  // namespace korvantile::attrib
