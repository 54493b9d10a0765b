// Published lists for tests: a list file as the controller's bundle carries
// it (the header whose count and digest match the body), a list in memory,
// and prefixes as texts. Test-only.
#pragma once

#include <openssl/evp.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/feed/list.h"

namespace korvantile::feed::testing {

// The list of that name with the entries, sorted, and the hash.
inline Feed List(std::string name, std::vector<const char*> entries, std::string hash = "h1") {
  Feed f;
  f.name = name;
  f.set = FeedSet(name);
  f.hash = std::move(hash);
  for (auto e : entries) f.entries.push_back(*netaddr::Prefix::Parse(e));
  SortPrefixes(f.entries);
  return f;
}

// Whether the text holds the part.
inline bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

inline std::vector<std::string> Texts(const std::vector<netaddr::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ToString());
  return out;
}

inline std::string ListFileText(const std::vector<std::string>& entries) {
  std::string body;
  for (const std::string& e : entries) body += e + "\n";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return fmt::format("# korvantile list entries={} sha256={}\n{}", entries.size(), hex, body);
}

}  // namespace korvantile::feed::testing
