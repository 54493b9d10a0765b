/*
 * Writes an evaluator's remembered hits to a file, in one call or in steps, and reads them back
 * through a bounded stream. In the stepped save, Start opens a copy, repeated Step calls fill it
 * and then launch the writer thread, and a later Step sees written_ set and collects the result
 * through TakeEnd. A non-null copy_ marks a save as under way from Start until TakeEnd, or until
 * Drop or Finish discards a copy not yet handed to the writer.
 */
#include "internal/agent/hits_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/file/file.h"
#include "internal/file/owned.h"
#include "internal/file/path.h"

namespace korvantile::agent {
namespace {

// The hits file open for reading, closed when it goes.
struct HitsFd {
  int fd = -1;
  ~HitsFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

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

HitsSaver::HitsSaver(std::string path, log::Logger logger)
    : path_(std::move(path)), log_(std::move(logger)) {}

HitsSaver::~HitsSaver() { Finish(); }

void HitsSaver::Start(const eval::Evaluator& evaluator) {
  if (Busy() || written_version_ == evaluator.Version()) return;
  // Taken before copying starts, so changes made during the copy count as unsaved: begun at
  // version 7 with the evaluator now at 9, the next Start compares 7 with 9 and saves again.
  copy_version_ = evaluator.Version();
  copy_ = evaluator.BeginSnapshot();
}

void HitsSaver::Step(const eval::Evaluator& evaluator) {
  if (!Busy()) return;
  if (writer_.joinable()) {
    // Polled so that the pass never waits in join for a write still running; the acquire pairs
    // with the writer's release.
    if (written_.load(std::memory_order_acquire)) TakeEnd();
    return;
  }
  if (!evaluator.CopyStep(*copy_, kHitsSliceBuckets)) return;
  // Cleared before the thread starts, or the flag left by the previous save would make the next
  // Step join a running writer.
  written_.store(false, std::memory_order_relaxed);
  // The writer holds a bare pointer, so copy_ must outlive it: Drop leaves it alone while the
  // thread is joinable, and TakeEnd joins before the reset.
  writer_ = std::jthread([this, copy = copy_.get()] {
    status_ = file::WriteFileAtomicFrom(path_, [copy](const file::Sink& sink) {
      return copy->WriteTo(sink);
    });
    written_.store(true, std::memory_order_release);
  });
}

void HitsSaver::Drop() {
  // With this empty, a write that goes on past the drop leaves written_version_ empty in TakeEnd,
  // so the old evaluator's version cannot suppress a save of the new one.
  copy_version_.reset();
  written_version_.reset();
  if (!writer_.joinable()) copy_.reset();
}

void HitsSaver::Finish() {
  if (!writer_.joinable()) {
    copy_.reset();
    return;
  }
  TakeEnd();
}

void HitsSaver::TakeEnd() {
  writer_.join();
  writer_ = std::jthread();
  // The copy's references are let go here, on the owner's task.
  copy_.reset();
  // After a failure written_version_ keeps its earlier value, so the next Start tries again.
  if (status_) {
    written_version_ = copy_version_;
  } else {
    log_.Error("saving the hits failed", {{"file", path_}, {"err", status_.error()}});
  }
  copy_version_.reset();
  status_ = {};
}

HitsRestore RestoreHits(const std::string& path, eval::Evaluator& evaluator, int64_t now_nanos,
                        const eval::FieldsFn& fields, size_t max_bytes,
                        const std::stop_token& stop, const log::Logger& logger) {
  // Another user's snapshot would decide bans: it is not read.
  if (auto trusted = file::CheckTrusted(path); !trusted) {
    logger.Warn("the remembered hits could not be read — starting with empty windows",
                {{"file", path}, {"err", trusted.error()}});
    return HitsRestore::kDone;
  }
  // O_NONBLOCK: a FIFO in its place must not hold the start.
  HitsFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return HitsRestore::kDone;
  size_t total = 0;
  const eval::ByteReader read = [&](char* into, size_t cap) -> errors::Result<size_t> {
    while (true) {
      const ssize_t n = ::read(f.fd, into, cap);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(errors::Error::FromErrno("read " + path, errno));
      total += static_cast<size_t>(n);
      // Checked after each chunk: with max_bytes 100, two reads of 64 fail at 128, while exactly
      // 100 passes.
      if (total > max_bytes) {
        return errors::Fail("read " + path + ": larger than " + std::to_string(max_bytes) +
                                " bytes",
                            errors::Code::kInvalid);
      }
      return static_cast<size_t>(n);
    }
  };
  auto restored =
      evaluator.Restore(read, now_nanos, fields, [&stop] { return stop.stop_requested(); });
  // Tested ahead of other failures, because only this one must return kStopped.
  if (!restored && restored.error().code() == errors::Code::kCanceled) {
    logger.Warn("the hits restore was stopped — hits.snapshot stays as it was for the next start",
                {{"file", path}});
    return HitsRestore::kStopped;
  }
  if (!restored) {
    logger.Warn("the remembered hits could not be read — starting with empty windows",
                {{"file", path}, {"err", restored.error()}});
  } else if (*restored > 0) {
    logger.Info("hits remembered from the last run", {{"hits", *restored}, {"file", path}});
  }
  return HitsRestore::kDone;
}

}  // namespace korvantile::agent
