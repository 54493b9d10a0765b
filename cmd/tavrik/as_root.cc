#include "cmd/tavrik/as_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/text/quote.h"

namespace korvantile::tavrik {

bool OnSearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::string AsRoot(std::span<const std::string> words, const ProgramFinder& found) {
  std::string command;
  for (const std::string& w : words) command += (command.empty() ? "" : " ") + text::ShellQuote(w);
  for (std::string_view program : {"sudo", "doas"}) {
    if (found(program)) return std::string(program) + " " + command;
  }
  std::string out = "su -c \"";
  for (char c : command) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace korvantile::tavrik
