// How to tell an operator to run a command as root on this machine.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvantile::tavrik {

// Whether a program of that name is on the executable search path.
using ProgramFinder = std::function<bool(std::string_view name)>;

// The finder over $PATH: an executable regular file in one of its
// directories (an empty entry is the current directory).
bool OnSearchPath(std::string_view name);

// The command made of words, each quoted for the shell where it needs it,
// after "sudo " or "doas " for the first of the two found; else after
// "su -c " in double quotes, a backslash before each double quote,
// backslash, dollar and backquote, so that the shell hands su the command
// as written ("su -c \"tavrik why 198.51.100.7\"").
std::string AsRoot(std::span<const std::string> words, const ProgramFinder& found = OnSearchPath);

}  // namespace korvantile::tavrik
