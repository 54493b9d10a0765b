// Error and Errors are the faults of loading a configuration: each fault
// names its file and line, and Errors is the whole list, which loading
// returns sorted by file (byte order) and line so that an operator sees every
// fault at once, in reading order. Plain values.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::config {

struct Error {
  std::string file;
  int line = 0;  // 0 when the message carries its own line, or for the whole file
  std::string msg;

  // "file: msg" below line 1, else "file:line: msg".
  std::string Text() const;

  bool operator==(const Error&) const = default;
};

struct Errors {
  std::vector<Error> list;

  bool empty() const { return list.empty(); }
  size_t size() const { return list.size(); }
  void Add(std::string file, int line, std::string msg);

  // The text of each fault in list order, joined by newlines.
  std::string Text() const;
  // The list as one error value, for callers that pass errors on.
  errors::Error AsError() const;
  // A stable sort by file (byte by byte), then line; faults of one file and
  // line keep the order they were found in.
  void Sort();
};

}  // namespace korvantile::config
