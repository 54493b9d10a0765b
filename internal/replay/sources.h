// The files a replay reads: the log inputs' paths and patterns expanded in
// configuration order, each path once under the first input that names it,
// and on request every path's rotated siblings right after it.
//
// Plain functions over the file system; safe from any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/agent.h"
#include "internal/errors/error.h"

namespace korvantile::replay {

// One file to read, with the category and target its log input gives it.
struct Source {
  std::string path;
  std::string category;
  std::string target;
  bool rotated = false;  // a rotated sibling: read whole, no position kept
};

// The files of the inputs that have a path. With `wanted` set, a path whose
// first input has a category outside it is passed over, even when a later
// input of a wanted category lists it. Fails only with Expand's error.
errors::Result<std::vector<Source>> ListSources(const std::vector<config::LogInput>& inputs,
                                                const std::set<std::string>* wanted, bool rotated);

// The regular files beside path whose names are path's name, a dot and any
// further text, except names ending in ".next", in byte order of their
// names. names is the listing of path's directory as file::ListNames gives
// it (sorted; empty when it cannot be listed), which ListSources takes once
// per directory. The names are compared literally, so that characters of
// the path that patterns treat specially ("[", "*", "?") stand for
// themselves.
std::vector<std::string> RotatedSiblings(const std::string& path,
                                         const std::vector<std::string>& names);

}  // namespace korvantile::replay
