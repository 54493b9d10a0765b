#include "internal/control/frame_reader.h"

#include <algorithm>

namespace korvantile::control {
namespace {

// Room kept ahead for a frame's bytes; a frame grows past it as it arrives,
// so a length alone never makes the reader hold 64 MiB.
constexpr size_t kReserveAhead = 1 << 20;

}  // namespace

errors::Status FrameReader::Deliver() {
  v1::SyncResponse answer;
  if (!answer.ParseFromString(frame_)) {
    return errors::Fail("stream: malformed message: not a valid korvantile.v1.SyncResponse");
  }
  in_frame_ = false;
  frame_.clear();
  return on_frame_(answer);
}

errors::Status FrameReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!in_frame_) {
      // Byte by byte, at most four: the bound in the condition is what lets
      // the compiler see that head_ is never written past its end.
      for (; head_len_ < sizeof(head_) && !bytes.empty(); bytes.remove_prefix(1)) {
        head_[head_len_++] = static_cast<unsigned char>(bytes.front());
      }
      if (head_len_ < sizeof(head_)) return {};
      head_len_ = 0;
      want_ = (uint32_t{head_[0]} << 24) | (uint32_t{head_[1]} << 16) | (uint32_t{head_[2]} << 8) |
              uint32_t{head_[3]};
      if (want_ > kMaxFrame) {
        return errors::Fail("stream message of " + std::to_string(want_) + " bytes refused");
      }
      in_frame_ = true;
      frame_.clear();
      frame_.reserve(std::min<size_t>(want_, kReserveAhead));
      if (want_ == 0) {
        if (auto ok = Deliver(); !ok) return ok;
        continue;
      }
    }
    size_t take = std::min(bytes.size(), size_t{want_} - frame_.size());
    frame_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (frame_.size() == want_) {
      if (auto ok = Deliver(); !ok) return ok;
    }
  }
  return {};
}

}  // namespace korvantile::control
