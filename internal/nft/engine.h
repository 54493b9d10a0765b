// Engine is nftables' library (libnftables) at work: one context of its
// own, in the network namespace of the thread that makes it, and the
// memory file its scripts are read from. It runs in the helper process
// (helper.h), which answers Library's calls with it.
//
// Apply takes the same script text as "nft -f -" and applies it as one
// transaction (a refused script changes nothing). The script is read from
// the memory file by its name under /proc/self/fd, not from a buffer:
// only a file gives nft's diagnosis its positions ("<file>:LINE:FIRST-LAST")
// and the script line they point into, and the file's name is written
// back there as "/dev/stdin", so a refusal reads exactly as "nft -f -"
// prints it. Query takes the program's arguments ("-j", "-a", "-s" or "-t"
// first, then the command's words, joined by blanks as nft joins them) and
// gives what nft would print.
//
// Output is the library's own, in English whatever the locale (nftables
// translates nothing). Answers are frames (channel.h): kOk with the
// output, kRefused with nft's text trimmed, kInvalid for an option the
// library does not take, kFailed when the script could not be handed over.
//
// Not safe across threads: one call at a time, on any one thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/nft/channel.h"

struct nft_ctx;

namespace korvantile::nft {

class Engine {
 public:
  // Fault: why no context or memory file could be made, "nft: ...".
  static errors::Result<std::unique_ptr<Engine>> Make();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Frame Apply(std::string_view script);
  Frame Query(std::span<const std::string> args);

 private:
  Engine(nft_ctx* ctx, int fd);
  errors::Status Put(std::string_view script);

  nft_ctx* ctx_;
  int fd_;            // the memory file
  std::string file_;  // its name, "/proc/self/fd/N"
};

}  // namespace korvantile::nft
