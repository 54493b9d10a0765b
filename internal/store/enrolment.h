// Enrolment is the controller row as read: this machine's enrolment with a
// fleet controller and how far its conversation with the controller got.
// SyncState is what one sync records in that row. The cursors are the
// agent's own record, so a broken connection loses nothing.
//
// Unsigned cursors are stored in SQLite's signed integers bit for bit, so
// every value, those above 2^63 included, reads back as written.
//
// Plain values; copies are independent.
#pragma once

#include <cstdint>
#include <string>

#include "internal/store/time.h"

namespace korvantile::store {

struct Enrolment {
  std::string hostname;         // the name under which this machine enrolled
  std::string credential;       // issued by the controller at enrolment; "" = not enrolled
  std::string fingerprint;      // pinned SHA-256 of the controller's certificate; "" = none
  Time enrolled_at{};           // zero = never
  std::string config_revision;  // the configuration bundle last taken
  uint64_t fleet_cursor = 0;    // fleet sanctions applied up to here
  uint64_t lift_cursor = 0;     // lifts from the controller applied up to here
  uint64_t order_cursor = 0;    // bans the operator ordered applied up to here
  int64_t acked_cursor = 0;     // highest own sanction id the controller acknowledged
  Time last_sync{};             // zero = never
  std::string controller_version;
  std::string last_error;        // the last sync failure; "" = none
  int64_t clock_skew = 0;        // controller clock minus ours, seconds, at the last sync
  std::string controller_state;  // the controller's word: "", "on" or "detect-only"

  bool Enrolled() const { return !credential.empty(); }
};

struct SyncState {
  std::string config_revision;
  uint64_t fleet_cursor = 0;
  uint64_t lift_cursor = 0;
  uint64_t order_cursor = 0;
  int64_t acked_cursor = 0;
  std::string controller_version;
  std::string last_error;
  int64_t clock_skew = 0;
};

}  // namespace korvantile::store
