// FrameReader cuts the controller's answer stream into its frames: a 4-byte
// unsigned big-endian length, then exactly that many bytes holding one
// encoded SyncResponse (zero bytes: an empty answer). Bytes arrive in pieces
// of any size; each whole frame is decoded and handed on at once.
//
// A frame longer than kMaxFrame is refused as soon as its length is read,
// before any of its bytes is kept, so the stream's memory stays bounded.
//
// Not safe for concurrent use; one reader per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::control {

// The largest frame (and answer body) the agent takes: 64 MiB.
inline constexpr size_t kMaxFrame = 64 << 20;

class FrameReader {
 public:
  using OnFrame = std::function<errors::Status(v1::SyncResponse&)>;
  explicit FrameReader(OnFrame on_frame) : on_frame_(std::move(on_frame)) {}

  // Takes the next bytes of the stream. An error (a refused length, a frame
  // that does not decode, or the callback's own error) ends the stream.
  errors::Status Feed(std::string_view bytes);

  // True when no frame is partly read.
  bool AtBoundary() const { return head_len_ == 0 && !in_frame_; }

 private:
  errors::Status Deliver();

  OnFrame on_frame_;
  unsigned char head_[4] = {};
  size_t head_len_ = 0;
  bool in_frame_ = false;
  uint32_t want_ = 0;
  std::string frame_;
};

}  // namespace korvantile::control
