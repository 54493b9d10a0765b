// Test support for running the built tool as a program (see
// internal/testutil/program.h).
#pragma once

#include "internal/testutil/program.h"

namespace korvantile::tavrik {

using testutil::Ran;
using testutil::RunOptions;
using testutil::RunProgram;
using testutil::ThrowawayUser;

}  // namespace korvantile::tavrik
