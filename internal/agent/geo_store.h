// GeoStore holds the agent's country and AS databases (MaxMind DB format):
// it finds the files, loads them into one Resolver, answers an address's
// country and AS number for the decider and the evaluator, and installs the
// databases a controller delivers.
//
// Files: the "geoip" directory beside the state file holds country.mmdb and
// asn.mmdb with their SHA-256 side files (country.mmdb.sha256, 64 lower-case
// hex digits, no line feed), written 0640 in a 0750 directory. Files that
// agent.yaml names under geoip: are loaded instead of the directory's, kind
// by kind; a database installed while agent.yaml names its own is written
// and remembered but not loaded.
//
// Thread safety: Install and Hash may run on another task than Origin and
// Ready (the resolver has its own reader-writer lock; mu_ guards hashes_);
// two Install calls must not overlap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/agent.h"
#include "geoip/resolver.h"
#include "internal/errors/error.h"
#include "internal/log/log.h"
#include "internal/netaddr/addr.h"

namespace korvantile::agent {

struct GeoOrigin {
  std::string country;  // ISO code, "" when unknown
  uint32_t asn = 0;     // 0 when unknown
};

class GeoStore {
 public:
  // Builds the store for the state file at state_path and loads what it
  // finds; a failed load logs a warning and leaves nothing loaded.
  GeoStore(const config::GeoIPFiles& own, const std::string& state_path, log::Logger logger);
  GeoStore(const GeoStore&) = delete;
  GeoStore& operator=(const GeoStore&) = delete;

  const std::string& dir() const { return dir_; }
  // The country and AS files to load; either may be empty.
  std::pair<std::string, std::string> Paths() const;
  // Loads the files of Paths(); nothing to load is success.
  errors::Status Load();
  // The hash of the database of that kind last installed or found; "" when none.
  std::string Hash(std::string_view kind) const;
  // Checks data against hash (exactly, lower-case hex), checks it is a
  // MaxMind DB image, writes it and its side file, then reloads.
  errors::Status Install(std::string_view kind, std::string_view hash, std::string_view data);

  GeoOrigin Origin(const netaddr::Addr& addr) const;
  bool Ready() const { return resolver_.Ready(); }

 private:
  std::string dir_;
  config::GeoIPFiles own_;
  geoip::Resolver resolver_;
  log::Logger log_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> hashes_;  // kind -> hash; guarded by mu_
};

// The lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace korvantile::agent
