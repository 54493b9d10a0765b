// Eventually waits for a condition in a test: it asks cond until it holds or
// the timeout has passed, sleeping `every` between two asks. Tests wait on
// what they expect with a generous bound, never on a count of short sleeps:
// CI machines are slow and loaded, and the bound is only reached when the
// test fails. cond may do work of its own (run the agent's pass, advance a
// fake clock) before it answers.
//
// Test-only; runs cond on the calling thread.
#pragma once

#include <chrono>
#include <functional>

namespace korvantile::testutil {

// A bound for what takes well under a second on an idle machine.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Whether cond holds within the timeout.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::microseconds every = std::chrono::milliseconds(50));

}  // namespace korvantile::testutil
