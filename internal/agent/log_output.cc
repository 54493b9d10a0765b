/*
 * Passes each line on at once or through the gathering buffer, and beside either path keeps a
 * bounded copy in prelude_ until a file opens or the output is settled. A line can therefore sit
 * in both gathered_ and prelude_. AddFile empties gathered_ before it swaps the file, so such a
 * line reaches the new file through the prelude alone and not twice.
 */
#include "internal/agent/log_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/file/owned.h"

namespace korvantile::agent {
namespace {

// Creates the parent directories of path with mode 0750, ignoring failure
// (the open that follows reports it).
void MakeParents(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty() || parent == parent.root_path()) return;
  std::string partial;
  // mkdir makes one level per call: for /a/b the parts are /, a and b, so partial becomes /, /a
  // and /a/b in turn.
  for (const auto& part : parent) {
    partial = (std::filesystem::path(partial) / part).string();
    if (part == parent.root_path()) continue;
    if (::mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

errors::Status FdWriter::Write(std::string_view line) {
  if (gone_) return {};
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      if (errno == EPIPE) gone_ = true;
      return errors::Fail(errors::Error::FromErrno("log: write", errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Status Output::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // The size is tested before the append, so no line is cut: with 65,535 bytes held, a 100-byte
  // line still goes in whole. Once settled_ is set, closing the file does not start the holding
  // again.
  if (!file_.is_open() && !settled_ && prelude_.size() < kPreludeLimit) prelude_.append(line);
  if (!gathering_) {
    errors::Status result = base_.Write(line);
    if (file_.is_open()) (void)file_.Write(line);
    return result;
  }
  const auto now = std::chrono::steady_clock::now();
  if (gathered_.empty()) gathered_since_ = now;
  gathered_.append(line);
  if (gathered_.size() >= kGatherLimit || now - gathered_since_ >= kGatherMaxWait) {
    WriteGathered();
  }
  return {};
}

void Output::WriteGathered() {
  if (gathered_.empty()) return;
  (void)base_.Write(gathered_);
  if (file_.is_open()) (void)file_.Write(gathered_);
  gathered_.clear();
}

void Output::Gather() {
  std::lock_guard lock(mu_);
  gathering_ = true;
}

void Output::Release() {
  std::lock_guard lock(mu_);
  WriteGathered();
  gathering_ = false;
}

errors::Status Output::AddFile(const std::string& path) {
  std::lock_guard lock(mu_);
  WriteGathered();
  // Nothing is made, nor opened, through a directory another user can
  // change.
  if (auto st = file::CheckDirectoryOf(path); !st) return st;
  MakeParents(path);
  auto opened = file::Appender::Open(path, 0640);
  if (!opened) return errors::Fail(opened.error());
  (void)file_.Close();
  file_ = std::move(*opened);
  if (!prelude_.empty() || !settled_) {
    if (!prelude_.empty()) (void)file_.Write(prelude_);
    prelude_.clear();
    prelude_.shrink_to_fit();
    settled_ = true;
  }
  return {};
}

void Output::Settle() {
  std::lock_guard lock(mu_);
  WriteGathered();
  prelude_.clear();
  prelude_.shrink_to_fit();
  settled_ = true;
}

errors::Status Output::CheckRotation() {
  std::string path;
  file::Identity open_identity;
  {
    std::lock_guard lock(mu_);
    if (!file_.is_open()) return {};
    path = file_.path();
    open_identity = file_.identity();
  }
  auto now = file::IdentityOf(path);
  // A path whose lookup fails, or an unset identity, counts as rotated, so AddFile opens the path
  // anew.
  if (now && open_identity != file::Identity{} && *now == open_identity) return {};
  // AddFile locks mu_ itself, and one thread must not lock a std::mutex twice, so the locked block
  // above has to end first.
  return AddFile(path);
}

errors::Status Output::Close() {
  std::lock_guard lock(mu_);
  WriteGathered();
  return file_.Close();
}

}  // namespace korvantile::agent
