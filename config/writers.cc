/*
 * Checks a loaded configuration against who can write to its files right now. RootWriteFaults
 * turns a log_file that another user can steer into a fault, while WritableInputs gathers log
 * inputs that WritableInputText then words as warnings.
 */
#include "config/writers.h"

#include <optional>

#include "internal/file/path.h"
#include "internal/text/quote.h"

namespace korvantile::config {

Errors RootWriteFaults(const Config& cfg) {
  Errors faults;
  const Agent& a = cfg.agent;
  if (a.file.empty() || a.log_file.empty()) return faults;
  // Cleaned first, so that /var/log/korvantile/../../../etc/x is judged as /etc/x and not by its
  // leading directories.
  if (file::Within(file::CleanPath(a.log_file), kAgentLogDir)) return faults;
  const std::optional<file::Writer> w = file::FirstWriter(a.file, file::kRootOnly);
  if (!w) return faults;
  faults.Add(a.file, a.line,
             "log_file " + text::Quote(a.log_file) + " lies outside " + std::string(kAgentLogDir) +
                 " while " + w->who + " can write " + w->path +
                 " — a configuration another user can change keeps the agent's log in " +
                 std::string(kAgentLogDir));
  return faults;
}

std::vector<WritableInput> WritableInputs(const Config& cfg) {
  std::vector<WritableInput> found;
  file::WriterCache writers(file::kServiceAccounts);
  for (const LogInput& in : cfg.agent.log_inputs) {
    // An input without a path, such as a journal unit, has no file to check.
    if (in.path.empty() || !in.attribution.empty()) continue;
    auto files = in.Expand();
    if (!files) continue;  // validation has said why
    WritableInput w{.input = in.Name()};
    for (const std::string& f : *files) {
      std::optional<file::Writer> writer = writers.Of(f);
      if (!writer) continue;
      // Only the first writable file sets the writer; later ones just raise the count, so three of
      // them give the first one's path and files = 3.
      if (w.files++ == 0) w.writer = std::move(*writer);
    }
    if (w.files > 0) found.push_back(std::move(w));
  }
  return found;
}

std::string WritableInputText(const WritableInput& w) {
  std::string text = "log input " + w.input + ": " + w.writer.path + " can be written by " +
                     w.writer.who + " — " + std::string(kWritableInputMeans);
  if (w.files > 1) text += " (" + std::to_string(w.files) + " of its files)";
  return text;
}

}  // namespace korvantile::config
