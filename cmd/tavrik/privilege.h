// The drop from root to the owner of the agent's state file, and the
// hand-over of files written as root to the service's user.
//
// Contract:
// - BecomeServiceUser does nothing unless the effective user is root. It
//   takes the owner and group of the state file (of its directory when the
//   file cannot be looked at; nothing when neither can); an owner of root
//   leaves the tool root. Otherwise the supplementary groups become the
//   file's group alone, then the real, effective and saved group and user
//   ids become the file's group and owner, and the result is checked. Any
//   failure is returned ("becoming <user> (groups|group) to work on <path>:
//   ..."/"becoming <user> to work on <path>: ..."): the caller must stop,
//   since the process may hold part of root's rights. The change is for the
//   whole process and for good.
// - GiveToService and GiveToPackageUser never follow a symbolic link and
//   never change a path by name: each entry is opened without following a
//   final link (relative to its directory's descriptor on a walk) and
//   changed through the descriptor. Links are passed over, and so is a
//   regular file with more than one name, which could be a hard link a user
//   made to a file that is not theirs; only regular files and directories
//   are handed over. Failures are silent: the entry keeps its owner.
//
// Calls change the process's identity or files' owners; use from the one
// thread of the tool, before anything else is opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::tavrik {

// The user the preset tree is handed to.
inline constexpr std::string_view kPackageUser = "korvantile";

[[nodiscard]] errors::Status BecomeServiceUser(const std::string& state_path);

// As root, hands the state file, its -wal and -shm files and then the
// further paths to the owner and group of the state file's directory, unless
// that is root.
void GiveToService(const std::string& state_path, const std::vector<std::string>& further);

// As root, hands the tree under dir (dir itself first) to the user `user`
// and its group, passing over every directory named "controller" below dir
// with all it holds.
void GiveToPackageUser(const std::string& dir, std::string_view user = kPackageUser);

}  // namespace korvantile::tavrik
