/*
 * Builds the text of commands for a person to run. WithoutSecrets rebuilds a tavrik call without
 * the global -token or enrol's token, and AsRoot quotes a list of words into one shell line behind
 * sudo, doas or su. AsRoot asks the finder it is given which program exists, a question
 * OnSearchPath can answer from PATH. Nothing is run here, and no state is kept between calls.
 */
#include "cmd/tavrik/as_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/text/quote.h"

namespace korvantile::tavrik {

bool OnSearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (true) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory, as in a shell: "/bin::/sbin" tries /bin, then .,
    // then /sbin. An unset PATH counts as one empty entry.
    if (dir.empty()) dir = ".";
    const std::string file = fmt::format("{}/{}", dir, name);
    struct stat st {};
    // Directories can pass X_OK too, hence the test for a regular file.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::string AsRoot(std::span<const std::string> words, const ProgramFinder& found,
                   std::string_view stdin_from) {
  std::string command;
  for (const std::string& w : words) {
    if (!command.empty()) command += ' ';
    command += text::ShellQuote(w);
  }
  if (!stdin_from.empty()) command.append(" < ").append(text::ShellQuote(stdin_from));
  for (std::string_view program : {"sudo", "doas"}) {
    if (found(program)) return std::string(program).append(" ").append(command);
  }
  std::string out = "su -c \"";
  // The command is read by two shells here. These four characters stay special inside double
  // quotes, so $ is written as \$ and the outer shell hands a plain $ to the inner one.
  for (char c : command) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// The option a word names ("-token", "--token=x" and "token=x" alike give
// "token"), or nothing for a word that is no option.
std::optional<std::string_view> OptionName(std::string_view word, bool* has_value) {
  if (word.size() < 2 || word[0] != '-' || word == "--") return std::nullopt;
  word.remove_prefix(word[1] == '-' ? 2 : 1);
  const size_t eq = word.find('=');
  *has_value = eq != std::string_view::npos;
  return word.substr(0, eq);
}

}  // namespace

ShownCommand WithoutSecrets(std::span<const std::string> globals, std::string_view verb,
                            std::span<const std::string> rest) {
  ShownCommand shown;
  shown.words.emplace_back("tavrik");
  // The global options that take a value; -token's is the secret.
  for (size_t i = 0; i < globals.size(); ++i) {
    bool has_value = false;
    const auto name = OptionName(globals[i], &has_value);
    const bool takes_next = name && !has_value && *name != "h" && *name != "help";
    // Drops the value with its option: two words for "-token X", one for "--token=X".
    if (name == "token") {
      i += takes_next ? 1 : 0;
      continue;
    }
    shown.words.push_back(globals[i]);
    if (takes_next && i + 1 < globals.size()) shown.words.push_back(globals[++i]);
  }
  shown.words.emplace_back(verb);
  if (verb != "enrol") {
    shown.words.insert(shown.words.end(), rest.begin(), rest.end());
    return shown;
  }
  // enrol's options with a value; any other word but -force is the token.
  bool options = true;
  for (size_t i = 0; i < rest.size(); ++i) {
    bool has_value = false;
    const auto name = options ? OptionName(rest[i], &has_value) : std::nullopt;
    if (options && rest[i] == "--") {
      options = false;
      shown.words.push_back(rest[i]);
      continue;
    }
    if (!name) {
      shown.token_on_stdin = true;
      continue;
    }
    shown.words.push_back(rest[i]);
    // The value is copied along with its option, or the next round would take it for the token.
    // "-config f T" keeps "-config f", drops T and sets token_on_stdin.
    if (!has_value && (*name == "controller" || *name == "config") && i + 1 < rest.size()) {
      shown.words.push_back(rest[++i]);
    }
  }
  return shown;
}

}  // namespace korvantile::tavrik
