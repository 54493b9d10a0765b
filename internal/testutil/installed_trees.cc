#include "internal/testutil/installed_trees.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "config/load.h"

namespace korvantile::testutil {
namespace {

// What the programs read or write when not told otherwise: the presets, the
// default configuration directory and the default state file's directory.
constexpr std::string_view kInstalled[] = {config::kDefaultPresetDir, "/etc/korvantile",
                                           "/var/lib/korvantile"};

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

errors::Status HideInstalledTrees() {
  if (::geteuid() != 0) return {};
  if (::unshare(CLONE_NEWNS) != 0) {
    return errors::Fail(errors::Error::FromErrno("unshare the mount namespace", errno));
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return errors::Fail(errors::Error::FromErrno("make / a slave", errno));
  }
  for (std::string_view dir : kInstalled) {
    const std::string path(dir);
    if (!IsDirectory(path)) continue;
    if (::mount("korvantile-test", path.c_str(), "tmpfs",
                MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0755") != 0) {
      return errors::Fail(errors::Error::FromErrno("hide " + path, errno));
    }
  }
  return {};
}

// At load: unshare gives a new mount namespace to the calling thread alone,
// so it must come before main can start another.
const errors::Status kHidden = HideInstalledTrees();

}  // namespace

const errors::Status& InstalledTreesHidden() { return kHidden; }

}  // namespace korvantile::testutil
