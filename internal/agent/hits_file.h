// The remembered-hits file "hits.snapshot" beside the state file: the
// evaluator's snapshot, saved every few minutes and at stop, read back at
// start so that the windows survive a restart.
//
// SaveHits replaces the file atomically and durably (mode 0600), streaming
// the snapshot through file::WriteFileAtomicFrom; on any failure the
// previous snapshot stays as it was and one error line is logged.
//
// HitsSaver saves them on the main loop's cadence without holding the loop:
// the snapshot is copied a slice of the rules' tables per pass, then a
// thread of its own writes the file, so a million tracked offenders cost a
// pass a few milliseconds instead of the whole walk, the encoding and the
// file's sync. A save finds nothing to write, and starts nothing, while
// the evaluator has not changed since the last save written (an idle agent
// of a million tracked offenders does not write them again every five
// minutes).
//
// Plain functions; the main loop calls them with the evaluator it owns. A
// HitsSaver is the main loop's: one owner calls every method; its writer
// thread touches only the copy and the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/eval/evaluator.h"
#include "internal/log/log.h"

namespace korvantile::agent {

inline constexpr const char* kHitsFile = "hits.snapshot";

// The path of hits.snapshot for the state file at state_path.
std::string HitsPathFor(const std::string& state_path);

// Saves the evaluator's remembered hits at path; false after a failure
// (logged as error "saving the hits failed").
bool SaveHits(const std::string& path, const eval::Evaluator& evaluator, const log::Logger& logger);

// Buckets of the rules' tables a pass copies for a save: some milliseconds
// of copying, so a save of a million offenders spreads over a few dozen
// passes.
inline constexpr size_t kHitsSliceBuckets = 65536;

class HitsSaver {
 public:
  HitsSaver(std::string path, log::Logger logger);
  // Waits for a write under way.
  ~HitsSaver();
  HitsSaver(const HitsSaver&) = delete;
  HitsSaver& operator=(const HitsSaver&) = delete;

  // Whether a save is under way (copying or writing).
  bool Busy() const { return copy_ != nullptr; }
  // Begins a save of evaluator's hits; nothing when one is under way or
  // when the evaluator is at the version of the last save written.
  void Start(const eval::Evaluator& evaluator);
  // One pass's share: a slice more of the copy (of the evaluator the save
  // began with), the write started once the copy is whole, and the end of
  // a finished write taken (a failure logged as error "saving the hits
  // failed").
  void Step(const eval::Evaluator& evaluator);
  // Drops a copy under way (its evaluator is being replaced, so the next
  // save is made whatever its version); a write under way goes on.
  void Drop();
  // Waits for a write under way and takes its end; before the file is
  // written by other means.
  void Finish();

 private:
  void TakeEnd();

  const std::string path_;
  const log::Logger log_;
  std::unique_ptr<eval::SnapshotCopy> copy_;
  // The evaluator's version when the copy under way began (none once it
  // was dropped), and that of the last save written.
  std::optional<uint64_t> copy_version_;
  std::optional<uint64_t> written_version_;
  std::jthread writer_;
  std::atomic<bool> written_{false};  // the writer's end: status_ is set
  errors::Status status_;             // written by the writer before written_
};

enum class HitsRestore {
  kDone,     // restored, or nothing to restore (logged)
  kStopped,  // a stop came during it: the windows are empty and the file
             // must not be saved over, or the next start loses its hits
};

// Restores the hits saved at path into the evaluator at now, reading the
// file as a stream (the whole file is never held). A file that cannot be
// opened is passed over silently; a snapshot that does not restore logs a
// warning and leaves the windows empty; restored hits are logged. max_bytes
// bounds the read; a stop requested on stop ends the restore between two
// groups.
HitsRestore RestoreHits(const std::string& path, eval::Evaluator& evaluator, int64_t now_nanos,
                        const eval::FieldsFn& fields, size_t max_bytes,
                        const std::stop_token& stop, const log::Logger& logger);

}  // namespace korvantile::agent
