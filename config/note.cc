/*
 * Builds a note's text from the parts that are known; without a file, the line number is dropped
 * too.
 */
#include "config/note.h"

#include <string>

namespace korvantile::config {

std::string Note::String() const {
  if (file.empty()) return msg;
  if (line < 1) return file + ": " + msg;
  return file + ":" + std::to_string(line) + ": " + msg;
}

}  // namespace korvantile::config
