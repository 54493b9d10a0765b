/*
 * Defines one fault and recognises it by its message anywhere in an error's chain of causes, so a
 * wrapped one still counts.
 */
#include "internal/nft/element.h"

namespace korvantile::nft {

NotExpressibleHook OnNotExpressible;

const errors::Error& ErrNotExpressible() {
  // Never freed, so the reference stays valid during program exit.
  static const errors::Error* err = new errors::Error("not expressible in this data plane");
  return *err;
}

bool IsNotExpressible(const errors::Error& err) {
  for (const errors::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == ErrNotExpressible().message()) return true;
  }
  return false;
}

}  // namespace korvantile::nft
