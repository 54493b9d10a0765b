// Certificate fingerprints for pinning a peer: the SHA-256 digest of a
// certificate's DER encoding as 64 lower-case hexadecimal digits.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::tlsutil {

// SHA-256 of der as 64 lower-case hex digits, two per byte, high nibble first.
std::string FingerprintDER(std::string_view der);

}  // namespace korvantile::tlsutil
