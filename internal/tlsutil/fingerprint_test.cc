/*
 * Checks that FingerprintDER gives the SHA-256 digest as lower-case hexadecimal.
 */
#include "internal/tlsutil/fingerprint.h"

#include <gtest/gtest.h>

namespace korvantile::tlsutil {
namespace {

TEST(FingerprintDER, IsTheLowerCaseSHA256OfTheBytes) {
  struct Case {
    std::string der;
    const char* want;
  };
  // The last input is built with an explicit length, because a bare literal would end at its zero
  // byte.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FingerprintDER(c.der), c.want);
  }
}

}  // namespace
}  // namespace korvantile::tlsutil
