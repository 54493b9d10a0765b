// How to tell an operator to run a command as root on this machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvantile::tavrik {

// Whether a program of that name is on the executable search path.
using ProgramFinder = std::function<bool(std::string_view name)>;

// The finder over $PATH: an executable regular file in one of its
// directories (an empty entry is the current directory).
bool OnSearchPath(std::string_view name);

// "sudo <command>" or "doas <command>" for the first of the two found, else
// "su -c " and the command quoted ("su -c \"tavrik status\"").
std::string AsRoot(std::string_view command, const ProgramFinder& found = OnSearchPath);

}  // namespace korvantile::tavrik
