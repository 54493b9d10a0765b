// Fuzz target for published list files. The first byte picks how the rest
// is read: as a whole file (header included), or as a body under a header
// that matches it (the digest of the body, one entry counted per line that
// holds one). A list that reads holds public prefixes only, sorted without
// duplicates, no more than the header declared; written back one entry a
// line under a fresh header, it reads as the same entries.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/feed/list.h"
#include "internal/netaddr/routable.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

namespace {

std::string Sha256Hex(std::string_view body) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

std::string ListText(std::string_view body, size_t entries) {
  return fmt::format("# korvantile list entries={} sha256={}\n{}", entries, Sha256Hex(body), body);
}

// Lines that hold an entry: not blank, not a comment.
size_t EntryLines(std::string_view body) {
  size_t n = 0;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    const size_t first = line.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos && line[first] != '#') ++n;
  }
  return n;
}

std::string Texts(const std::vector<netaddr::Prefix>& ps) {
  std::string out;
  for (const auto& p : ps) out += p.ToString() + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool whole = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t lines = EntryLines(rest);
  const std::string content = whole ? std::string(rest) : ListText(rest, lines);

  auto feed = feed::ParseList("bad-hosts.v2", content);
  if (!feed) {
    FUZZ_CHECK(!feed.error().message().empty(), content);
    return 0;
  }
  FUZZ_CHECK(feed->name == "bad-hosts.v2" && feed->set == "bad_hosts_v2", content);
  FUZZ_CHECK(feed->entries.size() <= feed::kMaxEntries, content);
  if (!whole) FUZZ_CHECK(feed->entries.size() <= lines, content);
  FUZZ_CHECK(std::is_sorted(feed->entries.begin(), feed->entries.end()), Texts(feed->entries));
  FUZZ_CHECK(std::adjacent_find(feed->entries.begin(), feed->entries.end()) == feed->entries.end(),
             Texts(feed->entries));
  for (const netaddr::Prefix& p : feed->entries) {
    FUZZ_CHECK(netaddr::IsPubliclyRoutable(p), p.ToString());
    FUZZ_CHECK(p.Masked() == p, p.ToString());
  }

  const std::string body = Texts(feed->entries);
  auto again = feed::ParseList("bad-hosts.v2", ListText(body, feed->entries.size()));
  FUZZ_CHECK(again.has_value(), body + (again ? "" : again.error().message()));
  FUZZ_CHECK(again->entries == feed->entries, body + " read back as " + Texts(again->entries));
  return 0;
}
