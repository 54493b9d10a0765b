/*
 * Runs URLHost over a table of URLs, comparing the whole optional, so a missing host and a wrong
 * one both fail.
 */
#include "internal/http/url_host.h"

#include <gtest/gtest.h>

namespace korvantile::http {
namespace {

TEST(URLHost, HostsAndWhatHasNone) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://hooks.example.net/ban", "hooks.example.net"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"https://user:pw@example.org:443/x?y#z", "example.org"},
      {"https://[2001:db8::1]:8443/p", "2001:db8::1"},
      {"https://[2001:db8::1]/p", "2001:db8::1"},
      {"https://example.org?q", "example.org"},
      {"https://2001:db8::1/p", std::nullopt},  // an IPv6 literal must be bracketed
      {"https://example.org:80a/", std::nullopt},
      {"https://[2001:db8::1/", std::nullopt},
      {"https:///path", std::nullopt},
      {"mailto:root@example.org", std::nullopt},
      {"://example.org", std::nullopt},
      {"https://exa mple.org/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  // The rows have no names, so a failure prints the URL.
  for (const Case& c : cases) EXPECT_EQ(URLHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace korvantile::http
