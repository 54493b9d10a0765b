#include "internal/agent/hits_file.h"

#include "internal/file/file.h"
#include "internal/file/path.h"

namespace korvantile::agent {

std::string HitsPathFor(const std::string& state_path) {
  return file::JoinPath(file::DirName(state_path), kHitsFile);
}

bool SaveHits(const std::string& path, const eval::Evaluator& evaluator,
              const log::Logger& logger) {
  auto st = file::WriteFileAtomicFrom(
      path, [&evaluator](const file::Sink& sink) { return evaluator.SnapshotTo(sink); });
  if (!st) {
    logger.Error("saving the hits failed", {{"file", path}, {"err", st.error()}});
    return false;
  }
  return true;
}

void RestoreHits(const std::string& path, eval::Evaluator& evaluator, int64_t now_nanos,
                 const eval::FieldsFn& fields, size_t max_bytes, const log::Logger& logger) {
  auto bytes = file::ReadFile(path, max_bytes);
  if (!bytes) return;
  auto restored = evaluator.Restore(*bytes, now_nanos, fields);
  if (!restored) {
    logger.Warn("the remembered hits could not be read — starting with empty windows",
                {{"file", path}, {"err", restored.error()}});
  } else if (*restored > 0) {
    logger.Info("hits remembered from the last run", {{"hits", *restored}, {"file", path}});
  }
}

}  // namespace korvantile::agent
