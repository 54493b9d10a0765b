// StandInPath puts a directory of stand-in programs first on the program
// path (PATH) for its lifetime, so that code running "getent",
// "journalctl" or the like by name runs the test's script instead.
//
// Test-only; changes the process's environment, so one at a time and not
// beside threads that read PATH.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "internal/testutil/temp_dir.h"

namespace korvantile::testutil {

class StandInPath {
 public:
  StandInPath() {
    const char* path = std::getenv("PATH");
    old_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;

  // The program of that name: a shell script with this body.
  void Write(const std::string& name, const std::string& script) {
    dir_.Write(name, "#!/bin/sh\n" + script);
    ::chmod(dir_.File(name).c_str(), 0755);
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  std::string old_;
};

}  // namespace korvantile::testutil
