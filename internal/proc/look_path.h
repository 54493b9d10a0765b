// LookPath finds a program the way running it would: a name holding "/" is
// taken as it is; any other is looked up in the directories of PATH (or
// /usr/local/bin:/usr/bin:/bin when PATH is unset). Only absolute entries
// are searched: an empty or relative one (the working directory, which may
// be anyone's) is passed over, so the path found is always absolute. Reads
// the environment; safe from any thread that does not change PATH
// meanwhile.
#pragma once

#include <string>

#include "internal/errors/error.h"

namespace korvantile::proc {

// The path of an executable program, or kNotFound "<program>: not found on
// PATH".
errors::Result<std::string> LookPath(const std::string& program);

}  // namespace korvantile::proc
