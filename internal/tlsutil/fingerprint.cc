/*
 * Hashes the given bytes with SHA-256 and spells the digest in lower-case hex; the input is not
 * checked to be a certificate.
 */
#include "internal/tlsutil/fingerprint.h"

#include <openssl/sha.h>

namespace korvantile::tlsutil {

std::string FingerprintDER(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // High nibble first: byte 0xaf becomes "af".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace korvantile::tlsutil
