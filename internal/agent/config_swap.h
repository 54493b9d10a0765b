// The configuration swap of a running agent: an enrolled agent takes the
// controller's new bundle, or reloads its rules under a new machine state,
// without a restart. Everything new (parsers, decider, evaluator, report
// composer) is built first; only when all of it built are the holders of
// the main loop replaced, at once, so a failure leaves the old set working.
//
// The swap itself is a method of Agent (SwapConfig, ReloadUnderState,
// RememberSettings) and runs on the loop's task; what is here runs on any
// task and touches no state of the agent.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "config/load.h"
#include "internal/errors/error.h"

namespace korvantile::agent {

// The received bundle's directory: "received" beside the state file.
std::string ReceivedDirFor(const std::string& state_path);

// Loads and validates the controller's bundle in dir over the local files of
// config_dir, under the machine state the controller last decided ("" when
// none), as a new revision is taken: off the main loop, on the link's task.
// A refusal reads "received configuration <revision> refused by this
// agent's loader:" and the faults on the lines below. Under "test" or
// "detect-only" the agent and every rule that is on only record; under any
// other state the agent's state is that text.
errors::Result<std::shared_ptr<const config::Config>> LoadReceived(
    const std::string& config_dir, const std::string& revision, const std::string& dir,
    const std::string& state, const config::LoadOptions& options = {});

}  // namespace korvantile::agent
