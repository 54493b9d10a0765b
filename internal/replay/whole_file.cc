#include "internal/replay/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace korvantile::replay {
namespace {

// How much is read from the file, and inflated, per step.
constexpr size_t kReadChunk = 64 * 1024;

// Splits a byte stream into lines, handing complete lines inside one chunk
// over without a copy and gathering only lines split across chunks.
class Splitter {
 public:
  explicit Splitter(const WholeLineFn& fn) : fn_(fn) { held_.reserve(kInitialLine); }

  errors::Status Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        if (held_.size() + bytes.size() >= kMaxLine) return TooLong();
        held_.append(bytes);
        return {};
      }
      std::string_view piece = bytes.substr(0, nl);
      bytes.remove_prefix(nl + 1);
      if (!held_.empty()) {
        if (held_.size() + piece.size() >= kMaxLine) return TooLong();
        held_.append(piece);
        Emit(held_);
        held_.clear();
      } else {
        if (piece.size() >= kMaxLine) return TooLong();
        Emit(piece);
      }
    }
    return {};
  }

  void Finish() {
    if (held_.empty()) return;
    Emit(held_);
    held_.clear();
  }

 private:
  void Emit(std::string_view line) {
    ++line_no_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn_(line);
  }
  std::unexpected<errors::Error> TooLong() const {
    return errors::Fail("line " + std::to_string(line_no_ + 1) + " is 1 MiB or longer",
                        errors::Code::kInvalid);
  }

  const WholeLineFn& fn_;
  std::string held_;
  int64_t line_no_ = 0;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to buf's size; 0 at the end of the file.
errors::Result<size_t> ReadSome(int fd, const std::string& path, std::vector<char>& buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Fail(errors::Error::FromErrno("read " + path, errno));
  }
}

errors::Status ReadPlain(int fd, const std::string& path, Splitter& lines,
                         const std::stop_token& stop) {
  std::vector<char> buf(kReadChunk);
  while (!stop.stop_requested()) {
    auto n = ReadSome(fd, path, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto st = lines.Feed(std::string_view(buf.data(), *n)); !st) return st;
  }
  return {};
}

std::unexpected<errors::Error> GzipFault(const z_stream& zs, int rc) {
  std::string why = zs.msg != nullptr ? zs.msg : zError(rc);
  return errors::Fail("gzip: " + why, errors::Code::kInvalid);
}

errors::Status ReadGzip(int fd, const std::string& path, Splitter& lines,
                        const std::stop_token& stop) {
  z_stream zs{};
  // 16 above the window size: a gzip wrapper only, never raw or zlib data.
  if (int rc = inflateInit2(&zs, 16 + MAX_WBITS); rc != Z_OK) return GzipFault(zs, rc);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  std::vector<char> in(kReadChunk);
  std::vector<char> out(kReadChunk);
  bool member_open = false;  // inside a member whose end has not been read
  bool started = false;      // a member was begun
  for (;;) {
    if (stop.stop_requested()) return {};
    auto n = ReadSome(fd, path, in);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*n);
    for (;;) {
      if (!member_open) {
        if (zs.avail_in == 0) break;
        // A further member follows the end of the last one.
        if (int rc = inflateReset(&zs); rc != Z_OK) return GzipFault(zs, rc);
        member_open = started = true;
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return GzipFault(zs, rc);
      const size_t made = out.size() - zs.avail_out;
      if (auto st = lines.Feed(std::string_view(out.data(), made)); !st) return st;
      if (rc == Z_STREAM_END) {
        member_open = false;
        continue;
      }
      // Room left in the output: the input is used up.
      if (zs.avail_out != 0) break;
    }
  }
  // An empty file, or one that ends inside a member, is no whole gzip stream.
  if (member_open || !started) {
    return errors::Fail("gzip: unexpected end of file", errors::Code::kInvalid);
  }
  return {};
}

}  // namespace

errors::Status ReadWhole(const std::string& path, const WholeLineFn& fn, std::stop_token stop) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return errors::Fail(errors::Error::FromErrno("open " + path, errno));
  // Opened without waiting, so that a named pipe or device put in a log's
  // place cannot hold the reader; only a regular file is read.
  struct stat info {};
  if (::fstat(f.fd, &info) != 0) {
    return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return errors::Fail("open " + path + ": not a regular file", errors::Code::kInvalid);
  }
  Splitter lines(fn);
  auto st = path.ends_with(".gz") ? ReadGzip(f.fd, path, lines, stop)
                                  : ReadPlain(f.fd, path, lines, stop);
  if (!st || stop.stop_requested()) return st;
  lines.Finish();
  return {};
}

}  // namespace korvantile::replay
