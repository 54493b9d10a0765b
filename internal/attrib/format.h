// Format is a compiled attribution format: the web server's own log-format
// line (written with $variables) turned into a pattern that reads the client
// address, source port, time, request and host of one access-log line.
//
// ParseFormat builds it; Read applies it to a line. A Format never changes
// after ParseFormat and may be shared and used by any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/attrib/entry.h"
#include "internal/errors/error.h"

namespace re2 {
class RE2;
}

namespace korvantile::attrib {

class Format {
 public:
  // Reads one access-log line; nullopt when the line does not fit the format,
  // its port is not 1 to 65535 or its time does not read.
  std::optional<Entry> Read(std::string_view line) const;

  // The pattern built from the format line, for messages and tests.
  const std::string& pattern() const;

 private:
  friend errors::Result<Format> ParseFormat(std::string_view line);

  std::shared_ptr<const re2::RE2> re_;
  int groups_ = 0;  // capture groups read per line: up to the last recognised one
  // Capture-group numbers (from 1) of the recognised variables, 0 when absent.
  int ip_ = 0;
  int port_ = 0;
  int t_iso_ = 0;
  int t_local_ = 0;
  int req_ = 0;
  int host_ = 0;
};

// Turns a log-format line into a Format. Fails when the line is empty, lacks
// $remote_addr and $remote_port, or lacks both $time_iso8601 and $time_local,
// each with its own message, or with the pattern compiler's message.
errors::Result<Format> ParseFormat(std::string_view line);

}  // namespace korvantile::attrib
