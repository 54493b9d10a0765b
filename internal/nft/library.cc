#include "internal/nft/library.h"

#include <fmt/format.h>
#include <nftables/libnftables.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "internal/duration/duration.h"
#include "internal/text/strings.h"

namespace korvantile::nft {
namespace {

// The name nft gives its standard input in error positions.
constexpr std::string_view kStdin = "/dev/stdin";

// nft's own text of a refusal, the script file's name in it written as
// kStdin.
errors::Error Refused(std::string text, std::string_view file) {
  for (auto at = text.find(file); at != std::string::npos; at = text.find(file, at)) {
    text.replace(at, file.size(), kStdin);
    at += kStdin.size();
  }
  return errors::Error(fmt::format("nft: refused: {}", text::TrimSpace(text)),
                       errors::Error("refused"));
}

// Making and freeing a context touch the library's process-wide tables:
// one at a time, whatever thread.
std::mutex& ContextsMu() {
  static std::mutex mu;
  return mu;
}

// One libnftables context and the memory file its scripts are read from.
// Used by one thread at a time.
class Context final : public Library::Engine {
 public:
  Context(nft_ctx* ctx, int fd) : ctx_(ctx), fd_(fd), file_(fmt::format("/proc/self/fd/{}", fd)) {}
  ~Context() override {
    std::lock_guard lock(ContextsMu());
    nft_ctx_free(ctx_);
    ::close(fd_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  errors::Status Apply(std::string_view script) override {
    if (auto st = Put(script); !st) return errors::FailWrap(std::move(st.error()), "nft");
    nft_ctx_output_set_flags(ctx_, 0);
    const int rc = nft_run_cmd_from_filename(ctx_, file_.c_str());
    std::string text = nft_ctx_get_output_buffer(ctx_);
    text += nft_ctx_get_error_buffer(ctx_);
    if (rc == 0) return {};
    return errors::Fail(Refused(std::move(text), file_));
  }

  errors::Result<std::string> Query(std::span<const std::string> args) override {
    unsigned flags = 0;
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with('-'); ++i) {
      auto flag = Flag(args[i]);
      if (!flag) {
        return errors::Fail(fmt::format("nft: option {} is not taken in process", args[i]),
                            errors::Code::kInvalid);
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
    if (rc != 0) return errors::Fail(Refused(std::move(err), file_));
    return out;
  }

 private:
  static std::optional<unsigned> Flag(std::string_view arg) {
    if (arg == "-j") return NFT_CTX_OUTPUT_JSON;
    if (arg == "-a") return NFT_CTX_OUTPUT_HANDLE;
    if (arg == "-s") return NFT_CTX_OUTPUT_STATELESS;
    if (arg == "-t") return NFT_CTX_OUTPUT_TERSE;
    return std::nullopt;
  }

  // Makes the memory file hold exactly the script.
  errors::Status Put(std::string_view script) {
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

  nft_ctx* ctx_;
  int fd_;
  std::string file_;
};

}  // namespace

errors::Result<std::unique_ptr<Library::Engine>> MakeLibraryEngine() {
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
  nft_ctx* ctx = nullptr;
  {
    std::lock_guard lock(ContextsMu());
    ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  }
  if (ctx == nullptr) {
    ::close(fd);
    return errors::Fail("nft: libnftables could not make a context");
  }
  {
    std::lock_guard lock(ContextsMu());
    if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
      nft_ctx_free(ctx);
      ::close(fd);
      return errors::Fail("nft: libnftables could not buffer its output");
    }
  }
  return std::make_unique<Context>(ctx, fd);
}

struct Library::Call {
  std::string script;             // Apply's script
  std::vector<std::string> args;  // Query's arguments
  bool query = false;
  bool taken = false;      // guarded by mu_: the thread runs it
  bool done = false;       // guarded by mu_: result is set
  bool abandoned = false;  // guarded by mu_: its caller gave up waiting
  errors::Result<std::string> result;
};

Library::Library(std::chrono::nanoseconds limit, MakeEngine make)
    : limit_(limit), thread_([this, make = std::move(make)](std::stop_token stop) mutable {
        Work(std::move(stop), std::move(make));
      }) {}

Library::~Library() = default;

errors::Status Library::Apply(std::string_view script) {
  auto call = std::make_shared<Call>();
  call->script = std::string(script);
  auto out = Run(std::move(call));
  if (!out) return errors::Fail(std::move(out.error()));
  return {};
}

errors::Result<std::string> Library::Query(std::span<const std::string> args) {
  auto call = std::make_shared<Call>();
  call->args.assign(args.begin(), args.end());
  call->query = true;
  return Run(std::move(call));
}

errors::Result<std::string> Library::Run(std::shared_ptr<Call> call) {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  const std::string limit = duration::Format(limit_.count());
  auto busy = [&] {
    return errors::Fail(
        fmt::format("nft is still busy with a call that did not answer within {} — not run", limit),
        errors::Code::kTimeout);
  };
  auto late = [&] {
    return errors::Fail(fmt::format("nft did not answer within {} — gave up waiting", limit),
                        errors::Code::kTimeout);
  };
  std::unique_lock lock(mu_);
  if (stuck_) return busy();
  // Behind another caller's call, for no longer than this call's limit.
  if (!changed_.wait_until(lock, deadline, [&] { return next_ == nullptr || stuck_; })) {
    return late();
  }
  if (stuck_) return busy();
  next_ = call;
  changed_.notify_all();
  if (!changed_.wait_until(lock, deadline, [&] { return call->done; })) {
    if (!call->taken) {
      next_ = nullptr;  // withdrawn: it never runs
      changed_.notify_all();
    } else {
      call->abandoned = true;
      stuck_ = true;
    }
    return late();
  }
  return std::move(call->result);
}

void Library::Work(std::stop_token stop, MakeEngine make) {
  auto engine = make ? make() : MakeLibraryEngine();
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait(lock, stop, [&] { return next_ != nullptr; })) return;
      call = std::move(next_);
      next_ = nullptr;
      call->taken = true;
      changed_.notify_all();
    }
    errors::Result<std::string> result;
    if (!engine) {
      result = errors::Fail(engine.error());
    } else if (call->query) {
      result = (*engine)->Query(call->args);
    } else if (auto st = (*engine)->Apply(call->script); !st) {
      result = errors::Fail(std::move(st.error()));
    }
    std::lock_guard lock(mu_);
    call->result = std::move(result);
    call->done = true;
    if (call->abandoned) stuck_ = false;
    changed_.notify_all();
  }
}

}  // namespace korvantile::nft
