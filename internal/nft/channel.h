// The channel between Library (library.h) and its helper process
// (helper.h): one stream socket that carries frames, a request and then
// its answer, one call at a time. A frame is a header (its kind and the
// length of its body, in this machine's byte order: both ends are the same
// binary) and the body.
//
// Either side may give a deadline: a write or read that has not ended by
// then fails with kTimeout, and the channel is then out of step for good
// (the caller ends the helper). A peer that is gone, or a header out of
// range, is kIO: "the channel ended", "the channel carried a body of N
// bytes". Functions of one descriptor; a descriptor serves one call at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::nft {

enum class FrameKind : uint32_t {
  // Requests.
  kApply = 1,  // body: the script
  kQuery = 2,  // body: the arguments, as EncodeArgs writes them
  // Answers.
  kOk = 16,       // body: what nft printed on standard output
  kRefused = 17,  // body: nft's diagnosis, trimmed, as "nft -f -" prints it
  kInvalid = 18,  // body: why the call was not run (an argument not taken)
  kFailed = 19,   // body: why nft could not be run at all
};

struct Frame {
  FrameKind kind = FrameKind::kOk;
  std::string body;
};

// The longest body either side takes: far past any script the agent
// writes (a page of elements is a few hundred kilobytes), short of what a
// garbled header would make a peer allocate.
inline constexpr uint64_t kMaxFrameBody = uint64_t{1} << 30;

using FrameDeadline = std::chrono::steady_clock::time_point;
inline constexpr FrameDeadline kNoFrameDeadline = FrameDeadline::max();

errors::Status WriteFrame(int fd, FrameKind kind, std::string_view body,
                          FrameDeadline deadline = kNoFrameDeadline);
// Reads one frame into frame, reusing its body's memory.
errors::Status ReadFrame(int fd, Frame& frame, FrameDeadline deadline = kNoFrameDeadline);

// A query's arguments as one body: each one's length (4 bytes) and bytes.
std::string EncodeArgs(std::span<const std::string> args);
// nullopt for a body EncodeArgs did not write.
std::optional<std::vector<std::string>> DecodeArgs(std::string_view body);

}  // namespace korvantile::nft
