// The received bundle: the configuration files the controller sent, in a
// directory d beside the state file, marked as the controller's by the file
// d/.korvantile-received. A new bundle is built whole in d.next, then
// swapped in (d to d.prev, d.next to d), so readers see the old bundle or
// the new one, never a half-written one. The bundle it replaced stays in
// d.prev until the agent has taken the new one (KeepBundle) or refused it
// (RestoreBundle), so a refused bundle never stands on disk in place of the
// good one; a d.prev found at start is an install neither kept nor
// refused, and RecoverBundle puts the previous bundle back.
//
// Every path of a bundle stays inside it: a path holding ".." anywhere, or
// naming the bundle's root, is refused; a leading "/" lands inside too.
// Directories are made with mode 0755, files with 0644; each file goes
// through file::WriteFileAtomic. A refusal or failure before the swap leaves
// d as it was.
//
// Not safe for concurrent writes of one directory: the link calls it under
// its lock.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/file/disk.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::control {

// The marker's name and content.
inline constexpr std::string_view kReceivedMarker = ".korvantile-received";
inline constexpr std::string_view kReceivedMarkerText =
    "written by korvantile-agent from the controller's bundle; the whole directory is replaced on "
    "every new revision\n";

// Replaces the bundle in dir with files, in their order (a later file of the
// same path wins), keeping the one it replaced in dir.prev. A dir that
// exists without the marker is refused. When dir is missing (a swap failed
// half-way), the dir.prev found is the previous bundle and is kept.
errors::Status WriteBundle(const std::string& dir,
                           const google::protobuf::RepeatedPtrField<v1::File>& files);
// The same through the given disk (tests).
errors::Status WriteBundle(file::Disk& disk, const std::string& dir,
                           const google::protobuf::RepeatedPtrField<v1::File>& files);

// dir holds a received bundle (its marker).
bool HasBundle(const std::string& dir);
// The bundle written last stays: the one it replaced is removed.
void KeepBundle(const std::string& dir);
// The bundle written last is removed and the one it replaced, if any, comes
// back in its place.
errors::Status RestoreBundle(const std::string& dir);
// At start: when dir.prev exists, the last bundle written was never taken,
// and the previous one comes back. True when it did.
errors::Result<bool> RecoverBundle(const std::string& dir);

}  // namespace korvantile::control
