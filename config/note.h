// Note is a remark of the configuration loader or of validation that does
// not refuse the configuration: which file and line it is about, how serious
// it is ("notice" or "warning") and what it says. A plain value.
#pragma once

#include <string>

namespace korvantile::config {

// The levels of a note.
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kWarning = "warning";

struct Note {
  std::string level;  // kNotice or kWarning
  std::string file;   // empty when the remark concerns no file
  int line = 0;       // 0 when it concerns the file as a whole
  std::string msg;

  // The message alone without a file; "file: msg" below line 1; else
  // "file:line: msg".
  std::string String() const;

  bool operator==(const Note&) const = default;
};

}  // namespace korvantile::config
