// The helper process is where Library (library.h) runs nftables' library:
// the program's own binary started again with HelperArgument() as its only
// argument and the two ends of its channel (channel.h) as descriptors 0
// and 1. Before main runs, a constructor of helper.cc sees that argument,
// makes an Engine (engine.h) in the namespace it was started in, answers
// each request frame with the engine's answer, and exits when the channel
// ends: main never runs there, so every binary that links Library can be
// its helper, the agent and the tests alike.
//
// It dies with the thread that started it (the death signal, set again
// after exec) and when its channel ends. Where no engine can be made it
// answers every request kFailed with the reason. Run as a plain program,
// with anything but a socket on descriptor 0, it says what it is for and
// exits 2.
#pragma once

namespace korvantile::nft {

// The argument that starts the helper process.
const char* HelperArgument();

}  // namespace korvantile::nft
