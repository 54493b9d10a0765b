/*
 * Renders and orders collected faults: Errors::Add appends them as they are found, and Text and
 * AsError give the list as it stands, so sorted output needs Sort called first.
 */
#include "config/config_error.h"

#include <algorithm>

namespace korvantile::config {

std::string Error::Text() const {
  if (line < 1) return file + ": " + msg;
  return file + ":" + std::to_string(line) + ": " + msg;
}

void Errors::Add(std::string file, int line, std::string msg) {
  list.push_back(Error{std::move(file), line, std::move(msg)});
}

std::string Errors::Text() const {
  std::string out;
  for (const Error& e : list) {
    // Error::Text always holds at least ": ", so out is empty only before the first fault and no
    // newline leads or trails.
    if (!out.empty()) out += '\n';
    out += e.Text();
  }
  return out;
}

errors::Error Errors::AsError() const { return errors::Error(Text(), errors::Code::kInvalid); }

void Errors::Sort() {
  std::stable_sort(list.begin(), list.end(), [](const Error& a, const Error& b) {
    if (a.file != b.file) return a.file < b.file;
    return a.line < b.line;
  });
}

}  // namespace korvantile::config
