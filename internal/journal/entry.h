// Entry is one journal record as the system uses it, and Line renders it as
// a classic syslog line so that parsers written for log files read it
// unchanged: "Dec  5 07:08:09 host sshd[42]: message" (stamp in UTC, day
// padded with a blank, "-" for an empty host; no brackets without a PID; the
// message alone when the record has no syslog identifier).
//
// A plain value; safe to copy and share across threads.
#pragma once

#include <cstdint>
#include <string>

namespace korvantile::journal {

struct Entry {
  int64_t unix_nanos = 0;  // when the record was written, to the microsecond
  std::string cursor;      // opaque; journalctl continues after it
  std::string message;
  std::string unit;   // may be empty
  std::string ident;  // syslog identifier; may be empty
  std::string pid;    // as text; may be empty
  std::string host;   // may be empty

  std::string Line() const;
  // Writes the line into *out (cleared first), reusing its storage.
  void AppendLine(std::string* out) const;
};

}  // namespace korvantile::journal
