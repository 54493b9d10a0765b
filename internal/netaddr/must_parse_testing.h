// Addresses and prefixes from text for tests, failing the test (and giving
// the zero value) when the text does not parse. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::netaddr::testing {

inline Addr MustAddr(std::string_view text) {
  auto a = Addr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Addr());
}

inline Prefix MustPrefix(std::string_view text) {
  auto p = Prefix::Parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(Prefix());
}

}  // namespace korvantile::netaddr::testing
