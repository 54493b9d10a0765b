// Element is one set element of the agent's table to add or remove: a
// prefix, the ports it is limited to and its time to live in the kernel.
//
// A ban the table cannot hold (a range limited to ports) is reported through
// the hook OnNotExpressible and left out of its script; errors for such
// elements wrap the error ErrNotExpressible() (tell them with
// IsNotExpressible). The hook is installed once at start, before any table
// is used, and only read afterwards; it may be called from several threads
// at once, so what it runs must allow that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::nft {

struct Element {
  netaddr::Prefix prefix;           // a single address has the full length
  std::vector<uint16_t> ports;      // empty: every port
  std::chrono::nanoseconds ttl{0};  // ignored when removing
};

// "not expressible in this data plane".
const errors::Error& ErrNotExpressible();
// Whether err or one of its causes is ErrNotExpressible().
bool IsNotExpressible(const errors::Error& err);

using NotExpressibleHook = std::function<void(const Element&, const errors::Error&)>;
// The hook; empty by default.
extern NotExpressibleHook OnNotExpressible;

}  // namespace korvantile::nft
