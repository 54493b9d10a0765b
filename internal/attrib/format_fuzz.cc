// Fuzz target for attribution formats and access-log lines: the input is a
// format line, a line break and access-log lines. ParseFormat gives a Format
// or one of its faults; every line read gives an entry that holds what the
// format promises (a port from 1 to 65535, an address taken from the line);
// and the index answers for an entry just added with that entry's port.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/attrib/format.h"
#include "internal/attrib/index.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\n');
  auto format = attrib::ParseFormat(input.substr(0, cut));
  if (!format || cut == std::string_view::npos) return 0;
  attrib::Index index(attrib::Index::Limits{.max_keys = 8, .max_per_key = 4});
  std::string_view rest = input.substr(cut + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto e = format->Read(line);
    if (!e) continue;
    FUZZ_CHECK(e->port >= 1 && e->port <= 65535, std::string(line));
    FUZZ_CHECK(!e->ip.empty() && line.find(e->ip) != std::string_view::npos, std::string(line));
    // A fresh index holds only this entry: its own second answers it.
    attrib::Index one;
    one.Add(*e);
    auto found = one.Lookup(e->ip, e->at, "", "", "");
    FUZZ_CHECK(found.has_value() && found->port == e->port && found->host == e->host,
               std::string(line));
    index.Add(*e);
    index.Prune(e->at);
    FUZZ_CHECK(index.Keys() <= 8 && index.Entries() <= 32, std::string(line));
    (void)index.Lookup(e->ip, e->at, "GET", "/", "");
  }
  return 0;
}
