// TempTree is a throw-away directory tree for the configuration tests: made
// under the system's temporary directory, filled with Write and MakeDir, and
// removed with everything in it when the TempTree goes. Test-only; one
// thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace korvantile::config {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvantile-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes `content` to root/rel, making the directories on the way.
  void Write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = Path(rel);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary) << content;
  }
  void MakeDir(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::create_directories(Path(rel), ec);
  }

 private:
  std::string root_;
};

}  // namespace korvantile::config
