// Certificate pinning for the controller: the pin a join token carries and
// the check that replaces the usual chain and host-name checks when a pin is
// set.
//
// Pure functions; the check they build is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/http/client.h"

namespace korvantile::control {

// The pin of a join token: the text after its first "@", in lower case;
// empty when the token has no "@" (or nothing after it).
std::string PinOfJoinToken(std::string_view join_token);

// A peer check accepting only a first certificate whose FingerprintDER
// equals the pin (compared in lower case).
http::PeerCheck PinCheck(std::string_view pin);

}  // namespace korvantile::control
