#include "internal/agent/config_swap.h"

#include "internal/agent/agent.h"
#include "internal/file/path.h"

namespace korvantile::agent {

std::string ReceivedDirFor(const std::string& state_path) {
  return file::JoinPath(file::DirName(state_path), "received");
}

errors::Result<std::shared_ptr<const config::Config>> LoadReceived(const std::string&,
                                                                   const std::string& revision,
                                                                   const std::string&,
                                                                   const std::string&) {
  return errors::Fail("received configuration " + revision +
                      " refused: this agent cannot take a configuration while it runs yet");
}

errors::Status Agent::SwapConfig(std::shared_ptr<const config::Config>) {
  return errors::Fail("agent: this agent cannot take a configuration while it runs yet");
}

void Agent::ReloadUnderState(const std::string& state) {
  log_.Error("applying the controller's state failed — the rules stay as they are",
             {{"state", state}, {"err", "this agent cannot reload its rules while it runs yet"}});
}

void Agent::RememberSettings(const control::Settings&) {}

}  // namespace korvantile::agent
