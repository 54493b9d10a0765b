// Published block lists as the controller writes them: files NAME.set in
// the folder "lists" of the received bundle directory, a header line
// "# korvantile list entries=N sha256=HEX" and one public address or range a
// line. Load reads and verifies every file; a refused file is reported and
// left out, the others load.
//
// Pure apart from reading the files (ParseList reads bytes only); safe
// across threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::feed {

// The most entries one list may hold.
inline constexpr std::size_t kMaxEntries = 2'000'000;
// The longest body line, before its line end.
inline constexpr std::size_t kMaxLine = 127;

struct Feed {
  std::string name;
  std::string set;                       // FeedSet(name)
  std::string hash;                      // the header's digest text
  std::vector<netaddr::Prefix> entries;  // sorted, no duplicates
};

// The set identifier: the name with every character but an ASCII letter,
// digit or "_" made "_", cut to 40 characters.
std::string FeedSet(std::string_view name);

struct Loaded {
  std::vector<Feed> feeds;            // in file-name order
  std::vector<errors::Error> errors;  // one per refused file
};
Loaded Load(const std::string& bundle_dir);

// The names of the lists under bundle_dir that hold an entry containing
// the address, in the lists' order, each once. Never fails: a list that
// cannot be read is left out.
std::vector<std::string> Covering(const std::string& bundle_dir, netaddr::Addr address);

// Reads one list file. Faults name what is wrong ("no header line", "line
// 7: 10.0.0.1 is not a public address", ...).
errors::Result<Feed> LoadFile(const std::string& path);
// Reads the bytes of a list file whose name (without ".set") LoadFile has
// already checked; the same faults as LoadFile.
errors::Result<Feed> ParseList(std::string_view name, std::string_view content);

// Sorts prefixes by address (IPv4 first), shorter first for one address,
// and drops exact duplicates.
void SortPrefixes(std::vector<netaddr::Prefix>& prefixes);

}  // namespace korvantile::feed
