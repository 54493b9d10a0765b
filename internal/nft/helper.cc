#include "internal/nft/helper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "internal/nft/channel.h"
#include "internal/nft/engine.h"

namespace korvantile::nft {
namespace {

constexpr const char* kArgument = "-nft-helper";
constexpr std::string_view kNotHere =
    "-nft-helper is the agent's own helper mode: the agent starts it itself\n";

// The channel's descriptors: requests come in on one, answers go out on
// the other (the two ends of the same socket).
constexpr int kIn = 0;
constexpr int kOut = 1;

Frame Answer(errors::Result<std::unique_ptr<Engine>>& engine, const Frame& request) {
  if (!engine) return {FrameKind::kFailed, engine.error().message()};
  switch (request.kind) {
    case FrameKind::kApply:
      return (*engine)->Apply(request.body);
    case FrameKind::kQuery:
      if (auto args = DecodeArgs(request.body)) return (*engine)->Query(*args);
      break;
    default:
      break;
  }
  return {FrameKind::kInvalid, "nft: the helper process was asked something it does not know"};
}

[[noreturn]] void Serve() {
  // The death signal reaches a program started by exec only where it is
  // set again; the channel's end covers the moment before.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "korvantile-nft");
  auto engine = Engine::Make();
  Frame request;
  for (;;) {
    if (!ReadFrame(kIn, request)) ::_exit(0);
    const Frame answer = Answer(engine, request);
    if (!WriteFrame(kOut, answer.kind, answer.body)) ::_exit(0);
  }
}

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// glibc hands every constructor of the program its arguments. The helper
// never returns from here: the rest of the program's set-up and main are
// the agent's, not the helper's.
__attribute__((constructor)) void ServeWhenAsked(int argc, char** argv, char**) {
  if (argc != 2 || std::strcmp(argv[1], kArgument) != 0) return;
  if (!IsSocket(kIn) || !IsSocket(kOut)) {
    (void)!::write(2, kNotHere.data(), kNotHere.size());
    ::_exit(2);
  }
  Serve();
}

}  // namespace

const char* HelperArgument() { return kArgument; }

}  // namespace korvantile::nft
