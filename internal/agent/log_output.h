// Output sends the agent's log lines to standard error and, once agent.yaml's
// log file is open, appends a copy to that file, reopening it after a
// rotation by rename. Lines written before the file is known are held (up to
// 64 KiB plus one line) and carried into the file when it opens, so the file
// shows the whole start of every run.
//
// States: holding (no file, not settled) → AddFile opens the file and carries
// the held lines into it, or Settle drops them; with a file open,
// CheckRotation replaces it when its path names another file, Close ends the
// copying. A failing write to the file is ignored (the line still reaches
// standard error).
//
// Gathering (the main loop's pass, which may log a line per ban for a
// hundred thousand bans): from Gather to Release, lines are appended to one
// buffer and written together, one write to each destination, at Release,
// once the buffer holds kGatherLimit bytes, or at the first line written
// after the oldest gathered one has waited kGatherMaxWait. Each line is
// still written whole, once, in the order of the calls; AddFile, Settle and
// Close write what was gathered first, so the file and the prelude see the
// lines in that order too.
//
// Thread safety: every operation holds mu_ for its whole length, except the
// path lookup of CheckRotation; lines of different tasks never interleave and
// a line is never half held and half in the file.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/log_handler.h"
#include "internal/errors/error.h"
#include "internal/file/appender.h"

namespace korvantile::agent {

// Writes to one file descriptor (standard error in the agent). Once the
// descriptor's reader has gone (EPIPE: a pipe whose other end closed, which
// never opens again), later lines are dropped at once without a write;
// the first failure is returned, later calls succeed.
class FdWriter : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errors::Status Write(std::string_view line) override;

 private:
  int fd_;
  bool gone_ = false;  // guarded by the caller's lock (Output's mu_)
};

class Output : public LineWriter {
 public:
  // The held text stops growing once it reaches this many bytes.
  static constexpr size_t kPreludeLimit = 64 * 1024;
  // Gathered text is written once it reaches this many bytes (about 600
  // ban lines), so a long pass writes in steps and holds little.
  static constexpr size_t kGatherLimit = 64 * 1024;
  // How long a gathered line may wait for the lines after it: other
  // tasks' lines are not held back for a whole long pass.
  static constexpr std::chrono::milliseconds kGatherMaxWait{100};

  explicit Output(LineWriter& base) : base_(base) {}

  // Writes to standard error (its result is returned), holds the line while
  // holding, and copies it to the open file.
  errors::Status Write(std::string_view line) override;
  // Opens path for appending (parent directories created 0750, the file 0640)
  // and makes it the copy destination, carrying a held prelude into it. A
  // path through a directory another user can change, or at a link or
  // another user's file, is refused (file::OpenOwned). On failure nothing
  // changes.
  errors::Status AddFile(const std::string& path);
  // Drops the held lines and ends holding.
  void Settle();
  // Reopens the file when its path no longer names the open file.
  errors::Status CheckRotation();
  errors::Status Close();

  // Gathers the lines written from now on (see above); a second Gather
  // before Release changes nothing.
  void Gather();
  // Writes what was gathered and ends the gathering.
  void Release();

  // Gathers for its own lifetime; a null output does nothing.
  class Gathering {
   public:
    explicit Gathering(Output* out) : out_(out) {
      if (out_ != nullptr) out_->Gather();
    }
    ~Gathering() {
      if (out_ != nullptr) out_->Release();
    }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

   private:
    Output* out_;
  };

 private:
  // Writes the gathered text to standard error and the open file and
  // empties the buffer (keeping its capacity). Called with mu_ held.
  void WriteGathered();

  std::mutex mu_;
  LineWriter& base_;
  file::Appender file_;   // guarded by mu_
  std::string prelude_;   // guarded by mu_
  bool settled_ = false;  // guarded by mu_
  bool gathering_ = false;  // guarded by mu_
  std::string gathered_;    // guarded by mu_
  // When the oldest line in gathered_ was written; guarded by mu_.
  std::chrono::steady_clock::time_point gathered_since_;
};

}  // namespace korvantile::agent
