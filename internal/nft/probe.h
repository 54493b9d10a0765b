// Probe finds out which optional abilities (Caps) the local nftables takes,
// by building the agent's table under the scratch name "korvantile_probe"
// and trying each ability there. It never reads or changes the agent's own
// table, and it removes the scratch table after each attempt.
//
// Attempts, in order: both abilities; gc-interval alone; destroy alone;
// neither; each first with the sets of ranges limited to ports, then
// without. The first that works gives the answer. When none works the
// answer is both clear with the error "nftables on this machine will not
// take the agent's table: <error of the first attempt>". An nft that does
// not answer in time ends the probe at once: "probing nftables: nft did
// not answer within <limit> — ended it".
//
// Safe across threads as far as the Applier is.
#pragma once

#include "internal/errors/error.h"
#include "internal/nft/applier.h"
#include "internal/nft/caps.h"

namespace korvantile::nft {

errors::Result<Caps> Probe(Applier& applier);

}  // namespace korvantile::nft
