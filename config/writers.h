// Who besides root can steer the agent through what it reads: agent.yaml,
// which names the file root's agent creates and writes its log to, and the
// log inputs, whose lines ban.
//
// A log_file named by an agent.yaml that a user other than root can change
// (the file, or a directory or link on its way: the package user korvantile
// once `tavrik init` handed it the configuration directory) must lie in the
// agent's own log directory: anywhere else that user could make root create
// and fill any file. RootWriteFaults gives the fault that refuses such a
// configuration, at agent.yaml's file and line.
//
// The lines of a log input that an ordinary user (neither root nor a
// service account, file::kServiceAccounts) can write ban whatever address
// they name. Per-site logs work so, and they are kept; WritableInputs says
// which inputs are such, with the first such file and who can write it.
//
// Both read the file system as it is now. Plain functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/file/writers.h"

namespace korvantile::config {

// The agent's log directory, which its unit makes (LogsDirectory) and root
// alone writes to.
inline constexpr std::string_view kAgentLogDir = "/var/log/korvantile";

// What a writable input lets its writer do, as the warnings say it.
inline constexpr std::string_view kWritableInputMeans =
    "that user can write lines that ban any address";

// The faults of a log_file that another user can steer (see above); empty
// when agent.yaml is root's alone or its log_file lies in kAgentLogDir.
Errors RootWriteFaults(const Config& cfg);

// One log input whose lines an ordinary user can write.
struct WritableInput {
  std::string input;    // the input's name
  file::Writer writer;  // its first such file, or the directory at fault, and who
  int64_t files = 0;    // how many of its files are such
};

// The file inputs (attribution logs aside: their lines ban nobody) whose
// files, or directories on the way to them, an ordinary user can change,
// in the order of the inputs.
std::vector<WritableInput> WritableInputs(const Config& cfg);

// The warning for one: "log input <input>: <path> can be written by <who>
// — that user can write lines that ban any address", with the number of
// files when more than one.
std::string WritableInputText(const WritableInput& w);

}  // namespace korvantile::config
