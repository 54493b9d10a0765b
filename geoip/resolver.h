// Resolver answers, for an address, its country and autonomous system from
// the country and AS databases loaded last (and a city database, when one
// was loaded with LoadCity).
//
// Load parses both files before it takes the lock, then swaps them in
// together; a failure changes nothing. LookupAddr never fails: a database
// that cannot answer contributes nothing. Thread safety: mu_ is a read-write
// lock taken for writing only to swap the references; lookups copy the
// references under the read lock and search outside it, so any number of
// threads may look up while another loads. A database swapped out stays
// alive until the last lookup that took it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "geoip/db.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"

namespace korvantile::geoip {

// The answer for one address; empty fields where nothing is known.
struct AddrInfo {
  std::string country;  // ISO code, upper case
  std::string country_name;
  uint32_t asn = 0;
  std::string as_org;
  std::string city;
  std::string region;
  double latitude = 0;
  double longitude = 0;
  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

class Resolver {
 public:
  struct Status {
    std::string country_type;  // "" without a country database
    std::string asn_type;      // "" without an AS database
    int64_t built = 0;         // the later build time, Unix seconds; 0 without databases
    friend bool operator==(const Status&, const Status&) = default;
  };

  explicit Resolver(const clock::Clock& clock = clock::SystemClock()) : clock_(clock) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Replaces both databases with those at the paths; an empty path leaves
  // that slot empty. Errors: "geoip country <path>: <cause>", "geoip asn
  // <path>: <cause>"; the databases held before then stay.
  errors::Status Load(const std::string& country_path, const std::string& asn_path);
  // Replaces the city database ("" empties it); error "geoip city <path>: <cause>".
  errors::Status LoadCity(const std::string& city_path);

  // Whether a country or an AS database is held.
  bool Ready() const;
  Status GetStatus() const;
  // When Load last replaced the databases, Unix nanoseconds; 0 before.
  int64_t Loaded() const;

  AddrInfo LookupAddr(const netaddr::Addr& addr) const;

 private:
  const clock::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const DB> country_;  // guarded by mu_
  std::shared_ptr<const DB> asn_;      // guarded by mu_
  std::shared_ptr<const DB> city_;     // guarded by mu_
  int64_t loaded_ = 0;                 // guarded by mu_
};

}  // namespace korvantile::geoip
