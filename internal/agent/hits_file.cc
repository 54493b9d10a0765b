#include "internal/agent/hits_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/file/file.h"
#include "internal/file/path.h"

namespace korvantile::agent {
namespace {

// A write buffer over one descriptor that keeps its first error.
class BufferedFd {
 public:
  explicit BufferedFd(int fd) : fd_(fd) { buf_.reserve(kHitsWriteBuffer); }

  errors::Status Write(std::string_view data) {
    if (buf_.size() + data.size() > kHitsWriteBuffer) {
      if (auto st = Flush(); !st) return st;
    }
    if (data.size() >= kHitsWriteBuffer) return WriteAll(data);
    buf_.append(data);
    return {};
  }
  errors::Status Flush() {
    auto st = WriteAll(buf_);
    buf_.clear();
    return st;
  }

 private:
  errors::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Fail(errors::Error::FromErrno("write", errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  int fd_;
  std::string buf_;
};

errors::Status WriteSnapshot(const std::string& tmp, const eval::Evaluator& evaluator) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("open " + tmp, errno));
  BufferedFd out(fd);
  errors::Status st = evaluator.SnapshotTo([&out](std::string_view b) { return out.Write(b); });
  if (st) st = out.Flush();
  if (st && ::fsync(fd) != 0) st = errors::Fail(errors::Error::FromErrno("fsync " + tmp, errno));
  if (::close(fd) != 0 && st) st = errors::Fail(errors::Error::FromErrno("close " + tmp, errno));
  return st;
}

}  // namespace

std::string HitsPathFor(const std::string& state_path) {
  return file::JoinPath(file::DirName(state_path), kHitsFile);
}

bool SaveHits(const std::string& path, const eval::Evaluator& evaluator,
              const log::Logger& logger) {
  const std::string tmp = path + ".tmp";
  errors::Status st = WriteSnapshot(tmp, evaluator);
  if (st && std::rename(tmp.c_str(), path.c_str()) != 0) {
    st = errors::Fail(errors::Error::FromErrno("rename " + tmp, errno));
  }
  if (!st) {
    ::unlink(tmp.c_str());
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
