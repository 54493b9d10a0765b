// Entry is one access-log record read through an attribution Format: which
// client address and source port made which request to which virtual host at
// which second. A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace korvantile::attrib {

struct Entry {
  std::string ip;       // the client address exactly as the line writes it
  int64_t at = 0;       // the line's time in whole Unix seconds
  int port = 0;         // the client's source port, 1 to 65535
  std::string request;  // the request line, empty when the format has none
  std::string host;     // the virtual host, empty when the format has none

  bool operator==(const Entry&) const = default;
};

}  // namespace korvantile::attrib
