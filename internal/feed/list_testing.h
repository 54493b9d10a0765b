// A published list file as the controller's bundle carries it, for tests:
// the header whose count and digest match the body. Test-only.
#pragma once

#include <openssl/evp.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace korvantile::feed::testing {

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
