// The remembered-hits file "hits.snapshot" beside the state file: the
// evaluator's snapshot, saved every few minutes and at stop, read back at
// start so that the windows survive a restart.
//
// SaveHits replaces the file atomically and durably (mode 0600), streaming
// the snapshot through file::WriteFileAtomicFrom; on any failure the
// previous snapshot stays as it was and one error line is logged.
//
// Plain functions; the main loop calls them with the evaluator it owns.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "internal/eval/evaluator.h"
#include "internal/log/log.h"

namespace korvantile::agent {

inline constexpr const char* kHitsFile = "hits.snapshot";

// The path of hits.snapshot for the state file at state_path.
std::string HitsPathFor(const std::string& state_path);

// Saves the evaluator's remembered hits at path; false after a failure
// (logged as error "saving the hits failed").
bool SaveHits(const std::string& path, const eval::Evaluator& evaluator, const log::Logger& logger);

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
