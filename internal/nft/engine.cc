#include "internal/nft/engine.h"

#include <fmt/format.h>
#include <nftables/libnftables.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "internal/text/strings.h"

namespace korvantile::nft {
namespace {

// The name nft gives its standard input in error positions.
constexpr std::string_view kStdin = "/dev/stdin";

// nft's own text, the script file's name in it written as kStdin, trimmed.
std::string AsFromStdin(std::string text, std::string_view file) {
  for (auto at = text.find(file); at != std::string::npos; at = text.find(file, at)) {
    text.replace(at, file.size(), kStdin);
    at += kStdin.size();
  }
  return std::string(text::TrimSpace(text));
}

// Making and freeing a context touch the library's process-wide tables:
// one at a time, whatever thread.
std::mutex& ContextsMu() {
  static std::mutex mu;
  return mu;
}

std::optional<unsigned> Flag(std::string_view arg) {
  if (arg == "-j") return NFT_CTX_OUTPUT_JSON;
  if (arg == "-a") return NFT_CTX_OUTPUT_HANDLE;
  if (arg == "-s") return NFT_CTX_OUTPUT_STATELESS;
  if (arg == "-t") return NFT_CTX_OUTPUT_TERSE;
  return std::nullopt;
}

}  // namespace

errors::Result<std::unique_ptr<Engine>> Engine::Make() {
  const int fd = ::memfd_create("nft-script", MFD_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("nft: memfd_create", errno));
  // nft reads each script from the memory file by its name in /proc: where
  // that name cannot be opened, no script could be read, so say it now.
  const std::string name = fmt::format("/proc/self/fd/{}", fd);
  if (::access(name.c_str(), R_OK) != 0) {
    const int err = errno;
    ::close(fd);
    return errors::Fail(errors::Error::FromErrno("nft: the script file " + name, err));
  }
  std::lock_guard lock(ContextsMu());
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) {
    ::close(fd);
    return errors::Fail("nft: libnftables could not make a context");
  }
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    nft_ctx_free(ctx);
    ::close(fd);
    return errors::Fail("nft: libnftables could not buffer its output");
  }
  return std::unique_ptr<Engine>(new Engine(ctx, fd));
}

Engine::Engine(nft_ctx* ctx, int fd)
    : ctx_(ctx), fd_(fd), file_(fmt::format("/proc/self/fd/{}", fd)) {}

Engine::~Engine() {
  std::lock_guard lock(ContextsMu());
  nft_ctx_free(ctx_);
  ::close(fd_);
}

Frame Engine::Apply(std::string_view script) {
  if (auto st = Put(script); !st) {
    return {FrameKind::kFailed, errors::Wrap(std::move(st.error()), "nft").message()};
  }
  nft_ctx_output_set_flags(ctx_, 0);
  const int rc = nft_run_cmd_from_filename(ctx_, file_.c_str());
  std::string text = nft_ctx_get_output_buffer(ctx_);
  text += nft_ctx_get_error_buffer(ctx_);
  if (rc == 0) return {FrameKind::kOk, {}};
  return {FrameKind::kRefused, AsFromStdin(std::move(text), file_)};
}

Frame Engine::Query(std::span<const std::string> args) {
  unsigned flags = 0;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    auto flag = Flag(args[i]);
    if (!flag) {
      return {FrameKind::kInvalid,
              fmt::format("nft: option {} is not taken by libnftables", args[i])};
    }
    flags |= *flag;
  }
  const std::string command =
      text::Join({args.begin() + static_cast<std::ptrdiff_t>(i), args.end()}, " ");
  nft_ctx_output_set_flags(ctx_, flags);
  const int rc = nft_run_cmd_from_buffer(ctx_, command.c_str());
  nft_ctx_output_set_flags(ctx_, 0);
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = nft_ctx_get_error_buffer(ctx_);
  if (rc != 0) return {FrameKind::kRefused, AsFromStdin(std::move(err), file_)};
  return {FrameKind::kOk, std::move(out)};
}

// Makes the memory file hold exactly the script.
errors::Status Engine::Put(std::string_view script) {
  if (::ftruncate(fd_, 0) != 0) return errors::Fail(errors::Error::FromErrno("truncate", errno));
  for (std::size_t done = 0; done < script.size();) {
    const ssize_t n =
        ::pwrite(fd_, script.data() + done, script.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Fail(errors::Error::FromErrno("write the script", errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace korvantile::nft
