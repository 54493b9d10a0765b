/*
 * Takes the expected fingerprint out of a join token and builds the callback that compares a
 * presented certificate with it.
 */
#include "internal/control/pin.h"

#include "internal/text/strings.h"
#include "internal/tlsutil/fingerprint.h"

namespace korvantile::control {

std::string PinOfJoinToken(std::string_view join_token) {
  size_t at = join_token.find('@');
  if (at == std::string_view::npos) return "";
  return text::ToLowerASCII(join_token.substr(at + 1));
}

http::PeerCheck PinCheck(std::string_view pin) {
  // The lambda owns a lower-cased copy, so it may outlive the caller's view. Only the pin is
  // folded here; the computed fingerprint is compared as it comes.
  return [pin = text::ToLowerASCII(pin)](std::string_view der) -> errors::Status {
    if (der.empty()) return errors::Fail("controller presented no certificate");
    std::string seen = tlsutil::FingerprintDER(der);
    if (seen != pin) {
      return errors::Fail("controller certificate fingerprint " + seen + " is not the pinned " +
                          pin +
                          " — a different controller, or its certificate changed; enrol again "
                          "with a fresh join token");
    }
    return {};
  };
}

}  // namespace korvantile::control
