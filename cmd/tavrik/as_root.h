// How to tell an operator to run a command as root on this machine.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// With `stdin_from` set, " < " and it follow the command, inside su's quotes.
std::string AsRoot(std::span<const std::string> words, const ProgramFinder& found = OnSearchPath,
                   std::string_view stdin_from = "");

// A tavrik command line as the tool may repeat it: never a secret typed as
// an argument. `globals` are the words before the verb, `rest` those after
// it. The API token (-token and its value; nothing reads it without a
// controller) is left out; so is the join token that enrol takes as its
// one word that is no option, and `token_on_stdin` then says that the
// command must read it from standard input.
struct ShownCommand {
  std::vector<std::string> words;  // "tavrik" first
  bool token_on_stdin = false;
};
ShownCommand WithoutSecrets(std::span<const std::string> globals, std::string_view verb,
                            std::span<const std::string> rest);

}  // namespace korvantile::tavrik
